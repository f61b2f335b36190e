// The АДАСЭ channel as the line and the SIP side meet it: the bursts it
// sends and their level, the classes of received bursts from the tone
// detector's reports (in the order the simulated detector gives them),
// calls from the line to the hotlines or by pulse and DTMF digits, calls
// from SIP by own number and by "call-regexp", and the preemption of a busy
// channel by the "hotline2" party.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "trunks/cas/adase_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

const char* const CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
// The bursts at the default level (-7.0 dB: 70 + 62).
const char* const RELEASE = "tone 1200+1600@132 700/100";
const char* const PREEMPTION_RELEASE = "tone 1200+1600@132 700/500";
const char* const ANSWER_BURST = "tone 1200@132 200/100";
constexpr uint32_t SEIZE_1600 = 0x20000, NO_PREEMPTION = 0x10000;
// A detector reports 20 ms after what it found.
constexpr uint32_t LATENCY = 20;

class AdaseTest : public testing::Test, public CasFixture {
protected:
    ~AdaseTest() override
    {
        if (root.empty())
            return;
        platform_set_root(savedRoot);
        std::remove(sound().c_str());
        for (const char* d : {"/usr/share/linegw/sounds", "/usr/share/linegw", "/usr/share", "/usr", ""})
            rmdir((root + d).c_str());
    }
    // The board's files from now on in a scratch root, with the
    // announcement (when with) and nothing else.
    void scratchRoot(bool with)
    {
        if (root.empty()) {
            savedRoot = platform_root();
            root = testing::TempDir() + "/adase-XXXXXX";
            ASSERT_NE(mkdtemp(root.data()), nullptr);
            for (const char* d : {"/usr", "/usr/share", "/usr/share/linegw", "/usr/share/linegw/sounds"})
                mkdir((root + d).c_str(), 0755);
            platform_set_root(root);
        }
        // 100 s of sound at the media processor's pace: the test says when
        // it has been played.
        if (with)
            std::ofstream(sound()) << std::string(800000, 'x');
        else
            std::remove(sound().c_str());
    }
    std::string sound() const { return root + ADASEChannel::ANNOUNCEMENT; }
    std::string root, savedRoot;

    ADASEChannel* adase(const std::string& extra = "")
    {
        auto* c = make<ADASEChannel>(TS, R"({"type":"АДАСЭ","uri":"300@gw","call-regexp":"/^9(.*)/\\1")" + extra + "}");
        completed(TS);   // the release burst of a new channel
        EXPECT_EQ(c->state, ADASEChannel::IDLE);
        journal(TS);
        calls();
        takeFinished();
        logs.clear();
        return c;
    }
    ADASEChannel* ch() { return static_cast<ADASEChannel*>(channel_table[TS]); }
    void report(int id, uint32_t stampTicks)
    {
        dispatch(new Timestamped_event_t(TS, EV_TONE_DETECTED, id, stampTicks));
        run_queue();
    }
    // A burst heard from at (ms) lasting ms, reported as the detector does:
    // the tone's start 360 ticks early, 1200 Hz, 1600 Hz (skew ticks after
    // the onset) when with1600, then the end.
    void burst(uint32_t at, int ms, bool with1600 = false, int skew = 0, bool with1200 = true)
    {
        until(at + LATENCY);
        report(ADASEChannel::TONE_START, ticks(at) - 360);
        if (with1200)
            report(ADASEChannel::TONE_1200, ticks(at));
        if (with1600)
            report(ADASEChannel::TONE_1600, ticks(at) + static_cast<uint32_t>(skew));
        until(at + static_cast<uint32_t>(ms) + LATENCY);
        report(ADASEChannel::TONE_END, ticks(at + static_cast<uint32_t>(ms)));
    }
    // n pulses of 50/50 ms, the first at at.
    void pulses(uint32_t at, int n)
    {
        for (int i = 0; i < n; i++)
            burst(at + 100 * static_cast<uint32_t>(i), 50);
    }
    // A DTMF digit of ms as the line's detectors give it: the tone's start,
    // the digit, the tone's end, the digit's end.
    void dtmf(uint32_t at, int digit, int ms = 200)
    {
        until(at + LATENCY);
        report(ADASEChannel::TONE_START, ticks(at) - 360);
        until(at + 40);
        dispatch(new Timestamped_event_t(TS, EV_DTMF_DETECTED, digit, ticks(at)));
        run_queue();
        until(at + static_cast<uint32_t>(ms) + LATENCY);
        report(ADASEChannel::TONE_END, ticks(at + static_cast<uint32_t>(ms)));
        until(at + static_cast<uint32_t>(ms) + 40);
        report(ADASEChannel::TONE_START, ticks(at + static_cast<uint32_t>(ms)));
    }
    V sent()
    {
        V out;
        for (const std::string& j : only(TS, "tone "))
            if (j != "tone off")
                out.push_back(j);
        return out;
    }
    // The line seizes without 1600 Hz and gets dial tone.
    void seize()
    {
        burst(stamp + 10, 250);
        ASSERT_EQ(ch()->state, ADASEChannel::NUMRECV);
        journal(TS);
        logs.clear();
    }
    // A SIP call to the own number taken and answered by the line.
    void connectOwnNumber(int callId)
    {
        offer(callId, "300");
        completed(TS);
        advance(1);
        burst(stamp + 10, 200);
        ASSERT_EQ(ch()->state, ADASEChannel::CONNECTED);
        journal(TS);
        calls();
        takeFinished();
    }
    void playFinished()
    {
        dispatch(new channel_event_t(TS, EV_PLAY_FINISHED, 0));
        run_queue();
    }
};

TEST_F(AdaseTest, SettingsAndTheTransmitLevel)
{
    struct Case {
        const char* sigTx;   // null: absent
        int value;
        const char* shown;   // by getSettings, null: absent
        const char* seizure;
    } cases[] = {
        {nullptr, 70, nullptr, "tone 1200@132 200/1000"},
        {"-7.0", 70, nullptr, "tone 1200@132 200/1000"},
        {"-40", 300, "-30.0", "tone 1200@362 200/1000"},
        {"-30.0", 300, "-30.0", "tone 1200@362 200/1000"},
        {"3.5", 0, "0.0", "tone 1200@62 200/1000"},
        {"-2.3", 23, "-2.3", "tone 1200@85 200/1000"},
        {"-0.05", 0, "0.0", "tone 1200@62 200/1000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sigTx ? k.sigTx : "absent");
        auto* c = adase(k.sigTx ? std::string(R"(,"sig-tx":")") + k.sigTx + "\"" : "");
        EXPECT_EQ(c->sigTx, k.value);
        JsonValue out;
        c->getSettings(out);
        const JsonValue* shown = out.find("sig-tx");
        EXPECT_EQ(shown ? shown->text : "-", k.shown ? k.shown : "-");
        offer(7, "912");
        EXPECT_EQ(sent(), (V{k.seizure}));
        remove(TS);
    }
    // A text that is no number is refused and keeps the default.
    EXPECT_EQ(make<ADASEChannel>(TS, R"({"type":"АДАСЭ","uri":"300@gw","sig-tx":"loud"})")->sigTx, 70);
    EXPECT_TRUE(logs.contains("ts 1: sig-tx \"loud\" is no level in dB"));
    remove(TS);

    // A new channel releases the line; its detectors listen for 1200 and
    // 1600 Hz (tone-control 0x801 with bit 18). Short times are raised to
    // their floors, and what differs from the defaults is written back.
    {
        MutexLock lock(channel_table_mutex);
        channel_table[TS] = new ADASEChannel(TS);
    }
    EXPECT_EQ(ch()->state, ADASEChannel::BLOCKED);
    EXPECT_EQ(sent(), (V{RELEASE}));
    configure(TS, R"({"type":"АДАСЭ","uri":"300@gw","flags":262144,"mg-pause":0,"interdig":50,"dialing":3000,)"
                  R"("hotline":"100","hotline2":"Boss@far","codecs":"8 991"})");
    MspSimChannel sim_ch;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(channelOf(TS)), sim_ch));
    EXPECT_EQ(sim_ch.detectors.country, 1);
    EXPECT_EQ(sim_ch.detectors.tone_control, 0x801);
    EXPECT_FALSE(ch()->t38Allowed);
    EXPECT_EQ(ch()->priorityCaller, "Boss");
    JsonValue out;
    ch()->getSettings(out);
    EXPECT_EQ(out.find("mg-pause")->integer, 1);
    EXPECT_EQ(out.find("interdig")->integer, 100);
    EXPECT_EQ(out.find("dialing")->integer, 3000);
    EXPECT_EQ(out.find("hotline")->text, "100");
    EXPECT_EQ(out.find("hotline2")->text, "Boss@far");
    completed(TS);
    EXPECT_EQ(ch()->state, ADASEChannel::IDLE);
    EXPECT_EQ(ch()->getTypeName(), std::string("АДАСЭ"));
}

// A burst measured from the detector's start (or the any-tone start, 360
// ticks early) to its end, with 1600 Hz when that was found within 100
// ticks of the start; classed as a pulse, a short or a long signal.
TEST_F(AdaseTest, ReceivedBurstsAreMeasuredAndClassed)
{
    struct Case {
        bool collecting;   // NumRecv, else Idle
        int ms;
        bool with1600;
        int skew;
        bool with1200;
        const char* logged;   // null: nothing measured
        int state;
        int pulses;
        const char* dialled;  // the hotline called, null none
    } cases[] = {
        {false, 250, false, 0, true, "duration 250 ms (1600=off)", ADASEChannel::CALLING, 0, "sip:100@gw"},
        {false, 250, true, 100, true, "duration 250 ms (1600=on)", ADASEChannel::CALLING, 0, "sip:555@gw"},
        {false, 250, true, -100, true, "duration 250 ms (1600=on)", ADASEChannel::CALLING, 0, "sip:555@gw"},
        {false, 250, true, 101, true, "duration 250 ms (1600=off)", ADASEChannel::CALLING, 0, "sip:100@gw"},
        {false, 250, true, -101, true, "duration 250 ms (1600=off)", ADASEChannel::CALLING, 0, "sip:100@gw"},
        // Only the any-tone start: its stamp + 360 is the start.
        {false, 150, false, 0, false, "duration 150 ms (1600=off)", ADASEChannel::CALLING, 0, "sip:100@gw"},
        {false, 149, false, 0, true, "duration 149 ms", ADASEChannel::IDLE, 0, nullptr},
        {false, 299, false, 0, true, "duration 299 ms", ADASEChannel::CALLING, 0, "sip:100@gw"},
        {false, 300, false, 0, true, "duration 300 ms", ADASEChannel::IDLE, 0, nullptr},
        {false, 350, true, 0, true, "duration 350 ms (1600=on)", ADASEChannel::IDLE, 0, nullptr},
        {false, 50, false, 0, true, "duration 50 ms", ADASEChannel::IDLE, 0, nullptr},   // a pulse only counts while collecting
        {true, 39, false, 0, true, "duration 39 ms", ADASEChannel::NUMRECV, 0, nullptr},
        {true, 40, false, 0, true, "duration 40 ms", ADASEChannel::NUMRECV, 1, nullptr},
        {true, 79, true, 0, true, "duration 79 ms", ADASEChannel::NUMRECV, 1, nullptr},
        {true, 80, false, 0, true, "duration 80 ms", ADASEChannel::NUMRECV, 0, nullptr},
        {true, 500, false, 0, true, "duration 500 ms (1600=off)", ADASEChannel::NUMRECV, 0, nullptr},
        {true, 399, true, 0, true, "duration 399 ms (1600=on)", ADASEChannel::NUMRECV, 0, nullptr},
        {true, 400, true, 0, true, "duration 400 ms (1600=on)", ADASEChannel::IDLE, 0, nullptr},
        {true, 250, false, 0, true, "duration 250 ms", ADASEChannel::NUMRECV, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.collecting ? "collecting " : "idle ") + std::to_string(k.ms) + " skew " +
                     std::to_string(k.skew));
        auto* c = adase(k.collecting ? "" : R"(,"hotline":"100","hotline2":"555")");
        if (k.collecting)
            seize();
        burst(stamp + 100, k.ms, k.with1600, k.skew, k.with1200);
        EXPECT_TRUE(logs.contains(std::string("ADASE[1]: ") + k.logged));
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(c->pulseCount, k.pulses);
        V dialled = calls();
        V expected;
        if (k.dialled)
            expected.push_back(std::string("dial 0 ") + k.dialled + " from <sip:300@gw> ts 1 " + CODECS);
        EXPECT_EQ(dialled, expected);
        remove(TS);
    }

    // A DTMF digit's tone, long enough for a seizure, is no line signal; a
    // burst after it is measured again.
    auto* c = adase();
    dtmf(stamp + 10, 5, 200);
    EXPECT_FALSE(logs.contains("duration"));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);
    burst(stamp + 100, 200);
    EXPECT_EQ(c->state, ADASEChannel::NUMRECV);
}

TEST_F(AdaseTest, TheLineDialsByPulsesAndDtmf)
{
    // Dial tone at the seizure; the first pulse stops it. Trains of 3 and
    // 10 pulses more than 400 ms apart are "3" and "0"; DTMF digits follow.
    auto* c = adase(R"(,"dial-regexp":"/^(30\\*5)$/\\1@far")");
    burst(stamp + 10, 250);
    EXPECT_EQ(sent(), (V{"tone dial"}));
    pulses(stamp + 100, 3);
    EXPECT_FALSE(only(TS, "tone off").empty());
    until(stamp + 399);
    EXPECT_EQ(c->pulseCount, 3);
    advance(1);
    EXPECT_EQ(c->collected, "3");
    pulses(stamp + 100, 10);
    advance(400);
    EXPECT_EQ(c->collected, "30");
    dtmf(stamp + 100, 10);
    EXPECT_EQ(c->collected, "30*");
    EXPECT_EQ(c->state, ADASEChannel::NUMRECV);
    dtmf(stamp + 100, 5);
    EXPECT_EQ(c->state, ADASEChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:30*5@far from <sip:300@gw> ts 1 ") + CODECS}));
    EXPECT_TRUE(logs.contains("ts 1: dialing 30*5"));

    // Ringback, the answer burst; the line releases: the call is hung up.
    int call = c->activeCall.callId;
    ringing(TS, call, 180);
    EXPECT_EQ(sent(), (V{"tone ringback"}));
    answered(TS, call);
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    EXPECT_EQ(sent(), (V{ANSWER_BURST}));
    burst(stamp + 100, 700, true);
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);
    remove(TS);

    // Eleven pulses: the release burst.
    c = adase();
    seize();
    pulses(stamp + 100, 11);
    advance(400);
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    EXPECT_EQ(sent(), (V{RELEASE}));
    completed(TS);
    EXPECT_EQ(c->state, ADASEChannel::IDLE);

    // No digit within 15 s: the release burst.
    seize();
    advance(14990);
    EXPECT_EQ(c->state, ADASEChannel::NUMRECV);
    advance(20);
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    completed(TS);

    // A digit then "dialing" ms of silence: the call goes with what came;
    // the callee clears: the release burst.
    configure(TS, R"({"type":"АДАСЭ","uri":"300@gw","dialing":3000})");
    seize();
    pulses(stamp + 100, 1);
    advance(400 + 2900);
    EXPECT_EQ(c->state, ADASEChannel::NUMRECV);
    advance(100);
    EXPECT_EQ(c->state, ADASEChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:1@gw from <sip:300@gw> ts 1 ") + CODECS}));
    call = c->activeCall.callId;
    disconnected(TS, call);
    EXPECT_EQ(sent(), (V{RELEASE}));
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    completed(TS);
    EXPECT_EQ(c->state, ADASEChannel::IDLE);

    // A call the user agent cannot place: the release burst.
    ua.dialFails = true;
    configure(TS, R"({"type":"АДАСЭ","uri":"300@gw","hotline":"100"})");
    burst(stamp + 10, 200);
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    EXPECT_TRUE(logs.contains("ua_dial_out() error"));
}

// A SIP call: the seizure burst (1200 Hz with an off time of 1000 ms when
// digits follow, 1600 Hz for the own number with bit 17), each digit's
// pulse train after the digit gap, 183 after the last, the line's answer;
// then one side releases.
TEST_F(AdaseTest, CallsFromSipSeizeDialAndAreAnswered)
{
    struct Case {
        const char* called;
        uint32_t flags;
        const char* seizure;
    } seizures[] = {
        {"912", 0, "tone 1200@132 200/1000"},
        {"912", SEIZE_1600, "tone 1200@132 200/1000"},   // taken by "call-regexp": always 1200 Hz
        {"300", 0, "tone 1200@132 200/0"},
        {"300", SEIZE_1600, "tone 1600@132 200/0"},
    };
    for (const Case& k : seizures) {
        SCOPED_TRACE(std::string(k.called) + " " + std::to_string(k.flags));
        auto* c = adase(R"(,"flags":)" + std::to_string(k.flags));
        offer(7, k.called);
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(c->state, ADASEChannel::DIALING);
        EXPECT_EQ(sent(), (V{k.seizure}));
        remove(TS);
    }

    // "1", "2", a pause, "3": trains 700 ms apart, the pause of "mg-pause".
    auto* c = adase();
    offer(7, "912p3");
    journal(TS);
    calls();
    completed(TS);
    advance(699);
    EXPECT_EQ(sent(), V{});
    advance(1);
    EXPECT_EQ(sent(), (V{"tone 1200@132 50/50"}));
    completed(TS);
    advance(700);
    EXPECT_EQ(sent(), (V{"tone 1200@132 50/50 x2"}));
    completed(TS);
    advance(700 + 1999);
    EXPECT_EQ(sent(), V{});
    advance(1);
    EXPECT_EQ(sent(), (V{"tone 1200@132 50/50 x3"}));
    completed(TS);
    advance(700);
    EXPECT_EQ(c->state, ADASEChannel::DIALED);
    EXPECT_EQ(calls(), (V{"progress 7"}));
    burst(stamp + 10, 200);
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    EXPECT_EQ(calls(), (V{"answer 7"}));
    disconnected(TS, 7);
    EXPECT_EQ(sent(), (V{RELEASE}));
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    completed(TS);
    EXPECT_EQ(c->state, ADASEChannel::IDLE);

    // "0" is ten pulses; the line answers while the digits still go (the
    // tone stops), then releases: the call is hung up.
    offer(8, "90");
    completed(TS);
    advance(700);
    EXPECT_EQ(sent(), (V{"tone 1200@132 200/1000", "tone 1200@132 50/50 x10"}));
    burst(stamp + 10, 200);
    EXPECT_EQ(only(TS, "tone off"), (V{"tone off"}));
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    calls();
    burst(stamp + 10, 700, true);
    EXPECT_EQ(calls(), (V{"hangup 8"}));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);

    // The line releases before answering: 486. No answer in 135 s: the
    // release burst and the hang-up.
    offer(9, "300");
    calls();
    burst(stamp + 10, 700, true);
    EXPECT_EQ(calls(), (V{"response 9 486"}));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);
    offer(10, "300");
    completed(TS);
    advance(1);
    ASSERT_EQ(c->state, ADASEChannel::DIALED);
    calls();
    advance(134999);
    EXPECT_EQ(c->state, ADASEChannel::DIALED);
    advance(1);
    EXPECT_EQ(calls(), (V{"hangup 10"}));
    EXPECT_EQ(c->state, ADASEChannel::BLOCKED);
    completed(TS);

    // A short burst while connected is only logged.
    connectOwnNumber(11);
    burst(stamp + 10, 200);
    EXPECT_TRUE(logs.contains("ADASE[1]: unexpected short pulse received in state Connected"));
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
}

// The own number's first pass: 486, with a retry for the priority caller
// only; insecure calls to a secure-only channel are not even matched.
TEST_F(AdaseTest, FirstPassRefusalsOfABusyOwnNumber)
{
    struct Case {
        const char* called;
        const char* caller;
        uint32_t flags;
        int sipflags;
        bool busy;
        int status;
        int claim;   // the flags the channel added
    } cases[] = {
        {"300", "555", 0, 0, true, 486, EVF_MATCHED | EVF_RETRY},
        {"300", "555", NO_PREEMPTION, 0, true, 486, EVF_MATCHED},
        {"300", "556", 0, 0, true, 486, EVF_MATCHED},
        {"300", "", 0, 0, true, 486, EVF_MATCHED},
        {"300", "555", 0, 1, true, 486, 0},
        {"301", "555", 0, 0, true, 404, 0},
        {"300", "555", 0, 0, false, 404, EVF_MATCHED},   // taken
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.called) + " from " + k.caller);
        auto* c = adase(R"(,"hotline2":"555@far","flags":)" + std::to_string(k.flags) +
                        R"(,"sipflags":)" + std::to_string(k.sipflags));
        if (k.busy)
            c->state = ADASEChannel::CONNECTED;
        call_event_t call(-1, 20);
        call.called = k.called;
        call.caller_number = k.caller;
        call.flags = EVF_PASS1;
        c->processEvent(&call);
        EXPECT_EQ(call.status, k.status);
        EXPECT_EQ(call.flags & ~EVF_PASS1, k.claim);
        EXPECT_EQ(call.channel, k.busy ? -1 : TS);
        call.data = -1;   // answers nothing when it goes
        c->state = ADASEChannel::IDLE;
        remove(TS);
    }
    // Without "hotline2" there is no priority caller, not even one without
    // a number.
    auto* c = adase();
    c->state = ADASEChannel::CONNECTED;
    call_event_t call(-1, 21);
    call.called = "300";
    call.flags = EVF_PASS1;
    c->processEvent(&call);
    EXPECT_EQ(call.flags, EVF_PASS1 | EVF_MATCHED);
    call.data = -1;

    // No codec in common: 488, to the own number in the claim, by
    // "call-regexp" once the channel has taken the call as its own.
    c->state = ADASEChannel::IDLE;
    ua.codecOk = false;
    offer(30, "300");
    offer(31, "912");
    EXPECT_EQ(takeFinished(), (V{"refused 30 488", "bound 31 1"}));
    EXPECT_EQ(calls(), (V{"response 31 488"}));
    EXPECT_TRUE(logs.contains("ADASE[1]: no supported payloads"));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);
}

// The "hotline2" party calls the busy own number: the current call hears
// the announcement, then the preemption release burst ends it and the new
// call seizes the line (1600 Hz with bit 17) and is answered. Anyone else
// is refused; with bit 16 so is the priority caller.
TEST_F(AdaseTest, ThePriorityCallerPreemptsABusyLine)
{
    scratchRoot(true);
    auto* c = adase(R"(,"hotline2":"555@far","flags":)" + std::to_string(SEIZE_1600));
    connectOwnNumber(7);
    offer(8, "300", "201");
    EXPECT_EQ(takeFinished(), (V{"refused 8 486"}));
    offer(9, "300", "555");
    EXPECT_EQ(takeFinished(), (V{"bound 9 1"}));
    EXPECT_EQ(c->state, ADASEChannel::DROP_ANNOUNCE);
    EXPECT_STREQ(c->getStateName(), "DropCall");
    EXPECT_EQ(calls(), V{});   // the current call still hears the announcement
    // Another priority call meanwhile waits for nobody.
    offer(10, "300", "555");
    EXPECT_EQ(takeFinished(), (V{"refused 10 486"}));

    playFinished();
    EXPECT_EQ(sent(), (V{PREEMPTION_RELEASE}));
    EXPECT_EQ(c->state, ADASEChannel::DROP_RELEASE);
    EXPECT_EQ(calls(), (V{"hangup 7"}));
    EXPECT_EQ(c->activeCall.callId, 9);
    completed(TS);
    EXPECT_EQ(c->state, ADASEChannel::DIALING);
    EXPECT_EQ(sent(), (V{"tone 1600@132 200/1000"}));
    completed(TS);
    advance(1);
    EXPECT_EQ(c->state, ADASEChannel::DIALED);
    EXPECT_EQ(calls(), (V{"progress 9"}));
    burst(stamp + 10, 200);
    EXPECT_EQ(calls(), (V{"answer 9"}));
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    // The dropped call's own end changes nothing.
    disconnected(TS, 7);
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    EXPECT_EQ(sent(), V{});

    // The waiting caller leaves during the announcement: the current call
    // goes on.
    disconnected(TS, 9);
    completed(TS);
    connectOwnNumber(11);
    offer(12, "300", "555");
    EXPECT_EQ(c->state, ADASEChannel::DROP_ANNOUNCE);
    disconnected(TS, 12);
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    EXPECT_EQ(c->activeCall.callId, 11);
    playFinished();
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);
    EXPECT_EQ(sent(), V{});
    EXPECT_EQ(calls(), V{});

    // With bit 16 the priority caller is refused too.
    configure(TS, R"({"type":"АДАСЭ","uri":"300@gw","hotline2":"555@far","flags":)" +
                      std::to_string(SEIZE_1600 | NO_PREEMPTION) + "}");
    takeFinished();
    offer(13, "300", "555");
    EXPECT_EQ(takeFinished(), (V{"refused 13 486"}));
    EXPECT_EQ(c->state, ADASEChannel::CONNECTED);

    // Without the announcement file the release burst goes at once.
    scratchRoot(false);
    configure(TS, R"({"type":"АДАСЭ","uri":"300@gw","hotline2":"555@far","flags":)" + std::to_string(SEIZE_1600) + "}");
    offer(14, "300", "555");
    EXPECT_EQ(takeFinished(), (V{"bound 14 1"}));
    EXPECT_EQ(c->state, ADASEChannel::DROP_RELEASE);
    EXPECT_EQ(calls(), (V{"hangup 11"}));
    EXPECT_EQ(sent(), (V{PREEMPTION_RELEASE}));

    // A channel that goes while a caller waits for the announcement refuses
    // that caller.
    scratchRoot(true);
    completed(TS);
    completed(TS);
    advance(1);
    burst(stamp + 10, 200);
    ASSERT_EQ(c->state, ADASEChannel::CONNECTED);
    offer(15, "300", "555");
    ASSERT_EQ(c->state, ADASEChannel::DROP_ANNOUNCE);
    calls();
    remove(TS);
    V gone = calls();
    gone.resize(2);   // the account's end follows
    EXPECT_EQ(gone, (V{"response 15 503", "hangup 14"}));
}

// While the announcement plays: the call to be dropped ends first, and the
// preemption goes on at once; the line releases, and the waiting call
// seizes it at once.
TEST_F(AdaseTest, ChangesDuringTheAnnouncement)
{
    scratchRoot(true);
    auto* c = adase(R"(,"hotline2":"555","flags":)" + std::to_string(SEIZE_1600));
    connectOwnNumber(7);
    offer(8, "300", "555");
    ASSERT_EQ(c->state, ADASEChannel::DROP_ANNOUNCE);
    disconnected(TS, 7);
    EXPECT_EQ(c->state, ADASEChannel::DROP_RELEASE);
    EXPECT_EQ(sent(), (V{PREEMPTION_RELEASE}));
    EXPECT_EQ(c->activeCall.callId, 8);
    completed(TS);
    EXPECT_EQ(sent(), (V{"tone 1600@132 200/1000"}));
    completed(TS);
    advance(1);
    burst(stamp + 10, 200);
    ASSERT_EQ(c->state, ADASEChannel::CONNECTED);
    calls();

    offer(9, "300", "555");
    ASSERT_EQ(c->state, ADASEChannel::DROP_ANNOUNCE);
    burst(stamp + 10, 700, true);
    EXPECT_EQ(calls(), (V{"hangup 8"}));
    EXPECT_EQ(c->activeCall.callId, 9);
    EXPECT_EQ(c->state, ADASEChannel::DIALING);
    EXPECT_EQ(sent(), (V{"tone 1600@132 200/1000"}));
    playFinished();
    EXPECT_EQ(c->state, ADASEChannel::DIALING);
}

// A priority caller to a busy channel's "call-regexp" number: the second
// pass asks for a third, which releases the line at once and seizes it
// with 1200 Hz to send the number.
TEST_F(AdaseTest, APriorityCallByCallRegexpPreemptsInTheThirdPass)
{
    auto* c = adase(R"(,"hotline2":"555","flags":)" + std::to_string(SEIZE_1600));
    offer(7, "912");
    completed(TS);
    takeFinished();
    calls();
    journal(TS);
    offer(8, "934", "201");
    EXPECT_EQ(takeFinished(), (V{"refused 8 486"}));
    offer(9, "934", "555");
    EXPECT_EQ(takeFinished(), (V{"bound 9 1"}));
    EXPECT_EQ(calls(), (V{"hangup 7"}));
    EXPECT_EQ(c->state, ADASEChannel::DROP_RELEASE);
    EXPECT_EQ(sent(), (V{PREEMPTION_RELEASE}));
    completed(TS);
    EXPECT_EQ(sent(), (V{"tone 1200@132 200/1000"}));
    completed(TS);
    advance(700);
    EXPECT_EQ(sent(), (V{"tone 1200@132 50/50 x3"}));
}

// The media processor refuses a burst: a seizure refuses the SIP call
// with 503; a preemption whose release cannot go refuses the priority
// call with 503 and still ends the current call, which would otherwise
// stay up behind an Idle channel.
TEST_F(AdaseTest, BurstsThatCannotStart)
{
    scratchRoot(false);
    auto refuseNextBurst = [this] { sim->add_fault({MspSimFault::Status, FC_TONEGEN, -1, 1, 0, 0, -1, 1}); };
    auto* c = adase(R"(,"hotline2":"555")");
    refuseNextBurst();
    offer(7, "912");
    EXPECT_EQ(calls(), (V{"response 7 503"}));
    EXPECT_EQ(c->state, ADASEChannel::IDLE);
    EXPECT_EQ(c->activeCall.callId, -1);

    struct Case {
        const char* called;   // own number (no announcement file) or by "call-regexp"
    } cases[] = {{"300"}, {"934"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.called);
        connectOwnNumber(8);
        refuseNextBurst();
        offer(9, k.called, "555");
        EXPECT_EQ(takeFinished(), (V{"refused 9 503"}));
        EXPECT_EQ(calls(), (V{"hangup 8"}));
        EXPECT_EQ(c->state, ADASEChannel::IDLE);
        EXPECT_EQ(c->activeCall.callId, -1);
    }
}

}  // namespace
