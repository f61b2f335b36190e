// The SL channel as the far exchange and the SIP side meet it: the release
// burst of its first settings and the detectors of each variant, the
// classes of received bursts by variant, pulse digits, calls both ways,
// the time-outs and the transmit level.
#include <gtest/gtest.h>

#include "trunks/cas/sl_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

constexpr int sl_variant(int v) { return v << 18; }
const char* const SL_CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
// The bursts at the default level (-7.0 dB: 70 + 62).
const char* const SL_RELEASE[3] = {"tone 2100@132 800/100", "tone 2600@132 800/100", "tone 600+750@132 600/100"};
const char* const SL_SHORT[3] = {"tone 2100@132 100/100", "tone 2600@132 100/100", "tone 600+750@132 50/50"};
const char* const SL_TONE[3] = {"2100@132", "2600@132", "600+750@132"};

class SlTest : public testing::Test, public CasFixture {
protected:
    SLChannel* sl(int v, const std::string& extra = "")
    {
        auto* c = make<SLChannel>(TS, R"({"type":"SL","uri":"300@gw","call-regexp":"/^9(.*)/\\1","flags":)" +
                                          std::to_string(sl_variant(v)) + extra + "}");
        completed(TS);   // the release burst of the first settings
        EXPECT_EQ(c->state, SLChannel::IDLE);
        journal(TS);
        calls();
        logs.clear();
        return c;
    }
    // A detector report stamped ticks after the test's start.
    void report(int id, uint32_t ticks)
    {
        until(ticks / 8);
        dispatch(new Timestamped_event_t(TS, EV_TONE_DETECTED, id, STAMP_BASE * 8 + ticks));
        run_queue();
    }
    // A burst of the variant's tone from at (ms) lasting ms, as the
    // detectors report it; in variant 2 the 750 Hz detector (A) starts and
    // ends the skews (ticks) before the 600 Hz one (B).
    void burst(int v, uint32_t at, int ms, uint32_t startSkew = 0, uint32_t endSkew = 0)
    {
        uint32_t on = at * 8, off = (at + static_cast<uint32_t>(ms)) * 8;
        if (v == 0) {
            report(SLChannel::A_ON, on);
            report(SLChannel::A_OFF, off);
        } else if (v == 1) {
            report(SLChannel::B_ON, on);
            report(SLChannel::B_OFF, off);
        } else {
            report(SLChannel::A_ON, on);
            report(SLChannel::B_ON, on + startSkew);
            report(SLChannel::A_OFF, off);
            report(SLChannel::B_OFF, off + endSkew);
        }
    }
    // The tone bursts and tones sent since the last look (not their ends).
    V sent()
    {
        V out;
        for (const std::string& j : only(TS, "tone "))
            if (j != "tone off")
                out.push_back(j);
        return out;
    }
    // A seizure from the far end: the channel collects digits.
    void seize(int v)
    {
        burst(v, stamp + 10, v == 2 ? 50 : 100);
        ASSERT_EQ(static_cast<SLChannel*>(channel_table[TS])->state, SLChannel::NUMRECV);
        journal(TS);
        logs.clear();
    }
};

TEST_F(SlTest, FirstSettingsSendOneReleaseBurstWithTheVariantsDetectors)
{
    struct Case {
        int variant;
        const char* burst;
        int country, ptd, toneControl;
    } cases[] = {
        {0, SL_RELEASE[0], 12, 2100, 0x4000},
        {1, SL_RELEASE[1], 2, 0, 0x800},
        {2, SL_RELEASE[2], 3, 750, 0x4800},
        {5, nullptr, 12, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        {
            MutexLock lock(channel_table_mutex);
            channel_table[TS] = new SLChannel(TS);
        }
        auto* c = static_cast<SLChannel*>(channel_table[TS]);
        EXPECT_EQ(c->state, SLChannel::INITIAL);
        EXPECT_EQ(connectionType(TS), MSP_CONN_VOICE);
        EXPECT_EQ(sent(), V{});
        configure(TS, R"({"type":"SL","uri":"300@gw","flags":)" + std::to_string(sl_variant(k.variant)) + "}");
        MspSimChannel ch;
        ASSERT_TRUE(sim->channel(static_cast<uint16_t>(channelOf(TS)), ch));
        EXPECT_EQ(ch.detectors.country, k.country);
        EXPECT_EQ(ch.detectors.ptd_freq, k.ptd);
        EXPECT_EQ(ch.detectors.tone_control, k.toneControl);
        if (k.burst) {
            EXPECT_EQ(sent(), (V{k.burst}));
            EXPECT_EQ(c->state, SLChannel::BLOCKED);
            completed(TS);
        } else {
            // No tone to send or hear: nothing to wait for.
            EXPECT_TRUE(logs.contains("SL[1]: variant 5 has no signalling tone"));
        }
        EXPECT_EQ(c->state, SLChannel::IDLE);
        // Later settings send nothing more.
        configure(TS, R"({"type":"SL","uri":"300@gw","flags":)" + std::to_string(sl_variant(k.variant)) + "}");
        EXPECT_EQ(sent(), V{});
        remove(TS);
    }
}

// A received burst of n ms by the detectors' stamps, corrected by variant
// and classed: a seizure (short) in Idle, a pulse or the release (long)
// while collecting digits; an ignored burst is not even measured.
TEST_F(SlTest, BurstsAreMeasuredCorrectedAndClassedByVariant)
{
    struct Case {
        int variant;
        bool collecting;   // NumRecv, else Idle
        int ms;
        uint32_t startSkew, endSkew;
        int duration;      // logged, -1 none
        int state;
        int pulses;
    } cases[] = {
        {0, false, 100, 0, 0, 110, SLChannel::NUMRECV, 0},
        {0, false, 30, 0, 0, 40, SLChannel::IDLE, 0},   // a pulse counts only while collecting
        {0, true, 30, 0, 0, 40, SLChannel::NUMRECV, 1},
        {0, true, 60, 0, 0, 70, SLChannel::NUMRECV, 1},   // pulse and short at once
        {0, true, 239, 0, 0, 249, SLChannel::NUMRECV, 0},
        {0, true, 240, 0, 0, 250, SLChannel::IDLE, 0},
        {1, false, 140, 0, 0, 120, SLChannel::NUMRECV, 0},
        {1, false, 15, 0, 0, -1, SLChannel::IDLE, 0},
        {1, false, 20, 0, 0, -1, SLChannel::IDLE, 0},
        {1, false, 69, 0, 0, 49, SLChannel::IDLE, 0},
        {1, false, 70, 0, 0, 50, SLChannel::NUMRECV, 0},
        {1, true, 50, 0, 0, 30, SLChannel::NUMRECV, 1},
        {1, true, 35, 0, 0, 15, SLChannel::NUMRECV, 1},
        {1, true, 34, 0, 0, 14, SLChannel::NUMRECV, 0},
        {1, true, 270, 0, 0, 250, SLChannel::IDLE, 0},
        {2, false, 10, 0, 0, 20, SLChannel::NUMRECV, 0},
        {2, false, 9, 0, 0, 19, SLChannel::IDLE, 0},
        {2, false, 149, 0, 0, 159, SLChannel::NUMRECV, 0},
        {2, false, 150, 0, 0, 160, SLChannel::IDLE, 0},
        {2, false, 50, 499, 0, 60, SLChannel::NUMRECV, 0},
        {2, false, 50, 500, 0, -1, SLChannel::IDLE, 0},    // not a pair: the starts too far apart
        {2, false, 50, 0, 499, 60, SLChannel::NUMRECV, 0},
        {2, false, 50, 0, 500, -1, SLChannel::IDLE, 0},    // the ends too far apart
        {2, true, 50, 0, 0, 60, SLChannel::NUMRECV, 1},
        {2, true, 240, 0, 0, 250, SLChannel::IDLE, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.variant) + (k.collecting ? " collecting " : " idle ") + std::to_string(k.ms));
        auto* c = sl(k.variant);
        if (k.collecting)
            seize(k.variant);
        burst(k.variant, stamp + 100, k.ms, k.startSkew, k.endSkew);
        EXPECT_EQ(logs.contains("SL[1]: duration "), k.duration >= 0);
        if (k.duration >= 0) {
            EXPECT_TRUE(logs.contains("SL[1]: duration " + std::to_string(k.duration) + " ms"));
        }
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(c->pulseCount, k.pulses);
        remove(TS);
    }
}

TEST_F(SlTest, PulsesFromTheTrunkMakeDigitsThatPlaceTheCall)
{
    // A seizure gives dial tone; the first pulse stops it; three pulses and
    // 400 ms without one are the digit 3, which completes the number.
    auto* c = sl(0, R"(,"dial-regexp":"/^(\\d3)$/\\1@far")");
    burst(0, stamp + 10, 100);
    EXPECT_EQ(sent(), (V{"tone dial"}));
    for (int digit : {2, 3}) {
        uint32_t at = stamp + 100;
        for (int i = 0; i < digit; i++)
            burst(0, at + 100 * i, 50);
        until(stamp + 399);
        EXPECT_EQ(c->pulseCount, digit);
        until(stamp + 1);
        EXPECT_EQ(c->pulseCount, 0);
    }
    EXPECT_TRUE(logs.contains("ts 01: digit '3'"));
    EXPECT_EQ(c->state, SLChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:23@far from <sip:300@gw> ts 1 ") + SL_CODECS}));
    remove(TS);

    // Eleven pulses: the release burst.
    c = sl(0);
    seize(0);
    for (int i = 0; i < 11; i++)
        burst(0, stamp + 100, 50);
    advance(400);
    EXPECT_EQ(c->state, SLChannel::BLOCKED);
    EXPECT_EQ(sent(), (V{SL_RELEASE[0]}));
    remove(TS);

    // No digit within 15 s: the release burst; digits then "dialing" ms of
    // silence: the call goes with them.
    c = sl(0);
    seize(0);
    advance(14999);
    EXPECT_EQ(c->state, SLChannel::NUMRECV);
    advance(1);
    EXPECT_EQ(c->state, SLChannel::BLOCKED);
    remove(TS);
    c = sl(1, R"(,"dialing":3000)");
    seize(1);
    burst(1, stamp + 100, 50);
    advance(400 + 2999);
    EXPECT_EQ(c->state, SLChannel::NUMRECV);
    advance(1);
    EXPECT_EQ(c->state, SLChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:1@gw from <sip:300@gw> ts 1 ") + SL_CODECS}));

    // The SIP side: ringback, the answer burst, then the callee clears: the
    // release burst, and Idle when it has been sent.
    int call = c->activeCall.callId;
    ringing(TS, call, 180);
    EXPECT_EQ(sent(), (V{"tone ringback"}));
    answered(TS, call);
    EXPECT_EQ(c->state, SLChannel::CONNECTED);
    EXPECT_EQ(sent(), (V{SL_SHORT[1]}));
    disconnected(TS, call);
    EXPECT_EQ(c->state, SLChannel::BLOCKED);
    EXPECT_EQ(sent(), (V{SL_RELEASE[1]}));
    completed(TS);
    EXPECT_EQ(c->state, SLChannel::IDLE);
}

// A SIP call: the seizure burst, each digit's pulses after the gap, 183
// after the last, the far end's answer; then one side releases.
TEST_F(SlTest, CallFromSipSeizesDialsAndIsAnsweredAndReleased)
{
    struct Case {
        int variant;
        int gap;   // after each completed train
        bool farReleases;
    } cases[] = {{0, 800, true}, {1, 800, false}, {2, 600, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        auto* c = sl(k.variant);
        offer(7, "92x07");
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(c->state, SLChannel::DIALING);
        EXPECT_EQ(sent(), (V{SL_SHORT[k.variant]}));
        for (int pulses : {2, 10, 7}) {
            completed(TS);
            advance(k.gap - 1);
            EXPECT_EQ(sent(), V{});
            advance(1);
            EXPECT_EQ(sent(), (V{std::string("tone ") + SL_TONE[k.variant] + " 50/50 x" + std::to_string(pulses)}));
        }
        completed(TS);
        advance(k.gap);
        EXPECT_EQ(c->state, SLChannel::DIALED);
        EXPECT_EQ(calls(), (V{"progress 7"}));

        burst(k.variant, stamp + 10, k.variant == 2 ? 50 : 100);
        EXPECT_EQ(c->state, SLChannel::CONNECTED);
        EXPECT_EQ(calls(), (V{"answer 7"}));
        if (k.farReleases) {
            burst(k.variant, stamp + 10, 600);
            EXPECT_EQ(calls(), (V{"hangup 7"}));
            EXPECT_EQ(c->state, SLChannel::IDLE);
        } else {
            disconnected(TS, 7);
            EXPECT_EQ(sent(), (V{SL_RELEASE[k.variant]}));
            EXPECT_EQ(c->state, SLChannel::BLOCKED);
            completed(TS);
            EXPECT_EQ(c->state, SLChannel::IDLE);
        }
        remove(TS);
    }
}

TEST_F(SlTest, RefusalsAndTimeOuts)
{
    // The far end's release while dialing refuses the SIP call with 486.
    auto* c = sl(0);
    offer(7, "92");
    calls();
    burst(0, stamp + 10, 800);
    EXPECT_EQ(calls(), (V{"response 7 486"}));
    EXPECT_EQ(c->activeCall.callId, -1);
    EXPECT_EQ(c->state, SLChannel::IDLE);

    // No answer within 135 s of the last digit: release burst and hang-up.
    offer(8, "9");
    completed(TS);
    advance(800);
    ASSERT_EQ(c->state, SLChannel::DIALED);
    calls();
    journal(TS);
    advance(134999);
    EXPECT_EQ(c->state, SLChannel::DIALED);
    advance(1);
    EXPECT_EQ(calls(), (V{"hangup 8"}));
    EXPECT_EQ(sent(), (V{SL_RELEASE[0]}));
    completed(TS);

    // A short burst while connected is only logged; an end report without
    // its start (the DTMF detector's) measures nothing.
    offer(9, "9");
    completed(TS);
    advance(800);
    burst(0, stamp + 10, 100);
    ASSERT_EQ(c->state, SLChannel::CONNECTED);
    burst(0, stamp + 10, 100);
    EXPECT_TRUE(logs.contains("SL[1]: unexpected short pulse received in state Connected"));
    logs.clear();
    report(SLChannel::A_OFF, (stamp + 3000) * 8);
    EXPECT_FALSE(logs.contains("duration"));
    EXPECT_EQ(c->state, SLChannel::CONNECTED);
    remove(TS);

    // A busy channel refuses; a call its rule matches is its own whatever
    // the codecs (488 once taken); a variant without a tone cannot seize: 503.
    takeFinished();
    sl(0);
    offer(10, "92");
    offer(11, "92");
    EXPECT_EQ(takeFinished(), (V{"bound 10 1", "refused 11 486"}));
    remove(TS);
    c = sl(0);
    calls();
    ua.codecOk = false;
    offer(13, "92");
    ua.codecOk = true;
    EXPECT_EQ(takeFinished(), (V{"bound 13 1"}));
    EXPECT_EQ(calls(), (V{"response 13 488"}));
    EXPECT_EQ(c->state, SLChannel::IDLE);
    remove(TS);
    c = sl(5);
    calls();
    offer(12, "92");
    EXPECT_EQ(calls(), (V{"response 12 503"}));
    EXPECT_EQ(c->state, SLChannel::IDLE);
}

TEST_F(SlTest, TransmitLevel)
{
    struct Case {
        const char* sigTx;   // null: absent
        int value;
        const char* shown;   // by getSettings, null: absent
        const char* burst;
    } cases[] = {
        {nullptr, 70, nullptr, "tone 2100@132 800/100"},
        {"-7.0", 70, nullptr, "tone 2100@132 800/100"},
        {"-40", 300, "-30.0", "tone 2100@362 800/100"},
        {"3.5", 0, "0.0", "tone 2100@62 800/100"},
        {"-2.3", 23, "-2.3", "tone 2100@85 800/100"},
        {"-0.05", 0, "0.0", "tone 2100@62 800/100"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sigTx ? k.sigTx : "absent");
        std::string extra = k.sigTx ? std::string(R"(,"sig-tx":")") + k.sigTx + "\"" : "";
        auto* c = make<SLChannel>(TS, R"({"type":"SL","uri":"300@gw")" + extra + "}");
        EXPECT_EQ(c->sigTx, k.value);
        JsonValue out;
        c->getSettings(out);
        const JsonValue* shown = out.find("sig-tx");
        EXPECT_EQ(shown ? shown->text : "-", k.shown ? k.shown : "-");
        remove(TS);
    }
    // The level of the bursts follows.
    for (const Case& k : cases) {
        std::string extra = k.sigTx ? std::string(R"(,"sig-tx":")") + k.sigTx + "\"" : "";
        {
            MutexLock lock(channel_table_mutex);
            channel_table[TS] = new SLChannel(TS);
        }
        configure(TS, R"({"type":"SL","uri":"300@gw")" + extra + "}");
        EXPECT_EQ(sent(), (V{k.burst}));
        remove(TS);
    }
}

}  // namespace
