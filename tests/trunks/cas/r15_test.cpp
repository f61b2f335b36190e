// The R1.5 channel as the far exchange and the SIP side meet it: outgoing
// calls dialled with decade pulses or through the MF register, incoming
// calls received either way, the AON exchange both ways, clearing, the
// time-outs and the "direction" setting.
#include <gtest/gtest.h>

#include "channel/channel_tones.h"
#include "trunks/cas/r15_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

// Line values as the far end sends them (ab, d = 1).
constexpr int AB11 = 13, AB10 = 9, AB01 = 5, AB00 = 1;

// A 2-of-6 signal as the journal shows what the channel sends.
std::string mf(int n)
{
    static const int hz[16][2] = {{1300, 1500}, {700, 900},   {700, 1100},  {900, 1100},  {700, 1300},  {900, 1300},
                                  {1100, 1300}, {700, 1500},  {900, 1500},  {1100, 1500}, {0, 0},       {700, 1700},
                                  {900, 1700},  {1100, 1700}, {1300, 1700}, {1500, 1700}};
    return "tone " + std::to_string(hz[n][0]) + "+" + std::to_string(hz[n][1]) + "@102 45/0";
}

const char* const OUT = R"({"type":"R1.5","uri":"100@gw","call-regexp":"/^9(.*)/\\1"})";
const char* const OUT_MF = R"({"type":"R1.5","uri":"100@gw","call-regexp":"/^9(.*)/\\1","dial-type":1})";

class R15Test : public testing::Test, public CasFixture {
protected:
    // An outgoing channel facing an idle incoming side (ab=01).
    R15Channel* outgoing(const char* settings = OUT)
    {
        auto* c = make<R15Channel>(TS, settings);
        line(TS, AB01);
        EXPECT_EQ(c->state, R15Channel::IDLE_OUT);
        journal(TS);
        calls();
        return c;
    }
    // An incoming channel facing an idle outgoing side (ab=11), seized.
    R15Channel* seized(const std::string& settings)
    {
        auto* c = make<R15Channel>(TS, settings);
        EXPECT_EQ(c->state, R15Channel::IDLE_IN);
        EXPECT_EQ(c->txLine, R15Channel::AB_01);
        line(TS, AB10);
        return c;
    }
    // A break of bit A (ab=10 -> 00 -> 10) of ms, starting now.
    void pulse(uint32_t ms)
    {
        uint32_t t = stamp;
        cas(TS, t, AB00);
        cas(TS, t + ms, AB10);
        until(t + ms + 52);
    }
    void digit(int pulses)
    {
        for (int i = 0; i < pulses; i++)
            pulse(48);
        until(stamp + 200);
    }
    // A far-end MF signal of ms, beginning now; the clock moves past it.
    void mfSignal(int n, uint32_t ms = 45)
    {
        uint32_t t = stamp;
        signal(TS, n, t);
        tone(TS, 255, t + ms);
    }
    // A SIP call to 9<number> on the outgoing channel, seizure acknowledged.
    void acknowledged(R15Channel* c, const std::string& number, int call = 7)
    {
        offer(call, "9" + number);
        EXPECT_EQ(takeFinished(), (V{"bound " + std::to_string(call) + " 1"}));
        EXPECT_EQ(c->state, R15Channel::SEIZURE);
        line(TS, AB11);
    }
};

// ---- outgoing, decade pulses ----

TEST_F(R15Test, OutgoingCallDialsPulsesIsAnsweredAndClearedFromSip)
{
    auto* c = outgoing();
    offer(7, "92-0 5");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    EXPECT_EQ(c->dialString, "205");
    EXPECT_EQ(journal(TS), (V{"cas 9"}));

    // The acknowledgement; 500 ms later the digits, each train followed by
    // its own length and 700 ms.
    line(TS, AB11);
    EXPECT_EQ(c->state, R15Channel::DIALING);
    advance(498);
    EXPECT_TRUE(only(TS, "line").empty());
    advance(1);
    EXPECT_EQ(only(TS, "line"), (V{"line 1/48"}));
    advance(899);
    EXPECT_TRUE(only(TS, "line").empty());
    advance(1);
    EXPECT_EQ(only(TS, "line"), (V{"line 9/48"}));
    advance(1700);
    EXPECT_EQ(only(TS, "line"), (V{"line 4/48"}));
    advance(1200);
    EXPECT_EQ(c->state, R15Channel::DIALED);
    EXPECT_EQ(calls(), (V{"progress 7"}));

    // The answer: no AON request within 600 ms connects the call.
    line(TS, AB10);
    EXPECT_EQ(c->state, R15Channel::ANSWERED);
    EXPECT_EQ(journal(TS), (V{"line 0/0", "tonectrl 2048"}));
    advance(600);
    EXPECT_EQ(c->state, R15Channel::CONNECTED);
    EXPECT_EQ(calls(), (V{"answer 7"}));
    EXPECT_EQ(journal(TS), (V{"tonectrl 0"}));

    // The caller hangs up: clear-forward; the far end's idle frees the channel.
    disconnected(TS, 7);
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
    line(TS, AB01);
    EXPECT_EQ(c->state, R15Channel::IDLE_OUT);
}

TEST_F(R15Test, OutgoingCallEndsOnTheFarEndsSignalsAndTimeOuts)
{
    struct Case {
        const char* name;
        int far;        // the far end's line after the acknowledgement; -1 none
        int wait;       // ms after the seizure
        int state;
        V ua;
    } cases[] = {
        {"no acknowledgement within a second", -1, 1000, R15Channel::IDLE_OUT, {"hangup 7"}},
        {"clear-back (ab=00) blocks", AB00, 0, R15Channel::BLOCKED, {"hangup 7"}},
        {"the far end's idle", AB01, 0, R15Channel::IDLE_OUT, {"hangup 7"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = outgoing();
        offer(7, "92");
        takeFinished();
        calls();
        journal(TS);
        if (k.far >= 0) {
            line(TS, AB11);
            line(TS, k.far);
        }
        advance(k.wait);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(calls(), k.ua);
        EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
        remove(TS);
    }
    EXPECT_TRUE(logs.contains("ts 1: seizure timeout"));

    // T0 bounds the whole set-up: ten minutes after the seizure.
    auto* c = outgoing();
    acknowledged(c, "2");
    advance(1400);
    EXPECT_EQ(calls(), (V{"progress 7"}));
    advance(600000 - 20 - 1411);
    EXPECT_EQ(c->state, R15Channel::DIALED);
    advance(20);
    EXPECT_EQ(calls(), (V{"hangup 7"}));
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_TRUE(logs.contains("channel 1 (Dialed): T0 timeout"));
}

// ---- incoming, decade pulses ----

TEST_F(R15Test, IncomingPulsesCountOnlyBetween17And149Milliseconds)
{
    struct Case {
        uint32_t ms;
        const char* number;
    } cases[] = {{16, ""}, {17, "1"}, {48, "1"}, {149, "1"}, {150, ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ms);
        auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-aon-req":0})");
        EXPECT_EQ(c->state, R15Channel::NUMRECV);
        EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
        pulse(k.ms);
        until(stamp + 200);
        EXPECT_EQ(c->receivedNumber, k.number);
        remove(TS);
    }
}

// A change that goes back within the debounce time is no signal: the value
// the line returns to was acted upon already.
TEST_F(R15Test, LineFlickersShorterThanTheDebounceAreNoSignal)
{
    // Bit b flickers while the number goes out: the dialling goes on.
    auto* c = outgoing();
    acknowledged(c, "25");
    advance(500);
    EXPECT_EQ(only(TS, "line"), (V{"line 1/48"}));
    cas(TS, stamp + 100, AB10);
    cas(TS, stamp + 5, AB11);
    advance(100);
    EXPECT_EQ(c->state, R15Channel::DIALING);
    advance(800);
    EXPECT_EQ(only(TS, "line"), (V{"line 4/48"}));
    EXPECT_EQ(c->txLine, R15Channel::AB_10);
    remove(TS);

    // Bit a flickers within a pulse's make: two pulses are the digit 2.
    c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-aon-req":0})");
    uint32_t t = stamp;
    cas(TS, t, AB00);
    cas(TS, t + 48, AB10);
    cas(TS, t + 70, AB00);
    cas(TS, t + 75, AB10);
    until(t + 100);
    pulse(48);
    until(stamp + 200);
    EXPECT_EQ(c->receivedNumber, "2");
}

TEST_F(R15Test, IncomingCallTakesTheNumberPlacesTheCallAndClearsBack)
{
    auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-digits":3,"max-aon-req":0})");
    digit(2);
    digit(10);
    EXPECT_EQ(c->receivedNumber, "20");
    EXPECT_EQ(c->state, R15Channel::NUMRECV);
    digit(1);
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_EQ(calls(), (V{"dial 0 sip:201@gw from <sip:300@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
    int call = c->activeCall.callId;
    journal(TS);
    ringing(TS, call);
    answered(TS, call);
    EXPECT_EQ(c->state, R15Channel::CONNECTED);
    EXPECT_EQ(signalling(TS), (V{"tone ringback", "tone off", "cas 9"}));

    // The callee hangs up: clear-back with busy tone until the clear-forward
    // has stood 200 ms.
    disconnected(TS, call);
    EXPECT_EQ(c->state, R15Channel::DISCWAIT);
    EXPECT_EQ(signalling(TS), (V{"cas 1", "tone busy"}));
    line(TS, AB11);
    advance(198);
    EXPECT_EQ(c->state, R15Channel::DISCWAIT);
    advance(1);
    EXPECT_EQ(c->state, R15Channel::IDLE_IN);
    EXPECT_EQ(signalling(TS), (V{"cas 5", "tone off"}));

    // A clear-forward while the callee rings ends the SIP call.
    c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-digits":1,"max-aon-req":0})");
    digit(5);
    call = c->activeCall.callId;
    calls();
    line(TS, AB11);
    advance(200);
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
    EXPECT_EQ(c->state, R15Channel::IDLE_IN);
}

TEST_F(R15Test, IncomingCallWithoutAGoodNumberGetsBusyTone)
{
    struct Case {
        const char* name;
        int pulses;     // of the first digit, 0 none
        int wait;       // ms after it
    } cases[] = {
        {"no digit within 20 s", 0, 20000},
        {"eleven pulses in a digit", 11, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1})");
        journal(TS);
        if (k.pulses)
            digit(k.pulses);
        advance(k.wait);
        EXPECT_EQ(c->state, R15Channel::DISCWAIT);
        EXPECT_EQ(signalling(TS), (V{"cas 1", "tone busy"}));
        EXPECT_TRUE(calls().empty());
        remove(TS);
    }
}

// ---- the AON of an incoming call ----

TEST_F(R15Test, IncomingCallAsksForTheCallerAndDecodesThePacket)
{
    auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-digits":2})");
    journal(TS);
    digit(2);
    digit(1);
    EXPECT_EQ(c->state, R15Channel::AONREQUEST);
    EXPECT_EQ(signalling(TS), (V{"sigdet 4", "cas 9", "tone 500@102 500/100"}));

    // 0000301 of category 3 three times over, 40 ms a signal: the call goes
    // 100 ms after the last one, the line back at ab=11.
    const int packet[9] = {13, 3, 1, 0, 3, 14, 0, 14, 0};
    uint32_t t = stamp + 30;
    for (int round = 0; round < 3; round++)
        for (int n : packet) {
            signal(TS, n, t);
            t += 40;
        }
    EXPECT_TRUE(calls().empty());
    advance(99);
    EXPECT_TRUE(calls().empty());
    advance(1);
    EXPECT_EQ(calls(),
              (V{"dial 0 sip:21@gw from <sip:0000301@gw;cpc=3> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
    EXPECT_TRUE(logs.contains("ts=1: raw AON=b3103c0c0b3103c0c0b3103c0c0, decoded=0000301, cpc=3"));
}

TEST_F(R15Test, IncomingCallAsksAgainAndThenCallsWithoutTheCaller)
{
    auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-digits":1,"max-aon-req":2})");
    journal(TS);
    digit(4);
    EXPECT_EQ(c->state, R15Channel::AONREQUEST);
    // Nothing comes while the request tone plays: asked again 200 ms later.
    completed(TS);
    EXPECT_EQ(c->state, R15Channel::NUMRECV);
    advance(200);
    EXPECT_EQ(c->state, R15Channel::AONREQUEST);
    EXPECT_EQ(signalling(TS), (V{"sigdet 4", "cas 9", "tone 500@102 500/100", "cas 13", "sigdet 4", "cas 9",
                                 "tone 500@102 500/100"}));
    // A packet with a gap fails too; no request is left: the call goes as it is.
    for (int n : {13, 3, 1, 0, 3})
        signal(TS, n, stamp + 40);
    signal(TS, 14, stamp + 100);
    advance(100);
    EXPECT_EQ(c->state, R15Channel::NUMRECV);
    advance(200);
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_EQ(calls(), (V{"dial 0 sip:4@gw from <sip:300@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
}

// ---- the AON of an outgoing call ----

TEST_F(R15Test, OutgoingCallSendsTheCallerWhenAskedAndAnswersTheSipCallerEarly)
{
    auto* c = make<R15Channel>(TS, R"({"type":"R1.5","uri":"100@gw","call-regexp":"/^9(.*)/\\1",
                                        "aon-tmp":"7654321","def-category":"2"})");
    line(TS, AB01);
    journal(TS);
    offer(7, "95", "12345");
    takeFinished();
    line(TS, AB11);
    advance(500 + 1200);
    EXPECT_EQ(c->state, R15Channel::DIALED);
    calls();
    journal(TS);

    // The answer with the request: the caller's five digits after two of
    // the fill, the category by default.
    line(TS, AB10);
    tone(TS, 47, stamp + 20);
    EXPECT_EQ(connectionType(TS), MSP_CONN_TONE_ENGINE);
    V sent = journal(TS);
    MspMessage train = aon_cadence_message(aon_tone_codes("7612345", "2"));
    bool found = false;   // the train's parameters as the media processor got them
    for (const MspSimCommand& m : sim->commands())
        found = found || (m.fc == FC_PROGRAM_CADENCE_ENGINE && m.bytes.size() >= static_cast<size_t>(train.size()) &&
                          std::equal(train.data() + 8, train.data() + train.size(), m.bytes.begin() + 8));
    EXPECT_TRUE(found);
    EXPECT_EQ(sent.front(), "line 0/0");
    EXPECT_EQ(V(sent.begin() + 1, sent.begin() + 3), (V{"tonectrl 2048", "tonectrl 0"}));
    EXPECT_NE(std::find(sent.begin(), sent.end(), "line 15/0"), sent.end());

    // The train over: voice again, and 200 ms later the SIP caller is answered.
    completed(TS);
    EXPECT_EQ(connectionType(TS), MSP_CONN_VOICE);
    EXPECT_EQ(signalling(TS), (V{"cas 9", "line 0/0"}));
    advance(200);
    EXPECT_EQ(c->state, R15Channel::CONNECTED);
    EXPECT_EQ(calls(), (V{"answer 7"}));

    // The far end ends its request (ab=11) and answers for real: nothing
    // more reaches the SIP caller.
    line(TS, AB11);
    EXPECT_EQ(c->state, R15Channel::DIALED);
    line(TS, AB10);
    advance(600);
    EXPECT_EQ(c->state, R15Channel::CONNECTED);
    EXPECT_TRUE(calls().empty());
}

// After the AON the far end ends its request (ab=11) and answers (ab=10)
// when its callee does; the caller is answered whatever the order and the
// gap: an answer a few ms behind the end of the request is a change that
// never settles, and leaves the 200 ms answer of the AON's end to run.
TEST_F(R15Test, SipCallerIsAnsweredHoweverTheFarEndsAnswerFollowsItsRequest)
{
    struct Step {
        uint32_t at;   // ms after the AON ended
        int abcd;
    };
    struct Case {
        const char* name;
        std::vector<Step> far;
        uint32_t answerAt;
    } cases[] = {
        {"the answer 5 ms after the request's end", {{90, AB11}, {95, AB10}}, 200},
        // As the voice connection reports a request that ended while the AON went out.
        {"the answer 5 ms after the AON's end", {{0, AB11}, {5, AB10}}, 200},
        // The request's end settles: the far end's answer, once it has
        // settled too, is awaited anew.
        {"the answer 100 ms after the request's end", {{90, AB11}, {190, AB10}}, 190 + 10 + 600},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = outgoing();
        acknowledged(c, "5");
        advance(500 + 1200);
        line(TS, AB10);
        tone(TS, 47, stamp + 20);
        ASSERT_EQ(connectionType(TS), MSP_CONN_TONE_ENGINE);
        completed(TS);
        uint32_t ended = stamp;
        calls();
        for (const Step& step : k.far)
            cas(TS, ended + step.at, step.abcd);
        until(ended + k.answerAt - 1);
        EXPECT_TRUE(calls().empty());
        advance(1);
        EXPECT_EQ(c->state, R15Channel::CONNECTED);
        EXPECT_EQ(calls(), (V{"answer 7"}));
        remove(TS);
    }
}

TEST_F(R15Test, HangUpWhileTheAonPlaysWaitsForItsEnd)
{
    auto* c = outgoing();
    acknowledged(c, "5");
    advance(500 + 1200);
    line(TS, AB10);
    tone(TS, 47, stamp + 20);
    calls();
    journal(TS);
    disconnected(TS, 7);
    EXPECT_EQ(c->state, R15Channel::ANSWERED);
    EXPECT_TRUE(c->hangupDeferred);
    completed(TS);
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_FALSE(c->hangupDeferred);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 9", "cas 13"}));
    advance(1000);
    EXPECT_TRUE(calls().empty());   // not answered after all
}

// ---- the MF registers ----

TEST_F(R15Test, OutgoingRegisterAnswersEachSignalOfTheFarRegister)
{
    // Two digits of 205 are out when the far register sends its signal.
    struct Case {
        int signal;
        V tones;                  // sent at once
        int wait;
        int state;
        V line;                   // line signals then
        V ua;
    } cases[] = {
        {2, {mf(5)}, 0, R15Channel::MF_A, {}, {}},
        {3, {mf(0)}, 0, R15Channel::MF_A, {}, {}},
        {6, {mf(0)}, 0, R15Channel::MF_A, {}, {}},
        {4, {mf(12)}, 60, R15Channel::DIALED, {}, {"progress 7"}},
        {5, {mf(12)}, 60, R15Channel::BLOCKED, {}, {"hangup 7"}},
        {8, {mf(12)}, 500, R15Channel::DIALING, {"line 1/48"}, {}},
        {9, {mf(12)}, 500, R15Channel::DIALING, {"line 4/48"}, {}},
        {0, {mf(12)}, 500, R15Channel::DIALING, {"line 9/48"}, {}},
        {7, {}, 0, R15Channel::BLOCKED, {}, {"hangup 7"}},
        {11, {}, 0, R15Channel::BLOCKED, {}, {"hangup 7"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.signal);
        auto* c = outgoing(OUT_MF);
        acknowledged(c, "205");
        EXPECT_EQ(c->state, R15Channel::MF_A);
        mfSignal(1);
        mfSignal(2);
        EXPECT_EQ(only(TS, "tone"), (V{mf(2), mf(0)}));
        calls();
        mfSignal(k.signal);
        EXPECT_EQ(only(TS, "tone"), k.tones);
        advance(k.wait);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(only(TS, "line"), k.line);
        EXPECT_EQ(calls(), k.ua);
        remove(TS);
    }
}

TEST_F(R15Test, OutgoingRegisterTakesSignalsOf25To69MillisecondsAndAsksForShortOnes)
{
    struct Case {
        uint32_t ms;
        V tones;
        bool ends;
    } cases[] = {
        {24, {mf(13)}, false}, {25, {mf(2)}, false}, {69, {mf(2)}, false}, {70, {}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ms);
        auto* c = outgoing(OUT_MF);
        acknowledged(c, "2");
        journal(TS);
        calls();
        mfSignal(1, k.ms);
        EXPECT_EQ(only(TS, "tone"), k.tones);
        // The far end still shows its acknowledgement: blocked.
        EXPECT_EQ(c->state, k.ends ? R15Channel::BLOCKED : R15Channel::MF_A);
        remove(TS);
    }

    // Three short signals are asked again; a fourth ends the call, as do a
    // fourth repeat request and silence for 4 s.
    auto* c = outgoing(OUT_MF);
    acknowledged(c, "2");
    journal(TS);
    calls();
    for (int i = 0; i < 3; i++)
        mfSignal(1, 20);
    EXPECT_EQ(only(TS, "tone"), (V{mf(13), mf(13), mf(13)}));
    mfSignal(1, 20);
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_EQ(calls(), (V{"hangup 7"}));

    c = outgoing(OUT_MF);
    acknowledged(c, "2");
    mfSignal(1);
    journal(TS);
    for (int i = 0; i < 3; i++)
        mfSignal(3);
    EXPECT_EQ(only(TS, "tone"), (V{mf(2), mf(2), mf(2)}));
    mfSignal(3);
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_TRUE(logs.contains("ts 1: retransmit limit reached"));

    c = outgoing(OUT_MF);
    acknowledged(c, "2");
    calls();
    advance(4000);
    EXPECT_EQ(c->state, R15Channel::BLOCKED);
    EXPECT_EQ(calls(), (V{"hangup 7"}));
}

TEST_F(R15Test, OutgoingRegisterTakesAFirstRequestThatBeginsBeforeTheAcknowledgementSettles)
{
    // The far register asks for the first digit as it acknowledges; its
    // signal's start is reported while the line change is still settling.
    auto* c = outgoing(OUT_MF);
    offer(7, "9205");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    journal(TS);
    uint32_t t = stamp;
    cas(TS, t, AB11);
    signal(TS, 1, t + 2);
    EXPECT_EQ(c->state, R15Channel::SEIZURE);
    until(t + 11);
    EXPECT_EQ(c->state, R15Channel::MF_A);
    tone(TS, 255, t + 47);
    EXPECT_EQ(only(TS, "tone"), (V{mf(2)}));
    EXPECT_EQ(c->state, R15Channel::MF_A);
    EXPECT_EQ(calls(), V{});
}

TEST_F(R15Test, IncomingRegisterAsksDigitByDigitAndAcknowledgesTheEnd)
{
    auto* c = make<R15Channel>(TS, R"({"type":"R1.5","uri":"300@gw","direction":1,"dial-type":1,
                                        "max-digits":3,"max-aon-req":0})");
    journal(TS);
    line(TS, AB10);
    EXPECT_EQ(c->state, R15Channel::MF_B);
    EXPECT_EQ(signalling(TS), (V{"cas 13", "sigdet 4", mf(1)}));
    mfSignal(2);
    // A short signal is asked again (6); the digit that comes then counts.
    mfSignal(0, 20);
    mfSignal(0);
    // The far register did not get our 2: sent again on its request.
    mfSignal(13);
    EXPECT_EQ(only(TS, "tone"), (V{mf(2), mf(6), mf(2), mf(2)}));
    mfSignal(7);
    EXPECT_EQ(only(TS, "tone"), (V{mf(4)}));
    EXPECT_EQ(c->receivedNumber, "207");
    calls();
    mfSignal(12);
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_EQ(calls(), (V{"dial 0 sip:207@gw from <sip:300@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
}

TEST_F(R15Test, RegistersWaitForTheEndOfAnAnswerThatBeganBeforeTheTimeOut)
{
    // The incoming register asked for the end of the number; the far
    // acknowledgement begins 10 ms before the 250 ms are up.
    auto* c = make<R15Channel>(TS, R"({"type":"R1.5","uri":"300@gw","direction":1,"dial-type":1,
                                        "max-digits":1,"max-aon-req":0})");
    line(TS, AB10);
    mfSignal(7);
    journal(TS);
    calls();
    uint32_t t = stamp;
    signal(TS, 12, t + 240);
    tone(TS, 255, t + 285);
    EXPECT_EQ(only(TS, "tone"), V{});
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_EQ(calls().size(), 1u);
    remove(TS);

    // One that never ends is given up once the longest signal is over.
    c = make<R15Channel>(TS, R"({"type":"R1.5","uri":"300@gw","direction":1,"dial-type":1,"max-digits":1})");
    line(TS, AB10);
    mfSignal(7);
    journal(TS);
    t = stamp;
    signal(TS, 12, t + 240);
    until(t + 250 + 68);
    EXPECT_EQ(only(TS, "tone"), V{});
    until(t + 250 + 70);
    EXPECT_EQ(only(TS, "tone"), (V{mf(15)}));

    // The outgoing register the same: the far register's request for the
    // next digit begins just before the 4 s are up.
    auto* o = outgoing(OUT_MF);
    acknowledged(o, "205");
    mfSignal(1);
    journal(TS);
    t = stamp;
    signal(TS, 2, t + 3990);
    tone(TS, 255, t + 4035);
    EXPECT_EQ(only(TS, "tone"), (V{mf(0)}));
    EXPECT_EQ(o->state, R15Channel::MF_A);
}

TEST_F(R15Test, IncomingRegisterGivesUpWithBusyTone)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> signals;   // signal, ms
        V sent;
    } cases[] = {
        {"silence for 250 ms", {}, {mf(15), "cas 1", "tone busy"}},
        {"a signal that is no digit", {{11, 45}}, {"cas 1", "tone busy"}},
        {"a signal of 70 ms", {{2, 70}}, {"cas 1", "tone busy"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = make<R15Channel>(TS, R"({"type":"R1.5","uri":"300@gw","direction":1,"dial-type":1})");
        line(TS, AB10);
        journal(TS);
        for (auto [n, ms] : k.signals)
            mfSignal(n, ms);
        advance(250 + 60);
        EXPECT_EQ(c->state, R15Channel::DISCWAIT);
        EXPECT_EQ(signalling(TS), k.sent);
        remove(TS);
    }
}

// ---- settings and the claim ----

TEST_F(R15Test, DirectionIsKeptWhenAbsentAndAChangeEndsTheCall)
{
    auto* c = seized(R"({"type":"R1.5","uri":"300@gw","direction":1,"max-digits":1,"max-aon-req":0})");
    digit(3);
    int call = c->activeCall.callId;
    calls();
    configure(TS, R"({"type":"R1.5","uri":"300@gw","max-digits":1})");
    EXPECT_EQ(c->direction, 1);
    EXPECT_EQ(c->state, R15Channel::OUTGOING);
    EXPECT_TRUE(calls().empty());

    journal(TS);
    configure(TS, R"({"type":"R1.5","uri":"300@gw","direction":0})");
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
    EXPECT_EQ(c->state, R15Channel::IDLE_OUT);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
    EXPECT_TRUE(logs.contains("--> ts=1: changing direction 1 --> 0"));

    // Another value is stored and changes nothing else.
    configure(TS, R"({"type":"R1.5","uri":"300@gw","direction":2,"dial-type":1,"aon-tmp":"1"})");
    EXPECT_EQ(c->state, R15Channel::IDLE_OUT);
    EXPECT_TRUE(only(TS, "cas").empty());
    JsonValue out;
    c->getSettings(out);
    EXPECT_EQ(out["direction"].integer, 2);
    EXPECT_EQ(out["dial-type"].integer, 1);
    EXPECT_EQ(out["aon-tmp"].text, "1");
    EXPECT_EQ(out["max-digits"].integer, 12);
    EXPECT_EQ(out["dialing"].integer, 5000);
    EXPECT_EQ(out.find("max-aon-req"), nullptr);
    EXPECT_EQ(out.find("def-category"), nullptr);
}

TEST_F(R15Test, SipCallsOnAnIncomingOrBusyChannelGet486)
{
    const char* settings = R"({"type":"R1.5","uri":"100@gw","call-regexp":"/^9(.*)/\\1","direction":1})";
    make<R15Channel>(TS, settings);
    offer(7, "9200");
    deliver(TS, 8);
    EXPECT_EQ(takeFinished(), (V{"refused 7 486", "bound 8 1"}));
    EXPECT_EQ(calls(), (V{"response 8 486"}));

    auto* c = outgoing();
    offer(9, "9x");      // nothing left to dial
    ua.codecOk = false;
    offer(10, "9200");
    ua.codecOk = true;
    EXPECT_EQ(takeFinished(), (V{"refused 9 488", "refused 10 488"}));
    EXPECT_TRUE(logs.contains("R1.5[1]: no supported payloads"));
    acknowledged(c, "200", 11);
    offer(12, "9300");
    EXPECT_EQ(takeFinished(), (V{"refused 12 486"}));
}

}  // namespace
