// Two PRI spans of one daemon wired back to back by the line model (their
// D-channels 16 and 48, their B-channels pairwise), the network side against
// the user side, with a recording user agent for the SIP legs: what each
// span asks of SIP when the other is given a call, its progress and its
// clearing. Also the span's settings, hunting and the cause table.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/json_text.h"
#include "tests/trunks/trunk_fixture.h"
#include "trunks/isdn/cause_tables.h"
#include "trunks/isdn/pri_channel.h"
#include "ua/ua_events.h"

namespace {

constexpr const char* NETWORK_SIDE =
    R"({"type":"PRI","uri":"pri0@gw0.example","to-domain":"callee0.example","dial-regexp":"/^9(\\d+)/\\1"})";
constexpr const char* USER_SIDE =
    R"({"type":"PRI","node":1,"uri":"pri1@gw1.example","to-domain":"callee1.example","dial-regexp":"/^8(\\d+)/\\1"})";

PRI* at(int ts) { return dynamic_cast<PRI*>(channel_table[ts]); }

class PriSpans : public testing::Test, public TrunkFixture {
protected:
    PriSpans() : TrunkFixture("16=48,1-15=33-47,17-31=49-63") {}
    void span(int base, const char* settings)
    {
        for (int t = base + 1; t <= base + 31; t++)
            channel_table[t] = new PRI(t);
        at(base + 16)->setSettings(json_of(settings));
    }
    void bothUp()
    {
        span(0, NETWORK_SIDE);
        span(32, USER_SIDE);
        ASSERT_TRUE(serve([] { return at(16)->state == PRI::UP && at(48)->state == PRI::UP; }));
        ua.take();
    }
    // Serves until the user agent was asked something that starts with text.
    bool asked(const std::string& text, int ms = 3000)
    {
        return serve([&] { return std::any_of(ua.calls.begin(), ua.calls.end(), [&](const std::string& c) {
                                    return c.rfind(text, 0) == 0;
                                }); },
                     ms);
    }
    // An incoming SIP call offered as the user agent offers it.
    void sipCall(int id, const std::string& called, const std::string& number, const std::string& name)
    {
        auto* c = new call_event_t(-1, id);
        c->called = called;
        c->caller_number = number;
        c->caller_name = name;
        c->from = number + "@caller.example";
        dispatch(c);
    }
    void ringing(int ts, int id, int status)
    {
        auto* r = new ringing_event_t;
        r->channel = ts;
        r->data = id;
        r->status = status;
        dispatch(r);
    }
    void answered(int ts, int id)
    {
        auto* a = new answer_event_t;
        a->channel = ts;
        a->data = id;
        dispatch(a);
    }
    void disconnected(int ts, int id, int status, int cause = 0)
    {
        auto* d = new disconnect_event_t(ts, id);
        d->sip_status = status;
        d->q850_cause = cause;
        dispatch(d);
    }
    RecordingUa ua;
};

TEST_F(PriSpans, CallsCrossBothWaysWithProgressAnswerAndTheCauseOfTheClearing)
{
    bothUp();
    // SIP to the network side, which places it on the first hunted channel;
    // the user side gets it complete with the caller's number and name.
    sipCall(7, "9123", "2001", "Al \"the\" Pal");
    EXPECT_EQ(at(1)->state, PRI::PROCEEDING);
    ASSERT_TRUE(asked("dial "));
    EXPECT_EQ(ua.calls.back(),
              "dial 0 sip:123@callee1.example from \"Al \\\"the\\\" Pal\" <sip:2001@gw1.example> ts 33 "
              "[8 0 4 9 18 100 96 99 97 101 13 98]");
    int callee = ua.nextId - 1;
    EXPECT_EQ(at(33)->state, PRI::CALLING);
    ringing(33, callee, 180);
    ASSERT_TRUE(asked("ringing 7"));
    EXPECT_EQ(ua.calls.back(), "ringing 7 sdp");   // ringback is heard on the B-channel
    answered(33, callee);
    ASSERT_TRUE(asked("answer 7"));
    EXPECT_EQ(at(1)->state, PRI::CONNECTED);
    EXPECT_EQ(at(33)->state, PRI::CONNECTED);
    ua.take();

    // The callee hangs up with 486: cause 17 reaches the caller's Reason.
    disconnected(33, callee, 486);
    ASSERT_TRUE(asked("hangup 7"));
    EXPECT_EQ(ua.calls.back(), "hangup 7 Q.850;cause=17;text=\"User busy\"");
    ASSERT_TRUE(serve([] { return at(1)->state == PRI::IDLE && at(33)->state == PRI::IDLE; }));
    EXPECT_LT(at(33)->channelId, 0);

    // The other way, from the user side; its name stays behind (libpri
    // sends no display on the user side) and the far B-channel is hunted.
    ua.take();
    sipCall(8, "8555", "3003", "Bob");
    ASSERT_TRUE(asked("dial "));
    EXPECT_EQ(ua.calls.back(),
              "dial 0 sip:555@callee0.example from <sip:3003@gw0.example> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]");
    EXPECT_EQ(at(33)->state, PRI::PROCEEDING);
    callee = ua.nextId - 1;
    // Clearing from the caller's side: its cause goes to ISDN, and the
    // callee's SIP leg hears it in the Reason.
    disconnected(33, 8, 0, 21);
    ASSERT_TRUE(asked("hangup " + std::to_string(callee)));
    EXPECT_EQ(ua.calls.back(), "hangup " + std::to_string(callee) + " Q.850;cause=21;text=\"Call Rejected\"");
    ASSERT_TRUE(serve([] { return at(1)->state == PRI::IDLE && at(33)->state == PRI::IDLE; }));
}

// A SETUP without a calling number: the SIP call comes from the span's own
// address, since a From of "sip:@host" is no URI a SIP peer takes.
TEST_F(PriSpans, ACallWithoutACallingNumberComesFromTheSpansOwnAddress)
{
    bothUp();
    sipCall(12, "9123", "", "Anon");
    ASSERT_TRUE(asked("dial "));
    EXPECT_EQ(ua.calls.back(), "dial 0 sip:123@callee1.example from \"Anon\" <sip:pri1@gw1.example> ts 33 "
                               "[8 0 4 9 18 100 96 99 97 101 13 98]");
}

TEST_F(PriSpans, ANodeChangeClearsTheSpansCallsAndStartsAnotherInstance)
{
    bothUp();
    sipCall(9, "9444", "2002", "");
    ASSERT_TRUE(asked("dial "));
    ua.take();
    LogCapture logs;
    at(16)->setSettings(json_of(R"({"type":"PRI","node":1,"uri":"pri0@gw0.example","dial-regexp":"^9"})"));
    EXPECT_EQ(ua.take(), (std::vector<std::string>{"hangup 9 Q.850;cause=41"}));
    EXPECT_EQ(at(1)->state, PRI::IDLE);
    EXPECT_EQ(at(16)->state, PRI::DOWN);
    // The same settings again keep the instance.
    struct pri* instance = at(16)->pri;
    at(16)->setSettings(json_of(R"({"type":"PRI","node":1,"uri":"pri0@gw0.example","dial-regexp":"^9"})"));
    EXPECT_EQ(at(16)->pri, instance);
}

TEST_F(PriSpans, RestartsClearTheirBChannelsAndTheWholeInterfaceEveryOne)
{
    bothUp();
    for (int id : {21, 22, 23})
        sipCall(id, "91" + std::to_string(id), "2001", "");
    ASSERT_TRUE(serve([] { return at(35)->state == PRI::CALLING; }));
    ua.take();
    // As libpri 1.6 names channel 2 of the interface: explicit, span 1.
    pri_event e{};
    e.e = PRI_EVENT_RESTART;
    e.restart.channel = 0x10102;
    at(16)->handlePriEvent(&e);
    EXPECT_EQ(ua.take(), (std::vector<std::string>{"hangup 22 Q.850;cause=41"}));
    EXPECT_EQ(at(2)->state, PRI::IDLE);
    // A RESTART of the whole interface names no channel.
    e.restart.channel = -1;
    at(16)->handlePriEvent(&e);
    EXPECT_EQ(ua.take(), (std::vector<std::string>{"hangup 21 Q.850;cause=41", "hangup 23 Q.850;cause=41"}));
    EXPECT_EQ(at(1)->state, PRI::IDLE);
    EXPECT_EQ(at(3)->state, PRI::IDLE);
}

TEST_F(PriSpans, ASetupThatCannotBeSentAnswers503AndFreesTheBChannel)
{
    bothUp();
    pri_set_call_function([](struct pri*, q931_call*, int, int, int, int, char*, int, char*, int, char*, int, int) {
        return -1;
    });
    sipCall(31, "9123", "2001", "");
    pri_set_call_function(nullptr);
    EXPECT_EQ(ua.take(), (std::vector<std::string>{"codecs 31 [8 0 4 9 18 100 96 99 97 101 13 98]", "response 31 503"}));
    EXPECT_EQ(at(1)->state, PRI::IDLE);
    EXPECT_EQ(at(1)->call, nullptr);
    EXPECT_EQ(at(1)->activeCall.callId, -1);
    // The channel takes the next call.
    at(16)->lastHunted = 0;
    sipCall(32, "9123", "2001", "");
    EXPECT_EQ(at(1)->state, PRI::PROCEEDING);
    ASSERT_TRUE(asked("dial "));
}

TEST(PriEventChannels, LibpriEncodingIsDecoded)
{
    struct {
        int encoded, channel;
    } cases[] = {{5, 5}, {0x10105, 5}, {0x40000 | 0x11F, 31}, {-1, -1}, {0xFF, 255}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(pri_event_channel(c.encoded), c.channel) << std::hex << c.encoded;
}

TEST_F(PriSpans, SipCallsAreTakenInTheSecondPassByTheRuleOnly)
{
    bothUp();
    // A call the rule does not select, and one nobody may take unsecured.
    sipCall(11, "7123", "2001", "");
    EXPECT_EQ(at(1)->state, PRI::IDLE);
    at(16)->setSettings(json_of(R"({"type":"PRI","uri":"pri0@gw0.example","dial-regexp":"^9","sipflags":1})"));
    auto* c = new call_event_t(-1, 12);
    c->called = "9123";
    c->flags = EVF_PASS2;
    at(16)->processEvent(c);
    EXPECT_EQ(c->status, 486);
    EXPECT_EQ(c->channel, -1);
    c->secure = true;
    c->flags = EVF_PASS1;
    at(16)->processEvent(c);
    EXPECT_EQ(c->channel, -1);   // not in the first pass
    c->flags = EVF_PASS2;
    ua.codecOk = false;
    at(16)->processEvent(c);
    EXPECT_EQ(c->status, 488);
    ua.codecOk = true;
    at(16)->processEvent(c);
    EXPECT_EQ(c->channel, 2);   // hunting moved on past 1, the channel the codec check took
    delete c;
}

TEST_F(PriSpans, HuntingWrapsAndNeverTakesTheDChannel)
{
    span(0, R"({"type":"PRI"})");
    PRI* m = at(16);
    for (int c = 2; c <= 31; c++)
        if (c != 16)
            at(c)->state = PRI::CONNECTED;
    m->lastHunted = 1;
    EXPECT_EQ(m->huntChannel(), at(1));   // 2..31 busy: round to 1
    at(1)->state = PRI::CONNECTED;
    EXPECT_EQ(m->huntChannel(), nullptr);
    at(17)->state = PRI::IDLE;
    m->lastHunted = 15;
    EXPECT_EQ(m->huntChannel(), at(17));  // 16 skipped
    EXPECT_EQ(m->lastHunted, 17);
}

TEST_F(PriSpans, SettingsBelongToTheMasterAndAreWrittenBackWhenNotDefault)
{
    span(0, R"({"type":"PRI","uri":"pri0@gw0.example","pcmCode":1,"sipflags":2,"codecs":"0 8 98"})");
    JsonValue master, b;
    at(16)->getSettings(master);
    at(5)->getSettings(b);
    EXPECT_EQ(master.find("node")->integer, 0);
    EXPECT_EQ(master.find("swtype"), nullptr);
    EXPECT_EQ(master.find("dialing"), nullptr);
    EXPECT_EQ(master.find("dial-regexp"), nullptr);
    EXPECT_EQ(b.toString(0, 0), "{\"type\":\"PRI\"}");
    // The B-channels share the media settings and the SIP behaviour.
    EXPECT_EQ(at(5)->pcmCode, 1);
    EXPECT_EQ(at(5)->sipFlags, 2);
    EXPECT_TRUE(at(5)->vbdAllowed);
    EXPECT_EQ(at(5)->getLocalIdentity(), "<sip:pri0@gw0.example>");
    // Settings sent to a B-channel change nothing.
    at(5)->setSettings(json_of(R"({"type":"PRI","node":1})"));
    EXPECT_EQ(at(16)->node, 0);

    at(16)->setSettings(json_of(R"({"type":"PRI","swtype":2,"dialing":800,"call-regexp":"^1\\d\\d$"})"));
    JsonValue changed;
    at(16)->getSettings(changed);
    EXPECT_EQ(changed.find("swtype")->integer, 2);
    EXPECT_EQ(changed.find("dialing")->integer, 800);
    EXPECT_EQ(changed.find("call-regexp")->text, "^1\\d\\d$");
    EXPECT_STREQ(at(16)->getStateName(), "Down");
    at(16)->state = 8;
    EXPECT_STREQ(at(16)->getStateName(), "Undefined");
}

TEST(SipStatusCauses, TheTableAndItsEdges)
{
    struct {
        int status, cause;
    } cases[] = {{0, 16},   {399, 16},  {400, 41}, {402, 21},   {404, 1},    {408, 102}, {413, 127},
                 {480, 18}, {484, 28},  {486, 17}, {487, 16},   {488, 127},  {500, 41},  {502, 38},
                 {503, 41}, {504, 102}, {600, 17}, {603, 21},   {604, 1},    {606, 127}, {608, 21},
                 {609, 16}, {699, 16},  {430, 41}, {482, 25},   {513, 127},  {401, 21},  {420, 127}};
    for (const auto& c : cases)
        EXPECT_EQ(sip_status_cause(c.status), c.cause) << c.status;
}

}  // namespace
