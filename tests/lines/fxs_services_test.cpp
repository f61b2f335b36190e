// The FXS line's services against a recording user agent on the virtual
// clock: call waiting and the flash (answer the waiting call, swap, hold and
// dial, get a held call back), the flash + digit commands of "dvoKeys", the
// three-way conference through a focus, transfer by REFER (by command and on
// hang-up), the end of a call with a waiting call, and the subscriber's
// service record kept from DVO records.
#include <gtest/gtest.h>

#include "core/global_flags.h"
#include "fxs_fixture.h"
#include "services/dvo_record.h"
#include "ua/ua_events.h"

namespace {

using Lines = std::vector<std::string>;
constexpr const char* WAITING_ON = R"({"dvoEn":16,"cw":true})";

class FxsServices : public testing::Test, public FxsFixture {
protected:
    FXSChannel* fxs = nullptr;

    // Call 7 answered on the phone, call-waiting enabled.
    void inCall(const std::string& settings = "")
    {
        fxs = line(R"({"type":"FXS","uri":"100@gw")" + (settings.empty() ? "" : "," + settings) + "}");
        ASSERT_NE(fxs, nullptr);
        record("100@gw", WAITING_ON);
        dispatch(call(7, "100"));
        offHook(stamp + 100);
        until(stamp + 10);
        ASSERT_EQ(fxs->getStateName(), std::string("Connected"));
        answered(7);
        take();
    }
    // Call 8 waiting on top.
    void waiting()
    {
        dispatch(call(8, "100", -1, "5550008", ""));
        ASSERT_EQ(fxs->heldCall.callId, 8);
        ASSERT_TRUE(fxs->heldCall.answerPending);
    }
    // Both answered: 8 active, 7 held; then the settings.
    void twoCalls(const std::string& settings = "")
    {
        inCall();
        waiting();
        flash();
        answered(7);   // the hold's answer
        answered(8);
        ASSERT_EQ(fxs->activeCall.callId, 8);
        ASSERT_EQ(fxs->heldCall.callId, 7);
        if (!settings.empty())
            line(R"({"type":"FXS","uri":"100@gw",)" + settings + "}");
        take();
    }
    void flash()
    {
        onHook(stamp + 100);
        offHook(stamp + 80);
        until(stamp + 10);
    }
    void hangUp()
    {
        onHook(stamp + 100);
        until(stamp + 200);
    }
    template <typename Event>
    void to(Event* e, int call)
    {
        e->channel = TS;
        e->data = call;
        dispatch(e);
    }
    void answered(int call, const std::string& contact = "")
    {
        auto* a = new answer_event_t;
        a->contact = contact;
        to(a, call);
    }
    void notified(int call, const char* event = "refer", const char* state = "terminated;reason=noresource")
    {
        auto* n = new call_notify_t;
        n->event = event;
        n->subscription_state = state;
        to(n, call);
    }
    // The user agent's calls and the tones since the last look.
    Lines take()
    {
        Lines out = ua.take();
        for (const std::string& t : tones())
            out.push_back("tone " + t);
        return out;
    }
    void next()
    {
        removeLine();
        until(stamp + 100000);
        global_settings_reset();
        globalFlags = 0;
        ua.supports.clear();
        take();
    }
};

TEST_F(FxsServices, CallWaitingAndTheFlash)
{
    inCall();
    waiting();
    EXPECT_EQ(take(), (Lines{"codecs 8 [8 0 4 9 18 100 96 99 97 101 13 98]",
                             "codecs 8 [8 0 4 9 18 100 96 99 97 101 13 98]", "identity 8 <sip:100@gw>", "ringing 8",
                             "tone waiting flag"}));
    // A third call finds the line busy.
    dispatch(call(9, "100"));
    EXPECT_EQ(finished().back(), "refused 9 486");
    take();

    // Flash: the waiting call is answered and the first one held.
    flash();
    EXPECT_EQ(take(), (Lines{"answer 8", "reinvite 7 inactive", "reinvite 8 sendrecv", "tone off"}));
    EXPECT_EQ(fxs->activeCall.callId, 8);
    EXPECT_EQ(fxs->heldCall.callId, 7);
    EXPECT_FALSE(fxs->activeCall.answerPending);
    // And back.
    flash();
    EXPECT_EQ(take(), (Lines{"reinvite 8 inactive", "reinvite 7 sendrecv", "tone off"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));

    // The active one's far end hangs up: busy tone; a flash brings the held one back.
    to(new disconnect_event_t(TS, 7), 7);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(take(), Lines{"tone busy"});
    flash();
    EXPECT_EQ(take(), (Lines{"reinvite 8 sendrecv", "tone off"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
    EXPECT_EQ(fxs->activeCall.callId, 8);

    // A flash with one call holds it and gives dial tone for another.
    flash();
    EXPECT_EQ(take(), (Lines{"reinvite 8 inactive", "tone off", "tone dial"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Dialtone"));
    // Hung up with a held call and nothing else: it is dropped too.
    hangUp();
    EXPECT_EQ(take(), (Lines{"hangup 8", "tone off"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
}

TEST_F(FxsServices, AWaitingCallRingsAgainWhenThePhoneIsHungUp)
{
    inCall();
    waiting();
    take();
    // The waiting caller gives up: the call-waiting tone stops.
    to(new disconnect_event_t(TS, 8), 8);
    EXPECT_EQ(take(), Lines{"tone off"});
    EXPECT_EQ(fxs->heldCall.callId, -1);

    waiting();
    take();
    hangUp();
    EXPECT_EQ(take(), (Lines{"hangup 7", "tone off"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Ringing"));
    EXPECT_EQ(fxs->activeCall.callId, 8);
    EXPECT_EQ(fxs->activeCall.callerNumber.get(), "5550008");
    offHook(stamp + 3000);
    until(stamp + 10);
    EXPECT_EQ(take(), Lines{"answer 8"});
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
}

TEST_F(FxsServices, FlashCommands)
{
    struct Row {
        const char* what;
        const char* keys;   // "dvoKeys", "" the default
        int digit;          // DTMF code
        Lines calls;
        std::string state;
        int active, held;
    } rows[] = {
        {"0 drops the second call", "", 0, {"hangup 7", "reinvite 8 sendrecv", "tone off"}, "Connected", 8, -1},
        {"1 drops the active call and returns to the held one", "", 1,
         {"hangup 8", "reinvite 7 sendrecv", "tone off", "tone off"}, "Connected", 7, -1},
        {"2 switches", "", 2, {"reinvite 8 inactive", "reinvite 7 sendrecv", "tone off", "tone off"}, "Connected",
         7, 8},
        {"a digit not in the table leaves the call held", "", 9, {"tone off"}, "Connected", 8, 7},
        {"the default configuration's table has no 4", "0123 ", 4, {"tone off"}, "Connected", 8, 7},
        {"the table as configured", "9876", 7,
         {"reinvite 8 inactive", "reinvite 7 sendrecv", "tone off", "tone off"}, "Connected", 7, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        twoCalls(R"("flags":131072)");
        if (*r.keys)
            dvoKeys = r.keys;
        flash();
        EXPECT_EQ(take(), Lines{"reinvite 8 inactive"});
        EXPECT_TRUE(fxs->holdByFlash);
        answered(8);   // the hold confirmed: dial tone while the digit is awaited
        EXPECT_EQ(take(), Lines{"tone dial"});
        dtmf(r.digit);
        EXPECT_EQ(take(), r.calls);
        EXPECT_EQ(fxs->getStateName(), r.state);
        EXPECT_EQ(fxs->activeCall.callId, r.active);
        EXPECT_EQ(fxs->heldCall.callId, r.held);
        EXPECT_FALSE(fxs->holdByFlash);
        next();
    }
}

TEST_F(FxsServices, ThreeWayConference)
{
    const std::string focus = "<sip:conference1@192.0.2.1:5060;x-id=abc>;isfocus";
    // The focus invites the held party with Replaces, then the active one.
    twoCalls(R"("flags":131072)");
    flash();
    answered(8);
    take();
    dtmf(3);
    int conf = fxs->conferenceCallId;
    EXPECT_GE(conf, 0);
    EXPECT_EQ(take(), (Lines{"dial 0 sip:conference-factory@192.0.2.1 from <sip:100@gw> ts 3 "
                             "[8 0 4 9 18 100 96 99 97 101 13 98]",
                             "tone off"}));
    EXPECT_TRUE(logs.contains("ts 3: conference_factory="));
    EXPECT_EQ(fxs->getStateName(), std::string("Calling"));
    answered(conf, focus);
    EXPECT_EQ(take(), Lines{"refer " + std::to_string(conf) + " 7"});
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
    EXPECT_EQ(fxs->activeCall.calleeNumber.get(), "sip:conference1@192.0.2.1:5060;x-id=abc");
    EXPECT_TRUE(logs.contains("FXS[3]: cid=" + std::to_string(conf) + ", conference URI is " + focus));
    notified(conf, "Refer;id=1", "active");   // not the end yet
    EXPECT_EQ(take(), Lines{});
    notified(conf);
    EXPECT_EQ(take(), Lines{"refer " + std::to_string(conf) + " 8"});
    EXPECT_EQ(fxs->activeCall.callId, conf);
    EXPECT_TRUE(fxs->activeCall.isFocus);
    EXPECT_EQ(fxs->conferenceCallId, -1);
    next();

    // Global flag 1: both parties are REFERred to the focus, whose address
    // is the gateway's own when the built-in factory answered.
    twoCalls(R"("flags":131072)");
    globalFlags = 1;
    flash();
    answered(8);
    take();
    dtmf(3);
    conf = fxs->conferenceCallId;
    take();
    answered(conf, "<sip:conference1@127.0.0.1:6060;x-id=abc>;isfocus");
    const std::string moved = "<sip:conference1@192.0.2.1;x-id=abc>;isfocus";
    EXPECT_EQ(take(), (Lines{"send_refer 8 " + moved, "send_refer 7 " + moved}));
    EXPECT_EQ(fxs->activeCall.callId, conf);
    EXPECT_TRUE(fxs->activeCall.isFocus);
    EXPECT_EQ(fxs->heldCall.callId, -1);
    next();

    // A configured factory; a REFER the focus refuses ends it all in busy tone.
    twoCalls(R"("flags":131072)");
    confFactory = "conf@pbx.example";
    flash();
    answered(8);
    take();
    dtmf(3);
    conf = fxs->conferenceCallId;
    EXPECT_EQ(take().front(), "dial 0 sip:conf@pbx.example from <sip:100@gw> ts 3 [8 0 4 9 18 100 96 99 97 101 13 98]");
    answered(conf, focus);
    take();
    auto* failed = new message_failed_t;
    failed->method = "REFER";
    to(failed, conf);
    EXPECT_EQ(take(), (Lines{"hangup " + std::to_string(conf), "hangup 8", "hangup 7", "tone busy"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(fxs->conferenceCallId, -1);
    next();

    // The focus cannot be called.
    twoCalls(R"("flags":131072)");
    ua.dialFails = true;
    flash();
    answered(8);
    take();
    dtmf(3);
    EXPECT_EQ(take(), (Lines{"dial 0 sip:conference-factory@192.0.2.1 from <sip:100@gw> ts 3 "
                             "[8 0 4 9 18 100 96 99 97 101 13 98]",
                             "hangup 8", "hangup 7", "tone off", "tone busy"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    ua.dialFails = false;
}

TEST_F(FxsServices, Transfer)
{
    struct Row {
        const char* what;
        std::set<std::string> supports;
        Lines calls;
    } rows[] = {
        {"the active call takes REFER, the held one Replaces", {"8 REFER", "7 replaces"}, {"refer 8 7", "tone off"}},
        {"the held call takes REFER, the active one Replaces", {"7 REFER", "8 replaces"}, {"refer 7 8", "tone off"}},
        {"neither way", {"8 REFER", "8 replaces"}, {"hangup 8", "hangup 7", "tone off", "tone busy"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        twoCalls(R"("flags":131072)");
        ua.supports = r.supports;
        flash();
        answered(8);
        take();
        dtmf(4);
        EXPECT_EQ(take(), r.calls);
        if (fxs->transferPending) {
            notified(7, "refer", "active;expires=60");
            EXPECT_TRUE(fxs->transferPending);
            notified(8);
            EXPECT_FALSE(fxs->transferPending);
            EXPECT_EQ(take(), (Lines{"hangup 8", "hangup 7", "tone busy"}));
        }
        EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
        next();
    }

    // On hang-up with two answered calls, one of them placed by the line.
    struct Hang {
        const char* what;
        bool outgoing;
        uint32_t flags;
        Lines calls;
    } hangs[] = {
        {"transferred", true, 0, {"refer 8 7", "tone off"}},
        {"no transfer on hang-up", true, 2, {"hangup 8", "hangup 7", "tone off"}},
        {"both incoming: hung up", false, 0, {"hangup 8", "hangup 7", "tone off"}},
    };
    for (const Hang& h : hangs) {
        SCOPED_TRACE(h.what);
        twoCalls();
        ua.supports = {"8 REFER", "7 replaces"};
        fxs->heldCall.outgoing = h.outgoing;
        globalFlags = h.flags;
        hangUp();
        EXPECT_EQ(take(), h.calls);
        EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
        if (fxs->transferPending) {
            notified(8);
            EXPECT_EQ(take(), (Lines{"hangup 8", "hangup 7"}));
            EXPECT_EQ(connectionType(), 0);
        }
        next();
    }
}

TEST_F(FxsServices, TheServiceRecord)
{
    fxs = line(R"({"type":"FXS","uri":"100@gw","intercept":"g1"})");
    struct Row {
        const char* what;
        std::string subscriber;
        std::string record;
        std::string published;   // ".10.4.2.0" afterwards, "" nothing new
        std::string answered;    // the record after the offer, "" as sent
    } rows[] = {
        {"a change is published", "100@gw", R"({"dvoEn":31,"dnd":true,"uri":"100@gw"})",
         R"({"dnd":true,"dvoEn":31,"uri":"100@gw"})", ""},
        {"the same again is no change", "100@gw", R"({"dvoEn":31,"dnd":true,"uri":"100@gw"})", "", ""},
        {"not published when asked not to", "100@gw", R"({"fw":"300","notify":false})", "", ""},
        {"the exception alone is no change", "100@gw", R"({"blex":"^112"})", "", ""},
        {"the key is the line's uri exactly", "100@GW", R"({"fw":"301"})", "", ""},
        {"members of another kind are left out", "100@gw", R"({"dnd":"false","cw":1,"fwb":5})", "", ""},
        {"questions are answered in place, not published", "100@gw",
         R"({"getFlags":true,"getInterceptGroup":true,"getPassword":true,"sender":1017})", "",
         R"({"getFlags":1073741855,"getInterceptGroup":"g1","getPassword":"","sender":1017})"},
        {"forwarding on no answer and its time", "100@gw", R"({"dvoEn":256,"fwna":"302:30"})",
         R"({"dvoEn":256,"fwna":"302:30"})", ""},
        {"barring shows in the status", "100@gw", R"({"blin":true,"pass":"12"})", R"({"blin":true,"pass":"12"})",
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            MutexLock lock(varStore.mutex);
            varStore.values.clear();
        }
        auto* e = new DVOEvent_t(r.subscriber, parse(r.record));
        e->flags = EVF_PASS1;
        fxs->processEvent(e);
        EXPECT_EQ(published(".10.4.2.0"), r.published);
        EXPECT_EQ(e->value.toString(0, 0), r.answered.empty() ? parse(r.record).toString(0, 0) : r.answered);
        delete e;
    }
    EXPECT_EQ(fxs->dvoEn, DVO_FLAG_DND | 256u);   // "dvoEn" replaced the low bits; "dnd" kept bit 30
    EXPECT_EQ(fxs->fw, "300");
    EXPECT_EQ(fxs->blex, "^112");
    EXPECT_EQ(fxs->noAnswerMs, 30000);
    EXPECT_EQ(fxs->pass, "12");
    JsonValue status;
    fxs->getStatus(status);
    EXPECT_NE(status.toString(0, 0).find(R"("blocked":true)"), std::string::npos);

    // The no-answer time: 25 s without seconds, 1 s to 999 s.
    for (auto [text, ms] : std::vector<std::pair<std::string, int>>{
             {"302", 25000}, {"302:0", 1000}, {"302:1000", 999000}, {"302:1", 1000}, {"302:x", 1000}}) {
        record("100@gw", R"({"fwna":")" + text + "\"}");
        EXPECT_EQ(fxs->noAnswerMs, ms) << text;
    }

    // The second module port publishes under 256, as its status does.
    FXSChannel* port = line(R"({"type":"FXS","uri":"255@gw"})", 255);
    {
        MutexLock lock(varStore.mutex);
        varStore.values.clear();
    }
    DVOEvent_t change("255@gw", parse(R"({"cw":true})"));
    change.flags = EVF_PASS1;
    port->processEvent(&change);
    EXPECT_EQ(published(".10.256.2.0"), R"({"cw":true})");
    EXPECT_EQ(published(".10.1.2.0"), "");
    EXPECT_EQ(port->dvoEn, DVO_FLAG_CW);

    // Call pickup's second pass collects the group's lines.
    auto* pickup = new DVOEvent_t("200@gw", parse(R"({"getInterceptGroup":"g1","interceptGroupMembers":[]})"));
    pickup->flags = EVF_PASS2;
    fxs->processEvent(pickup);
    port->processEvent(pickup);
    EXPECT_EQ(pickup->value.toString(0, 0), R"({"getInterceptGroup":"g1","interceptGroupMembers":["100@gw"]})");
    delete pickup;
    {
        MutexLock lock(channel_table_mutex);
        delete channel_table[255];
        channel_table[255] = nullptr;
    }
}

}  // namespace
