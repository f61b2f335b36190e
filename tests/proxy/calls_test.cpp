// Calls through the running proxy between a caller and two phones on
// loopback: the ringing calls it tracks for pickup, the call records and
// the bell relay (in the FPGA simulator).
#include <gtest/gtest.h>

#include <atomic>

#include "board/fpga.h"
#include "core/global_flags.h"
#include "core/scheduler.h"
#include "proxy/my_accounting.h"
#include "sim/fpga/fpga_simulator.h"
#include "sip/core/response.h"
#include "tests/proxy/repro_fixture.h"

namespace {

using sipcore::Message;
using siptest::UdpPeer;

// Drives SIP calls from a caller socket through the running proxy to phones registered as 202 and
// 203, and checks what the proxy keeps: its table of ringing dialogs, the pickup target it offers,
// the JSON call records in the var store, the accounting sessions and the values written to the
// simulated FPGA's bell relay register. Each test sends raw SIP text and then reads the other
// side, so helpers skip retransmissions and unrelated messages. The scheduler reads time from
// clock_ms, a millisecond counter that only later() moves, so bell timers fire exactly when a test
// says so.
std::atomic<int64_t> clock_ms{1000000};

// Splits the millisecond counter into a timespec, e.g. 1000500 gives 1000 s and 500000000 ns.
int test_clock(struct timespec* ts)
{
    ts->tv_sec = clock_ms / 1000;
    ts->tv_nsec = (clock_ms % 1000) * 1000000;
    return 0;
}

// Phones 202 and 203 (intercept group g1) registered; 204 in g2.
class CallsTest : public proxytest::ReproTest {
protected:
    void SetUp() override
    {
        ReproTest::SetUp();
        // A skipped or failed base setup leaves no proxy to configure, so everything below would
        // fail.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The fake clock is installed before the scheduler is created, so the scheduler never
        // reads real time.
        sched_set_clock(test_clock);
        ASSERT_EQ(sched_create(&main_scheduler, "main scheduler"), 0);
        sim = std::make_unique<FpgaSimulator>();
        // The simulator's opener is installed before fpgaSpi is closed, and relay() reads the
        // register writes it logs.
        spi_set_opener(sim->opener());
        fpgaSpi.close();
        {
            MutexLock g(varStore.mutex);
            // Emptying the store means records() sees only the call records of this test.
            varStore.values.clear();
        }
        config("Transport1Interface = 0.0.0.0:5060\nTransport1RecordRouteUri = auto\nDisableAuth = true\n"
               "SessionAccountingEnabled = true\n");
        ASSERT_TRUE(repro_start());
        repro_add_domain("127.0.0.1");
        caller = std::make_unique<UdpPeer>();
        for (int i = 0; i < 2; ++i)
            phones.push_back(std::make_unique<UdpPeer>());
        // Only 202 and 203 register below; 204 exists in group g2 but has no contact.
        repro_add_user("202", "127.0.0.1", "x", "g1", 0);
        repro_add_user("203", "127.0.0.1", "x", "g1", 0);
        repro_add_user("204", "127.0.0.1", "x", "g2", 0);
        ASSERT_EQ(registerPhone("202", *phones[0]), 200);
        ASSERT_EQ(registerPhone("203", *phones[1]), 200);
    }

    void TearDown() override
    {
        // The base teardown runs first, and the globals, accounting sessions, simulator and
        // scheduler are reset only after it.
        ReproTest::TearDown();
        globalFlags = 0;
        {
            MutexLock g(accountingMutex);
            accountingSessions.clear();
        }
        fpgaSpi.close();
        spi_set_opener(nullptr);
        sim.reset();
        if (main_scheduler)
            sched_destroy(&main_scheduler);
        sched_set_clock(nullptr);
    }

    static sipcore::sock_addr_t proxyAddr() { return sipcore::make_addr("127.0.0.1", 5060); }

    int registerPhone(const std::string& user, UdpPeer& phone)
    {
        std::string port = std::to_string(phone.port());
        phone.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bKreg" +
                       user + "\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=r\r\nTo: <sip:" + user +
                       "@127.0.0.1>\r\nCall-ID: reg" + user + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user +
                       "@127.0.0.1:" + port + ">\r\nUser-Agent: Phone\r\nExpires: 300\r\nMax-Forwards: 70\r\n"
                       "Content-Length: 0\r\n\r\n",
                   proxyAddr());
        // Waits up to 3 s and gives 0 when nothing parseable arrives.
        Message r = Message::parse(phone.recv(3000));
        return r ? r.statusCode() : 0;
    }

    // The caller (201) invites callee; the INVITE as the phone received it.
    // contact: the caller's Contact, by default its own socket.
    Message invite(const std::string& callee, UdpPeer& phone, const std::string& call_id,
                   const std::string& contact = "", const std::string& extra = "")
    {
        std::string port = std::to_string(caller->port());
        caller->send("INVITE sip:" + callee + "@127.0.0.1 SIP/2.0\r\n" + callerHeaders(call_id, "INVITE") +
                         "To: <sip:" + callee + "@127.0.0.1>\r\nContact: <" +
                         (contact.empty() ? "sip:201@127.0.0.1:" + port : contact) + ">\r\n" + extra +
                         "Content-Length: 0\r\n\r\n",
                     proxyAddr());
        // Returns an empty Message when the phone gets no matching INVITE within 3 s, so callers
        // can ASSERT_TRUE on it.
        return nextRequest(phone, "INVITE", call_id);
    }
    std::string callerHeaders(const std::string& call_id, const std::string& method, int cseq = 1)
    {
        // The branch is z9hG4bK plus the call id, so a CANCEL shares its INVITE's branch and
        // matches that transaction. A BYE gets a "bye" suffix and so a transaction of its own. The
        // From tag a-<call_id> becomes the to-tag in pickup's Replaces URI.
        return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(caller->port()) + ";branch=z9hG4bK" + call_id +
               (method == "BYE" ? "bye" : "") + ";rport\r\nFrom: \"Anna\" <sip:201@127.0.0.1>;tag=a-" + call_id +
               "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 70\r\n";
    }
    // The caller cancels its INVITE (same branch) and gets the CANCEL's answer.
    int cancel(const std::string& callee, const std::string& call_id)
    {
        caller->send("CANCEL sip:" + callee + "@127.0.0.1 SIP/2.0\r\n" + callerHeaders(call_id, "CANCEL") +
                         "To: <sip:" + callee + "@127.0.0.1>\r\nContent-Length: 0\r\n\r\n",
                     proxyAddr());
        // The CANCEL's own answer is awaited, and the 487 or other answers to the INVITE are
        // skipped.
        return finalAnswer("CANCEL");
    }
    // The caller hangs up the answered call along its record-route.
    int bye(const Message& answered, UdpPeer& phone)
    {
        std::string routes;
        // The Route set is the answer's Record-Route in the order received, so the BYE goes back
        // through the proxy.
        for (const auto& rr : answered.headers("Record-Route"))
            routes += "Route: " + rr + "\r\n";
        caller->send("BYE sip:" + answered.to().uri().user() + "@127.0.0.1:" + std::to_string(phone.port()) +
                         " SIP/2.0\r\n" + callerHeaders(answered.callId(), "BYE", 2) + "To: " +
                         answered.header("To") + "\r\n" + routes + "Content-Length: 0\r\n\r\n",
                     proxyAddr());
        // CSeq 2 follows the INVITE's 1. If the BYE never reaches the phone, 0 comes back before
        // any answer is sent.
        Message b = nextRequest(phone, "BYE", answered.callId());
        if (!b)
            return 0;
        phone.send(sipcore::make_response(b, 200).toString(), proxyAddr());
        return finalAnswer("BYE");
    }
    int finalAnswer(const std::string& method)
    {
        // Provisional answers and answers to other methods are skipped; 0 means 3 s passed without
        // a final answer to method.
        for (;;) {
            Message m = Message::parse(caller->recv(3000));
            if (!m)
                return 0;
            if (m.isResponse() && m.method() == method && m.statusCode() >= 200)
                return m.statusCode();
        }
    }

    // Skips what else reaches the phone, such as retransmissions of earlier calls' INVITEs.
    static Message nextRequest(UdpPeer& phone, const std::string& method, const std::string& call_id)
    {
        for (;;) {
            Message m = Message::parse(phone.recv(3000));
            // Also returns an empty Message on timeout, which ends the loop.
            if (!m || (m.isRequest() && m.method() == method && m.callId() == call_id))
                return m;
        }
    }

    // The phone answers; the caller's copy of the answer (once it arrived,
    // the proxy has run its chains on it).
    Message answer(UdpPeer& phone, const Message& request, int code, const std::string& to_tag,
                   const std::string& to_uri = "")
    {
        sipcore::response_options_t o;
        o.to_tag = to_tag;
        // The Record-Route is copied so that the caller's copy carries the route bye() needs.
        o.copy_record_route = true;
        Message r = sipcore::make_response(request, code, o);
        if (!to_uri.empty() || to_tag.empty())   // make_response would add a tag
            r.setHeader("To", "<" + (to_uri.empty() ? request.to().uri().toString() : to_uri) + ">" +
                                  (to_tag.empty() ? "" : ";tag=" + to_tag));
        // Only 2xx answers get a Contact, built from the user in the request URI and the phone's
        // port.
        if (code >= 200 && code < 300)
            r.addHeader("Contact", "<sip:" + request.requestUri().user() + "@127.0.0.1:" +
                                       std::to_string(phone.port()) + ">");
        phone.send(r.toString(), proxyAddr());
        for (;;) {
            Message m = Message::parse(caller->recv(3000));
            // Waits for the caller to receive a response with the same status code, skipping
            // others, or returns empty after 3 s.
            if (!m || (m.isResponse() && m.statusCode() == code))
                return m;
        }
    }

    static std::map<DialogTable::key_t, TrackedDialog> dialogs()
    {
        // The proxy lock is taken before the table's own lock, the same order used where tests
        // edit the table directly. The map is returned as a copy.
        MutexLock g(proxyMutex);
        MutexLock t(reproRunner->dialogTable().mutex);
        return reproRunner->dialogTable().dialogs;
    }
    static const TrackedDialog* dialog(const std::map<DialogTable::key_t, TrackedDialog>& all,
                                       const std::string& call_id)
    {
        // Returns the first entry whose key's call id matches; the pointer points into all, so
        // that map must outlive it.
        for (const auto& [key, d] : all)
            if (key.first == call_id)
                return &d;
        return nullptr;
    }

    // The bell relay's register values, in order of writing.
    std::vector<int> relay()
    {
        std::vector<int> out;
        // Only writes to FPGA_RELAY count, and of each write only its last data byte, so the
        // result reads like {1, 1, 0}.
        for (const auto& a : sim->writes())
            if (a.reg == FPGA_RELAY)
                out.push_back(a.data.back());
        return out;
    }
    // The scheduler's clock moves on and its due timers run, as on the main thread.
    static void later(int ms)
    {
        // The counter moves first, so the timers that sched_run finds due are those whose time has
        // now passed.
        clock_ms += ms;
        sched_run(main_scheduler);
    }
    static std::vector<JsonValue> records()
    {
        std::vector<JsonValue> out;
        MutexLock g(varStore.mutex);
        for (const auto& [id, v] : varStore.values) {
            // Keeps only ids that start with ".10." and end with ".1.0"; the length check keeps
            // compare from starting before the id.
            if (id.rfind(".10.", 0) != 0 || id.size() < 6 || id.compare(id.size() - 4, 4, ".1.0") != 0)
                continue;
            MemDataSource src(v.text.c_str());
            out.emplace_back();
            // A record that is not valid JSON is a test failure, but it is still returned as a
            // default value.
            EXPECT_TRUE(out.back().parse(src)) << v.text;
        }
        return out;
    }

    std::unique_ptr<FpgaSimulator> sim;
    std::unique_ptr<UdpPeer> caller;
    std::vector<std::unique_ptr<UdpPeer>> phones;
};

TEST_F(CallsTest, RingingCallsAreTrackedWithTheTagOfTheirEarlyDialog)
{
    Message inv = invite("202", *phones[0], "c1");
    ASSERT_TRUE(inv);
    auto all = dialogs();
    ASSERT_EQ(all.size(), 1u);
    // The key is the pair of call id and the INVITE's branch.
    EXPECT_EQ(all.begin()->first, (DialogTable::key_t{"c1", "z9hG4bKc1"}));
    const TrackedDialog& d = all.begin()->second;
    EXPECT_EQ(d.callee, "202@127.0.0.1");
    EXPECT_EQ(d.from, "sip:201@127.0.0.1");
    EXPECT_EQ(d.to, "sip:202@127.0.0.1");
    EXPECT_EQ(d.fromTag, "a-c1");
    EXPECT_EQ(d.toTag, "");

    // A 180 without a tag leaves the tracked to-tag empty. A tagged 183 sets it, and a later tag
    // from another fork replaces it.
    ASSERT_TRUE(answer(*phones[0], inv, 180, ""));
    EXPECT_EQ(dialog(dialogs(), "c1")->toTag, "");
    ASSERT_TRUE(answer(*phones[0], inv, 183, "t1"));
    EXPECT_EQ(dialog(dialogs(), "c1")->toTag, "t1");
    ASSERT_TRUE(answer(*phones[0], inv, 180, "t2"));   // another fork
    EXPECT_EQ(dialog(dialogs(), "c1")->toTag, "t2");
    // a To rewritten downstream is not this dialog's
    ASSERT_TRUE(answer(*phones[0], inv, 180, "t3", "sip:999@127.0.0.1"));
    EXPECT_EQ(dialog(dialogs(), "c1")->toTag, "t2");

    // A final refusal removes the ringing call from the table.
    ASSERT_TRUE(answer(*phones[0], inv, 486, "t2"));
    EXPECT_TRUE(dialogs().empty());

    // a call whose end never passed the proxy is dropped once it is an hour old
    ASSERT_TRUE(invite("202", *phones[0], "c2"));
    {
        MutexLock g(proxyMutex);
        DialogTable& t = reproRunner->dialogTable();
        MutexLock l(t.mutex);
        // c2 is made older than stale_after_sec, and lastPrune is set back 60 s. The new INVITE c3
        // then runs a prune that drops c2, so only c3 remains.
        t.dialogs.begin()->second.time -= DialogTracker::stale_after_sec + 1;
        t.lastPrune -= 60;
    }
    ASSERT_TRUE(invite("203", *phones[1], "c3"));
    all = dialogs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first.first, "c3");
}

TEST_F(CallsTest, PickupTakesTheCallRingingLongestAtAMemberOfTheGroup)
{
    std::set<std::string> members;
    // Even with nothing ringing, the group's members are filled in as user@host.
    EXPECT_EQ(repro_find_dialog("g1", members), "");   // nothing rings
    EXPECT_EQ(members, (std::set<std::string>{"202@127.0.0.1", "203@127.0.0.1"}));

    Message c1 = invite("202", *phones[0], "c1");
    Message c2 = invite("203", *phones[1], "c2");
    ASSERT_TRUE(c1 && c2);
    members.clear();
    // Both calls ring, but neither has a tagged provisional answer yet, so neither can be picked
    // up.
    EXPECT_EQ(repro_find_dialog("g1", members), "");   // no provisional answer with a tag yet
    ASSERT_TRUE(answer(*phones[0], c1, 180, "b1"));
    ASSERT_TRUE(answer(*phones[1], c2, 180, "b2"));
    {
        // c2 has been ringing longer
        MutexLock g(proxyMutex);
        MutexLock t(reproRunner->dialogTable().mutex);
        for (auto& [key, d] : reproRunner->dialogTable().dialogs)
            d.time = key.first == "c2" ? 100 : 105;
    }
    // The Replaces value is call id, to-tag and from-tag, URL-encoded. The to-tag is the caller's
    // From tag a-c2 and the from-tag is the phone's tag b2, as seen from the phone taking the
    // call.
    EXPECT_EQ(repro_find_dialog("g1", members),
              "sip:201@127.0.0.1?Replaces=c2%3Bto-tag%3Da-c2%3Bfrom-tag%3Db2%3Bearly-only");
    // another group's member, named by the caller, is searched too; a group nobody has adds no one
    std::set<std::string> only_204 = {"204@127.0.0.1"};
    // A group named "none" has no members, so only the given set is searched. 204 has no ringing
    // call, while 202 does (c1).
    EXPECT_EQ(repro_find_dialog("none", only_204), "");
    std::set<std::string> with_202 = {"202@127.0.0.1"};
    EXPECT_EQ(repro_find_dialog("none", with_202),
              "sip:201@127.0.0.1?Replaces=c1%3Bto-tag%3Da-c1%3Bfrom-tag%3Db1%3Bearly-only");

    // answered and refused calls are gone
    ASSERT_TRUE(answer(*phones[1], c2, 200, "b2"));
    EXPECT_EQ(repro_find_dialog("g1", members),
              "sip:201@127.0.0.1?Replaces=c1%3Bto-tag%3Da-c1%3Bfrom-tag%3Db1%3Bearly-only");
    ASSERT_TRUE(answer(*phones[0], c1, 486, "b1"));
    EXPECT_EQ(repro_find_dialog("g1", members), "");

    // Once the proxy is stopped, the lookup returns empty and leaves the members set as it was.
    repro_stop();
    std::set<std::string> untouched = {"x"};
    EXPECT_EQ(repro_find_dialog("g1", untouched), "");
    EXPECT_EQ(untouched, std::set<std::string>{"x"});
}

TEST_F(CallsTest, CallEndedByByeLeavesOneRecord)
{
    // from the gateway's user agent, an FXS line
    Message inv = invite("202", *phones[0], "c1", "sip:201@127.0.0.1:6060", "X-Endpoint-Type: FXS\r\n");
    ASSERT_TRUE(inv);
    ASSERT_TRUE(answer(*phones[0], inv, 180, "b1"));
    Message ok = answer(*phones[0], inv, 200, "b1");
    ASSERT_TRUE(ok);
    // No record is written while the call is up; the record appears at hangup.
    EXPECT_TRUE(records().empty());
    ASSERT_EQ(bye(ok, *phones[0]), 200);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    JsonValue& cdr = r[0];
    ASSERT_TRUE(cdr.find("answer") && cdr.find("hangup"));
    EXPECT_GT(cdr["answer"].integer, 0);
    // Duration is hangup minus answer. These three time fields are removed so the rest can be
    // compared as exact text.
    EXPECT_EQ(cdr["duration"].integer, cdr["hangup"].integer - cdr["answer"].integer);
    cdr.members.erase("answer");
    cdr.members.erase("hangup");
    cdr.members.erase("duration");
    EXPECT_EQ(cdr.toString(0), R"({"org-host":"127.0.0.1","org-name":"Anna","org-scheme":"tel","org-type":"FXS",)"
                               R"("org-user":"201","to-host":"127.0.0.1","to-scheme":"sip","to-user":"202","type":"FXS"})");
    MutexLock g(accountingMutex);
    // The BYE also ends the accounting session kept for the call.
    EXPECT_TRUE(accountingSessions.empty());
}

TEST_F(CallsTest, BellRelayFollowsRingingUntilTheLastCallStops)
{
    // With a last argument of 5, the relay switches on only when a call has rung for 5 s: nothing
    // is written at 4000 ms and a 1 is written at 5000 ms.
    repro_update_user("202", "127.0.0.1", "x", "g1", 5);
    repro_update_user("203", "127.0.0.1", "x", "g1", 5);
    Message c1 = invite("202", *phones[0], "c1");
    ASSERT_TRUE(c1);
    later(4000);
    EXPECT_TRUE(relay().empty());
    later(1000);
    EXPECT_EQ(relay(), std::vector<int>{1});
    // Answering the only ringing call writes 0.
    ASSERT_TRUE(answer(*phones[0], c1, 200, "b1"));
    EXPECT_EQ(relay(), (std::vector<int>{1, 0}));

    // two ringing: the relay stays on until the second one stops
    sim->clearLogs();
    Message c2 = invite("202", *phones[0], "c2");
    Message c3 = invite("203", *phones[1], "c3");
    ASSERT_TRUE(c2 && c3);
    later(5000);
    // Each ringing call writes its own 1, but only the end of the last call writes the 0.
    EXPECT_EQ(relay(), (std::vector<int>{1, 1}));
    EXPECT_EQ(cancel("202", "c2"), 200);
    EXPECT_EQ(relay(), (std::vector<int>{1, 1}));
    ASSERT_TRUE(answer(*phones[1], c3, 486, "b3"));
    EXPECT_EQ(relay(), (std::vector<int>{1, 1, 0}));

    // a CANCEL of another branch changes nothing; a refusal before the delay
    // leaves no timer behind
    sim->clearLogs();
    Message c4 = invite("202", *phones[0], "c4");
    ASSERT_TRUE(c4);
    std::string other_branch = callerHeaders("c4", "CANCEL");
    // Changing the branch to z9hG4bKc4x makes the CANCEL match no transaction. It gets 481, and
    // the accounting session of c4 stays.
    other_branch.replace(other_branch.find("z9hG4bKc4;"), 10, "z9hG4bKc4x;");
    caller->send("CANCEL sip:202@127.0.0.1 SIP/2.0\r\n" + other_branch +
                     "To: <sip:202@127.0.0.1>\r\nContent-Length: 0\r\n\r\n",
                 proxyAddr());
    EXPECT_EQ(finalAnswer("CANCEL"), 481);
    {
        MutexLock g(accountingMutex);
        EXPECT_EQ(accountingSessions.count("c4"), 1u);
    }
    // Refused before its 5 s delay, c4 leaves no timer, so no write happens once the clock passes
    // 5 s.
    ASSERT_TRUE(answer(*phones[0], c4, 486, "b4"));
    later(5000);
    EXPECT_TRUE(relay().empty());
}

TEST_F(CallsTest, ByeWhileTheBellRingsReleasesTheRelayAndItsTimer)
{
    repro_update_user("202", "127.0.0.1", "x", "g1", 5);
    repro_update_user("203", "127.0.0.1", "x", "g1", 5);
    Message c1 = invite("202", *phones[0], "c1");
    Message c2 = invite("203", *phones[1], "c2");
    ASSERT_TRUE(c1 && c2);
    ASSERT_TRUE(answer(*phones[0], c1, 180, "b1"));
    ASSERT_TRUE(answer(*phones[1], c2, 180, "b2"));
    later(5000);
    EXPECT_EQ(relay(), (std::vector<int>{1, 1}));
    // the caller gives up on c1 with a BYE on its early dialog: a record
    // without answer, and the relay stays on for c2 only
    Message early = Message::parse(c1.toString());
    early.setToTag("b1");
    EXPECT_GT(bye(early, *phones[0]), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    // An unanswered call has answer 0, so its duration equals its hangup time.
    EXPECT_EQ(r[0]["answer"].integer, 0);
    EXPECT_EQ(r[0]["duration"].integer, r[0]["hangup"].integer);
    // c2 still rings, so no 0 is written yet.
    EXPECT_EQ(relay(), (std::vector<int>{1, 1}));
    early = Message::parse(c2.toString());
    early.setToTag("b2");
    EXPECT_GT(bye(early, *phones[1]), 0);
    EXPECT_EQ(relay(), (std::vector<int>{1, 1, 0}));

    // a BYE before the delay: the timer does not fire afterwards
    sim->clearLogs();
    Message c3 = invite("202", *phones[0], "c3");
    ASSERT_TRUE(c3);
    early = Message::parse(c3.toString());
    early.setToTag("b3");
    // Ended before its delay, c3's timer writes nothing 5 s later.
    EXPECT_GT(bye(early, *phones[0]), 0);
    later(5000);
    EXPECT_TRUE(relay().empty());
}

// The caller's name and number come from Remote-Party-ID, P-Asserted-Identity
// or From in the order the global flags choose.
TEST_F(CallsTest, CallerIdentityFollowsTheGlobalFlags)
{
    // Flags in bits 0x100 to 0x400 choose the source. With 0 or 0x200 Remote-Party-ID wins, with
    // 0x100 or 0x300 P-Asserted-Identity wins, with 0x400 From wins, and with 0x500 or 0x700 the
    // name and user are empty.
    struct {
        uint32_t flags;
        const char* name;
        const char* user;
    } cases[] = {{0x000, "Rpid", "301"}, {0x100, "Pai", "302"}, {0x200, "Rpid", "301"}, {0x300, "Pai", "302"},
                 {0x400, "Anna", "201"}, {0x500, "", ""},        {0x700, "", ""}};
    const std::string ids = "Remote-Party-ID: \"Rpid\" <sip:301@127.0.0.1>;party=calling\r\n"
                            "P-Asserted-Identity: \"Pai\" <sip:302@127.0.0.1>\r\n";
    int n = 0;
    for (const auto& c : cases) {
        globalFlags = c.flags;
        // Each case uses its own call id, id1 to id7, so the accounting sessions do not collide.
        std::string id = "id" + std::to_string(++n);
        ASSERT_TRUE(invite("202", *phones[0], id, "", ids));
        {
            MutexLock g(accountingMutex);
            ASSERT_EQ(accountingSessions.count(id), 1u);
            EXPECT_EQ(accountingSessions[id].fromName, c.name) << std::hex << c.flags;
            EXPECT_EQ(accountingSessions[id].fromUser, c.user) << std::hex << c.flags;
            EXPECT_EQ(accountingSessions[id].fromHost, "127.0.0.1");
        }
        // Cancelling ends the case's call before the next INVITE.
        EXPECT_EQ(cancel("202", id), 200);
    }
    // without Remote-Party-ID, flags 0 fall back to P-Asserted-Identity
    globalFlags = 0;
    ASSERT_TRUE(invite("202", *phones[0], "id-pai", "", "P-Asserted-Identity: <sip:302@127.0.0.1>\r\n"));
    MutexLock g(accountingMutex);
    EXPECT_EQ(accountingSessions["id-pai"].fromName, "");
    EXPECT_EQ(accountingSessions["id-pai"].fromUser, "302");
}

}  // namespace
