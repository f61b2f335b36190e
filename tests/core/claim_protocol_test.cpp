// More of the claim protocol as a trace of offers (who was offered the event,
// with which claim bits, how the SIP side of the call was finished): marks and
// claims by the manager, claims in pass 2, no manager, and the exact texts of
// what a throwing handler costs.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "support/log_capture.h"

namespace {

// Shared by all probes and the manager, so the trace shows the order of offers across them.
std::vector<std::string> offer_trace;  // offers, in order
// One entry per call to the registered completion hooks.
std::vector<std::string> finished;     // what the user agent was asked
// Modes the dispatcher passed to the DHCP client hook.
std::vector<std::string> claim_dhcp_modes;

// Turns claim flags into names in a fixed order joined by '|': EVF_PASS2 | EVF_MATCHED becomes
// 'P2|M', and no bits give the empty string.
std::string bits(int flags)
{
    static const struct {
        int bit;
        const char* name;
    } names[] = {{EVF_PASS1, "P1"}, {EVF_PASS2, "P2"}, {EVF_PASS3, "P3"}, {EVF_MATCHED, "M"}, {EVF_RETRY, "R"}};
    std::string s;
    for (const auto& n : names)
        if (flags & n.bit)
            s += s.empty() ? n.name : std::string("|") + n.name;
    return s;
}

using Action = std::function<void(channel_event_t*)>;

// Channel object on timeslot ts; records the flags as they arrive, before act can change them.
struct Probe : AbstractChannel {
    int ts;
    Action act;
    Probe(int t, Action a) : ts(t), act(std::move(a)) {}
    void processEvent(channel_event_t* e) override
    {
        offer_trace.push_back(std::to_string(ts) + ":" + bits(e->flags));
        if (act)
            act(e);
    }
};

// Stands in for the virtual channel manager: what it was handed, as the
// event stood when it arrived.
struct Manager : AbstractChannel {
    // Channel, code and data as the event carried them when offered.
    struct offer_t {
        int channel;
        int code;
        int data;
    };
    std::vector<offer_t> offers;
    Action act;
    void processEvent(channel_event_t* e) override
    {
        offers.push_back({e->channel, e->code, e->data});
        offer_trace.push_back("vcm:" + bits(e->flags));
        if (act)
            act(e);
    }
};

void set_ts(int call_id, int channel)
{
    finished.push_back("set_ts " + std::to_string(call_id) + " " + std::to_string(channel));
}
// The fourth argument (reason) is dropped, so the expected answers hold only the call id, status
// and contact.
void response_status(int call_id, int status, const std::string& contact, const std::string&)
{
    finished.push_back("answer " + std::to_string(call_id) + " " + std::to_string(status) + " '" + contact + "'");
}
const call_completion_t recorder = {set_ts, response_status};

void record_dhcp(const std::string& mode) { claim_dhcp_modes.push_back(mode); }

// Reactions a handler may have.
Action claim_as(int channel) { return [channel](channel_event_t* e) { e->channel = channel; }; }
// Runs a only during passes whose bit is given, so a handler can claim or mark in one pass and
// stay silent in the others.
Action when(int pass, Action a)
{
    return [pass, a](channel_event_t* e) {
        if (e->flags & pass)
            a(e);
    };
}
Action set_flags(int f) { return [f](channel_event_t* e) { e->flags |= f; }; }

class ClaimProtocol : public ::testing::Test {
protected:
    // Registrations are made again each time because the case loop calls TearDown and SetUp
    // between cases.
    void SetUp() override
    {
        offer_trace.clear();
        finished.clear();
        claim_dhcp_modes.clear();
        virtualChannelManager = &manager;
        call_completion_register(&recorder);
        dispatch_set_dhcp_client(record_dhcp);
    }
    void TearDown() override
    {
        // Channel objects come from new in channel(), so the fixture deletes them and clears the
        // slots.
        for (auto*& ch : channel_table) {
            delete ch;
            ch = nullptr;
        }
        virtualChannelManager = nullptr;
        call_completion_register(nullptr);
        dispatch_set_dhcp_client(nullptr);
    }
    // Replaces the slot without deleting what was there, so each timeslot is set once between
    // SetUp and TearDown.
    void channel(int ts, Action a = {}) { channel_table[ts] = new Probe(ts, std::move(a)); }
    void dispatch(channel_event_t* e)
    {
        MutexLock lock(channel_table_mutex);
        dispatchEvent(e);
    }
    // Incoming call with call id 42; the channel stays -1 (unbound) unless a bound call is wanted.
    static call_event_t* call(int channel = -1)
    {
        auto* e = new call_event_t(-1, 42);
        e->channel = channel;
        return e;
    }

    Manager manager;
    LogCapture log;
};

using Trace = std::vector<std::string>;

// An empty action means that party only records its offer.
struct ClaimCase {
    const char* name;
    Action ch2, ch7, vcm;
    Trace offers;
    std::string finish;
};

TEST_F(ClaimProtocol, MarksRetriesAndLateClaims)
{
    // After a match without retry nothing follows; a match with retry gives pass 2 with R cleared
    // and M kept, and once the call is matched the manager gets no further offer. A claim stops
    // the offers at once. A retry set during pass 2 brings pass 3, whose offers carry P2 and P3
    // together, and no pass 3 offer reaches the manager.
    const ClaimCase cases[] = {
        {"matched with retry in pass 1: pass 2 without the retry bit, no pass 3",
         when(EVF_PASS1, set_flags(EVF_MATCHED | EVF_RETRY)), {}, {},
         {"2:P1", "7:P1|M|R", "2:P2|M", "7:P2|M"},
         "answer 42 404 ''"},
        {"retry again in pass 2: pass 3 keeps the pass-2 bit",
         when(EVF_PASS1, set_flags(EVF_MATCHED | EVF_RETRY)), when(EVF_PASS2, set_flags(EVF_RETRY)), {},
         {"2:P1", "7:P1|M|R", "2:P2|M", "7:P2|M", "2:P2|P3|M|R", "7:P2|P3|M|R"},
         "answer 42 404 ''"},
        {"a pattern channel claims in pass 2",
         {}, when(EVF_PASS2, claim_as(7)), {},
         {"2:P1", "7:P1", "vcm:P1", "2:P2", "7:P2"},
         "set_ts 42 7"},
        {"the manager claims at its second offer",
         {}, {}, when(EVF_PASS2, claim_as(1004)),
         {"2:P1", "7:P1", "vcm:P1", "2:P2", "7:P2", "vcm:P2"},
         "set_ts 42 1004"},
        {"the manager marks the call: nothing more",
         {}, {}, when(EVF_PASS1, set_flags(EVF_MATCHED)),
         {"2:P1", "7:P1", "vcm:P1"},
         "answer 42 404 ''"},
        {"the manager marks with retry: pass 2, no second offer",
         {}, {}, when(EVF_PASS1, set_flags(EVF_MATCHED | EVF_RETRY)),
         {"2:P1", "7:P1", "vcm:P1", "2:P2|M", "7:P2|M"},
         "answer 42 404 ''"},
        {"the manager's second offer asks for a retry: pass 3",
         {}, {}, when(EVF_PASS2, set_flags(EVF_RETRY)),
         {"2:P1", "7:P1", "vcm:P1", "2:P2", "7:P2", "vcm:P2", "2:P2|P3|R", "7:P2|P3|R"},
         "answer 42 404 ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer_trace.clear();
        finished.clear();
        channel(2, c.ch2);
        channel(7, c.ch7);
        manager.act = c.vcm;
        dispatch(call());
        EXPECT_EQ(offer_trace, c.offers);
        EXPECT_EQ(finished, Trace{c.finish});
        // TearDown and SetUp give the next case fresh channel objects and registrations.
        TearDown();
        SetUp();
    }
}

TEST_F(ClaimProtocol, WithoutManagerTheCallStillGoesThroughBothPasses)
{
    // Without a manager there are no vcm entries, yet pass 2 still runs and the unclaimed call is
    // answered 404.
    virtualChannelManager = nullptr;
    channel(0);
    channel(255);
    dispatch(call());
    EXPECT_EQ(offer_trace, (Trace{"0:P1", "255:P1", "0:P2", "255:P2"}));
    EXPECT_EQ(finished, Trace{"answer 42 404 ''"});
}

TEST_F(ClaimProtocol, BoundEventsGoToTheirChannelOrTheManager)
{
    // Channel 3 passes hangups on by rewriting the channel to 1002, after which the event reaches
    // the manager.
    channel(3, [](channel_event_t* e) {
        if (e->code == EV_HANGUP)
            e->channel = 1002;   // handed on to a virtual channel
    });
    dispatch(new channel_event_t(3, EV_DTMF_DETECTED, 5));
    dispatch(new channel_event_t(3, EV_HANGUP, 9));
    dispatch(new channel_event_t(4, EV_CAS, 1));      // no object: dropped
    dispatch(new channel_event_t(300, EV_CAS, 1));    // not a channel number: dropped
    dispatch(new channel_event_t(999, EV_CAS, 1));
    dispatch(new channel_event_t(1005, EV_PLAY_FINISHED, 7));
    // Bound events arrive with no claim bits. Channels 4, 300 and 999 reach nobody; 1005 goes
    // straight to the manager.
    EXPECT_EQ(offer_trace, (Trace{"3:", "3:", "vcm:", "vcm:"}));
    ASSERT_EQ(manager.offers.size(), 2u);
    EXPECT_EQ(manager.offers[0].channel, 1002);
    EXPECT_EQ(manager.offers[0].code, EV_HANGUP);
    EXPECT_EQ(manager.offers[1].channel, 1005);
    EXPECT_EQ(manager.offers[1].data, 7);
}

TEST_F(ClaimProtocol, CallEventFinishesTheCallOnceWhenDeleted)
{
    // A bound call is finished with set_ts on its channel even when no object handles it.
    dispatch(call(6));   // posted for a "line" channel that has no object
    EXPECT_EQ(finished, Trace{"set_ts 42 6"});
    finished.clear();
    { call_event_t placeholder; }   // no call behind it
    // With no completion registered the unclaimed call finishes nothing; the empty list also shows
    // the placeholder destroyed above finished nothing.
    call_completion_register(nullptr);
    dispatch(call());                // no user agent yet: nothing to finish
    EXPECT_TRUE(finished.empty());
}

// Matches a line ending in text that also carries a '.cpp:' source position, so both the message
// and the location prefix are checked.
bool has_line(const LogCapture& log, const std::string& text)
{
    for (const auto& l : log.all())
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0 &&
            l.find(".cpp:") != std::string::npos)
            return true;
    return false;
}

TEST_F(ClaimProtocol, HandlerExceptionsAreLoggedAndDispatchGoesOn)
{
    // Both channels throw only in pass 1 and the manager in both passes; a thrown offer counts as
    // no claim, so pass 2 runs and the call is answered 404.
    channel(2, when(EVF_PASS1, [](channel_event_t*) { throw std::runtime_error("bad state"); }));
    channel(7, when(EVF_PASS1, [](channel_event_t*) { throw 7; }));
    manager.act = [](channel_event_t* e) {
        if (e->flags & EVF_PASS2)
            throw 1;
        throw std::logic_error("no room");
    };
    dispatch(call());
    EXPECT_EQ(offer_trace, (Trace{"2:P1", "7:P1", "vcm:P1", "2:P2", "7:P2", "vcm:P2"}));
    EXPECT_EQ(finished, Trace{"answer 42 404 ''"});
    // Logged channel numbers are one above the timeslot: timeslot 2 is channel 3, timeslot 7 is
    // channel 8.
    EXPECT_TRUE(has_line(log, "exception caught in processEvent(Incoming call, data=42) channel 3: bad state"));
    EXPECT_TRUE(has_line(log, "unknown exception caught in processEvent(Incoming call, data=42) channel 8"));
    EXPECT_TRUE(has_line(log, "exception caught in processEvent(Incoming call, data=42) virtual channel: no room"));
    EXPECT_TRUE(has_line(log, "unknown exception caught in processEvent(Incoming call, data=42) virtual channel"));

    log.clear();
    // A bound event to the manager has no pass bits, so it throws the logic_error and the log
    // names virtual channel 1005.
    dispatch(new channel_event_t(1005, EV_PLAY_FINISHED, 3));
    manager.act = [](channel_event_t*) { throw 2; };
    dispatch(new channel_event_t(1006, EV_QOS_ALARM, 4));
    EXPECT_TRUE(has_line(log, "exception caught in processEvent(Play/Recording finished, data=3) virtual channel 1005: no room"));
    EXPECT_TRUE(has_line(log, "unknown exception caught in processEvent(QoS alarm, data=4) virtual channel 1006"));

    log.clear();
    // Settings events call the DHCP client, and its exceptions are caught and logged like a
    // handler's.
    dispatch_set_dhcp_client([](const std::string&) { throw std::runtime_error("fork failed"); });
    dispatch(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS));
    dispatch_set_dhcp_client([](const std::string&) { throw 0; });
    dispatch(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS));
    EXPECT_TRUE(has_line(log, "exception caught in start/stop DHCP: fork failed"));
    EXPECT_TRUE(has_line(log, "unknown exception caught in start/stop DHCP"));
}

}  // namespace
