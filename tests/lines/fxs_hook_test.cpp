// The FXS line's hook as the phone works it: received CAS bits with the
// media processor's time stamps, judged by how long the state before
// lasted: bounce, dial pulse, flash by the flash-limit table, seizure and
// the end of a call; glitches under 10 ms, late debounce timers, polarity.
#include <gtest/gtest.h>

#include "fxs_fixture.h"

namespace {

constexpr int FLASH_LIMITS[8] = {90, 150, 250, 350, 450, 650, 950, 90};

struct Change {
    uint32_t at;      // ms after the start
    int abcd;         // as received
    bool late = false;   // the clock does not move to it: the debounce timer has not run yet
};

struct HookCase {
    std::string name;
    std::string start;   // "idle", "dialtone", "dialing" (a digit dialled), "connected" (call 7)
    uint32_t flags;
    std::vector<Change> changes;
    uint32_t end;        // the clock runs to here
    std::string state;
    std::vector<std::string> tones;
    std::string digits;  // raised by the line
    bool flash;
    std::vector<std::string> ua;
};

constexpr int ON = 0xD, OFF = 0x5;

// Breaks of the given lengths, one every 100 ms from 0.
std::vector<Change> pulses(int n, uint32_t breakMs)
{
    std::vector<Change> out;
    for (int i = 0; i < n; i++) {
        out.push_back({100u * i, ON});
        out.push_back({100u * i + breakMs, OFF});
    }
    return out;
}

std::vector<std::string> repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FxsHook : public testing::Test, public FxsFixture {
protected:
    FXSChannel* fxs = nullptr;

    void begin(const std::string& start, uint32_t flags)
    {
        fxs = line(R"({"type":"FXS","uri":"100@gw","flags":)" + std::to_string(flags) + "}");
        ASSERT_NE(fxs, nullptr);
        if (start != "idle") {
            uint32_t t0 = stamp;
            cas(t0, flags & FXSChannel::FLAG_INVERTED ? 0xD : 0x5);
            until(t0 + 1000);
            ASSERT_EQ(fxs->state, FXSChannel::DIALTONE);
        }
        if (start == "dialing") {
            dtmf(5);
            ASSERT_EQ(fxs->state, FXSChannel::DIALING);
        }
        if (start == "connected") {
            fxs->state = FXSChannel::CONNECTED;
            fxs->activeCall.callId = 7;
        }
        journal();
        ua.take();
        digits.clear();
        logs.clear();
    }
    // Stamps of the case are relative to base.
    void play(const HookCase& c, uint32_t base)
    {
        for (const Change& ch : c.changes) {
            if (ch.late)
                dispatch(new CAS_event_t(TS, ch.abcd, STAMP_BASE + base + ch.at));
            else
                cas(base + ch.at, ch.abcd);
        }
        until(base + c.end);
    }
};

TEST_F(FxsHook, ClassificationTable)
{
    std::vector<HookCase> cases = {
        {"seizure gives dial tone", "idle", 0, {{100, OFF}}, 200, "Dialtone", {"dial"}, "", false, {}},
        {"bounce of 30 ms in a call", "connected", 0, {{0, ON}, {30, OFF}}, 400, "Connected", {}, "", false, {}},
        {"break of 40 ms is still bounce", "dialtone", 0, {{0, ON}, {40, OFF}}, 400, "Dialtone", {}, "", false, {}},
        {"break of 60 ms dialling is a pulse: digit 1", "dialtone", 0, {{0, ON}, {60, OFF}}, 400, "Dialing",
         {"off", "off"}, "1", false, {}},
        {"break of 80 ms is a flash (index 0): the call is held", "connected", 0, {{0, ON}, {80, OFF}}, 400,
         "Dialtone", {"off", "dial"}, "", true, {"reinvite 7 inactive"}},
        {"break of 100 ms is a seizure: dial tone again", "dialing", 0, {{0, ON}, {100, OFF}}, 400, "Dialtone",
         {"dial"}, "", false, {}},
        {"on-hook of 140 ms ends the call", "connected", 0, {{0, ON}}, 160, "Idle", {"off"}, "", false,
         {"hangup 7"}},
        {"on-hook of 139 ms does not", "connected", 0, {{0, ON}, {139, OFF}}, 400, "Connected", {}, "", false, {}},
        {"long pulses: a break of 100 ms is a pulse", "dialtone", FXSChannel::FLAG_LONG_PULSES,
         {{0, ON}, {100, OFF}}, 600, "Dialing", {"off", "off"}, "1", false, {}},
        {"long pulses: the digit waits 250 ms", "dialtone", FXSChannel::FLAG_LONG_PULSES, {{0, ON}, {100, OFF}},
         349, "Dialtone", {"off"}, "", false, {}},
        {"three pulses give 3", "dialtone", 0, pulses(3, 60), 600, "Dialing", repeat("off", 4), "3", false, {}},
        {"ten pulses give 0", "dialtone", 0, pulses(10, 60), 1300, "Dialing", repeat("off", 11), "0", false, {}},
        {"eleven pulses give busy tone", "dialtone", 0, pulses(11, 60), 1400, "Busy",
         plus(repeat("off", 11), {"busy"}), "", false, {}},
        {"pulses while connected count nothing", "connected", 0, pulses(3, 60), 600, "Connected", {}, "", false, {}},
        {"a glitch under 10 ms while dialling is a seizure", "dialing", 0, {{0, ON}, {5, OFF}}, 400, "Dialtone",
         {"dial"}, "", false, {}},
        {"a glitch under 10 ms in a call changes nothing", "connected", 0, {{0, ON}, {5, OFF}}, 400, "Connected",
         {}, "", false, {}},
        {"a late debounce timer: the older change first", "connected", 0, {{0, ON}, {20, OFF, true}}, 400,
         "Connected", {}, "", false, {}},
        {"the same bit again is no change", "dialtone", 0, {{0, 0x4}, {50, 0x7}}, 400, "Dialtone", {}, "", false,
         {}},
        {"inverted polarity: 5 is on-hook", "connected", FXSChannel::FLAG_INVERTED, {{0, 0x5}}, 200,
         "Idle", {"off"}, "", false, {"hangup 7"}},
    };
    for (int i = 0; i < 8; i++) {
        uint32_t flags = static_cast<uint32_t>(i) << FXSChannel::FLAG_FLASH_LIMIT_SHIFT;
        uint32_t limit = FLASH_LIMITS[i];
        cases.push_back({"flash index " + std::to_string(i) + ": " + std::to_string(limit - 1) + " ms is a flash",
                         "dialtone", flags, {{0, ON}, {limit - 1, OFF}}, 1200, "Dialtone", {}, "", true, {}});
        cases.push_back({"flash index " + std::to_string(i) + ": " + std::to_string(limit) + " ms is a seizure",
                         "dialtone", flags, {{0, ON}, {limit, OFF}}, 1200, "Dialtone", {"dial"}, "", false, {}});
    }

    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        begin(c.start, c.flags);
        play(c, stamp);
        EXPECT_EQ(fxs->getStateName(), c.state);
        EXPECT_EQ(tones(), c.tones);
        EXPECT_EQ(digits, c.digits);
        EXPECT_EQ(logs.contains("==> flash pressed"), c.flash);
        EXPECT_EQ(ua.take(), c.ua);
        if (c.changes.size() > 1 && c.changes[1].late) {
            EXPECT_TRUE(logs.contains("==> ts 3: manual CAS event processing (abcd=13)"));
        }
        removeLine();
        stamp += 100000;
    }
}

}  // namespace

namespace {

class FxsLine : public testing::Test, public FxsFixture {
protected:
    // The journal without the voice set-up in between: the connection's
    // coming and going, the monitor, line signals, CAS and tones.
    std::vector<std::string> changes()
    {
        std::vector<std::string> out;
        for (const std::string& j : journal())
            for (const char* kind : {"monitor", "line", "create", "destroy", "cas", "tone"})
                if (j.rfind(kind, 0) == 0)
                    out.push_back(j);
        return out;
    }
    bool watched() { return (cas_watched_changes(0, ~0u) >> TS & 1) != 0; }
};

TEST_F(FxsLine, EveryConnectionChangeIsWrappedInLineSignals)
{
    FXSChannel* fxs = line(R"({"type":"FXS","uri":"100@gw"})");
    EXPECT_EQ(changes(), (std::vector<std::string>{"monitor 13", "line 0"}));

    // Seized: the monitor gives way to a voice connection, which is told
    // not to ring; dial tone.
    offHook(0);
    until(10);
    EXPECT_EQ(changes(), (std::vector<std::string>{"monitor off", "line 15", "create 2", "cas 13", "line 0",
                                                   "tone dial"}));
    // Hung up: the connection goes and the monitor watches the hook again.
    onHook(1000);
    until(1149);
    EXPECT_EQ(fxs->getStateName(), std::string("Dialtone"));
    until(1150);
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
    EXPECT_EQ(changes(), (std::vector<std::string>{"tone off", "line 15", "destroy", "monitor 13", "line 0"}));
    EXPECT_EQ(connectionType(), 0);

    // Deleted while busy: nothing of it runs any more, the line is left
    // idle and its connection goes the same way.
    offHook(2000);
    until(2010);
    until(2010 + 15000);
    EXPECT_EQ(fxs->getStateName(), std::string("Busy"));
    changes();
    removeLine();
    EXPECT_EQ(changes(), (std::vector<std::string>{"cas 13", "line 15", "destroy", "line 0"}));
    until(2000 + 15000 + 70000);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(msp_open_connections.load(), 0);
}

TEST_F(FxsLine, InvertedPolarityIsJudgedAtOnceWhenItChanges)
{
    FXSChannel* fxs = line(R"({"type":"FXS","uri":"100@gw"})");
    offHook(0);
    until(100);
    ASSERT_EQ(fxs->getStateName(), std::string("Dialtone"));
    journal();
    // The same received bits now mean on-hook: the call ends as if hung up.
    line(R"({"type":"FXS","uri":"100@gw","flags":8388608})");
    until(100 + 1 + 10 + 140);
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
    EXPECT_EQ(changes(), (std::vector<std::string>{"tone off", "line 15", "destroy", "monitor 5", "line 0"}));
    // With it, 13 is off-hook and the idle code sent is 5.
    cas(1000, 0xD);
    until(1010);
    EXPECT_EQ(fxs->getStateName(), std::string("Dialtone"));
    EXPECT_EQ(changes(), (std::vector<std::string>{"monitor off", "line 15", "create 2", "cas 5", "line 0",
                                                   "tone dial"}));
    EXPECT_EQ(fxs->setRinging(true), 0);
    EXPECT_EQ(changes(), (std::vector<std::string>{"cas 13"}));
    // Back to plain polarity while off-hook: judged at once again.
    line(R"({"type":"FXS","uri":"100@gw"})");
    until(1010 + 1 + 10 + 140);
    EXPECT_EQ(fxs->getStateName(), std::string("Idle"));
}

TEST_F(FxsLine, Seizures)
{
    struct Row {
        const char* settings;
        bool registered;
        std::string state;
        std::vector<std::string> tones;
        std::vector<std::string> ua;
    } rows[] = {
        {R"("sipflags":2)", false, "Busy", {"congestion"}, {}},
        {R"("sipflags":2)", true, "Dialtone", {"dial"}, {}},
        {R"("sipflags":0)", false, "Dialtone", {"dial"}, {}},
        {R"("hotline":"200")", false, "Calling", {},
         {"dial 0 sip:200@gw from <sip:100@gw> ts 3 [8 0 4 9 18 100 96 99 97 101 13 98]"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.settings);
        FXSChannel* fxs = line(std::string(R"({"type":"FXS","uri":"100@gw",)") + r.settings + "}");
        ua.take();
        fxs->reged.set(r.registered);
        journal();
        offHook(stamp);
        until(stamp + 10);
        EXPECT_EQ(fxs->getStateName(), r.state);
        EXPECT_EQ(tones(), r.tones);
        EXPECT_EQ(ua.take(), r.ua);
        removeLine();
        stamp += 1000;
    }
}

TEST_F(FxsLine, AFaxCallWatchesTheHookThroughTheBoard)
{
    FXSChannel* fxs = line(R"({"type":"FXS","uri":"100@gw","codecs":"8 991"})");
    offHook(0);
    until(10);
    fxs->state = FXSChannel::CONNECTED;
    fxs->activeCall.callId = 7;
    // An address family the media processor cannot take: the connection
    // is made, and nothing looks for a route on this machine.
    rtp_event_t fax;
    fax.codec = "T38";
    fax.remote_addr.ss_family = AF_UNIX;
    fxs->comcerto_set_rtp_params(&fax);
    ASSERT_EQ(connectionType(), 7);
    EXPECT_TRUE(watched());

    // The board's CAS-A bit: 0 is off-hook, 1 on-hook, which gives the fax
    // connection up for a voice one that reports the hook again.
    dispatch(new channel_event_t(TS, EV_CAS_A_ACTIVITY, 0));
    EXPECT_EQ(connectionType(), 7);
    dispatch(new channel_event_t(TS, EV_CAS_A_ACTIVITY, 1));
    EXPECT_EQ(connectionType(), 2);
    EXPECT_FALSE(watched());
    EXPECT_EQ(fxs->getStateName(), std::string("Connected"));
}

TEST_F(FxsLine, SettingsFallBackToTheirDefaultsAndWriteBack)
{
    FXSChannel* fxs = line(R"({"type":"FXS","uri":"100@gw","ring-on":500,"ring-off":"800","dialtone":1,
        "dialing":2,"call":30,"max-digits":4,"mg-prefix":"9","dial-regexp":"/^8(\\d{10})$/9\\1",
        "block-regexp":"^0","hotline":"77","intercept":"g1"})");
    JsonValue out;
    fxs->getSettings(out);
    const char* written[][2] = {{"ring-on", "500"},  {"ring-off", "4000"}, {"dialtone", "1"},
                                {"dialing", "2"},    {"call", "30"},       {"max-digits", "4"},
                                {"mg-prefix", "\"9\""}, {"dial-regexp", "\"/^8(\\\\d{10})$/9\\\\1\""},
                                {"block-regexp", "\"^0\""}, {"hotline", "\"77\""}, {"intercept", "\"g1\""}};
    for (auto& w : written) {
        const JsonValue* v = out.find(w[0]);
        ASSERT_NE(v, nullptr) << w[0];
        EXPECT_EQ(v->toString(0, 0), w[1]) << w[0];
    }
    EXPECT_EQ(fxs->dialPlan.rewrite(), "9\\1");

    // A later object without them: every class key back to its default;
    // the defaults of the texts are not written.
    line(R"({"type":"FXS","uri":"100@gw"})");
    out = JsonValue();
    fxs->getSettings(out);
    for (const char* key : {"mg-prefix", "dial-regexp", "block-regexp", "hotline", "intercept"})
        EXPECT_EQ(out.find(key), nullptr) << key;
    for (auto [key, value] : std::vector<std::pair<const char*, int>>{
             {"ring-on", 1000}, {"ring-off", 4000}, {"dialtone", 15000}, {"dialing", 5000}, {"call", 0},
             {"max-digits", 12}})
        EXPECT_EQ(out[key].integer, value) << key;
    EXPECT_EQ(fxs->mgPrefix, "8");
    EXPECT_FALSE(fxs->dialPlan.inForce());
}

TEST_F(FxsLine, StatusShowsTheBarredLine)
{
    FXSChannel* fxs = line(R"({"type":"FXS","uri":"100@gw"})");
    JsonValue out;
    fxs->getStatus(out);
    EXPECT_EQ(out.toString(0, 0), R"({"callee":"","caller":"","codec":"","reged":false,"secure":false,"state":"Idle"})");
    fxs->blout.set(true);
    out = JsonValue();
    fxs->getStatus(out);
    EXPECT_EQ(out.toString(0, 0),
              R"({"blocked":true,"callee":"","caller":"","codec":"","reged":false,"secure":false,"state":"Idle"})");
    EXPECT_STREQ(FXSChannel::stateName(11), "Unknown");
    EXPECT_STREQ(FXSChannel::stateName(9), "Password");
}

}  // namespace
