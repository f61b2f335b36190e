// The E&M channel as the far exchange and the SIP side meet it: the
// debounce of bit A, the start variants of a call from SIP, pulse and DTMF
// digits both ways, answer and clearing, the time-outs, the polarity flag,
// and the module port's levels and LEDs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/module.h"
#include "modules/em01.h"
#include "platform/paths.h"
#include "trunks/cas/em_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

// The far end's A as the channel receives it under normal polarity.
constexpr int FAR_ON = 5, FAR_OFF = 13;
constexpr int EM_INVERTED = 1 << 16, EM_DTMF = 1 << 17;
constexpr int em_variant(int v) { return v << 18; }
const char* const EM_CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
// What taking a SIP call sends: bit A held while the connection is made,
// our A as it was (off), the hold ended, then our A on.
const V EM_SEIZED = {"line 15/0", "cas 13", "line 0/0", "cas 5"};

class EmTest : public testing::Test, public CasFixture {
protected:
    EMChannel* em(int flags = 0, const std::string& extra = "", int ts = TS)
    {
        auto* c = make<EMChannel>(ts, R"({"type":"EM","uri":"300@gw","call-regexp":"/^9(.*)/\\1","flags":)" +
                                          std::to_string(flags) + extra + "}");
        if (flags & EM_INVERTED) {
            // The line's idle 13 is a seizure under inverted polarity: the
            // channel takes it until the far end shows its own idle (5).
            run_queue();
            advance(20);
            EXPECT_EQ(c->state, EMChannel::NUMRECV);
            line(ts, 5);
            advance(500);
            EXPECT_EQ(c->state, EMChannel::IDLE);
        }
        journal(ts);
        calls();
        logs.clear();
        return c;
    }
    // n breaks of 48 ms, one every 100 ms, from at; the stamp the last ends.
    uint32_t breaks(int n, uint32_t at, int on = FAR_ON, int off = FAR_OFF)
    {
        for (int i = 0; i < n; i++, at += 100) {
            cas(TS, at, off);
            cas(TS, at + 48, on);
        }
        return at - 52;
    }
};

TEST_F(EmTest, DebounceActsOnTenMillisecondsOfAStableA)
{
    struct Step {
        uint32_t at;
        int abcd;
        bool late;   // the main loop has not run the timers due by then
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int state;
        bool manual;
    } cases[] = {
        {"a seizure held 10 ms", {{0, FAR_ON, false}}, EMChannel::NUMRECV, false},
        {"a 9 ms glitch", {{0, FAR_ON, false}, {9, FAR_OFF, false}}, EMChannel::IDLE, false},
        {"a 9 ms glitch handled late", {{0, FAR_ON, false}, {9, FAR_OFF, true}}, EMChannel::IDLE, false},
        {"b, c and d change, A does not", {{0, FAR_OFF ^ 7, false}}, EMChannel::IDLE, false},
        // The seizure had stood 12 ms when the release came: it is taken
        // first; the release that follows then counts as a break.
        {"12 ms of seizure handled late", {{0, FAR_ON, false}, {12, FAR_OFF, true}}, EMChannel::NUMRECV, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = em();
        uint32_t base = stamp + 100;
        for (const Step& s : k.steps) {
            if (s.late)
                casNow(TS, base + s.at, s.abcd);
            else
                cas(TS, base + s.at, s.abcd);
        }
        until(base + 100);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(logs.contains("==> ts 1: manual CAS event processing (abcd=5)"), k.manual);
        remove(TS);
    }
}

// A SIP call seizes the trunk (our A on) and sends the number "1" as one
// break once the far end's start signal allows: the far end's A and what
// the channel did, step by step, on the media processor's clock.
TEST_F(EmTest, StartVariantsOfACallFromSip)
{
    struct Step {
        uint32_t at;
        int far;        // the far end's A from then on; -1: only look
        int state;
        V signalling;   // since the last look
        V calls;
    };
    struct Case {
        const char* name;
        int variant;
        std::vector<Step> steps;
        const char* log;
    } cases[] = {
        {"immediate start: digits after 150 ms", 0,
         {{0, -1, EMChannel::DIALING, EM_SEIZED, {}},
          {149, -1, EMChannel::DIALING, {}, {}},
          {150, -1, EMChannel::DIALING, {"line 0/48"}, {}},
          {749, -1, EMChannel::DIALING, {}, {}},
          {750, -1, EMChannel::DIALED, {}, {"progress 7"}},
          {800, FAR_ON, EMChannel::DIALED, {}, {}},
          {810, -1, EMChannel::CONNECTED, {}, {"answer 7"}}},
         nullptr},
        // A far end whose own call failed gives busy tone and never answers.
        {"immediate start: no answer within 135 s", 0,
         {{750, -1, EMChannel::DIALED, {"line 15/0", "cas 13", "line 0/0", "cas 5", "line 0/48"}, {"progress 7"}},
          {135749, -1, EMChannel::DIALED, {}, {}},
          {135750, -1, EMChannel::IDLE, {"cas 13"}, {"hangup 7"}}},
         "ts 1: no answer"},
        {"wink start: digits when the wink ends", 1,
         {{0, -1, EMChannel::SEIZURE, EM_SEIZED, {}},
          {100, FAR_ON, EMChannel::SEIZURE, {}, {}},
          {220, FAR_OFF, EMChannel::SEIZURE, {}, {}},
          {229, -1, EMChannel::SEIZURE, {}, {}},
          {230, -1, EMChannel::DIALING, {"line 0/48"}, {}}},
         "ts 1: wink received"},
        {"variant 4 is the wink start", 4,
         {{100, FAR_ON, EMChannel::SEIZURE, EM_SEIZED, {}}, {220, FAR_OFF, EMChannel::SEIZURE, {}, {}},
          {230, -1, EMChannel::DIALING, {"line 0/48"}, {}}},
         "ts 1: wink received"},
        {"no wink within 500 ms: 480", 1,
         {{0, -1, EMChannel::SEIZURE, EM_SEIZED, {}},
          {499, -1, EMChannel::SEIZURE, {}, {}},
          {500, -1, EMChannel::IDLE, {"cas 13"}, {"response 7 480"}}},
         "ts 1: timeout"},
        {"a wink that does not end within 500 ms: 480", 1,
         {{100, FAR_ON, EMChannel::SEIZURE, EM_SEIZED, {}},
          {609, -1, EMChannel::SEIZURE, {}, {}},
          {610, -1, EMChannel::IDLE, {"cas 13"}, {"response 7 480"}}},
         "ts 1: timeout"},
        {"delay dial without a delay signal: digits after 150 ms", 2,
         {{149, -1, EMChannel::SEIZURE, EM_SEIZED, {}}, {150, -1, EMChannel::DIALING, {"line 0/48"}, {}}},
         nullptr},
        {"delay dial: digits when the far end drops A", 2,
         {{50, FAR_ON, EMChannel::SEIZURE, EM_SEIZED, {}},
          {1000, -1, EMChannel::SEIZURE, {}, {}},
          {2000, FAR_OFF, EMChannel::SEIZURE, {}, {}},
          {2010, -1, EMChannel::DIALING, {"line 0/48"}, {}}},
         nullptr},
        {"delay dial: the far end's delay lasts at most 10 s", 2,
         {{50, FAR_ON, EMChannel::SEIZURE, EM_SEIZED, {}},
          {10059, -1, EMChannel::SEIZURE, {}, {}},
          {10060, -1, EMChannel::DIALING, {"line 0/48"}, {}}},
         nullptr},
        {"seizure acknowledgement: digits at once, answered after the last", 3,
         {{80, FAR_ON, EMChannel::SEIZURE, EM_SEIZED, {}},
          {90, -1, EMChannel::DIALING, {"line 0/48"}, {}},
          {689, -1, EMChannel::DIALING, {}, {}},
          {690, -1, EMChannel::CONNECTED, {}, {"answer 7"}}},
         nullptr},
        {"variant 5 says nothing of how to seize: refused", 5,
         {{0, -1, EMChannel::IDLE, {}, {"response 7 503"}}}, "ts 1: start variant 5 unknown: call refused"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = em(em_variant(k.variant));
        uint32_t base = stamp;
        offer(7, "91");
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        for (const Step& s : k.steps) {
            SCOPED_TRACE(s.at);
            if (s.far >= 0)
                cas(TS, base + s.at, s.far);
            else
                until(base + s.at);
            EXPECT_EQ(c->state, s.state);
            EXPECT_EQ(signalling(TS), s.signalling);
            EXPECT_EQ(calls(), s.calls);
        }
        if (k.log) {
            EXPECT_TRUE(logs.contains(k.log));
        }
        remove(TS);
    }
}

// The number "#20*5" goes out as breaks (the "#" and "*" skipped) or as
// DTMF, under either polarity; the far end answers; then one side clears.
TEST_F(EmTest, CallFromSipDialsAnswersAndClears)
{
    struct Case {
        const char* name;
        int flags;
        bool farClears;
    } cases[] = {
        {"pulses, normal polarity, the far end clears", 0, true},
        {"pulses, inverted polarity, SIP clears", EM_INVERTED, false},
        {"DTMF, normal polarity, SIP clears", EM_DTMF, false},
        {"DTMF, inverted polarity, the far end clears", EM_DTMF | EM_INVERTED, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool inv = k.flags & EM_INVERTED;
        int on = inv ? FAR_OFF : FAR_ON, off = inv ? FAR_ON : FAR_OFF;
        std::string sentOn = "cas " + std::to_string(on), sentOff = "cas " + std::to_string(off);
        auto* c = em(k.flags);
        uint32_t base = stamp;
        offer(7, "9#20*5");
        EXPECT_EQ(signalling(TS), (V{"line 15/0", sentOff, "line 0/0", sentOn}));
        if (k.flags & EM_DTMF) {
            until(base + 150);
            for (const char* d : {"#", "2", "0", "*", "5"}) {
                EXPECT_EQ(signalling(TS), (V{std::string("tone dtmf ") + d}));
                completed(TS);
            }
        } else {
            // Each digit's breaks, then its time plus "interdig".
            for (auto [at, sent] : {std::pair<uint32_t, const char*>{150, "line 1/48"}, {850, "line 9/48"},
                                    {2350, "line 4/48"}}) {
                until(base + at - 1);
                EXPECT_EQ(signalling(TS), V{});
                until(base + at);
                EXPECT_EQ(signalling(TS), (V{sent}));
            }
            until(base + 3350);
        }
        EXPECT_EQ(c->state, EMChannel::DIALED);
        EXPECT_EQ(calls(), (V{"progress 7"}));

        line(TS, on);
        EXPECT_EQ(c->state, EMChannel::CONNECTED);
        EXPECT_EQ(calls(), (V{"answer 7"}));
        if (k.farClears) {
            line(TS, off);
            EXPECT_EQ(calls(), (V{"hangup 7"}));
            EXPECT_TRUE(logs.contains("ts 1: disconnect received"));
        } else {
            disconnected(TS, 7);
            EXPECT_EQ(calls(), V{});
        }
        EXPECT_EQ(c->state, EMChannel::IDLE);
        EXPECT_EQ(signalling(TS), (V{sentOff}));
        EXPECT_EQ(connectionType(TS), 0);
        remove(TS);
    }
}

// The far end seizes: the channel's answer to the seizure by variant, then
// a pulse digit and a DTMF digit, the SIP call, ringback, answer, clearing.
TEST_F(EmTest, CallFromTheTrunkByVariant)
{
    struct Case {
        int variant;
        V seizureAnswer;
    } cases[] = {
        {0, {}},
        {1, {"line 0/120"}},   // the wink
        {2, {}},
        {3, {"cas 5"}},        // our A on at once
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        auto* c = em(em_variant(k.variant), R"(,"dial-regexp":"^21$")");
        line(TS, FAR_ON);
        EXPECT_EQ(c->state, EMChannel::NUMRECV);
        V seized = {"line 15/0", "cas 13", "line 0/0"};
        seized.insert(seized.end(), k.seizureAnswer.begin(), k.seizureAnswer.end());
        EXPECT_EQ(signalling(TS), seized);
        EXPECT_EQ(logs.contains("ts 1: sending wink..."), k.variant == 1);

        uint32_t end = breaks(2, stamp + 300);
        // 200 ms from the debounced end of the last break.
        until(end + 209);
        EXPECT_EQ(c->received, "");
        until(end + 210);
        EXPECT_EQ(c->received, "2");
        signal(TS, 1, stamp + 100);
        EXPECT_EQ(c->state, EMChannel::CALLING);
        EXPECT_EQ(calls(), (V{std::string("dial 0 sip:21@gw from <sip:300@gw> ts 1 ") + EM_CODECS}));
        int call = c->activeCall.callId;

        ringing(TS, call, 180);
        EXPECT_EQ(signalling(TS), (V{"tone ringback"}));
        answered(TS, call);
        EXPECT_EQ(c->state, EMChannel::CONNECTED);
        EXPECT_EQ(signalling(TS), (V{"tone off", "cas 5"}));
        line(TS, FAR_OFF);
        EXPECT_EQ(c->state, EMChannel::IDLE);
        EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
        EXPECT_EQ(signalling(TS), (V{"cas 13"}));
        remove(TS);
    }
}

// The SIP call of a call from the trunk fails: busy tone for 60 s, then
// the connection goes, and with it our A where the seizure was
// acknowledged, which clears the far end; the channel is idle once the
// far end drops A.
TEST_F(EmTest, CallFromTheTrunkWhoseSipCallFails)
{
    struct Case {
        int variant;
        V busyOver;
    } cases[] = {
        {0, {"tone off"}},
        {3, {"tone off", "cas 13"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        auto* c = em(em_variant(k.variant), R"(,"dial-regexp":"^2$")");
        line(TS, FAR_ON);
        signal(TS, 2, stamp + 100);
        ASSERT_EQ(c->state, EMChannel::CALLING);
        journal(TS);
        disconnected(TS, c->activeCall.callId);
        EXPECT_EQ(c->state, EMChannel::BUSY);
        EXPECT_EQ(signalling(TS), (V{"tone busy"}));
        advance(60000);
        EXPECT_EQ(signalling(TS), k.busyOver);
        EXPECT_EQ(connectionType(TS), 0);
        EXPECT_EQ(c->state, EMChannel::BUSY);
        line(TS, FAR_OFF);
        EXPECT_EQ(c->state, EMChannel::IDLE);
        EXPECT_FALSE(logs.contains("cannot set CAS A"));
        remove(TS);
    }
}

TEST_F(EmTest, PulsesFromTheTrunk)
{
    // Breaks counted into digits once A has stood 200 ms; 10 breaks are 0;
    // a 399 ms break is still a break.
    struct Case {
        std::vector<int> breakMs;
        const char* digits;
    } cases[] = {
        {{48, 48, 48}, "3"},
        {std::vector<int>(10, 48), "0"},
        {{399}, "1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.digits);
        auto* c = em();
        line(TS, FAR_ON);
        uint32_t at = stamp + 300;
        for (int ms : k.breakMs) {
            cas(TS, at, FAR_OFF);
            cas(TS, at + ms, FAR_ON);
            at += ms + 52;
        }
        until(at + 200);
        EXPECT_EQ(c->received, k.digits);
        EXPECT_EQ(c->state, EMChannel::NUMRECV);
        remove(TS);
    }

    // A break of 400 ms is the far end's release.
    auto* c = em();
    line(TS, FAR_ON);
    cas(TS, stamp + 300, FAR_OFF);
    journal(TS);
    until(stamp + 409);
    EXPECT_EQ(c->state, EMChannel::NUMRECV);
    until(stamp + 1);
    EXPECT_EQ(c->state, EMChannel::IDLE);
    EXPECT_TRUE(logs.contains("ts 1: disconnect received"));
    EXPECT_EQ(signalling(TS), (V{"cas 13"}));
    remove(TS);

    // Eleven breaks: busy tone for 60 s, then the connection goes but the
    // channel stays busy until the far end drops A.
    c = em();
    line(TS, FAR_ON);
    uint32_t end = breaks(11, stamp + 300);
    journal(TS);
    until(end + 210);
    EXPECT_EQ(c->state, EMChannel::BUSY);
    EXPECT_EQ(signalling(TS), (V{"tone busy"}));
    advance(59999);
    EXPECT_EQ(signalling(TS), V{});
    advance(1);
    EXPECT_EQ(signalling(TS), (V{"tone off"}));
    EXPECT_EQ(connectionType(TS), 0);
    EXPECT_EQ(c->state, EMChannel::BUSY);
    line(TS, FAR_OFF);
    EXPECT_EQ(c->state, EMChannel::IDLE);
    remove(TS);

    // No digit within "dialing": busy; digits then silence: the call goes.
    c = em(0, R"(,"dialing":3000)");
    line(TS, FAR_ON);
    journal(TS);
    advance(3000);
    EXPECT_EQ(c->state, EMChannel::BUSY);
    EXPECT_EQ(signalling(TS), (V{"tone busy"}));
    remove(TS);
    c = em(0, R"(,"dialing":3000)");
    line(TS, FAR_ON);
    signal(TS, 4, stamp + 100);
    advance(2999);
    EXPECT_EQ(c->state, EMChannel::NUMRECV);
    advance(1);
    EXPECT_EQ(c->state, EMChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:4@gw from <sip:300@gw> ts 1 ") + EM_CODECS}));
}

// The far end holds a seizure when the polarity flag changes: the channel
// judges the line again, now as A off, and after 400 ms takes it for the
// far end's release. The same the other way round.
TEST_F(EmTest, PolarityFlipWhileTheFarEndHoldsASeizure)
{
    for (int flags : {0, EM_INVERTED}) {
        SCOPED_TRACE(flags);
        auto* c = em(flags);
        line(TS, flags ? FAR_OFF : FAR_ON);   // the far end's A on
        ASSERT_EQ(c->state, EMChannel::NUMRECV);
        journal(TS);
        configure(TS, R"({"type":"EM","uri":"300@gw","flags":)" + std::to_string(flags ^ EM_INVERTED) + "}");
        run_queue();
        advance(409);
        EXPECT_EQ(c->state, EMChannel::NUMRECV);
        advance(1);
        EXPECT_EQ(c->state, EMChannel::IDLE);
        EXPECT_TRUE(logs.contains("ts 1: disconnect received"));
        // Our A off under the new polarity.
        EXPECT_EQ(signalling(TS), (V{flags ? "cas 13" : "cas 5"}));
        remove(TS);
    }
}

// SIP clears a call from the trunk while the far end still holds A: its
// release that follows is no new event, and its next seizure is taken.
TEST_F(EmTest, FarEndReleaseAfterSipClearingAndItsNextSeizure)
{
    auto* c = em(0, R"(,"dial-regexp":"^2$")");
    line(TS, FAR_ON);
    signal(TS, 2, stamp + 100);
    int call = c->activeCall.callId;
    answered(TS, call);
    ASSERT_EQ(c->state, EMChannel::CONNECTED);
    disconnected(TS, call);
    EXPECT_EQ(c->state, EMChannel::IDLE);
    calls();
    logs.clear();
    line(TS, FAR_OFF);
    EXPECT_FALSE(logs.contains("disconnect received"));
    EXPECT_EQ(calls(), V{});
    line(TS, FAR_ON);
    EXPECT_EQ(c->state, EMChannel::NUMRECV);
}

// Connected with the far end's A on, the longer debounce (taken only
// while the stored A is off) does not apply: a clearing counts after
// 10 ms. A channel deleted while it holds the trunk drops its A.
TEST_F(EmTest, ConnectedClearingAndDeletionWhileSeized)
{
    auto* c = em(0, R"(,"dial-regexp":"^2$")");
    line(TS, FAR_ON);
    signal(TS, 2, stamp + 100);
    answered(TS, c->activeCall.callId);
    ASSERT_EQ(c->state, EMChannel::CONNECTED);
    cas(TS, stamp + 100, FAR_OFF);
    until(stamp + 9);
    EXPECT_EQ(c->state, EMChannel::CONNECTED);
    until(stamp + 1);
    EXPECT_EQ(c->state, EMChannel::IDLE);
    remove(TS);

    c = em(em_variant(1));
    offer(7, "91");
    ASSERT_EQ(c->state, EMChannel::SEIZURE);
    journal(TS);
    remove(TS);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
}

TEST_F(EmTest, SettingsAndTheClaimOfSipCalls)
{
    // "interdig" below 100 is 100: the digit after a break follows 200 ms on.
    auto* c = em(0, R"(,"interdig":50,"dialing":3000,"dial-regexp":"^2")");
    EXPECT_EQ(c->interdig, 100);
    JsonValue out;
    c->getSettings(out);
    EXPECT_EQ(out["interdig"].integer, 100);
    EXPECT_EQ(out["dialing"].integer, 3000);
    EXPECT_EQ(out["dial-regexp"].text, "^2");
    EXPECT_EQ(out["call-regexp"].text, "/^9(.*)/\\1");
    EXPECT_EQ(out.find("lvlIn"), nullptr);   // not a module port
    uint32_t base = stamp;
    offer(7, "911");
    until(base + 150);
    EXPECT_EQ(only(TS, "line"), (V{"line 15/0", "line 0/0", "line 0/48"}));
    until(base + 349);
    EXPECT_EQ(only(TS, "line"), V{});
    until(base + 350);
    EXPECT_EQ(only(TS, "line"), (V{"line 0/48"}));
    remove(TS);
    takeFinished();

    // The first offer: a call to the channel's own user (any case) takes the
    // line with no digits; a busy, secure-only or codec-less channel
    // answers it itself, and no other channel is offered it.
    const std::string own = R"({"type":"EM","uri":"Desk@gw","flags":262144)";
    c = make<EMChannel>(TS, own + "}");
    offer(7, "desk");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    EXPECT_EQ(c->state, EMChannel::SEIZURE);
    EXPECT_EQ(c->toSend, "");
    offer(8, "DESK");
    EXPECT_EQ(takeFinished(), (V{"refused 8 486"}));
    remove(TS);
    make<EMChannel>(TS, own + R"(,"sipflags":1})");
    offer(9, "desk");
    EXPECT_EQ(takeFinished(), (V{"refused 9 486"}));
    remove(TS);
    make<EMChannel>(TS, own + R"(,"call-regexp":"^9"})");
    ua.codecOk = false;
    offer(10, "desk");
    ua.codecOk = true;
    EXPECT_EQ(takeFinished(), (V{"refused 10 488"}));
    EXPECT_TRUE(logs.contains("EM[1]: no supported payloads"));
    offer(11, "9123");
    EXPECT_EQ(takeFinished(), (V{"bound 11 1"}));
    remove(TS);

    // The second offer's call matched by "call-regexp" is the channel's
    // whatever its codecs: taken, then refused 488 by the channel itself.
    c = make<EMChannel>(TS, own + R"(,"call-regexp":"^9"})");
    ua.codecOk = false;
    calls();
    offer(12, "9123");
    ua.codecOk = true;
    EXPECT_EQ(takeFinished(), (V{"bound 12 1"}));
    EXPECT_EQ(calls(), (V{"response 12 488"}));
    EXPECT_EQ(c->state, EMChannel::IDLE);
}

// On a module port with an EM01 the channel sets the module to 4-wire with
// its levels, and the port's LEDs show the line: green registered, yellow
// not idle; both go out when the channel is deleted.
TEST_F(EmTest, ModulePortLevelsAndLeds)
{
    char dir[] = "/tmp/em-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir;
    platform_set_root(root);
    auto led = [&](const std::string& name) {
        std::ifstream f(root + "/sys/class/leds/" + name + "/brightness");
        std::string text;
        f >> text;
        return text;
    };
    for (const char* name : {"port1g", "port1y"}) {
        std::filesystem::create_directories(root + "/sys/class/leds/" + name);
        std::ofstream(root + "/sys/class/leds/" + name + "/brightness") << "-";
    }
    module_slots_reset();
    fpga.setModuleType(1, MODULE_EM01);
    auto driver = std::make_unique<EM01>(0);
    moduleTable[0] = driver.get();
    driver->setTwoWire(true);   // as an RTP stream on the port may have left it
    auto settle = [&] {
        for (int i = 0; i < 400; i++)
            driver->poll();
    };
    settle();
    ASSERT_EQ(fpga.moduleState(1)["wires"], 2);

    struct Case {
        const char* extra;
        int input, output;
        const char* lvlIn;
        const char* lvlOut;
    } cases[] = {
        {"", 38, 217, nullptr, nullptr},
        {R"(,"lvlIn":"-3.5","lvlOut":"0.0")", 133, 177, "-3.5", "0.0"},
        {R"(,"lvlIn":"loud","lvlOut":0)", 38, 217, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        auto* c = make<EMChannel>(254, std::string(R"({"type":"EM","uri":"300@gw")") + k.extra + "}");
        settle();
        nlohmann::json m = fpga.moduleState(1);
        EXPECT_EQ(m["wires"], 4);
        EXPECT_EQ(m["input_gain"], k.input);
        EXPECT_EQ(m["output_gain"], k.output);
        JsonValue out;
        c->getSettings(out);
        const JsonValue* in = out.find("lvlIn");
        const JsonValue* o = out.find("lvlOut");
        EXPECT_EQ(in ? in->text : "-", k.lvlIn ? k.lvlIn : "-");
        EXPECT_EQ(o ? o->text : "-", k.lvlOut ? k.lvlOut : "-");
    }
    EXPECT_TRUE(logs.contains("ts 254: lvlIn \"loud\" is no level in dB"));

    EXPECT_EQ(led("port1g"), "0");
    EXPECT_EQ(led("port1y"), "0");
    cas(254, stamp + 10, FAR_ON);
    until(stamp + 11);
    EXPECT_EQ(led("port1y"), "1");
    dispatch(new channel_event_t(254, EV_ENDPOINT_REGISTERED, 0));
    EXPECT_EQ(led("port1g"), "1");
    remove(254);
    EXPECT_EQ(led("port1g"), "0");
    EXPECT_EQ(led("port1y"), "0");

    moduleTable[0] = nullptr;
    driver.reset();
    platform_set_root("");
    std::filesystem::remove_all(root);
}

}  // namespace
