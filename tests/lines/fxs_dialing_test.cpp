// Dialling on an FXS line and the outgoing call: when a number is complete
// (dial plan, "max-digits", the inter-digit time), what is checked before it
// is dialled (outgoing barring with its exception, blocked numbers, the
// service password in front of long-distance numbers), the INVITE's
// addresses, and the call's progress up to its end; against a recording
// user agent on the virtual clock.
#include <gtest/gtest.h>

#include "fxs_fixture.h"
#include "ua/ua_events.h"

namespace {

constexpr const char* CODECS = " ts 3 [8 0 4 9 18 100 96 99 97 101 13 98]";

class FxsDialing : public testing::Test, public FxsFixture {
protected:
    FXSChannel* fxs = nullptr;

    // A line with the settings members, seized and hearing dial tone.
    void seized(const std::string& members = "")
    {
        fxs = line(R"({"type":"FXS","uri":"100@gw")" + (members.empty() ? "" : "," + members) + "}");
        ASSERT_NE(fxs, nullptr);
        offHook(stamp);
        until(stamp + 10);
        ASSERT_EQ(fxs->getStateName(), std::string("Dialtone"));
        journal();
        ua.take();
    }
    // DTMF digits as dialled ("0"-"9", "*", "#", "a"-"d").
    void dial(const std::string& number)
    {
        for (char c : number) {
            int code = c == '*' ? 10 : c == '#' ? 11 : c >= 'a' ? 12 + c - 'a' : c - '0';
            dtmf(code);
        }
    }
    void next()
    {
        removeLine();
        until(stamp + 100000);
    }
    template <typename Event>
    void callEvent(Event* e, int call)
    {
        e->channel = TS;
        e->data = call;
        dispatch(e);
    }
    void ringing(int call, int status)
    {
        auto* e = new ringing_event_t;
        e->status = status;
        callEvent(e, call);
    }
};

TEST_F(FxsDialing, CompletionOfTheNumber)
{
    struct Row {
        const char* settings;
        std::string digits;
        int waitMs;          // silence after the digits
        std::string call;    // the INVITE's To, "" none
        std::vector<std::string> tones;
    } rows[] = {
        // A rewrite: complete when it matched, dialled as rewritten.
        {R"("dial-regexp":"/^8(\\d{10})$/9\\1")", "8343123456", 0, "", {"off"}},
        {R"("dial-regexp":"/^8(\\d{10})$/9\\1")", "83431234567", 0, "sip:93431234567@gw", {"off"}},
        // Without one: complete at the first digit after which it matches.
        {R"("dial-regexp":"^2..")", "205", 0, "sip:205@gw", {"off"}},
        {R"("dial-regexp":"^2..")", "31", 0, "", {"off"}},
        // No plan: twelve digits, or the inter-digit time.
        {"", "12345678901", 0, "", {"off"}},
        {"", "123456789012", 0, "sip:123456789012@gw", {"off"}},
        {"", "123", 4999, "", {"off"}},
        {"", "123", 5000, "sip:123@gw", {"off"}},
        {R"("dialing":2000)", "123", 2000, "sip:123@gw", {"off"}},
        {R"("max-digits":0)", "5", 0, "sip:5@gw", {"off"}},
        {R"("max-digits":6)", "*1#a9d", 0, "sip:*1#a9d@gw", {"off"}},
        // A plan that does not compile leaves the length to decide.
        {R"("dial-regexp":"(","max-digits":2)", "12", 0, "sip:12@gw", {"off"}},
        // A second dial tone after the long-distance prefix, stopped by the next digit.
        {R"("flags":2097152)", "8", 0, "", {"off", "dial"}},
        {R"("flags":2097152)", "81", 0, "", {"off", "dial", "off"}},
        {R"("flags":2097152,"mg-prefix":"0")", "8", 0, "", {"off"}},
        // Where the call goes.
        {R"("to-domain":"pbx.example:5070","max-digits":3)", "123", 0, "sip:123@pbx.example:5070", {"off"}},
        {R"("dial-regexp":"/^9(\\d{3})$/\\1@10.0.0.9","max-digits":20)", "9123", 0, "sip:123@10.0.0.9", {"off"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.settings) + " " + r.digits);
        seized(r.settings);
        dial(r.digits);
        until(stamp + static_cast<uint32_t>(r.waitMs));
        std::vector<std::string> calls = ua.take();
        if (r.call.empty()) {
            EXPECT_EQ(calls, std::vector<std::string>{});
        } else {
            EXPECT_EQ(calls, std::vector<std::string>{"dial 0 " + r.call + " from <sip:100@gw>" + CODECS});
            EXPECT_EQ(fxs->getStateName(), std::string("Calling"));
        }
        EXPECT_EQ(tones(), r.tones);
        next();
    }
}

TEST_F(FxsDialing, TheCallCarriesTheLinesIdentityAndRoute)
{
    seized(R"("realname":"Front \"desk\"","proxy":"10.0.0.5:5062","transport":1,"codecs":"8 0","max-digits":2)");
    dial("42");
    EXPECT_EQ(ua.take(), std::vector<std::string>{
                             R"(dial 1 sip:42@gw from "Front \"desk\"" <sip:100@gw> route <sip:10.0.0.5:5062;lr>)"
                             " ts 3 [8 0]"});
    JsonValue status;
    fxs->getStatus(status);
    EXPECT_EQ(status.toString(0, 0), R"({"callee":"sip:42@gw","caller":"100@gw","codec":"","reged":false,)"
                                     R"("secure":false,"state":"Calling"})");
}

TEST_F(FxsDialing, ChecksWhenDiallingEnds)
{
    struct Row {
        const char* what;
        std::string lineBlex, globalBlex;
        bool barred;           // "blout"
        std::string number;
        std::string state;     // after the digits
        bool dialled;
        std::vector<std::string> prompts;
        std::vector<std::string> tones;   // after the first digit's "off"
    } rows[] = {
        {"barred, no exception", "", "", true, "999", "Dialing", false, {"no_money"}, {}},
        {"barred, own exception matches", "^112", "", true, "112", "Calling", true, {}, {}},
        {"barred, the global exception matches", "", "^9", true, "999", "Calling", true, {}, {}},
        {"barred, the own exception decides", "^112", "^9", true, "999", "Dialing", false, {"no_money"}, {}},
        {"barred, exception anywhere in the number", "12", "", true, "9123", "Calling", true, {}, {}},
        {"not barred: the exception does not matter", "^112", "", false, "999", "Calling", true, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        seized(R"("max-digits":)" + std::to_string(r.number.size()));
        fxs->blout.set(r.barred);
        fxs->blex = r.lineBlex;
        defaultBlex = r.globalBlex;
        dial(r.number);
        EXPECT_EQ(fxs->getStateName(), r.state);
        EXPECT_EQ(!ua.take().empty(), r.dialled);
        if (!r.prompts.empty()) {
            // The announcement, then busy tone.
            ASSERT_TRUE(await(EV_PLAY_FINISHED));
            EXPECT_EQ(played(), r.prompts);
            EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
            EXPECT_EQ(tones(), (std::vector<std::string>{"off", "busy"}));
        }
        next();
        sim->clear_commands();
        journal();
    }
}

TEST_F(FxsDialing, BlockedNumbersAndAMissingAnnouncement)
{
    seized(R"("block-regexp":"^0","max-digits":3)");
    dial("012");
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(tones(), (std::vector<std::string>{"off", "congestion"}));
    EXPECT_TRUE(ua.take().empty());
    next();

    // A barred line whose announcement cannot play hears busy tone at once.
    platform_set_root("/nonexistent");
    seized(R"("max-digits":1)");
    fxs->blout.set(true);
    dial("5");
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(tones(), (std::vector<std::string>{"off", "busy"}));
    until(stamp + 60000);
    EXPECT_EQ(tones(), (std::vector<std::string>{"off"}));
    EXPECT_EQ(connectionType(), 0);   // released; Busy until on-hook
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
}

TEST_F(FxsDialing, ThePasswordInFrontOfLongDistanceNumbers)
{
    auto passwordLine = [&] {
        seized(R"("max-digits":4)");
        fxs->dvoEn = 0x20;
        fxs->pass = "12";
        dial("8123");
        EXPECT_EQ(fxs->getStateName(), std::string("Password"));
        EXPECT_EQ(fxs->state, FXSChannel::PASSWORD);
        EXPECT_TRUE(ua.take().empty());
    };

    // Right: the connecting announcement, then the call.
    passwordLine();
    dial("12#");
    EXPECT_EQ(fxs->state, FXSChannel::PASSWORD_RIGHT);
    ASSERT_TRUE(await(EV_PLAY_FINISHED));
    EXPECT_EQ(ua.take(), std::vector<std::string>{"dial 0 sip:8123@gw from <sip:100@gw>" + std::string(CODECS)});
    EXPECT_EQ(played(), (std::vector<std::string>{"enterpassword", "hold_connect_call"}));
    next();
    sim->clear_commands();

    // Wrong: announced and asked again; then 20 s without a digit.
    passwordLine();
    ASSERT_TRUE(await(EV_PLAY_FINISHED));   // the whole prompt
    EXPECT_EQ(played(), (std::vector<std::string>{"enterpassword", "and_press_hash"}));
    sim->clear_commands();
    dial("13#");
    EXPECT_EQ(fxs->state, FXSChannel::PASSWORD);
    EXPECT_EQ(fxs->enteredPassword, "");
    uint32_t t = stamp;
    until(t + 19999);
    EXPECT_EQ(fxs->state, FXSChannel::PASSWORD);
    until(t + 20000);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(played(), (std::vector<std::string>{"invalidpassword"}));
    EXPECT_TRUE(ua.take().empty());
    next();

    // Numbers without the prefix, and lines without the service or a
    // password, are dialled at once.
    for (const char* settings : {R"("max-digits":4,"mg-prefix":"9")", R"("max-digits":4)"}) {
        seized(settings);
        fxs->dvoEn = std::string(settings).find("9") != std::string::npos ? 0x20 : 0;
        fxs->pass = "12";
        dial("8123");
        EXPECT_EQ(fxs->getStateName(), std::string("Calling"));
        next();
    }

    // A "#" whose end never comes leaves the wrong-password state to its
    // time-out, which nothing expects there.
    passwordLine();
    dtmf(11);   // the "#" at once...
    dispatch(new Timestamped_event_t(TS, EV_DTMF_DETECTED, 11, 0));   // ...and one without its end
    EXPECT_EQ(fxs->state, FXSChannel::PASSWORD_WRONG);
    until(stamp + 20000);
    EXPECT_TRUE(logs.contains("ts 3: FXSChannel::cb_timeout(): unexpected timeout callback in state Password"));
}

TEST_F(FxsDialing, ProgressOfTheCallAndItsEnd)
{
    seized(R"("max-digits":3)");
    dial("200");
    ASSERT_EQ(ua.take().size(), 1u);
    int call = fxs->activeCall.callId;
    tones();

    ringing(call, 183);   // no early media yet: nothing
    ringing(call, 180);
    ringing(call, 180);   // the ringback tone starts once
    ringing(call + 1, 180);   // not this line's call
    EXPECT_EQ(tones(), (std::vector<std::string>{"ringback"}));
    fxs->streamRunning = true;   // early media
    ringing(call, 183);
    EXPECT_EQ(tones(), (std::vector<std::string>{"off"}));
    fxs->streamRunning = false;

    callEvent(new answer_event_t, call);
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
    EXPECT_EQ(tones(), (std::vector<std::string>{"off"}));
    EXPECT_NE(fxs->activeCall.answerTime, 0);

    uint32_t t = stamp;
    // The far end hangs up: busy tone, and a minute later the line gives
    // up its connection; the phone hangs up at last.
    callEvent(new disconnect_event_t(TS, call), call);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(fxs->activeCall.callId, -1);
    EXPECT_EQ(tones(), (std::vector<std::string>{"busy"}));
    t = stamp;
    until(t + 60000);
    EXPECT_EQ(tones(), (std::vector<std::string>{"off"}));
    EXPECT_EQ(connectionType(), 0);
    onHook(t + 61000);
    until(t + 62000);
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
    EXPECT_TRUE(ua.take().empty());
}

TEST_F(FxsDialing, FailuresAndTimeOutsOfTheCall)
{
    // The answer time-out cancels the call.
    seized(R"("max-digits":1,"call":2)");
    dial("7");
    int call = fxs->activeCall.callId;
    ua.take();
    uint32_t t = stamp;
    until(t + 1999);
    EXPECT_EQ(fxs->getStateName(), std::string("Calling"));
    until(t + 2000);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup " + std::to_string(call)});
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    next();

    // The far end refuses (486): busy tone.
    seized(R"("max-digits":1)");
    dial("7");
    call = fxs->activeCall.callId;
    tones();
    auto* refused = new disconnect_event_t(TS, call);
    refused->sip_status = 486;
    dispatch(refused);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(tones(), (std::vector<std::string>{"busy"}));
    next();

    // The user agent cannot place it.
    ua.dialFails = true;
    seized(R"("max-digits":1)");
    dial("7");
    EXPECT_TRUE(logs.contains("ua_dial_out() error"));
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(fxs->activeCall.callId, -1);
    EXPECT_EQ(tones(), (std::vector<std::string>{"off", "busy"}));
    ua.dialFails = false;
    next();

    // Dial tone and nothing dialled.
    seized();
    t = stamp;
    until(t + 14999);
    EXPECT_EQ(fxs->getStateName(), std::string("Dialtone"));
    until(t + 15000);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(tones(), (std::vector<std::string>{"busy"}));
}

}  // namespace
