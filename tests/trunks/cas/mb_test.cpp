// The МБ line as the ringing line and the SIP side meet it: the line's
// request calling "hotline", SIP calls ringing the line with 2100 Hz and
// answered when the ring ends, busy tone at every release from SIP, and
// the transmit level.
#include <gtest/gtest.h>

#include "trunks/cas/mb_channel.h"
#include "cas_fixture.h"
#include "in_band_tones.h"

namespace {

using V = std::vector<std::string>;

const char* const MB_CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
// Five bursts of 425 Hz, 250 ms on and off; the control word has the burst
// count only, whatever the media flags (0x102: a jitter preset and a voice
// option) hold.
const char* const MB_BUSY = "400 425@161 250/250";
constexpr int MB_MEDIA_FLAGS = 0x102;

class MbTest : public testing::Test, public CasFixture {
protected:
    MBChannel* mb(const std::string& extra = "")
    {
        auto* c = make<MBChannel>(
            TS, R"({"type":"МБ","uri":"300@gw","flags":)" + std::to_string(MB_MEDIA_FLAGS) + extra + "}");
        tones();
        return c;
    }
    void request() { tone(TS, MBChannel::CALL_REQUEST, stamp + 100); }
    V tones() { return sent.sentTones(*this, TS); }

    InBandTones sent;
};

TEST_F(MbTest, TheLinesRequestCallsHotlineAndSipClearsItWithBusy)
{
    // Without "hotline" the request is nothing.
    auto* c = mb();
    EXPECT_STREQ(c->getTypeName(), "\xD0\x9C\xD0\x91");
    EXPECT_EQ(connectionType(TS), MSP_CONN_VOICE);
    MspSimChannel ch;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(channelOf(TS)), ch));
    EXPECT_EQ(ch.detectors.tone_control, 4);
    request();
    EXPECT_EQ(c->state, MBChannel::IDLE);
    EXPECT_EQ(calls(), V{});
    EXPECT_EQ(tones(), V{});

    c = mb(R"(,"hotline":"500","proxy":"10.0.0.9")");
    tone(TS, 17, stamp + 100);   // another tone is not the request
    EXPECT_EQ(calls(), V{});
    request();
    EXPECT_EQ(c->state, MBChannel::CALLING);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:500@gw from <sip:300@gw> route <sip:10.0.0.9;lr> ts 1 ") + MB_CODECS}));
    int call = c->activeCall.callId;
    ringing(TS, call, 180);
    EXPECT_EQ(journal(TS), (V{"tone ringback"}));
    answered(TS, call);
    EXPECT_EQ(journal(TS), (V{"tone off"}));
    tones();
    EXPECT_EQ(c->state, MBChannel::CONNECTED);
    request();   // the line has no release: a request now is nothing
    EXPECT_EQ(calls(), V{});
    EXPECT_EQ(c->state, MBChannel::CONNECTED);
    disconnected(TS, call);
    EXPECT_EQ(tones(), (V{MB_BUSY}));
    EXPECT_EQ(c->state, MBChannel::IDLE);

    // The callee refuses: busy as well.
    request();
    disconnected(TS, c->activeCall.callId);
    EXPECT_EQ(tones(), (V{MB_BUSY}));
    EXPECT_EQ(c->state, MBChannel::IDLE);

    // The call cannot be placed: back to Idle.
    ua.dialFails = true;
    request();
    EXPECT_EQ(c->state, MBChannel::IDLE);
    EXPECT_TRUE(logs.contains("ua_dial_out() error"));
    ua.dialFails = false;

    // An account that must be registered and is not: busy, no call.
    c = mb(R"(,"hotline":"500","sipflags":2)");
    request();
    EXPECT_EQ(calls(), V{});
    EXPECT_EQ(tones(), (V{MB_BUSY}));
    EXPECT_EQ(c->state, MBChannel::IDLE);
    dispatch(new channel_event_t(TS, EV_ENDPOINT_REGISTERED, 0));
    request();
    EXPECT_EQ(c->state, MBChannel::CALLING);
}

TEST_F(MbTest, SipCallRingsTheLineAndIsAnsweredWhenTheRingEnds)
{
    struct Case {
        const char* extra;
        const char* ring;
    } cases[] = {
        {"", "0 2100@132 1000/0"},
        {R"(,"ring-on":3000)", "0 2100@132 3000/0"},
        {R"(,"sig-tx":"-35")", "0 2100@362 1000/0"},
        {R"(,"sig-tx":"3")", "0 2100@62 1000/0"},
        {R"(,"sig-tx":-12)", "0 2100@132 1000/0"},   // not text: the default
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        auto* c = mb(k.extra);
        offer(7, "300");
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(c->state, MBChannel::CONNECTED);
        EXPECT_EQ(tones(), (V{k.ring}));
        EXPECT_EQ(calls(), V{});
        completed(TS);
        EXPECT_EQ(calls(), (V{"answer 7"}));
        // The SIP side hangs up: busy, Idle.
        disconnected(TS, 7);
        EXPECT_EQ(tones(), (V{MB_BUSY}));
        EXPECT_EQ(c->state, MBChannel::IDLE);
        completed(TS);   // the busy tone's end answers nothing
        EXPECT_EQ(calls(), V{});
        remove(TS);
    }

    // Refusals: busy 486 (the claim is the own number's: no second pass),
    // secure transport required, no codec; another number is not taken.
    auto* c = mb();
    offer(7, "300");
    offer(8, "300");
    offer(9, "301");
    V got = takeFinished();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "bound 7 1");
    EXPECT_EQ(got[1], "refused 8 486");
    EXPECT_NE(got[2], "bound 9 1");
    dispatch(new channel_event_t(TS, EV_HANGUP, 0));
    EXPECT_EQ(c->state, MBChannel::IDLE);
    EXPECT_EQ(tones(), (V{"0 2100@132 1000/0", MB_BUSY}));
    remove(TS);
    c = mb(R"(,"sipflags":1)");
    offer(10, "300");
    offer(11, "300", "201", "", true);
    EXPECT_EQ(takeFinished(), (V{"refused 10 486", "bound 11 1"}));
    remove(TS);
    c = mb();
    ua.codecOk = false;
    offer(12, "300");
    EXPECT_EQ(takeFinished(), (V{"refused 12 488"}));
    EXPECT_TRUE(logs.contains("MB[1]: no supported payloads"));
    ua.codecOk = true;

    // A failing answer: hung up, busy, Idle.
    offer(13, "300");
    tones();
    calls();
    ua.result = -1;
    completed(TS);
    EXPECT_EQ(calls(), (V{"answer 13", "hangup 13"}));
    EXPECT_EQ(tones(), (V{MB_BUSY}));
    EXPECT_EQ(c->state, MBChannel::IDLE);
}

TEST_F(MbTest, SettingsShowWhatDiffersFromTheDefaults)
{
    struct Case {
        const char* extra;
        int level;
        const char* shown;   // "sig-tx", null: absent
    } cases[] = {
        {"", 70, nullptr},
        {R"(,"sig-tx":"-35")", 300, "-30.0"},
        {R"(,"sig-tx":"3")", 0, "0.0"},
        {R"(,"sig-tx":-12)", 70, nullptr},
        {R"(,"sig-tx":"-12.5")", 125, "-12.5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        auto* c = mb(k.extra);
        EXPECT_EQ(c->sigTx, k.level);
        JsonValue out;
        c->getSettings(out);
        const JsonValue* shown = out.find("sig-tx");
        EXPECT_EQ(shown ? shown->text : "-", k.shown ? k.shown : "-");
        remove(TS);
    }
    auto* c = mb(R"(,"hotline":"500","ring-on":3000,"codecs":"8 991")");
    EXPECT_FALSE(c->t38Allowed);
    JsonValue out;
    c->getSettings(out);
    EXPECT_EQ(out.find("hotline")->text, "500");
    EXPECT_EQ(out.find("ring-on")->integer, 3000);
    configure(TS, R"({"type":"МБ","uri":"300@gw"})");
    JsonValue again;
    c->getSettings(again);
    EXPECT_EQ(again.find("hotline"), nullptr);
    EXPECT_EQ(again.find("ring-on"), nullptr);
    EXPECT_EQ(c->ringOn, 1000);
}

}  // namespace
