// The PPS and DS lines as their station and the SIP side meet them: the
// digits sent and taken as line signals, calls both ways, which SIP calls
// each takes, the DS companion call and the releases.
#include <gtest/gtest.h>

#include "trunks/cas/ds_channel.h"
#include "trunks/cas/pps_channel.h"
#include "cas_fixture.h"
#include "in_band_tones.h"

namespace {

using V = std::vector<std::string>;

const char* const DTMF_CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
constexpr int DTMF_SEND_RELEASE = 1 << 16;

class DtmfLineTest : public testing::Test, public CasFixture {
protected:
    PPSChannel* pps(const std::string& extra = "", const std::string& uri = "300@gw")
    {
        auto* c = make<PPSChannel>(TS, R"({"type":"PPS","uri":")" + uri + R"(","hotline":"500")" + extra + "}");
        tones();
        return c;
    }
    DSChannel* ds(const std::string& extra = "", const std::string& hotline = "201@127.0.0.1",
                  const std::string& direct = "77")
    {
        auto* c = make<DSChannel>(TS, R"({"type":"DS","uri":"300@gw","hotline":")" + hotline +
                                          R"(","dial-regexp":")" + direct + "\"" + extra + "}");
        tones();
        return c;
    }
    // A digit from the station.
    void digit(int code) { signal(TS, code, stamp + 100); }
    V tones() { return sent.sentTones(*this, TS); }

    InBandTones sent;
};

// Every digit code goes out as its Q.23 pair for 300 ms; a tx-on code
// outside 0-15 sends nothing, so no completion comes and the SIP caller is
// never answered.
TEST_F(DtmfLineTest, TxOnDigitAnnouncesTheCallWhichIsAnsweredWhenPlayed)
{
    struct Case {
        int txOn;
        const char* tone;   // null: refused
    } cases[] = {
        {0, "dtmf 0 300/100 @100"},  {1, "dtmf 1 300/100 @100"},  {5, "dtmf 5 300/100 @100"},
        {9, "dtmf 9 300/100 @100"},  {10, "dtmf * 300/100 @100"}, {11, "dtmf # 300/100 @100"},
        {12, "dtmf A 300/100 @100"}, {13, "dtmf B 300/100 @100"}, {14, "dtmf C 300/100 @100"},
        {15, "dtmf D 300/100 @100"}, {16, nullptr},               {-1, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.txOn);
        auto* c = pps(R"(,"tx-on":)" + std::to_string(k.txOn));
        logs.clear();
        offer(7, "300");
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
        if (k.tone) {
            EXPECT_EQ(tones(), (V{k.tone}));
            EXPECT_EQ(calls(), V{});
            completed(TS);
            EXPECT_EQ(calls(), (V{"answer 7"}));
        } else {
            EXPECT_EQ(tones(), V{});
            EXPECT_TRUE(logs.contains("ts 1: send_tone(): unknown tone " + std::to_string(k.txOn)));
            EXPECT_EQ(calls(), V{});
            EXPECT_EQ(c->activeCall.callId, 7);
        }
        remove(TS);
    }
}

TEST_F(DtmfLineTest, PpsStationCallsHotlineAndReleasesWithD)
{
    // rx-on 13: both A and B ask for a call in Idle.
    for (int request : {12, 13}) {
        SCOPED_TRACE(request);
        auto* c = pps(R"(,"rx-on":13,"proxy":"10.0.0.9")");
        digit(15);   // D in Idle changes nothing
        EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        EXPECT_EQ(calls(), V{});
        digit(request);
        EXPECT_EQ(c->state, DTMF_LINE_CALLING);
        EXPECT_EQ(calls(), (V{std::string("dial 0 sip:500@gw from <sip:300@gw> route <sip:10.0.0.9;lr> ts 1 ") + DTMF_CODECS}));
        EXPECT_EQ(c->activeCall.calleeNumber.get(), "sip:500@gw");
        int call = c->activeCall.callId;
        ringing(TS, call);
        answered(TS, call);
        EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
        digit(12);   // a request while connected is nothing
        EXPECT_EQ(calls(), V{});
        digit(15);
        EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
        EXPECT_EQ(tones(), V{});   // no tone towards the station at any step
        remove(TS);
    }

    // rx-on 15: D calls in Idle and releases otherwise.
    auto* c = pps(R"(,"rx-on":15,"hotline":"h@far")");
    digit(15);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:h@far from <sip:300@gw> ts 1 ") + DTMF_CODECS}));
    digit(15);
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    EXPECT_EQ(calls().size(), 1u);

    // The call cannot be placed: back to Idle, nothing to the station.
    ua.dialFails = true;
    digit(12);
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    EXPECT_TRUE(logs.contains("ua_dial_out() error"));
}

// Release from SIP: D for 300 ms only with bit 16 of "flags"; the same when
// the answer fails.
TEST_F(DtmfLineTest, PpsReleaseFromSipSendsDOnlyWhenAsked)
{
    for (int flags : {0, DTMF_SEND_RELEASE}) {
        SCOPED_TRACE(flags);
        const V d = flags ? V{"dtmf D 300/100 @100"} : V{};
        auto* c = pps(R"(,"flags":)" + std::to_string(flags));
        offer(7, "300");
        completed(TS);
        tones();
        calls();
        disconnected(TS, 9);   // another call's end is not this one's
        EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
        disconnected(TS, 7);
        EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        EXPECT_EQ(tones(), d);
        EXPECT_EQ(c->activeCall.callId, -1);

        // The station's call ended by its callee.
        digit(12);
        int call = c->activeCall.callId;
        answered(TS, call);
        disconnected(TS, call);
        EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        EXPECT_EQ(tones(), d);

        ua.result = -1;   // the answer fails
        offer(8, "300");
        tones();
        calls();
        completed(TS);
        EXPECT_EQ(calls(), (V{"answer 8", "hangup 8"}));
        EXPECT_EQ(tones(), d);
        EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        ua.result = 0;
        remove(TS);
    }
}

TEST_F(DtmfLineTest, PpsTakesItsOwnNumberAndDialRegexpCalls)
{
    struct Case {
        const char* extra;
        const char* called;
        bool secure;
        const char* finished;   // null: not taken, nothing written
        const char* uri;
    } cases[] = {
        {"", "300", false, "bound 7 1", "300@gw"},
        {"", "ABC", false, nullptr, "300@gw"},
        {"", "ABC", false, "bound 7 1", "abc@gw"},   // own number whatever the case
        {"", "5300", false, nullptr, "300@gw"},      // no dial-regexp: own number only
        {R"(,"dial-regexp":"^5")", "5300", false, "bound 7 1", "300@gw"},
        {R"(,"dial-regexp":"/^5(.*)/\\1")", "5300", false, "bound 7 1", "300@gw"},
        {R"(,"dial-regexp":"^5")", "6300", false, nullptr, "300@gw"},
        {R"(,"sipflags":1)", "300", false, "refused 7 486", "300@gw"},
        {R"(,"sipflags":1)", "300", true, "bound 7 1", "300@gw"},
        {R"(,"sipflags":1,"dial-regexp":"^5")", "5300", false, "refused 7 486", "300@gw"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.extra) + " " + k.called);
        auto* c = pps(k.extra, k.uri);
        offer(7, k.called, "201", "", k.secure);
        V got = takeFinished();
        if (k.finished) {
            EXPECT_EQ(got, (V{k.finished}));
        } else {
            EXPECT_TRUE(got.empty() || got[0].rfind("bound", 0) != 0) << got[0];
            EXPECT_EQ(c->state, DTMF_LINE_IDLE);
        }
        remove(TS);
    }

    // Busy: 486 on both passes; no acceptable codec: 488.
    auto* c = pps(R"(,"dial-regexp":"^5")");
    offer(7, "300");
    offer(8, "300");
    offer(9, "5300");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1", "refused 8 486", "refused 9 486"}));
    disconnected(TS, 7);
    ua.codecOk = false;
    offer(10, "300");
    EXPECT_EQ(takeFinished(), (V{"refused 10 488"}));
    EXPECT_TRUE(logs.contains("PPS[1]: no supported payloads"));
    offer(11, "5300");   // the codec test of a dial-regexp call comes once taken
    EXPECT_EQ(takeFinished(), (V{"bound 11 1"}));
    EXPECT_EQ(calls(), (V{"response 11 488"}));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    ua.codecOk = true;

    // A call delivered to the timeslot is taken too.
    tones();
    deliver(TS, 12);
    EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
    EXPECT_EQ(tones(), (V{"dtmf A 300/100 @100"}));
}

// DS: the station's call comes from the direct number; once answered the
// companion call to the direct number runs media-less, and the end of
// either SIP call ends the connection.
TEST_F(DtmfLineTest, DsStationCallHoldsACompanionCallThatEndsWithIt)
{
    auto* c = ds(R"(,"flags":65536)");
    digit(13);   // only A asks for a call
    EXPECT_EQ(calls(), V{});
    digit(12);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:201@127.0.0.1 from <sip:77@gw> ts 1 ") + DTMF_CODECS}));
    EXPECT_EQ(c->state, DTMF_LINE_CALLING);
    int call = c->activeCall.callId;
    answered(TS, call + 5);   // not the active call
    EXPECT_EQ(c->state, DTMF_LINE_CALLING);
    answered(TS, call);
    EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
    EXPECT_EQ(calls(), (V{std::string("dial 0 sip:77@gw from <sip:300@gw> ts 1 ") + DTMF_CODECS + " inactive"}));
    int companion = c->heldCall.callId;
    EXPECT_GE(companion, 0);
    EXPECT_NE(companion, call);
    EXPECT_TRUE(logs.contains("ts 1: dialing 77"));

    // The direct-number party hangs up: D for a second, the station's call ends.
    disconnected(TS, companion);
    EXPECT_EQ(tones(), (V{"dtmf D 1000/100 @100"}));
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call)}));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    EXPECT_EQ(c->heldCall.callId, -1);
    EXPECT_EQ(c->activeCall.callId, -1);

    // "hotline" hangs up: the companion call is ended, and its end, which
    // the user agent reports for a call ended here too, sends D.
    digit(12);
    call = c->activeCall.callId;
    answered(TS, call);
    companion = c->heldCall.callId;
    calls();
    disconnected(TS, call);
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(companion)}));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    disconnected(TS, companion);
    EXPECT_EQ(tones(), (V{"dtmf D 1000/100 @100"}));
    EXPECT_EQ(calls(), V{});
    EXPECT_EQ(c->heldCall.callId, -1);

    // A hang-up of the channel's calls ends both once, with one D.
    digit(12);
    call = c->activeCall.callId;
    answered(TS, call);
    companion = c->heldCall.callId;
    calls();
    dispatch(new channel_event_t(TS, EV_HANGUP, 0));
    run_queue();
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(companion), "hangup " + std::to_string(call)}));
    EXPECT_EQ(tones(), (V{"dtmf D 1000/100 @100"}));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    disconnected(TS, companion);
    disconnected(TS, call);
    EXPECT_EQ(tones(), V{});
    EXPECT_EQ(calls(), V{});

    // D from the station ends both.
    digit(12);
    call = c->activeCall.callId;
    answered(TS, call);
    companion = c->heldCall.callId;
    calls();
    digit(15);
    EXPECT_EQ(calls(), (V{"hangup " + std::to_string(call), "hangup " + std::to_string(companion)}));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
    EXPECT_EQ(tones(), V{});

    // "hotline" refuses the call before its answer: no companion, D at once.
    digit(12);
    call = c->activeCall.callId;
    calls();
    disconnected(TS, call);
    EXPECT_EQ(tones(), (V{"dtmf D 1000/100 @100"}));
    EXPECT_EQ(calls(), V{});
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
}

TEST_F(DtmfLineTest, DsTakesHotlineCallsToItsDirectNumberAndRedirectsTheRest)
{
    struct Case {
        const char* called;
        const char* caller;
        const char* hotline;   // "": the usual one
        bool taken;
        const char* direct = "77";
    } cases[] = {
        {"77", "201", "", true},
        {"77", "202", "", false},   // not "hotline": left to the core
        {"78", "201", "", false},
        {"77", "201", "201@127.0.0.1:5070", false},
        {"77", "201", "", false, "7."},   // literal, not a pattern
        {"300", "201", "", false},         // its own number is no call to take
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.called) + " from " + k.caller + " " + k.hotline);
        auto* c = ds("", *k.hotline ? k.hotline : "201@127.0.0.1", k.direct);
        offer(7, k.called, k.caller);
        V got = takeFinished();
        EXPECT_EQ(!got.empty() && got[0] == "bound 7 1", k.taken);
        EXPECT_EQ(c->state, k.taken ? DTMF_LINE_CONNECTED : DTMF_LINE_IDLE);
        remove(TS);
    }

    // A taken call: tx-on, the answer when it has been played, then the companion call.
    auto* c = ds(R"(,"tx-on":3)");
    offer(7, "77");
    EXPECT_EQ(tones(), (V{"dtmf 3 300/100 @100"}));
    EXPECT_EQ(calls(), V{});
    completed(TS);
    EXPECT_EQ(calls(), (V{"answer 7", std::string("dial 0 sip:77@gw from <sip:300@gw> ts 1 ") + DTMF_CODECS + " inactive"}));
    takeFinished();

    // Busy: 486 for a second hotline call; a call to the timeslot's own line
    // is redirected to "hotline" even now.
    offer(8, "77");
    EXPECT_EQ(takeFinished(), (V{"refused 8 486"}));
    deliver(TS, 9);
    EXPECT_EQ(calls(), (V{"response 9 302 contact sip:201@127.0.0.1"}));
    EXPECT_EQ(c->state, DTMF_LINE_CONNECTED);
    remove(TS);

    // Secure transport required: 486 both ways; no codec: 488.
    c = ds(R"(,"sipflags":1)");
    deliver(TS, 10);
    EXPECT_EQ(calls(), (V{"response 10 486"}));
    takeFinished();
    offer(11, "77");
    EXPECT_EQ(takeFinished(), (V{"refused 11 486"}));
    offer(12, "77", "201", "", true);
    EXPECT_EQ(takeFinished(), (V{"bound 12 1"}));
    remove(TS);
    c = ds();
    ua.codecOk = false;
    offer(13, "77");
    EXPECT_EQ(calls(), (V{"response 13 488"}));
    EXPECT_TRUE(logs.contains("DS[1]: no supported payloads"));
    EXPECT_EQ(c->state, DTMF_LINE_IDLE);
}

TEST_F(DtmfLineTest, SettingsShowWhatDiffersFromTheDefaults)
{
    auto* p = pps(R"(,"dial-regexp":"^5","tx-on":20,"rx-on":13,"codecs":"8 991")");
    EXPECT_FALSE(p->t38Allowed);
    JsonValue out;
    p->getSettings(out);
    EXPECT_EQ(out.find("dial-regexp")->text, "^5");
    EXPECT_EQ(out.find("hotline")->text, "500");
    EXPECT_EQ(out.find("tx-on")->integer, 20);
    EXPECT_EQ(out.find("rx-on")->integer, 13);
    // Absent keys go back to their defaults; an integer of the wrong kind counts as absent.
    configure(TS, R"({"type":"PPS","uri":"300@gw","tx-on":"5"})");
    JsonValue again;
    p->getSettings(again);
    for (const char* key : {"dial-regexp", "hotline", "tx-on", "rx-on"})
        EXPECT_EQ(again.find(key), nullptr) << key;
    EXPECT_EQ(p->txOn, 12);
    remove(TS);

    auto* d = ds(R"(,"tx-on":12,"rx-on":13)");
    JsonValue ds_out;
    d->getSettings(ds_out);
    EXPECT_EQ(ds_out.find("dial-regexp")->text, "77");
    EXPECT_EQ(ds_out.find("tx-on"), nullptr);
    EXPECT_EQ(ds_out.find("rx-on"), nullptr);   // no DS key
    EXPECT_STREQ(d->getStateName(), "Idle");
    d->state = 3;
    EXPECT_STREQ(d->getStateName(), "Unknown");
    d->state = DTMF_LINE_IDLE;
}

}  // namespace
