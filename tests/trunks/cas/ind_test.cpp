// The 1IND channel as the far exchange and the SIP side meet it: pulses of
// bit A told apart by length, a call from the trunk with its number and the
// caller asked for by AON, a call from SIP dialled out with its AON sent on
// request, releases, a seizure collision, blocking while unregistered; and
// the AON packet's decoding and the number it sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/scheduler.h"
#include "trunks/cas/ind_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

// Bit A of the far end as the channel receives it.
constexpr int A_ACTIVE = 5, A_IDLE = 13;
// Signals of the 2-of-6 detector: "b" starts a packet, "c" repeats.
constexpr int AON_B = 13, AON_C = 14;

class IndTest : public testing::Test, public CasFixture {
protected:
    std::string logged() const
    {
        std::string out;
        for (const std::string& l : logs.all())
            out += l + "\n";
        return out;
    }
    INDChannel* ind(const std::string& extra = "", int ts = TS)
    {
        auto* c = make<INDChannel>(ts, R"({"type":"1IND","uri":"100@gw","to-domain":"sip.example","max-digits":2,)"
                                       R"("call-regexp":"/^9(.*)/\\1")" + extra + "}");
        scan(ts, false);
        logs.clear();
        return c;
    }
    // The far end's bit A active for ms from at; the stamp it ends.
    uint32_t pulse(int ms, uint32_t at, int ts = TS)
    {
        cas(ts, at, line(A_ACTIVE));
        cas(ts, at + static_cast<uint32_t>(ms), line(A_IDLE));
        return at + static_cast<uint32_t>(ms);
    }
    // What the far end's ABCD is on a line that flags bit 16 inverts.
    int line(int abcd) const { return invertedLine ? abcd ^ 15 : abcd; }
    // Bit A as the poller reads it at the clock's ms, stamped as it stamps
    // it; read() leaves its event to be handled later.
    void watched(uint32_t atMs, bool active)
    {
        dispatch(read(atMs, active));
        run_queue();
    }
    channel_event_t* read(uint32_t atMs, bool active)
    {
        until(atMs);
        scan(TS, active);
        int bit = active == invertedLine ? 1 << TS : 0;
        return new Timestamped_event_t(TS, EV_CAS_A_ACTIVITY, bit, sched_get_time_ms());
    }
    // The poller's last scan of bit A.
    void scan(int ts, bool active)
    {
        uint32_t bit = 1u << (ts % 32);
        scanned[ts / 32] = active == invertedLine ? scanned[ts / 32] | bit : scanned[ts / 32] & ~bit;
        cas_store_snapshot(scanned);
    }
    uint32_t scanned[8] = {};
    bool watching() { return (cas_watched_changes(0, ~scanned[0]) >> TS & 1) != 0; }
    bool invertedLine = false;
    // A decade digit (10 pulses for 0) from at; the stamp its last pulse ends.
    uint32_t digit(int d, uint32_t at)
    {
        uint32_t end = at;
        for (int i = 0; i < (d == 0 ? 10 : d); i++)
            end = pulse(48, at + 100 * static_cast<uint32_t>(i));
        return end;
    }
    // The far exchange's AON packet: category 1, number 5553210, one signal
    // every 40 ms from at, n signals from the packet's signal first; the
    // stamp after the last.
    uint32_t packet(uint32_t at, int n, int first = 0)
    {
        const int codes[9] = {AON_B, 1, 0, 1, 2, 3, 5, AON_C, 5};
        for (int i = first; i < first + n; i++, at += 40)
            signal(TS, codes[i % 9], at);
        return at;
    }
    // A call from the trunk seized with a long pulse (or seizureMs) and dialled "21".
    INDChannel* dialledFromTrunk(const std::string& extra, int seizureMs = 88)
    {
        auto* c = ind(extra);
        uint32_t t = pulse(seizureMs, stamp + 10);
        until(t + 10);
        EXPECT_EQ(c->state, INDChannel::NUMRECV);
        t = digit(2, t + 300);
        t = digit(1, t + 400);
        journal(TS);
        until(t + 210);   // 200 ms after the last pulse was taken
        return c;
    }
};

TEST_F(IndTest, PulsesAreClassedByTheirLength)
{
    struct Case {
        int ms;
        int state;          // after the pulse, from Idle
        const char* log;
    } cases[] = {
        {34, INDChannel::NUMRECV, "channel 1 (Idle): short signal received (34 ms)"},
        {35, INDChannel::IDLE, nullptr},
        {64, INDChannel::IDLE, nullptr},
        {65, INDChannel::NUMRECV, "channel 1 (Idle): long signal received (65 ms)"},
        {114, INDChannel::NUMRECV, "channel 1 (Idle): long signal received (114 ms)"},
        {115, INDChannel::IDLE, "channel 1 (Idle): disconnect received (115 ms)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ms);
        auto* c = ind();
        uint32_t t = stamp + 10;
        cas(TS, t, A_ACTIVE);
        until(t + 20);
        EXPECT_EQ(c->state, INDChannel::RBLOCKED);   // bit A held by the far end
        cas(TS, t + static_cast<uint32_t>(k.ms), A_IDLE);
        until(t + static_cast<uint32_t>(k.ms) + 11);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(c->seizedShort, k.ms == 34);
        EXPECT_EQ(c->pulseCount, k.ms >= 35 && k.ms <= 64 ? 1 : 0);
        if (k.log) {
            EXPECT_TRUE(logs.contains(k.log)) << logged();
        }
        remove(TS);
    }
}

// Seizure, "21", the AON request (long pulse and 500 Hz), the packet, the
// SIP call with the caller's number and category; the SIP side answers,
// hangs up, and the line is released with A active for 400 ms.
TEST_F(IndTest, CallFromTheTrunkAsksForTheCaller)
{
    auto* c = dialledFromTrunk("");
    // The last digit ended 200 ms ago: the request.
    EXPECT_EQ(c->state, INDChannel::AONREQUEST);
    EXPECT_EQ(c->receivedNumber, "21");
    EXPECT_EQ(signalling(TS), (V{"sigdet 4", "line 0/88", "tone 500@102 500/100"}));
    uint32_t t = packet(stamp + 100, 20);
    completed(TS);   // the request tone ends while the packet still comes
    EXPECT_EQ(c->state, INDChannel::AONREQUESTED);
    EXPECT_EQ(calls(), V{});
    t = packet(t, 7, 20);
    until(t + 100);
    EXPECT_TRUE(logs.contains("--> ts=1: raw AON=b101235c5b101235c5b101235c5, decoded=5553210, cpc=1")) << logged();
    EXPECT_EQ(c->state, INDChannel::OUTGOING);
    EXPECT_EQ(calls(), (V{"dial 0 sip:21@sip.example from <sip:5553210@gw;cpc=1> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));

    answered(TS, c->activeCall.callId);
    EXPECT_EQ(c->state, INDChannel::CONNECTED);
    EXPECT_EQ(only(TS, "line"), (V{"line 0/88"}));   // the answer pulse
    advance(600);
    disconnected(TS, c->activeCall.callId);
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 5"}));
    advance(399);
    EXPECT_EQ(only(TS, "cas"), V{});
    advance(1);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
    advance(100);
    EXPECT_EQ(c->state, INDChannel::IDLE);
}

TEST_F(IndTest, AonCollectionEndsWithItsWindowOrAfterSilence)
{
    struct Case {
        const char* name;
        std::string settings;
        int signals;        // of the packet, 40 ms apart
        bool toneEnds;      // the request tone ends after them
        int state;          // 100 ms after the last signal, or at once when the window is over
        V calls;
    } cases[] = {
        // 1125 ms after the first signal the collection ends at the next.
        {"the window", "", 30, false, INDChannel::OUTGOING,
         {"dial 0 sip:21@sip.example from <sip:5553210@gw;cpc=1> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}},
        // Ten signals are no packet: asked once more, then called without a number.
        {"too short, asked again", R"(,"max-aon-req":2)", 10, true, INDChannel::AONREQUEST, {}},
        {"too short, no request left", "", 10, true, INDChannel::OUTGOING,
         {"dial 0 sip:21@sip.example from <sip:100@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}},
        {"no request at all", R"(,"max-aon-req":0)", 0, false, INDChannel::OUTGOING,
         {"dial 0 sip:21@sip.example from <sip:100@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = dialledFromTrunk(k.settings);
        uint32_t t = stamp;
        if (k.signals > 0) {
            t = packet(stamp + 100, k.signals);
            if (k.toneEnds) {
                completed(TS);
                until(t + 100);
            }
        }
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(calls(), k.calls);
        remove(TS);
    }
}

// Seized short, the channel sends a long pulse on ringing and another on
// the answer: two pulses however soon the callee answers, since one over
// the other would restart it, and the far end would take the longer pulse
// for a disconnect.
TEST_F(IndTest, SeizedShortTheAnswerPulseNeverOverlapsTheRingingPulse)
{
    struct Case {
        int answerMs;    // after the ringing
        int pulseMs;     // the answer pulse, after the ringing
        int hangUpMs;    // the callee hangs up (-1: not in the test)
    } cases[] = {
        {0, 500, -1}, {30, 500, -1}, {499, 500, -1}, {500, 500, -1}, {800, 800, -1},
        // Hung up before the answer pulse went: the clear-back alone.
        {30, -1, 100},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.answerMs << " " << k.hangUpMs);
        auto* c = dialledFromTrunk(R"(,"max-aon-req":0)", 24);
        ASSERT_EQ(c->state, INDChannel::OUTGOING);
        ASSERT_TRUE(c->seizedShort);
        int id = c->activeCall.callId;
        ringing(TS, id);
        EXPECT_EQ(only(TS, "line"), (V{"line 0/88"}));
        advance(k.answerMs);
        answered(TS, id);
        EXPECT_EQ(c->state, INDChannel::CONNECTED);
        int at = k.answerMs;
        if (k.pulseMs > at) {
            EXPECT_EQ(only(TS, "line"), V{});
            advance(k.pulseMs - 1 - at);
            EXPECT_EQ(only(TS, "line"), V{});
            advance(1);
            at = k.pulseMs;
        }
        if (k.pulseMs >= 0) {
            EXPECT_EQ(only(TS, "line"), (V{"line 0/88"}));
        }
        if (k.hangUpMs >= 0) {
            advance(k.hangUpMs - at);
            at = k.hangUpMs;
            disconnected(TS, id);
            EXPECT_EQ(c->state, INDChannel::DISCWAIT);
            EXPECT_EQ(only(TS, "line"), (V{"line 0/88"}));   // the clear-back
        }
        advance(1000);
        EXPECT_EQ(only(TS, "line"), V{});
        remove(TS);
    }
}

// A SIP call that cannot be placed releases the line (A active 400 ms).
TEST_F(IndTest, FailedDialReleasesTheLine)
{
    ua.dialFails = true;
    auto* c = dialledFromTrunk(R"(,"max-aon-req":0)");
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 5"}));
    advance(500);
    EXPECT_EQ(c->state, INDChannel::IDLE);
}

// A SIP call: seizure, the digits as pulse trains, 183; the far end's long
// pulse is its answer, which the AON follows unless flags bit 17 waits for
// the request; then 183 again, the next long pulse answers the SIP caller.
TEST_F(IndTest, CallFromSipDialsAndSendsItsAon)
{
    struct Case {
        const char* name;
        std::string caller, cpc, settings;
        std::string sent;   // number, category; empty: none sent
    } cases[] = {
        {"nine digits: the last seven", "495-123456", "3", "", "5123456 3"},
        {"five digits: filled from aon-tmp", "12345", "x", R"(,"aon-tmp":"7700000","def-category":"6")", "7712345 6"},
        {"flags bit 17: no AON unasked", "12345", "1", R"(,"flags":131072)", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = ind(k.settings);
        offer(7, "9201", k.caller, k.cpc);
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(c->state, INDChannel::SEIZURE);
        EXPECT_EQ(only(TS, "line"), (V{"line 0/88"}));
        advance(88);
        EXPECT_EQ(c->state, INDChannel::DIALING);
        advance(500);
        EXPECT_EQ(only(TS, "line"), (V{"line 1/48"}));
        advance(700);
        EXPECT_EQ(only(TS, "line"), (V{"line 9/48"}));
        advance(1500);
        EXPECT_EQ(only(TS, "line"), (V{"line 0/48"}));
        EXPECT_EQ(calls(), V{});
        advance(600);
        EXPECT_EQ(c->state, INDChannel::DIALED);
        EXPECT_EQ(calls(), (V{"progress 7"}));

        pulse(88, stamp + 10);   // the far end answers
        until(stamp + 10);
        EXPECT_EQ(c->state, INDChannel::ANSWERED);
        journal(TS);
        advance(1);
        if (k.sent.empty()) {
            advance(600);
            EXPECT_EQ(c->state, INDChannel::CONNECTED);
            EXPECT_EQ(calls(), (V{"answer 7"}));
            remove(TS);
            continue;
        }
        EXPECT_EQ(connectionType(TS), 17);
        MspSimChannel engine;
        ASSERT_TRUE(sim->channel(static_cast<uint16_t>(channelOf(TS)), engine));
        // The tone engine's codes: 11 starts, the category, the digits last
        // first, 10 for 0, 12 for a repeated one.
        std::string sent;
        for (size_t i = 1; i < engine.cadence.size(); i++) {
            int code = engine.cadence[i][0];
            if (code == 12 && i + 1 < engine.cadence.size())
                code = engine.cadence[i + 1][0];
            sent += static_cast<char>('0' + code % 10);
        }
        std::reverse(sent.begin(), sent.end());
        EXPECT_EQ(sent.substr(0, 7) + " " + sent.substr(7), k.sent);
        completed(TS);
        EXPECT_EQ(connectionType(TS), 2);
        EXPECT_EQ(c->state, INDChannel::DIALING);
        advance(500);
        EXPECT_EQ(c->state, INDChannel::DIALED);
        EXPECT_EQ(calls(), (V{"progress 7"}));
        pulse(88, stamp + 10);
        until(stamp + 10);
        EXPECT_EQ(c->state, INDChannel::ANSWERED);
        advance(600);
        EXPECT_EQ(c->state, INDChannel::CONNECTED);
        EXPECT_EQ(calls(), (V{"answer 7"}));
        remove(TS);
    }
}

TEST_F(IndTest, TrunkPrefixSeizesShortAndPausesAfterIt)
{
    auto* c = ind(R"(,"mg-pause":1000)");
    offer(7, "982");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    EXPECT_EQ(c->dialString, "8p2");
    EXPECT_EQ(only(TS, "line"), (V{"line 0/24"}));   // 20 ms in 8 ms units
    advance(20 + 500);
    EXPECT_EQ(only(TS, "line"), (V{"line 7/48"}));
    advance(800 + 500);
    EXPECT_EQ(only(TS, "line"), V{});   // the pause
    advance(999);
    EXPECT_EQ(only(TS, "line"), V{});
    advance(1);
    EXPECT_EQ(only(TS, "line"), (V{"line 1/48"}));
    EXPECT_EQ(c->state, INDChannel::DIALING);

    // The prefix alone is nothing to dial.
    remove(TS);
    ind();
    offer(8, "98");
    EXPECT_EQ(takeFinished(), (V{"bound 8 1"}));
    EXPECT_EQ(calls(), (V{"response 8 486"}));
}

// A far end seized short gives a long pulse on ringing and another on the
// answer: the second must not stop the wait that connects the caller.
TEST_F(IndTest, RingingAndAnswerPulsesConnectTheCallerOnce)
{
    auto* c = ind(R"(,"flags":131072)");
    offer(7, "91");
    takeFinished();
    advance(88 + 500 + 600);
    EXPECT_EQ(c->state, INDChannel::DIALED);
    calls();
    uint32_t first = pulse(88, stamp + 10);
    until(first + 10);
    EXPECT_EQ(c->state, INDChannel::ANSWERED);
    pulse(88, first + 300);
    until(first + 10 + 599);
    EXPECT_EQ(c->state, INDChannel::ANSWERED);
    EXPECT_EQ(calls(), V{});
    advance(1);
    EXPECT_EQ(c->state, INDChannel::CONNECTED);
    EXPECT_EQ(calls(), (V{"answer 7"}));
}

TEST_F(IndTest, HangUpWhileTheAonGoesOutWaitsForItsEnd)
{
    auto* c = ind();
    offer(7, "91");
    takeFinished();
    advance(88 + 500 + 100 + 500);
    EXPECT_EQ(c->state, INDChannel::DIALED);
    pulse(88, stamp + 10);
    until(stamp + 12);
    EXPECT_EQ(connectionType(TS), 17);
    calls();
    journal(TS);
    disconnected(TS, 7);
    EXPECT_EQ(c->state, INDChannel::ANSWERED);
    EXPECT_EQ(only(TS, "cas"), V{});
    completed(TS);
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
    V cas = only(TS, "cas");
    ASSERT_FALSE(cas.empty());
    EXPECT_EQ(cas.back(), "cas 5");   // the release
    advance(500);
    EXPECT_EQ(c->state, INDChannel::IDLE);
}

// The tone engine reports no line signals: while the AON goes out the
// poller watches bit A, and what the far end signalled meanwhile (its
// answer, at once from an IVR) is acted on when the AON has ended. A signal
// across the AON's end is timed whole by the watch, both edges on its clock,
// however late the main loop handled the media processor's last report
// before the AON or the poller's reads around its end.
TEST_F(IndTest, FarEndSignalsWhileTheAonGoesOutAreActedOnAtItsEnd)
{
    // READ: the poller reads bit A, its event handled once the AON's end
    // has been (AON_ENDS: the main loop takes the tone's completion).
    enum Source { WATCH, READ, REPORT, AON_ENDS };
    struct Step {
        Source source;
        uint32_t at;   // ms after the AON began
        bool active;
    };
    struct Case {
        const char* name;
        bool inverted;
        int lateMs;   // the far end's answer, which starts the AON, handled late
        std::vector<Step> steps;
        int state;   // 700 ms after the last step
        V calls;
    } cases[] = {
        {"answer", false, 0, {{WATCH, 300, true}, {WATCH, 388, false}, {AON_ENDS, 1080, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        {"answer on an inverted line", true, 0, {{WATCH, 300, true}, {WATCH, 388, false}, {AON_ENDS, 1080, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        // The voice connection reports the line from its start, and the
        // pulse's end like the watch.
        {"answer across the AON's end", false, 0,
         {{WATCH, 1040, true}, {AON_ENDS, 1080, false}, {REPORT, 1081, true}, {REPORT, 1128, false},
          {WATCH, 1128, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        {"answer across the AON's end, a report before it handled late", false, 30,
         {{WATCH, 1040, true}, {AON_ENDS, 1080, false}, {REPORT, 1081, true}, {REPORT, 1128, false},
          {WATCH, 1128, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        {"answer whose start is read before the AON's end is handled", false, 0,
         {{READ, 1085, true}, {AON_ENDS, 1115, false}, {REPORT, 1115, true}, {REPORT, 1173, false},
          {WATCH, 1173, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        {"answer whose end is read before the AON's end is handled", false, 0,
         {{WATCH, 1000, true}, {READ, 1088, false}, {AON_ENDS, 1120, false}, {REPORT, 1120, false}},
         INDChannel::CONNECTED, {"answer 7"}},
        // A release (400 ms) instead: the caller hears busy, the line is released.
        {"release", false, 0, {{WATCH, 300, true}, {WATCH, 700, false}, {AON_ENDS, 1080, false}},
         INDChannel::IDLE, {"response 7 486"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        invertedLine = k.inverted;
        auto* c = ind(k.inverted ? R"(,"flags":65536)" : "");
        offer(7, "91");
        takeFinished();
        advance(88 + 500 + 100 + 500);
        EXPECT_EQ(c->state, INDChannel::DIALED);
        // The far end answers; the AON goes out once its pulse has settled.
        uint32_t answer = stamp + 10;
        cas(TS, answer, line(A_ACTIVE));
        until(answer + 88 + static_cast<uint32_t>(k.lateMs));
        casNow(TS, answer + 88, line(A_IDLE));
        uint32_t began = stamp + 11;
        until(began);
        ASSERT_EQ(connectionType(TS), 17);
        EXPECT_TRUE(watching());
        EXPECT_EQ(calls(), (V{"progress 7"}));
        std::vector<channel_event_t*> reads;
        for (size_t i = 0; i < k.steps.size(); i++) {
            const Step& step = k.steps[i];
            uint32_t at = began + step.at;
            if (step.source == WATCH) {
                watched(at, step.active);
            } else if (step.source == READ) {
                reads.push_back(read(at, step.active));
            } else if (step.source == REPORT) {
                cas(TS, at, line(step.active ? A_ACTIVE : A_IDLE));
            } else {
                until(at);
                EXPECT_EQ(c->state, INDChannel::ANSWERED);
                EXPECT_EQ(calls(), V{});
                completed(TS);
                EXPECT_EQ(connectionType(TS), 2);
                // Watched on while it has a signal to time.
                bool more = !reads.empty() || std::any_of(k.steps.begin() + static_cast<long>(i), k.steps.end(),
                                                          [](const Step& s) { return s.source == WATCH; });
                EXPECT_EQ(watching(), more);
                for (channel_event_t* e : reads)
                    dispatch(e);
                reads.clear();
                run_queue();
            }
        }
        until(began + k.steps.back().at + 700);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(calls(), k.calls);
        EXPECT_FALSE(watching());
        remove(TS);
    }
}

// The tone engine refuses the AON: the channel goes back to voice, where a
// hang-up is not held back for a completion that will not come.
TEST_F(IndTest, FailedAonHoldsNoHangUpBack)
{
    MspSimFault refuse;
    refuse.fc = FC_PROGRAM_TONE_ENGINE;
    refuse.status = 1;
    refuse.count = 1;
    sim->add_fault(refuse);
    auto* c = ind();
    offer(7, "91");
    takeFinished();
    advance(88 + 500 + 100 + 500);
    pulse(88, stamp + 10);
    until(stamp + 12);
    EXPECT_EQ(c->state, INDChannel::ANSWERED);
    EXPECT_EQ(connectionType(TS), 2);
    disconnected(TS, 7);
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
}

// Both ends seize at once: the far end's call is taken, the SIP call is
// offered again and another channel takes it.
TEST_F(IndTest, SeizureCollisionGivesTheSipCallBack)
{
    auto* c = ind();
    auto* other = ind("", 2);
    offer(7, "921", "4951234567", "3");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    calls();
    cas(TS, stamp + 30, A_ACTIVE);
    until(stamp + 10);
    EXPECT_TRUE(logs.contains("channel 1: seizure collision"));
    EXPECT_EQ(takeFinished(), (V{"bound 7 2"}));
    EXPECT_EQ(c->state, INDChannel::RBLOCKED);
    EXPECT_EQ(c->activeCall.callId, -1);
    EXPECT_EQ(other->state, INDChannel::SEIZURE);
    EXPECT_EQ(other->activeCall.callerNumber.get(), "4951234567");
    EXPECT_EQ(other->activeCall.cpc, "3");
    EXPECT_EQ(other->dialString, "21");
    cas(TS, stamp + 78, A_IDLE);   // the far end's 88 ms seizure
    until(stamp + 20);
    EXPECT_EQ(c->state, INDChannel::NUMRECV);
    EXPECT_EQ(calls(), V{});   // no hang-up of the call given back
}

TEST_F(IndTest, UnregisteredChannelIsBlocked)
{
    auto* c = ind(R"(,"sipflags":2)");
    dispatch(new channel_event_t(TS, EV_REGISTRATION_FAILED));
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
    deliver(TS, 7);
    EXPECT_EQ(calls(), (V{"response 7 486"}));
    offer(8, "92");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1", "refused 8 486"}));
    dispatch(new channel_event_t(TS, EV_ENDPOINT_REGISTERED));
    EXPECT_EQ(c->state, INDChannel::IDLE);
    // A release ends in Blocked while the account is not registered.
    c->reged.set(false);
    dispatch(new channel_event_t(TS, EV_HANGUP));
    advance(500);
    EXPECT_EQ(c->state, INDChannel::BLOCKED);
    dispatch(new channel_event_t(TS, EV_ENDPOINT_REGISTERED));
    EXPECT_EQ(c->state, INDChannel::IDLE);
}

}  // namespace
