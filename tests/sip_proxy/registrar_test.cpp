// The registrar, the location database, proxy authentication and the runner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "sip/core/digest.h"
#include "sip/core/response.h"
#include "sip/proxy/runner.h"
#include "sip_proxy/proxy_fixture.h"
#include "support/tls_cert.h"

namespace proxytest {
namespace {

// Each registrar hook appends its event and AOR to one comma-separated log, in the order the
// registrar calls them, so a test can compare the whole sequence at once.
struct Calls : RegistrarHandler {
    std::string log;
    bool onAdd(const Message&, const std::string& aor) override { return note("add " + aor); }
    bool onRefresh(const Message&, const std::string& aor) override { return note("refresh " + aor); }
    bool onRemove(const Message&, const std::string& aor) override { return note("remove " + aor); }
    bool onRemoveAll(const Message&, const std::string& aor) override { return note("removeall " + aor); }
    bool onQuery(const Message&, const std::string& aor) override { return note("query " + aor); }
    bool note(const std::string& s)
    {
        // The separator goes only between entries, so the log reads "add X, query X" with no
        // leading comma; an empty log means no hook ran.
        log += (log.empty() ? "" : ", ") + s;
        // Every hook returns true whatever the message, so this handler never changes how the
        // registrar answers in these tests.
        return true;
    }
};

struct Changes : LocationHandler {
    std::vector<std::string> seen;
    void onContactChanged(const std::string& aor, const contact_record_t& c, bool removed, bool sync) override
    {
        seen.push_back(aor + (removed ? " -" : " +") + c.contact.uri().toString() + (sync ? " sync" : ""));
    }
};

// Starts a ProxyRunner with users 201 and 202 on a loopback UDP transport, with a clock the tests
// can set and the Calls handler attached; every request goes out from ua to addr.
class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stores.users.addUser("201", "127.0.0.1", "127.0.0.1", "secret", true, "", "");
        stores.users.addUser("202", "127.0.0.1", "127.0.0.1", "other", true, "", "");
        int fixed;  // a port of our own, so that a restart finds it again
        {
            // The probe binds a free UDP port and closes it at the end of this block, so the proxy
            // can bind that same number; a restart then comes back on it, as
            // CallsReachRegisteredContactsAcrossRestart checks.
            UdpPeer probe;
            fixed = probe.port();
        }
        // TimerT1 is in milliseconds; the Domains entry becomes the digest realm that
        // RegisterQueryRemove looks for in the 401.
        config.parseText("Transport1Interface = 127.0.0.1:" + std::to_string(fixed) + "\nTimerT1 = 100\nServerText = test-proxy\n"
                         "Domains = 127.0.0.1\n",
                         "test");
        // The runner only uses the stores, which the fixture owns and which outlive it, as
        // StoresOutliveTheRunner relies on.
        runner = std::make_unique<ProxyRunner>(stores);
        // The wall clock unless a test sets its own time (each reading then
        // advances it by tick seconds).
        runner->getLocationDb().setClock([this] {
            // fetch_add hands back the old value and moves the clock on by tick_s: with clock_s
            // 1'800'000'000 and tick_s 1, readings are 1'800'000'000, 1'800'000'001 and so on;
            // with both left at 0 every reading is 0 and the wall clock is used.
            int64_t t = clock_s.fetch_add(tick_s.load());
            return t ? t : static_cast<int64_t>(time(nullptr));
        });
        runner->addRegistrarHandler(&calls);
        std::string err;
        // An ASSERT in SetUp stops the test before its body when the runner cannot start, with err
        // telling why.
        ASSERT_TRUE(runner->run(config, &err)) << err;
        // The proxy's real port on transport 1; addr is where every request from ua is sent.
        port = runner->getProxy()->transportPort(1);
        addr = sipcore::make_addr("127.0.0.1", port);
    }

    // A REGISTER from ua for user with the given Contact lines; answers the
    // 401 with password when one is given. The final response.
    Message reg(const std::string& user, const std::string& contacts, const std::string& password = "secret",
                const std::string& extra = "", const std::string& auth_user = "")
    {
        // seq gives each registration its own Call-ID, From tag and branch, e.g. the third call
        // uses "reg3", so no two calls of reg are taken for one transaction.
        std::string call = "reg" + std::to_string(++seq);
        // The branch ends in the CSeq, so the authenticated retry is a new transaction; contacts,
        // extra and auth are pasted in as they are and must each end in CRLF.
        auto text = [&](int cseq, const std::string& auth) {
            return "REGISTER sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                   std::to_string(ua.port()) + ";branch=z9hG4bK" + call + "x" + std::to_string(cseq) +
                   ";rport\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=f" + call + "\r\nTo: <sip:" + user +
                   "@127.0.0.1>\r\nCall-ID: " + call + "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n" +
                   contacts + extra + auth + "User-Agent: test-phone\r\nContent-Length: 0\r\n\r\n";
        };
        ua.send(text(1, ""), addr);
        Message r = Message::parse(ua.recv(5000));
        // The first answer is returned as it stands when it is no 401 or no password was given,
        // which is how a test sees the challenge itself.
        if (!r || r.statusCode() != 401 || password.empty())
            return r;
        // The retry is built with CSeq 2 and digest_answer adds the answer to the challenge;
        // auth_user lets the credentials name a user other than the AOR.
        Message again = Message::parse(text(2, ""));
        sipcore::digest_credentials_t cr{auth_user.empty() ? user : auth_user, password, ""};
        // EXPECT rather than ASSERT, since this helper returns a Message; a failed answer still
        // sends the retry and the test sees its outcome.
        EXPECT_EQ(sipcore::digest_answer(again, r, cr, 1, "cn"), 0);
        ua.send(again.toString(), addr);
        return Message::parse(ua.recv(5000));
    }

    // An INVITE from 201 to user, answered to its 407 with 201's credentials.
    void callWithCredentials(const std::string& user, const std::string& call)
    {
        // Same shape as the REGISTER text, From 201, with the branch made of the call name and
        // CSeq so the retry is a transaction of its own.
        auto invite = [&](int cseq, const std::string& auth) {
            return "INVITE sip:" + user + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                   std::to_string(ua.port()) + ";branch=z9hG4bK" + call + std::to_string(cseq) +
                   ";rport\r\nFrom: <sip:201@127.0.0.1>;tag=c1\r\nTo: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + call +
                   "\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\nMax-Forwards: 70\r\n" + auth +
                   "Content-Length: 0\r\n\r\n";
        };
        ua.send(invite(1, ""), addr);
        std::string r;
        // Provisional 100 answers are skipped until the first other response arrives, which must
        // be the 407.
        while (code_of(r = ua.recv(5000)) == 100) {
        }
        Message challenge = Message::parse(r);
        // In a void helper a failed ASSERT returns from the helper only; the calling test goes on
        // and fails on what it expects next.
        ASSERT_EQ(challenge.statusCode(), 407);
        // The 407 is acknowledged before the retry, so its INVITE transaction ends before the
        // authenticated INVITE with CSeq 2 is sent.
        ua.send(ack_of(invite(1, ""), r), addr);
        Message again = Message::parse(invite(2, ""));
        sipcore::digest_credentials_t cr{"201", "secret", ""};
        ASSERT_EQ(sipcore::digest_answer(again, challenge, cr, 1, "cn"), 0);
        // Nothing is read back here; the test reads the forwarded INVITE at the phone it expects.
        ua.send(again.toString(), addr);
    }

    // One string per Contact of a response, its URI and expires parameter, so tests can compare
    // the expiry granted to each contact.
    std::vector<std::string> contactsOf(const Message& m)
    {
        std::vector<std::string> out;
        for (const auto& c : m.nameAddrs("Contact"))
            out.push_back(c.uri().toString() + ";expires=" + c.param("expires"));
        return out;
    }

    // Seconds since the epoch for the location database, 0 meaning the wall clock; set by tests,
    // read by the clock lambda.
    std::atomic<int64_t> clock_s{0};
    // Seconds the clock moves on at each reading.
    std::atomic<int> tick_s{0};
    proxy_stores_t stores;
    ConfigParse config;
    Calls calls;
    std::unique_ptr<ProxyRunner> runner;
    int port = 0;
    int seq = 0;
    sipcore::sock_addr_t addr;
    // ua sends every request; phone1 and phone2 stand for registered devices and receive what the
    // proxy forwards.
    UdpPeer ua, phone1, phone2;
};

TEST_F(RegistrarTest, RegisterQueryRemove)
{
    // Since the clock never moves, the expiry left when answering equals the expiry granted.
    clock_s = 1'800'000'000;  // no second passes: the remaining expiries stay as granted
    // With an empty password reg stops at the challenge.
    Message r = reg("201", "Contact: <sip:201@127.0.0.1:5999>;expires=120\r\n", "");
    ASSERT_EQ(r.statusCode(), 401);
    EXPECT_NE(r.header("WWW-Authenticate").find("realm=\"127.0.0.1\""), std::string::npos);

    // A contact with its own expires parameter keeps 120; the one without takes the Expires
    // header, 60.
    r = reg("201", "Contact: <sip:201@127.0.0.1:5999>;expires=120\r\nContact: <sip:201@127.0.0.1:5998>\r\n",
            "secret", "Expires: 60\r\n");
    ASSERT_EQ(r.statusCode(), 200);
    EXPECT_EQ(contactsOf(r), (std::vector<std::string>{"sip:201@127.0.0.1:5999;expires=120",
                                                       "sip:201@127.0.0.1:5998;expires=60"}));
    // No Contact at all makes the REGISTER a query that lists what is stored.
    r = reg("201", "");  // query
    EXPECT_EQ(contactsOf(r).size(), 2u);
    // expires=0 removes that one contact only.
    r = reg("201", "Contact: <sip:201@127.0.0.1:5998>;expires=0\r\n");
    EXPECT_EQ(contactsOf(r), (std::vector<std::string>{"sip:201@127.0.0.1:5999;expires=120"}));
    r = reg("201", "Contact: <sip:201@127.0.0.1:5999>;expires=300\r\n");  // refresh
    EXPECT_EQ(contactsOf(r), (std::vector<std::string>{"sip:201@127.0.0.1:5999;expires=300"}));
    // Port 70000 lies outside the 16-bit range, so the Contact is refused.
    EXPECT_EQ(reg("201", "Contact: <sip:201@127.0.0.1:70000>\r\n").statusCode(), 400);
    // The wildcard is accepted only with Expires 0, and only on its own, as the next line checks.
    EXPECT_EQ(reg("201", "Contact: *\r\n", "secret", "Expires: 30\r\n").statusCode(), 400);
    EXPECT_EQ(reg("201", "Contact: *\r\nContact: <sip:x@127.0.0.1>\r\n", "secret", "Expires: 0\r\n").statusCode(), 400);
    r = reg("201", "Contact: *\r\n", "secret", "Expires: 0\r\n");
    EXPECT_EQ(r.statusCode(), 200);
    EXPECT_TRUE(contactsOf(r).empty());
    // One entry per REGISTER that got a 200; the 401 and the three 400 answers called no hook.
    EXPECT_EQ(calls.log, "add sip:201@127.0.0.1, query sip:201@127.0.0.1, remove sip:201@127.0.0.1, "
                         "refresh sip:201@127.0.0.1, removeall sip:201@127.0.0.1");

    // One that came through sync with an expires parameter of its own is
    // listed with the expiry left instead, its other parameters kept.
    contact_record_t synced;
    // The contact's own expires=9 is not what is left; reg_expires lies 100 seconds past the fixed
    // clock.
    synced.contact = sipcore::NameAddr::parse("<sip:201@10.9.9.9>;expires=9;x=1");
    synced.reg_expires = clock_s + 100;
    synced.sync_contact = true;
    // Stored straight into the database, bypassing the registrar, so no hook is logged for it.
    runner->getLocationDb().updateContact("sip:201@127.0.0.1", synced);
    r = reg("201", "");
    ASSERT_EQ(r.nameAddrs("Contact").size(), 1u);
    // expires=9 is dropped and expires=100, the seconds left, is appended after x=1.
    EXPECT_EQ(r.nameAddrs("Contact")[0].toString(), "<sip:201@10.9.9.9>;x=1;expires=100");
}

// The 200 tells the expiry granted even when the clock moves on while the
// REGISTER is handled.
TEST_F(RegistrarTest, AnswerTellsTheExpiryGranted)
{
    clock_s = 1'800'000'000;
    // Each reading advances one second, so a recomputed expiry would come out below 120 and 60.
    tick_s = 1;
    Message r = reg("201", "Contact: <sip:201@127.0.0.1:5999>;expires=120\r\nContact: <sip:201@127.0.0.1:5998>\r\n",
                    "secret", "Expires: 60\r\n");
    ASSERT_EQ(r.statusCode(), 200);
    EXPECT_EQ(contactsOf(r), (std::vector<std::string>{"sip:201@127.0.0.1:5999;expires=120",
                                                       "sip:201@127.0.0.1:5998;expires=60"}));
}

TEST_F(RegistrarTest, RefusedCredentials)
{
    // Each case gives the user whose AOR is registered, the password, whose credentials are sent
    // (empty for the user's own) and the final code expected.
    struct case_t {
        const char* label;
        std::string user, password, auth_user;
        int code;
    } cases[] = {
        {"wrong password", "201", "nope", "", 403},
        {"unknown user", "999", "secret", "", 404},
        {"another user's AOR", "201", "other", "202", 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg(c.user, "Contact: <sip:x@127.0.0.1:5999>\r\n", c.password, "", c.auth_user).statusCode(), c.code)
            << c.label;
    // None of the refused REGISTERs stored a record.
    EXPECT_TRUE(runner->getLocationDb().getAors().empty());
}

TEST_F(RegistrarTest, InstanceAndRegIdMatchContactsAcrossAddresses)
{
    std::string inst = ";+sip.instance=\"<urn:uuid:1>\";reg-id=1";
    // Without an Expires header or parameter the contact is granted 3600 seconds, as the next
    // check shows.
    ASSERT_EQ(reg("201", "Contact: <sip:201@127.0.0.1:5001>" + inst + "\r\n").statusCode(), 200);
    // The same device from a new address replaces its old contact.
    Message r = reg("201", "Contact: <sip:201@127.0.0.1:5002>" + inst + "\r\n");
    // The contact at 5001 is gone: same instance and reg-id count as the same contact.
    EXPECT_EQ(contactsOf(r), (std::vector<std::string>{"sip:201@127.0.0.1:5002;expires=3600"}));
    // Another flow of the same device is a contact of its own.
    r = reg("201", "Contact: <sip:201@127.0.0.1:5003>;+sip.instance=\"<urn:uuid:1>\";reg-id=2\r\n");
    EXPECT_EQ(contactsOf(r).size(), 2u);
    // 2^32+1 cut to 32 bits was reg-id 1 and took that flow's place
    for (const char* bad : {"4294967297", "2147483648", "0", "x", ""}) {
        r = reg("201", std::string("Contact: <sip:201@127.0.0.1:5004>;+sip.instance=\"<urn:uuid:1>\";reg-id=") + bad +
                           "\r\n");
        EXPECT_EQ(r.statusCode(), 400) << bad;
    }
    // Still two contacts: none of the refused REGISTERs changed what was stored.
    EXPECT_EQ(contactsOf(reg("201", "")).size(), 2u);
}

TEST_F(RegistrarTest, ChangeHandlersKnowWhatCameFromSync)
{
    Changes changes;
    LocationDb& db = runner->getLocationDb();
    db.addHandler(&changes);
    // A contact the registrar stores is reported without " sync".
    ASSERT_EQ(reg("201", "Contact: <sip:201@127.0.0.1:5001>\r\n").statusCode(), 200);
    contact_record_t synced;
    synced.contact = sipcore::NameAddr::parse("<sip:202@10.9.9.9>");
    synced.reg_expires = db.now() + 100;
    synced.sync_contact = true;
    // The same record twice: Created, then Updated, and both are reported as '+'.
    EXPECT_EQ(db.updateContact("sip:202@127.0.0.1", synced), LocationDb::Update::Created);
    EXPECT_EQ(db.updateContact("sip:202@127.0.0.1", synced), LocationDb::Update::Updated);
    db.removeContact("sip:202@127.0.0.1", synced);
    // Taken off before the local Changes is destroyed, since the database lives on with the
    // runner.
    db.removeHandler(&changes);
    EXPECT_EQ(changes.seen, (std::vector<std::string>{"sip:201@127.0.0.1 +sip:201@127.0.0.1:5001",
                                                      "sip:202@127.0.0.1 +sip:202@10.9.9.9 sync",
                                                      "sip:202@127.0.0.1 +sip:202@10.9.9.9 sync",
                                                      "sip:202@127.0.0.1 -sip:202@10.9.9.9 sync"}));
}

// A peer cannot store without bound: contacts per AOR and AORs with
// contacts are limited, and a REGISTER beyond them is refused with 503 and
// changes nothing.
TEST_F(RegistrarTest, RegistrationsBeyondTheLimitsAreRefused)
{
    // Two contacts per AOR and one record in all.
    runner->getLocationDb().setLimits({.contacts_per_aor = 2, .records = 1});
    auto contact = [](int port, int expires = 60) {
        return "Contact: <sip:201@127.0.0.1:" + std::to_string(port) + ">;expires=" + std::to_string(expires) + "\r\n";
    };
    // Two contacts fill the AOR's limit.
    ASSERT_EQ(reg("201", contact(5001) + contact(5002)).statusCode(), 200);
    // A third contact is refused with 503 and the reason text checked next.
    Message r = reg("201", contact(5003));
    EXPECT_EQ(r.statusCode(), 503);
    EXPECT_EQ(r.reason(), "Too Many Registered Contacts");
    EXPECT_EQ(contactsOf(reg("201", "")).size(), 2u);
    // one goes as another comes: no more than before
    r = reg("201", contact(5001, 0) + contact(5003));
    EXPECT_EQ(r.statusCode(), 200);
    EXPECT_EQ(contactsOf(r).size(), 2u);
    // 202 would be a second record while 201's occupies the only one.
    r = reg("202", "Contact: <sip:202@127.0.0.1:5004>\r\n", "other");
    EXPECT_EQ(r.statusCode(), 503);
    EXPECT_EQ(r.reason(), "Registration Database Full");
    EXPECT_EQ(runner->getLocationDb().getAors(), std::vector<std::string>{"sip:201@127.0.0.1"});
    // once 201 has gone, 202 finds room
    ASSERT_EQ(reg("201", "Contact: *\r\n", "secret", "Expires: 0\r\n").statusCode(), 200);
    EXPECT_EQ(reg("202", "Contact: <sip:202@127.0.0.1:5004>\r\n", "other").statusCode(), 200);
    EXPECT_EQ(runner->getLocationDb().recordCount(), 1u);
}

// At a limit, what is gone for good makes room first: expired contacts,
// then removed ones lingering for sync, then records without a live contact.
TEST(LocationDbLimits, WhatHasGoneMakesRoomFirst)
{
    int64_t now = 1000;
    // The database reads time only through this lambda, so changing now moves its clock.
    LocationDb db([&] { return now; });
    // A removed contact is kept 86400 seconds for sync, with reg_expires 0 as
    // ContactsComeBackAsStored shows.
    db.setLinger(86400);
    db.setLimits({.contacts_per_aor = 2, .records = 2});
    auto c = [&](const char* uri, int expires) {
        contact_record_t r;
        r.contact = sipcore::NameAddr::parse(std::string("<") + uri + ">");
        r.reg_expires = now + expires;
        r.last_updated = now;
        return r;
    };
    using U = LocationDb::Update;
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a1@h", 60)), U::Created);
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a2@h", 10)), U::Created);
    // a1 and a2 are live and fill the limit of 2.
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a3@h", 60)), U::Refused);
    // room asks whether one more contact fits, naming the limit in the way.
    EXPECT_EQ(db.room("sip:a@x", 1), LocationDb::Room::TooManyContacts);
    // now is 1020; a2 ran out at 1010.
    now += 20;  // a2 has expired
    // The expired a2 gives way to a3.
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a3@h", 60)), U::Created);
    db.removeContact("sip:a@x", c("sip:a1@h", 0));  // lingers for sync
    // The lingering a1 gives way to a4.
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a4@h", 60)), U::Created);
    // Refreshing a3 counts as no new contact, so it is not refused at the limit.
    EXPECT_EQ(db.updateContact("sip:a@x", c("sip:a3@h", 90)), U::Updated) << "a contact it has is no new one";
    std::vector<std::string> left;
    for (const auto& k : db.getAllContacts("sip:a@x"))
        left.push_back(k.contact.uri().toString());
    // a1 and a2 have been purged, not just hidden.
    EXPECT_EQ(left, (std::vector<std::string>{"sip:a3@h", "sip:a4@h"}));

    EXPECT_EQ(db.updateContact("sip:b@x", c("sip:b1@h", 60)), U::Created);
    // a and b are the two records allowed.
    EXPECT_EQ(db.updateContact("sip:c@x", c("sip:c1@h", 60)), U::Refused);
    EXPECT_EQ(db.room("sip:c@x", 1), LocationDb::Room::TooManyRecords);
    // hasRecord is false for c, so the refusal stored no empty record.
    EXPECT_FALSE(db.hasRecord("sip:c@x")) << "a refused AOR leaves no record behind";
    // b's contact stays only as a removed one, lingering for sync.
    db.removeAor("sip:b@x");  // only lingering contacts left
    now += 2;
    // b's record, without a live contact, makes room for c.
    EXPECT_EQ(db.updateContact("sip:c@x", c("sip:c1@h", 60)), U::Created);
    // b's record is gone and the AORs come back in sorted order.
    EXPECT_EQ(db.getAors(), (std::vector<std::string>{"sip:a@x", "sip:c@x"}));
}

// What a contact was stored with comes back whole, every way it is read,
// also after a visit that borrowed it and after a refresh or a removal of
// another contact of the AOR.
TEST(LocationDbRecords, ContactsComeBackAsStored)
{
    int64_t now = 1000;
    LocationDb db([&] { return now; });
    // Removed contacts linger 60 seconds.
    db.setLinger(60);
    auto c = [&](const char* uri, const char* from, const char* instance, uint32_t reg_id,
                 std::vector<std::string> path) {
        contact_record_t r;
        // Every contact carries a display name and a parameter, checked to come back whole.
        r.contact = sipcore::NameAddr::parse(std::string("\"A\" <") + uri + ">;+sip.instance=\"<x>\"");
        r.reg_expires = now + 60;
        r.last_updated = now;
        r.received_from = from;
        r.public_address = "udp:192.0.2.1:5060";
        r.instance = instance;
        r.reg_id = reg_id;
        r.sip_path = std::move(path);
        r.user_agent = "Phone/1.0 with a name longer than a short string";
        return r;
    };
    auto text = [](const contact_record_t& r) {
        std::string t = r.contact.toString() + "|" + std::to_string(r.reg_expires) + "|" +
                        std::to_string(r.last_updated) + "|" + r.received_from + "|" + r.public_address + "|" +
                        r.instance + "|" + std::to_string(r.reg_id) + "|" + r.user_agent + "|" +
                        std::to_string(r.sync_contact);
        for (const auto& p : r.sip_path)
            t += "|" + p;
        return t;
    };
    // No instance or path; a TCP URI with a two-element path, one element empty; no source address
    // and a 300-character path element, marked as from sync.
    std::vector<contact_record_t> want = {
        c("sip:a1@h", "udp:10.0.0.1:5060", "", 0, {}),
        c("sip:a2@h:5062;transport=tcp", "tcp:10.0.0.2:40000", "<urn:uuid:1>", 1, {"<sip:p1;lr>", ""}),
        c("sip:a3@h", "", "<urn:uuid:2>", 0, {std::string(300, 'p')}),
    };
    want[2].sync_contact = true;
    for (const auto& r : want)
        ASSERT_EQ(db.updateContact("sip:a@x", r), LocationDb::Update::Created);
    auto all = [&](std::vector<contact_record_t> got) {
        std::vector<std::string> out;
        for (const auto& r : got)
            out.push_back(text(r));
        return out;
    };
    std::vector<std::string> texts = all(want);
    // The second pass checks that the first visit, which only borrowed the views, left the stored
    // contacts unchanged.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> visited;
        // The view's fields are views into the database, so each is copied into a record before
        // comparing.
        db.forEachContact("sip:a@x", [&](const contact_view_t& v) {
            contact_record_t r;
            r.contact = sipcore::NameAddr::parse(std::string(v.contact));
            // v.uri equals the URI inside v.contact.
            EXPECT_EQ(v.uri, r.contact.uriInPlace()->toString());
            r.reg_expires = v.reg_expires;
            r.last_updated = v.last_updated;
            r.received_from = v.received_from;
            r.public_address = v.public_address;
            r.instance = v.instance;
            r.reg_id = v.reg_id;
            r.user_agent = v.user_agent;
            r.sync_contact = v.sync_contact;
            for (auto p : v.sipPath())
                r.sip_path.emplace_back(p);
            visited.push_back(text(r));
        });
        EXPECT_EQ(visited, texts) << pass;
    }
    // With nothing removed yet, every way of reading gives the same three.
    EXPECT_EQ(all(db.getContacts("sip:a@x")), texts);
    EXPECT_EQ(all(db.getStoredContacts("sip:a@x")), texts);

    // a refresh of the second from another address; the first removed
    now += 10;
    // Same instance and reg-id as the second contact, so it replaces the second in its place.
    contact_record_t again = c("sip:other@h", "udp:10.0.0.9:5060", "<urn:uuid:1>", 1, {});
    EXPECT_EQ(db.updateContact("sip:a@x", again), LocationDb::Update::Updated);
    // Removal matches on the contact; the other fields passed here are empty.
    db.removeContact("sip:a@x", c("sip:a1@h", "", "", 0, {}));
    std::vector<contact_record_t> live = db.getContacts("sip:a@x");
    ASSERT_EQ(live.size(), 2u);
    // The refreshed one keeps the second's place, first now that a1 is removed, with every field
    // from the refresh.
    EXPECT_EQ(text(live[0]), text(again));
    EXPECT_EQ(text(live[1]), texts[2]);
    std::vector<contact_record_t> stored = db.getAllContacts("sip:a@x");
    ASSERT_EQ(stored.size(), 3u);
    // getAllContacts still has a1, first, expiry zeroed but its stored source address kept rather
    // than the empty one passed to the removal.
    EXPECT_EQ(stored[0].reg_expires, 0) << "the removed one lingers";
    EXPECT_EQ(stored[0].received_from, "udp:10.0.0.1:5060");
}

// Thousands of AORs, short and long: each keeps its own contacts while the
// table grows under them, and the records that empty go while the rest stay.
TEST(LocationDbRecords, EveryAorKeepsItsContactsAsTheTableGrows)
{
    int64_t now = 1000;
    LocationDb db([&] { return now; });
    const size_t n = 3000;
    // Every seventh AOR is over 200 characters long, the rest a few, e.g. aor(7) is 200 'u'
    // followed by "7@x".
    auto aor = [](size_t i) { return "sip:" + std::string(i % 7 == 0 ? 200 : 1, 'u') + std::to_string(i) + "@x"; };
    auto contact = [&](size_t i) {
        contact_record_t r;
        r.contact = sipcore::NameAddr::parse("<sip:" + std::to_string(i) + "@h>");
        r.reg_expires = now + 60;
        r.last_updated = now;
        return r;
    };
    // The table grows from empty through all 3000 AORs, each stored as a new record.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(db.updateContact(aor(i), contact(i)), LocationDb::Update::Created) << i;
    EXPECT_EQ(db.recordCount(), n);
    EXPECT_EQ(db.contactCount(), n);
    // Removes every even AOR.
    for (size_t i = 0; i < n; i += 2)
        db.removeAor(aor(i));
    // aor(n) was never added.
    EXPECT_FALSE(db.hasRecord(aor(n)));
    std::vector<std::string> left;
    for (size_t i = 0; i < n; ++i) {
        std::vector<contact_record_t> got = db.getContacts(aor(i));
        if (i % 2 == 0) {
            EXPECT_TRUE(got.empty()) << i;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].contact.toString(), contact(i).contact.toString());
        left.push_back(aor(i));
    }
    // getAors returns AORs sorted, so the list built in index order is sorted first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(db.getAors(), left);
    EXPECT_EQ(db.recordCount(), n / 2);
}

// The contacts of one AOR keep the order they came in while some go, come
// back or are refreshed, down to none, when the record goes too.
TEST(LocationDbRecords, ContactsKeepTheirOrderAsTheyComeAndGo)
{
    int64_t now = 1000;
    // No linger is set here, so contactCount drops at once with each removal.
    LocationDb db([&] { return now; });
    auto contact = [&](int i) {
        contact_record_t r;
        r.contact = sipcore::NameAddr::parse("<sip:" + std::to_string(i) + "@h>");
        r.reg_expires = now + 60;
        r.last_updated = now;
        return r;
    };
    auto order = [&] {
        std::string out;
        // The character at offset 4 of "sip:N@h" is N; contacts 1 to 9 are one digit.
        db.forEachContact("sip:a@x", [&](const contact_view_t& v) { out += std::string(v.uri.substr(4, 1)); });
        return out;
    };
    struct step_t {
        char op;  // + adds or refreshes, - removes
        int contact;
        const char* left;
    };
    // Refreshing 3 keeps its place ("235"), while 1, added again after its removal, goes to the
    // end ("31").
    const step_t steps[] = {
        {'+', 1, "1"},      {'+', 2, "12"},     {'+', 3, "123"},    {'+', 4, "1234"},  {'+', 5, "12345"},
        {'-', 1, "2345"},   {'-', 4, "235"},    {'+', 3, "235"},    {'-', 5, "23"},    {'+', 6, "236"},
        {'+', 7, "2367"},   {'+', 8, "23678"},  {'+', 9, "236789"}, {'-', 2, "36789"}, {'-', 9, "3678"},
        {'-', 6, "378"},    {'-', 7, "38"},     {'-', 8, "3"},      {'+', 1, "31"},    {'-', 3, "1"},
        {'-', 1, ""},
    };
    for (const auto& s : steps) {
        if (s.op == '+')
            db.updateContact("sip:a@x", contact(s.contact));
        else
            db.removeContact("sip:a@x", contact(s.contact));
        EXPECT_EQ(order(), s.left) << s.op << s.contact;
        // The count matches the listed order, so a removed contact is not counted.
        EXPECT_EQ(db.contactCount(), strlen(s.left)) << s.op << s.contact;
    }
    // Once its last contact goes, the record goes too.
    EXPECT_FALSE(db.hasRecord("sip:a@x"));
}

// Texts that contacts may have alike (User-Agent, our address) come back
// as each contact gave them: many alike, more different ones than are kept
// once, long ones, empty ones, and after a refresh that changes them.
TEST(LocationDbRecords, TextsAlikeOrNotComeBackPerContact)
{
    int64_t now = 1000;
    LocationDb db([&] { return now; });
    auto contact = [&](size_t i, const std::string& agent, const std::string& ours) {
        contact_record_t r;
        r.contact = sipcore::NameAddr::parse("<sip:" + std::to_string(i) + "@h>");
        r.reg_expires = now + 60;
        r.last_updated = now;
        r.user_agent = agent;
        r.public_address = ours;
        return r;
    };
    // Multiples of 3 share "Phone/1.0"; other multiples of 11 get 65 or 300 'a' then the index
    // (i=22 gives 300 'a' and "22"); other multiples of 5 get an empty text; the rest are all
    // different.
    auto agent = [](size_t i) {
        if (i % 3 == 0)
            return std::string("Phone/1.0");
        if (i % 11 == 0)
            return std::string(i % 2 ? 65 : 300, 'a') + std::to_string(i);
        return i % 5 == 0 ? std::string() : "Phone/" + std::to_string(i);
    };
    // Only four distinct addresses, shared by 50 contacts each.
    auto ours = [](size_t i) { return "udp:192.0.2." + std::to_string(i % 4) + ":5060"; };
    const size_t n = 200;
    for (size_t i = 0; i < n; ++i)
        db.updateContact("sip:" + std::to_string(i) + "@x", contact(i, agent(i), ours(i)));
    // A refresh that changes both texts of contact 7.
    db.updateContact("sip:7@x", contact(7, "Phone/2.0", "udp:192.0.2.9:5060"));
    // A refresh of contact 8 with the texts it had.
    db.updateContact("sip:8@x", contact(8, agent(8), ours(8)));
    for (size_t i = 0; i < n; ++i) {
        std::vector<contact_record_t> got = db.getContacts("sip:" + std::to_string(i) + "@x");
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].user_agent, i == 7 ? "Phone/2.0" : agent(i)) << i;
        EXPECT_EQ(got[0].public_address, i == 7 ? "udp:192.0.2.9:5060" : ours(i)) << i;
        EXPECT_EQ(got[0].contact.toString(), "<sip:" + std::to_string(i) + "@h>");
    }
}

// A call to a registered user: 407 first, then with credentials it reaches
// the contact without them; a restart keeps the registration.
TEST_F(RegistrarTest, CallsReachRegisteredContactsAcrossRestart)
{
    // phone1 is registered as 202.
    ASSERT_EQ(reg("202", "Contact: <" + uri_of(phone1, "202") + ">\r\n", "other").statusCode(), 200);
    ASSERT_TRUE(runner->restart());
    // The restart must bind the same port, the one SetUp picked, or addr would no longer reach the
    // proxy.
    ASSERT_EQ(runner->getProxy()->transportPort(1), port) << "the restart took another port";
    // setT1 changes T1 in the running stack.
    runner->setT1(200);
    EXPECT_EQ(runner->getProxy()->stack().t1(), 200);

    callWithCredentials("202", "call1");
    Message fwd = Message::parse(phone1.recv());
    ASSERT_TRUE(fwd.valid());
    EXPECT_EQ(fwd.requestUri().toString(), uri_of(phone1, "202"));
    // The proxy consumes 201's credentials rather than forwarding them.
    EXPECT_FALSE(fwd.hasHeader("Proxy-Authorization"));
}

// The flows of one instance (instance and reg-id) make one target: only the
// most recent flow is called; a contact without reg-id is called as well.
TEST_F(RegistrarTest, OneInstanceIsCalledOnItsNewestFlow)
{
    LocationDb& db = runner->getLocationDb();
    UdpPeer phone3;
    // reg_id 0 also leaves the contact without an instance.
    auto contact = [&](UdpPeer& p, uint32_t reg_id, int64_t updated) {
        contact_record_t c;
        c.contact = sipcore::NameAddr::parse("<" + uri_of(p, "202") + ">");
        c.reg_expires = db.now() + 3600;
        c.last_updated = updated;
        c.instance = reg_id ? "<urn:uuid:7>" : "";
        c.reg_id = reg_id;
        return c;
    };
    // Two flows of one instance, phone2's updated later at 200, and phone3 without reg-id.
    db.updateContact("sip:202@127.0.0.1", contact(phone1, 1, 100));
    db.updateContact("sip:202@127.0.0.1", contact(phone2, 2, 200));
    db.updateContact("sip:202@127.0.0.1", contact(phone3, 0, 50));
    callWithCredentials("202", "call2");
    EXPECT_TRUE(Message::parse(phone2.recv()).valid()) << "the newest flow";
    EXPECT_TRUE(Message::parse(phone3.recv()).valid()) << "the contact without reg-id";
    // phone1 is given 300 ms and gets nothing.
    EXPECT_EQ(phone1.recv(300), "") << "an older flow of the same instance";
}

// A runner with a processor of the test in front of its request chain.
class FrontRunner : public ProxyRunner {
public:
    using ProxyRunner::ProxyRunner;
    // Called for each request before the StrictRouteFixup step; must be set before run.
    LambdaProcessor::fn_t front;

protected:
    void makeRequestProcessorChain(ProcessorChain& chain) override
    {
        // The base chain is built first, so the named step the insert refers to is already in it.
        ProxyRunner::makeRequestProcessorChain(chain);
        chain.insertBefore("StrictRouteFixup", step("Front", front));
    }
};

// A secure transport from the configuration: a verified client certificate
// reaches the context key, and targets with transport=tls are reached over
// TLS. Without certificate files the runner refuses the transport.
TEST_F(RegistrarTest, SecureTransports)
{
    // The fixture's runner is shut down, freeing its UDP port for Transport1 below.
    runner->shutdown();
    testsupport::TlsCert certs;
    sipcore::tls_options_t tls;
    tls.cert_file = certs.cert;
    tls.key_file = certs.key;
    // The self-signed certificate is also the CA, so each side can verify the other.
    tls.ca_file = certs.cert;
    tls.verify_server = true;
    siptest::Recorder rec;
    sipcore::Stack peer(&rec);
    rec.stack = &peer;
    // The peer answers every request with 200.
    rec.answer([](sipcore::Stack& st, int tid, const Message& req) { st.sendResponse(tid, sipcore::make_response(req, 200)); });
    // Port 0 lets the system choose; a result above 0 is the transport's id.
    int ptp = peer.addTransport(sipcore::TransportType::TLS, "127.0.0.1", 0, &tls);
    ASSERT_GT(ptp, 0);
    peer.start();
    ConfigParse c;
    // Transport1 takes the fixture's port again, so ua and addr keep reaching the proxy.
    c.parseText("Transport1Interface = 127.0.0.1:" + std::to_string(port) + "\nTransport2Interface = 127.0.0.1:0"
                    "\nTransport2Type = TLS\nTransport2TlsClientVerification = optional\n"
                    "TimerT1 = 100\nDomains = 127.0.0.1\n",
                "tls");
    FrontRunner tr(stores);
    std::string err;
    // Without certificate files the TLS transport is refused, naming "secure transport" in err.
    EXPECT_FALSE(tr.run(c, &err));
    EXPECT_NE(err.find("secure transport"), std::string::npos) << err;

    // Stays -1 until the front step sees a request for "in".
    std::atomic<int> verified{-1};
    std::string tls_target = "sip:x@127.0.0.1:" + std::to_string(peer.localAddress(ptp).port()) + ";transport=tls";
    // Requests for "in" record the context key and go to phone1 over UDP; any other goes to the
    // peer over TLS; either way the rest of the chain is skipped.
    tr.front = [&](RequestContext& ctx) {
        const std::string user = ctx.getOriginalRequest().requestUri().user();
        if (user == "in")
            verified = ctx.getKey(certificate_verified_key);
        ctx.getResponseContext().addTarget(
            std::make_unique<Target>(sipcore::Uri::parse(user == "in" ? uri_of(phone1, "x") : tls_target)));
        return processor_action_t::SkipThisChain;
    };
    // With the files given, the same configuration now starts.
    tr.setTlsFiles(certs.cert, certs.key, certs.cert);
    ASSERT_TRUE(tr.run(c, &err)) << err;
    int tls_port = tr.getProxy()->transportPort(2);

    Message in = Message::parse(request_text("OPTIONS", "sip:in@127.0.0.1:" + std::to_string(tls_port), ua, "t1"));
    // The Via written for ua is removed before the peer's stack sends the request.
    in.popVia();
    in.setRequestUri(sipcore::Uri::parse("sip:in@127.0.0.1:" + std::to_string(tls_port) + ";transport=tls"));
    ASSERT_GT(peer.sendRequest(std::move(in)), 0);
    Message fwd = Message::parse(phone1.recv(5000));
    ASSERT_TRUE(fwd.valid()) << "nothing forwarded from the secure transport";
    // 1 is stored when the client certificate was verified.
    EXPECT_EQ(verified.load(), 1);
    // phone1 answers so the forwarded request completes.
    phone1.send(answer_text(fwd.toString(), 200, "OK"), addr);

    ua.send(request_text("OPTIONS", "sip:out@127.0.0.1:" + std::to_string(port), ua, "t2"), addr);
    siptest::report_t r;
    // Reports are skipped until the request forwarded for "x" arrives, or none arrives within 5
    // seconds.
    while (rec.next("request", &r, 5000) && r.msg.requestUri().user() != "x") {
    }
    EXPECT_EQ(r.from.transport, sipcore::TransportType::TLS);
    std::string answer;
    // ua's provisional 100 answers are skipped until the final one.
    while (code_of(answer = ua.recv(5000)) == 100) {
    }
    EXPECT_EQ(code_of(answer), 200);
    tr.shutdown();
    peer.stop();
}

// A runner whose registration sync is refilled by a peer of the test.
class SyncRunner : public ProxyRunner {
public:
    using ProxyRunner::ProxyRunner;
    // Port of the sync peer; must be set before run.
    int peer_port = -1;

protected:
    std::unique_ptr<RegSyncPeer> createRegSync(LocationDb& db) override
    {
        return std::make_unique<RegSyncPeer>(db, reg_sync_options_t{-1, peer_port, 1000, 30000});
    }
};

// A proxy started again is refilled by its sync peer before it answers
// anyone: a call right after the start reaches the phone the peer had, even
// when the peer takes its time, instead of getting 480.
TEST_F(RegistrarTest, AStartAnswersOnlyOnceTheSyncPeerRefilledTheDatabase)
{
    runner->shutdown();
    // A listening socket on a free loopback port; getsockname then reads back the port chosen.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The peer answers the initial sync 300 ms late, with 202 at phone1.
    std::atomic<bool> done{false};
    // The peer waits up to 5 seconds for the runner to connect and reads until the initial sync
    // request ends.
    std::thread peer([&] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        int fd = accept(lfd, nullptr, nullptr);
        std::string in;
        char buf[512];
        while (in.find("</InitialSync>") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        contact_record_t c;
        c.contact = sipcore::NameAddr::parse("<" + uri_of(phone1, "202") + ">");
        int64_t now = time(nullptr);
        c.reg_expires = now + 3600;
        c.last_updated = now;
        std::string out = reg_sync_record("sip:202@127.0.0.1", {c}, now) +
                          "<InitialSync><Response><Result Code=\"200\">done</Result></Response></InitialSync>";
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        // The connection stays open until the call is done, so the runner does not lose its peer
        // during the test.
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(fd);
    });
    SyncRunner sr(stores);
    sr.peer_port = ntohs(a.sin_port);
    // run must not come back before the refill, as the check right after it shows.
    ASSERT_TRUE(sr.run(config));
    EXPECT_EQ(sr.getLocationDb().getContacts("sip:202@127.0.0.1").size(), 1u);
    callWithCredentials("202", "call3");
    EXPECT_TRUE(Message::parse(phone1.recv()).valid()) << "the call did not reach the phone the peer had";
    // Lets the peer close its connection, then waits for the thread before closing the listening
    // socket.
    done = true;
    peer.join();
    close(lfd);
    sr.shutdown();
}

// The stores belong to the process, not to a run.
TEST_F(RegistrarTest, StoresOutliveTheRunner)
{
    runner->shutdown();
    // The runner is destroyed while the stores live on in the fixture.
    runner.reset();
    // A route added between two runs goes into the same stores.
    stores.routes.addRoute("", "", "^sip:7", "", "sip:x@example.com", 0);
    ProxyRunner second(stores);
    ASSERT_TRUE(second.run(config));
    // The users added in SetUp are still there for the second runner.
    EXPECT_EQ(stores.users.size(), 2u);
    EXPECT_NE(stores.routes.getFirstKey(), "");
}

}  // namespace
}  // namespace proxytest
