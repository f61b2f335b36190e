// Incoming calls on an FXS line against a recording user agent on the
// virtual clock: which calls the line claims and how it refuses the others
// (barring, forwarding always and by time, do-not-disturb, secure-only,
// busy with and without forwarding, codecs), ringing with its cadence and
// caller ID in the first two pauses, answer on off-hook, the caller giving
// up, forwarding on no answer, and the time windows in the configured zone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fxs_fixture.h"
#include "services/local_time.h"
#include "ua/ua_events.h"

namespace {

constexpr const char* OFFERED_CODECS = "[8 0 4 9 18 100 96 99 97 101 13 98]";
// 2024-01-10 18:30 UTC: 23:30 in Yekaterinburg (UTC+5).
constexpr time_t EVENING_UTC = 1704911400;

// The clock the tests move: fixed_clock returns it, TimeWindows sets it per row, and next() puts
// it back to EVENING_UTC so a later row does not inherit a shifted time.
time_t fixed_now = EVENING_UTC;
time_t fixed_clock() { return fixed_now; }

using Lines = std::vector<std::string>;

// Each test builds its line through idle() or inCall(). Those helpers and next() empty the
// journal, the user agent's record and the finished list, so expectations see only what the call
// under test produced.
class FxsIncoming : public testing::Test, public FxsFixture {
protected:
    // Installed for each test so every time-window check here reads fixed_now instead of the real
    // clock; the destructor passes nullptr when the test ends.
    FxsIncoming() { local_time_set_source(fixed_clock); }
    ~FxsIncoming() override { local_time_set_source(nullptr); }

    // Null until idle() builds the line; the ASSERT_NE in idle() stops the test before any use of
    // a null line.
    FXSChannel* fxs = nullptr;

    void idle(const std::string& members = "")
    {
        // Extra members join the configuration after a comma, e.g. idle(R"("sipflags":1)") gives
        // {"type":"FXS","uri":"100@gw","sipflags":1}; an empty string leaves the configuration at
        // its type and uri.
        fxs = line(R"({"type":"FXS","uri":"100@gw")" + (members.empty() ? "" : "," + members) + "}");
        ASSERT_NE(fxs, nullptr);
        // Draining the journal, the recorded calls and the finished list here keeps the line's own
        // start-up out of every later expectation.
        journal();
        ua.take();
        finished().clear();
    }
    // The line in a call (7) of its own.
    void inCall(const std::string& members = "")
    {
        idle(members);
        offHook(stamp);
        // Ten milliseconds let the off-hook be processed before the state is overwritten below.
        until(stamp + 10);
        // The connected call is set into the line directly, with no call events, so the busy rows
        // meet a line already in call 7.
        fxs->state = FXSChannel::CONNECTED;
        fxs->activeCall.callId = 7;
        fxs->activeCall.answerTime = 1;
        journal();
        ua.take();
    }
    void next()
    {
        removeLine();
        // Advancing 100 s lets timers left by the removed line run out before global settings and
        // the clock are reset for the next row.
        until(stamp + 100000);
        global_settings_reset();
        fixed_now = EVENING_UTC;
    }
};

TEST_F(FxsIncoming, WhichCallsTheLineClaimsAndHowItRefusesTheOthers)
{
    // A row's busy flag picks inCall() over idle(); settings go into the line's configuration,
    // record into the subscriber's service record, and codecs becomes ua.codecOk.
    struct Row {
        const char* what;
        bool busy;
        std::string record;      // the subscriber's service record
        std::string settings;
        std::string called;
        bool secure;
        bool codecs;
        std::string finished;    // what the call event's deletion did
        Lines calls;             // what the user agent was asked
        std::string state;
    } rows[] = {
        {"own number", false, "", "", "100", false, true, "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Ringing"},
        {"the own number in other letters", false, "", R"("uri":"Alice@gw")", "aLICE", false, true, "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:Alice@gw>",
          "ringing 40"},
         "Ringing"},
        {"forwarding always", false, R"({"dvoEn":64,"fw":"300"})", "", "100", false, true, "bound 40 3",
         {"response 40 302 contact sip:300@gw"}, "Idle"},
        {"forwarding always to the domain", false, R"({"dvoEn":64,"fw":"300"})", R"("to-domain":"pbx:5070")", "100",
         false, true, "bound 40 3", {"response 40 302 contact sip:300@pbx:5070"}, "Idle"},
        {"forwarding switched off keeps the number", false, R"({"dvoEn":0,"fw":"300"})", "", "100", false, true,
         "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Ringing"},
        {"forwarding by time, inside", false, R"({"dvoEn":512,"fwtm":"301:2200-0600"})", "", "100", false, true,
         "bound 40 3", {"response 40 302 contact sip:301@gw"}, "Idle"},
        {"forwarding by time, outside", false, R"({"dvoEn":512,"fwtm":"301:0800-1700"})", "", "100", false, true,
         "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Ringing"},
        {"forwarding comes before do-not-disturb", false, R"({"dvoEn":68,"dnd":true,"fw":"300"})", "", "100", false,
         true, "bound 40 3", {"response 40 302 contact sip:300@gw"}, "Idle"},
        {"do-not-disturb", false, R"({"dvoEn":4,"dnd":true})", "", "100", false, true, "refused 40 486", {}, "Idle"},
        {"do-not-disturb not enabled", false, R"({"dvoEn":0,"dnd":true})", "", "100", false, true, "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Ringing"},
        {"do-not-disturb by time", false, R"({"dvoEn":8,"dndT":"2300-2345"})", "", "100", false, true,
         "refused 40 486", {}, "Idle"},
        {"secure calls only", false, "", R"("sipflags":1)", "100", false, true, "refused 40 486", {}, "Idle"},
        {"secure calls only, a secure one", false, "", R"("sipflags":1)", "100", true, true, "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Ringing"},
        {"busy", true, "", "", "100", false, true, "refused 40 486", {}, "Connected"},
        {"busy, forwarded", true, R"({"dvoEn":128,"fwb":"302"})", "", "100", false, true,
         "refused 40 302 contact sip:302@gw", {}, "Connected"},
        {"busy, call waiting", true, R"({"dvoEn":16,"cw":true})", "", "100", false, true, "bound 40 3",
         {"codecs 40 " + std::string(OFFERED_CODECS), "codecs 40 " + std::string(OFFERED_CODECS), "identity 40 <sip:100@gw>",
          "ringing 40"},
         "Connected"},
        {"busy, call waiting switched off", true, R"({"dvoEn":16,"cw":false})", "", "100", false, true,
         "refused 40 486", {}, "Connected"},
        {"no common codec", false, "", "", "100", false, false, "refused 40 488",
         {"codecs 40 " + std::string(OFFERED_CODECS)}, "Idle"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set on every row because next() resets global settings. With EVENING_UTC this puts local
        // time at 23:30, so "fwtm" 2200-0600 holds, 0800-1700 does not, and "dndT" 2300-2345
        // holds.
        timeZone = "YEKT-5";
        if (r.busy)
            inCall(r.settings);
        else
            idle(r.settings);
        // An empty record means the row runs with no service record at all.
        if (!r.record.empty())
            record(fxs->uri, r.record);
        ua.codecOk = r.codecs;
        call_event_t* c = call(40, r.called);
        // Set after call() builds the event and before dispatch, so the secure-only check sees it.
        c->secure = r.secure;
        dispatch(c);
        // Each row ends its call event exactly once; the string says whether the line bound the
        // call or refused it, and with which code.
        EXPECT_EQ(finished(), Lines{r.finished});
        Lines calls = ua.take();
        // Offered to the manager after a miss: its codec check is not the line's.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& l) { return l.find("[8 0 4 9 18 100 96 99 97 3") != std::string::npos; }),
                    calls.end());
        // Compared after filtering, so a refused call's expected list holds only what the line
        // asked of the user agent.
        EXPECT_EQ(calls, r.calls);
        // Busy rows stay "Connected": call 7 goes on whatever happens to call 40.
        EXPECT_EQ(fxs->getStateName(), r.state);
        // Restored before next(), because only the codec row turns it off.
        ua.codecOk = true;
        next();
    }
    // Written by the "no common codec" row.
    EXPECT_TRUE(logs.contains("FXS[3]: no supported payloads"));
    // Written by "forwarding by time, inside": 18:30 UTC in YEKT-5 gives current=2330, inside
    // 2200-0600.
    EXPECT_TRUE(logs.contains("--> FXS[3]: start=2200, end=0600, current=2330"));
}

TEST_F(FxsIncoming, ACallForAnotherNumberIsNotClaimed)
{
    idle();
    call_event_t* c = call(41, "101");
    dispatch(c);
    ASSERT_EQ(finished().size(), 1u);
    EXPECT_NE(finished()[0], "bound 41 3");
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
}

TEST_F(FxsIncoming, TimeWindows)
{
    struct Row {
        int start, end, current;
        bool holds;
    } rows[] = {
        {2200, 600, 2330, true}, {2200, 600, 559, true},   {2200, 600, 600, false}, {2200, 600, 2159, false},
        {2200, 600, 2200, true}, {900, 1800, 859, false},  {900, 1800, 900, true},  {900, 1800, 1759, true},
        {900, 1800, 1800, false}, {1200, 1200, 0, true},   {1200, 1200, 1159, true}, {1200, 1200, 2359, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FXSChannel::time_window_holds(r.start, r.end, r.current), r.holds)
            << r.start << "-" << r.end << " at " << r.current;

    // Now in the zone the global settings name, in either form; the
    // process's TZ variable is left alone.
    idle();
    setenv("TZ", "UTC0", 1);
    struct Zone {
        const char* zone;
        time_t now;
        const char* window;
        bool holds;
    } zones[] = {
        {"YEKT-5", EVENING_UTC, "2200-0600", true},                 // 23:30
        {"Asia/Yekaterinburg", EVENING_UTC, "2200-0600", true},
        {"YEKT-5", EVENING_UTC + 6 * 3600 + 29 * 60, "2200-0600", true},    // 05:59
        {"YEKT-5", EVENING_UTC + 6 * 3600 + 30 * 60, "2200-0600", false},   // 06:00
        {"EST5EDT,M3.2.0,M11.1.0", EVENING_UTC, "1300-1400", true},         // 13:30 in winter
        {"EST5EDT,M3.2.0,M11.1.0", EVENING_UTC + 182 * 86400, "1400-1500", true},   // 14:30 in summer
        {"America/New_York", EVENING_UTC + 182 * 86400, "1400-1500", true},
        {"", EVENING_UTC, "1800-1900", true},                        // UTC
        {"YEKT-5", EVENING_UTC, "2200", false},                      // no end: no window
        {"YEKT-5", EVENING_UTC, "x-0600", false},
    };
    for (const Zone& z : zones) {
        timeZone = z.zone;
        fixed_now = z.now;
        EXPECT_EQ(fxs->windowHolds(z.window, false), z.holds) << z.zone << " " << z.window;
    }
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    unsetenv("TZ");
}

TEST_F(FxsIncoming, RingingCadenceCallerIdAndAnswer)
{
    idle(R"("ring-on":1000,"ring-off":4000)");
    dispatch(call(40, "100"));
    ua.take();
    // Advances the clock to ms and keeps only the cas codes and caller-ID commands journaled since
    // the previous look.
    auto at = [&](uint32_t ms) {
        until(ms);
        Lines out;
        for (const std::string& j : journal())
            if (j.rfind("cas", 0) == 0 || j == "CNDONGEN" || j == "CNDSETP")
                out.push_back(j);
        return out;
    };
    uint32_t t0 = stamp;
    EXPECT_EQ(at(t0), (Lines{"cas 13", "cas 5"}));   // the connection comes up idle, then rings
    EXPECT_EQ(at(t0 + 999), Lines{});
    // With ring-on 1000 and ring-off 4000, rings start at 0, 5000 and 10000 and stop 1 s later;
    // caller ID goes out 1 s into each of the first two pauses.
    EXPECT_EQ(at(t0 + 1000), Lines{"cas 13"});
    EXPECT_EQ(at(t0 + 1999), Lines{});
    EXPECT_EQ(at(t0 + 2000), (Lines{"CNDSETP", "CNDONGEN"}));
    EXPECT_EQ(at(t0 + 5000), Lines{"cas 5"});
    EXPECT_EQ(at(t0 + 6000), Lines{"cas 13"});
    EXPECT_EQ(at(t0 + 7000), (Lines{"CNDSETP", "CNDONGEN"}));
    // The jump from 7000 to 11000 collects both the ring start at 10000 and its stop at 11000.
    EXPECT_EQ(at(t0 + 11000), (Lines{"cas 5", "cas 13"}));
    // The third pause's caller-ID point, 12000, passes with nothing sent.
    EXPECT_EQ(at(t0 + 12500), Lines{});   // no third caller ID
    MspSimChannel c;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(fxs->channelId), c));
    EXPECT_EQ(c.cid_number, "5551234");
    EXPECT_EQ(c.cid_name, "Alice");

    // Off-hook answers; the ringing stops.
    offHook(t0 + 12600);
    until(t0 + 12610);
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
    EXPECT_EQ(ua.take(), Lines{"answer 40"});
    // Ringing is already in its pause at 12610, yet answering still sends the stop code once.
    EXPECT_EQ(at(t0 + 12610), Lines{"cas 13"});
    // The ring due at 15000 never comes.
    EXPECT_EQ(at(t0 + 20000), Lines{});

    // No caller ID without digits or with "flags" bit 16.
    for (auto [settings, number] : {std::pair<const char*, const char*>{R"("flags":65536)", "5551234"},
                                    {"", "anonymous"}}) {
        next();
        idle(settings);
        // Channel -1 leaves the call unbound; the number is the caller's.
        dispatch(call(41, "100", -1, number));
        until(stamp + 12000);
        size_t cids = 0;
        for (const std::string& j : journal())
            cids += j == "CNDONGEN";
        EXPECT_EQ(cids, 0u) << settings << " " << number;
    }
}

TEST_F(FxsIncoming, TheCallerGivesUpOrNobodyAnswers)
{
    idle();
    dispatch(call(40, "100"));
    ASSERT_EQ(fxs->getStateName(), std::string("Ringing"));
    ua.take();
    journal();
    dispatch(new disconnect_event_t(TS, 40));
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
    // The ended call is cleared from the line along with its connection.
    EXPECT_EQ(fxs->activeCall.callId, -1);
    EXPECT_EQ(connectionType(), 0);
    Lines cas;
    for (const std::string& j : journal())
        if (j.rfind("cas", 0) == 0)
            cas.push_back(j);
    EXPECT_EQ(cas, Lines{"cas 13"});
    // Ten seconds with nothing asked of the user agent: no answer and no forwarding for the ended
    // call.
    until(stamp + 10000);
    EXPECT_TRUE(ua.take().empty());
    next();

    // Forwarding on no answer after the record's seconds: redirected, and
    // the phone stops ringing for a call that has gone elsewhere.
    struct Row {
        const char* fwna;
        int ms;
    } rows[] = {{"300:3", 3000}, {"300", 25000}, {"300:0", 1000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fwna);
        idle();
        record("100@gw", std::string(R"({"dvoEn":256,"fwna":")") + r.fwna + "\"}");
        dispatch(call(40, "100"));
        ua.take();
        uint32_t t = stamp;
        // One millisecond before the limit nothing happens; the redirect comes at exactly r.ms.
        until(t + static_cast<uint32_t>(r.ms) - 1);
        EXPECT_TRUE(ua.take().empty());
        until(t + static_cast<uint32_t>(r.ms));
        EXPECT_EQ(ua.take(), Lines{"response 40 302 contact sip:300@gw"});
        EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
        EXPECT_EQ(connectionType(), 0);
        next();
    }

    // An answer that fails: busy tone.
    idle();
    dispatch(call(40, "100"));
    // The user agent now fails the answer, so the off-hook below leaves the call dropped and the
    // phone on busy tone.
    ua.result = -1;
    offHook(stamp);
    until(stamp + 10);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    EXPECT_EQ(fxs->activeCall.callId, -1);
    EXPECT_EQ(tones(), Lines{"busy"});
    // Put back so later steps in this test see answers succeed.
    ua.result = 0;
}

TEST_F(FxsIncoming, ALineThatCannotRingRefusesWith503)
{
    idle();
    // The fault makes the simulated channel fail when the line tries to ring; the codec check has
    // already run, so the user agent sees "codecs" before the 503.
    sim->add_fault({MspSimFault::Status, 0x0010, -1, 0x11, 0, 0, -1, 1});
    dispatch(call(40, "100", TS));
    EXPECT_EQ(ua.take(), (Lines{"codecs 40 " + std::string(OFFERED_CODECS), "response 40 503"}));
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
}

TEST_F(FxsIncoming, ABarredLineAnnouncesAndRefusesOnce)
{
    // Unbound, the line hands the call to the announcement's channel; bound,
    // the dispatch does (once). Without its prompt here, the final answer
    // follows the early media.
    platform_set_root("/nonexistent");
    // Runs once unbound (-1) and once bound to TS. Either way the call ends bound with "bound 50
    // 1", and the manager holds one call until the 603.
    for (int channel : {-1, TS}) {
        SCOPED_TRACE(channel);
        idle();
        record("100@gw", R"({"blin":true})");
        dispatch(call(50, "100", channel));
        ASSERT_EQ(manager->size(), 1u);
        ASSERT_EQ(finished().size(), 1u);
        EXPECT_EQ(finished()[0].rfind("bound 50 1", 0), 0u) << finished()[0];
        until(stamp + 100);
        // Early media first, within 100 ms.
        EXPECT_EQ(ua.take(), Lines{"progress 50"});
        until(stamp + 800);
        // The final refusal by 800 ms, after which the manager holds no call and the line is idle.
        EXPECT_EQ(ua.take(),
                  Lines{"response 50 603 reason Q.850;cause=21;location=U;text=\"Administratively prohibited\""});
        EXPECT_EQ(manager->size(), 0u);
        EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
        next();
    }
}

}  // namespace
