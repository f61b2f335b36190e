// The FXO line against the simulated media processor and FPGA, with the
// recording user agent and the virtual clock.
#include <filesystem>
#include <fstream>

#include "board/module.h"
#include "lines/fo01_channel.h"
#include "modules/fo01.h"
#include "platform/paths.h"
#include "tests/lines/fxo_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class FxoTest : public FxoFixture {};

// The command count is taken before make because make moves the fixture's seen marker past
// everything construction sends, so line() would hide these commands; the test reads the
// simulator's log directly instead.
TEST_F(FxoTest, TheLineStartsOnHookWithTheCallerIdDetectorSetUpOnce)
{
    size_t before = sim->commands().size();
    FXOChannel& fxo = make("{}");
    EXPECT_EQ(state(), "Idle");
    // The detector's parameters exactly, then its switch, both once.
    std::vector<MspSimCommand> all = sim->commands();
    // The bytes of every detector parameter and detector switch command since construction began,
    // collected separately so that each can be required exactly once.
    std::vector<std::vector<uint8_t>> setup, control;
    for (size_t i = before; i < all.size(); i++) {
        if (all[i].fc == FC_CNDDETSP)
            setup.push_back(all[i].bytes);
        if (all[i].fc == FC_CNDDETCTL)
            control.push_back(all[i].bytes);
    }
    ASSERT_EQ(setup.size(), 1u);
    // setup[0][1] copies the actual second byte into the expectation, so that one byte goes
    // unchecked while every other byte must match exactly.
    std::vector<uint8_t> expected = {0x2A, setup[0][1], 0x00, 0x02, 0xAE, 0x80, 0x00, 0x00, 0x01, 0x02, 0x00,
                                     0x00, 0x02, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x30,
                                     0x00, 0x20, 0x04, 0x02, 0x00, 0x20, 0x05, 0x06, 0x0D, 0x14, 0x3C, 0x00, 0x70,
                                     0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(setup[0], expected);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0], (std::vector<uint8_t>{0x0A, control[0][1], 0x00, 0x02, 0xB1, 0x80, 0x00, 0x00, 0x01, 0x00,
                                                0x00, 0x00}));
    // The line signal holds bit A around the connection; the line is on hook.
    std::vector<FpgaSimPulse> p = fpga->pulses();
    // FpgaSimulator is created fresh in SetUp, so these are the first two line-signal pulses this
    // channel's construction produced.
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].value, 15);
    EXPECT_EQ(p[1].value, 0);
    auto cmds = sim->commands();
    int tdm = -1, country = -1, toneControl = -1;
    for (size_t i = before; i < cmds.size(); i++) {
        // Commands shorter than 10 bytes are skipped because msp_get_u16 at offset 8 reads bytes 8
        // and 9; when a code repeats, the last one wins, and -1 stays if none came.
        if (cmds[i].channelId != fxo.channelId || cmds[i].bytes.size() < 10)
            continue;
        uint16_t w8 = msp_get_u16(cmds[i].bytes.data(), 8);
        if (cmds[i].fc == FC_SET_TDM_SIGNALING)
            tdm = w8;
        else if (cmds[i].fc == FC_CNRTYCODE)
            country = w8;
        else if (cmds[i].fc == FC_TONECTRL)
            toneControl = w8;
    }
    EXPECT_EQ(tdm, 0xDD);
    EXPECT_EQ(country, 9);
    EXPECT_EQ(toneControl, 0x41);

    // Off while the line is in use, on again when it is idle; set up never again.
    ring(true);
    EXPECT_EQ(line(), Texts{});   // no hotline: the line just rings
    // Settings change on the live channel without make, so line() keeps reading from where the
    // previous look stopped.
    settings(R"({"uri":"300@gw","dial-regexp":"^8"})");
    offer(9, "8123", EVF_PASS2);
    EXPECT_EQ(line(), Texts{});   // ringing: not idle, refused
    // After the ring stops, 5000 ms, the default ring-timeout shown in the settings test, must
    // pass before the line counts as idle again.
    ring(false);
    advance(5000);
    EXPECT_EQ(state(), "Idle");
    offer(10, "8123", EVF_PASS2);
    // "cas 5" is the seize value (the same ABCD the cas helper sends for ring on), and the
    // detector is switched off for the call.
    EXPECT_EQ(line(), (Texts{"cas 5", "cid off"}));
    disconnected(10);
    // 13 is 0xD, the on-hook value; the detector comes back on, and its setup is not sent again.
    EXPECT_EQ(line(), (Texts{"cas 13", "cid on"}));
}

TEST_F(FxoTest, SettingsTakeTheirDefaultsLimitsAndWriteBack)
{
    struct Case {
        const char* in;
        const char* out;   // the class's keys getSettings writes
    };
    // The second case shows the limits: ring-timeout 0 and dialtone-tm -5 become 1, interdig 99
    // becomes 100, mg-pause 0 becomes 1, the string "3" for numRings falls back to 2, and busyDisc
    // "x" is not written back.
    const Case cases[] = {
        {"{}", R"({"dialtone-tm":8000,"numRings":2,"ring-timeout":5000})"},
        {R"({"ring-timeout":0,"dialtone-tm":-5,"numRings":"3","interdig":99,"mg-pause":0,"busyDisc":"x"})",
         R"({"dialtone-tm":1,"interdig":100,"mg-pause":1,"numRings":2,"ring-timeout":1})"},
        {R"({"ring-timeout":3000,"dialtone-tm":4000,"numRings":4,"dial-regexp":"/^9(.*)/\\1","hotline":"200",
             "mg-prefix":"","mg-pause":1500,"busyDisc":5,"interdig":700})",
         R"({"busyDisc":5,"dial-regexp":"/^9(.*)/\\1","dialtone-tm":4000,"hotline":"200","interdig":700,)"
         R"("mg-pause":1500,"mg-prefix":"","numRings":4,"ring-timeout":3000})"},
        // An absent key returns to its default.
        {R"({"hotline":"7"})", R"({"dialtone-tm":8000,"hotline":"7","numRings":2,"ring-timeout":5000})"},
    };
    // One channel serves every case, so each settings call replaces the last; the fourth case
    // proves keys set in the third do not linger.
    make("{}");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        settings(k.in);
        JsonValue all;
        c->getSettings(all);
        JsonValue mine;
        mine.kind = JSON_HASH;
        // Only these keys are copied from getSettings' output, which also holds others such as
        // "type"; the expected texts list keys alphabetically although mine is filled in a
        // different order, so the comparison depends on how JsonValue orders keys in its text.
        for (const char* key : {"ring-timeout", "dialtone-tm", "numRings", "dial-regexp", "hotline", "mg-prefix",
                                "mg-pause", "busyDisc", "interdig"})
            if (const JsonValue* v = all.find(key))
                mine[key] = *v;
        EXPECT_EQ(mine.toString(0, 0), k.out);
        EXPECT_EQ(all.find("type")->text, "FXO");
    }
}

// Ring bursts as (time ms, on/off); the time the hotline call was placed,
// or -1. The debounce makes it 50 ms after the burst's start.
struct RingCase {
    // Name of the case, shown through SCOPED_TRACE.
    const char* name;
    const char* settings;
    // Each pair is a time in ms counted from the channel's creation and whether the ring signal
    // turns on (true) or off.
    std::vector<std::pair<int, bool>> script;
    int dialAt;
};

// With the default numRings of 2 and ring-timeout of 5000: a gap of 5100 ms (1000 to 6100)
// restarts the count, while 4990 ms (1000 to 5990) keeps it; an on state lasting 30 ms (3000 to
// 3030) is shorter than the debounce and is not counted.
TEST_F(FxoTest, RingBurstsAreCountedToTheHotlineCall)
{
    const char* base = R"({"uri":"300@gw","hotline":"200"})";
    const RingCase cases[] = {
        {"second burst", base, {{0, true}, {1000, false}, {5000, true}, {6000, false}}, 5050},
        {"one ring", R"({"uri":"300@gw","hotline":"200","numRings":1})", {{0, true}, {1000, false}}, 50},
        {"gap too long restarts the count", base,
         {{0, true}, {1000, false}, {6100, true}, {7100, false}, {11000, true}},
         11050},
        {"gap just short enough", base, {{0, true}, {1000, false}, {5990, true}}, 6040},
        {"glitch inside the debounce", base, {{0, true}, {1000, false}, {3000, true}, {3030, false}, {4000, true}},
         4050},
        {"no hotline", R"({"uri":"300@gw"})", {{0, true}, {1000, false}, {5000, true}}, -1},
        {"registration required", R"({"uri":"300@gw","hotline":"200","sipflags":2})",
         {{0, true}, {1000, false}, {5000, true}}, -1},
    };
    for (const RingCase& k : cases) {
        SCOPED_TRACE(k.name);
        make(k.settings);
        // dialAt is measured from here, so the fixture's starting clock of 7000000 ms drops out.
        int64_t start = fxo_clock_ms;
        int dialAt = -1;
        size_t next = 0;
        // Each virtual millisecond: apply a script step due at t, look for a dial record, then
        // tick once. A dial placed during the tick to t+1 is seen on the next pass with the clock
        // already at t+1, so dialAt is the tick that placed it.
        for (int t = 0; t <= 12000; t++) {
            if (next < k.script.size() && k.script[next].first == t)
                cas(k.script[next++].second ? 0x5 : 0xD);
            // Only the first dial text counts; later records are taken but ignored.
            for (const std::string& call : ua.take())
                if (call.starts_with("dial ") && dialAt < 0)
                    dialAt = static_cast<int>(fxo_clock_ms - start);
            advance(1);
        }
        EXPECT_EQ(dialAt, k.dialAt);
    }
}

// The number keeps digits, '+' and '*' and drops spaces, brackets and dashes, so "(343) 123-45-67"
// becomes 3431234567; '#', CR, LF, ':' and other reserved characters are percent-encoded. In the
// display name, quote and backslash are escaped, while CR, LF and 0x7f are dropped. Every dial
// text ends in "ts 3", the fixture's timeslot.
TEST_F(FxoTest, TheHotlineCallCarriesTheCallerHeardOnTheLine)
{
    struct Case {
        const char* settings;
        const char* number;
        const char* name;
        const char* dial;
    };
    const Case cases[] = {
        {R"({"uri":"300@gw.example","hotline":"200"})", "(343) 123-45-67", "Bob",
         R"(dial 0 sip:200@gw.example from "Bob" <sip:3431234567@gw.example> ts 3)"},
        {R"({"uri":"300@gw.example","hotline":"200@other:5070","realname":"Line \"1\"","proxy":"10.0.0.1"})", "", "",
         R"(dial 0 sip:200@other:5070 from "Line \"1\"" <sip:300@gw.example> route <sip:10.0.0.1;lr> ts 3)"},
        {R"({"uri":"300@gw.example","hotline":"200","transport":1})", "+7 (343) *21#", "",
         "dial 1 sip:200@gw.example from <sip:+7343*21%23@gw.example> ts 3"},
        // Nothing left of the number: the line's own address.
        {R"({"uri":"300@gw.example","hotline":"200"})", " () - ", "A",
         R"(dial 0 sip:200@gw.example from "A" <sip:300@gw.example> ts 3)"},
        // What a line could try: nothing breaks out of the quotes or the URI.
        {R"({"uri":"300@gw.example","hotline":"200"})", "1\r\nVia: x<>\"@;", "Ev\"il\\\r\nTo: <sip:x>\x7f",
         R"(dial 0 sip:200@gw.example from "Ev\"il\\To: <sip:x>" <sip:1%0D%0AVia%3Ax%3C%3E%22%40%3B@gw.example> ts 3)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.number);
        make(k.settings);
        // The callerId event goes out only when there is something to report; the fourth case
        // sends the name "A" with a number made only of separators.
        if (*k.number || *k.name)
            callerId(k.number, k.name);
        // Two debounced bursts reach the default numRings of 2 after 150 ms of virtual time, well
        // within the ring-timeout.
        ring(true);
        ring(false);
        ring(true);
        Texts calls = ua.take();
        ASSERT_EQ(calls.size(), 1u);
        // Everything from " [" on is dropped, so only the dial part before any bracketed suffix is
        // compared.
        std::string dial = calls[0].substr(0, calls[0].find(" ["));
        EXPECT_EQ(dial, k.dial);
        EXPECT_EQ(c->activeCall.calleeNumber.get(), dial.substr(7, dial.find(" from") - 7));
    }
}

TEST_F(FxoTest, TheHotlineCallIsAnsweredOrDropsTheRingingLine)
{
    const char* settingsText = R"({"uri":"300@gw","hotline":"200","numRings":1})";
    // Answered: the line is seized.
    make(settingsText);
    // With numRings 1 the first burst places the call; the detector is switched off, but the line
    // is not seized until the call is answered.
    ring(true);
    int call = c->activeCall.callId;
    EXPECT_EQ(line(), Texts{"cid off"});
    answered(call);
    EXPECT_EQ(state(), "Connected");
    EXPECT_EQ(line(), Texts{"cas 5"});
    ring(false);
    // 6000 ms exceeds the 5000 ms ring-timeout, which proves the timer no longer applies once the
    // call is connected.
    advance(6000);   // no ring timer once connected
    EXPECT_EQ(state(), "Connected");

    // The caller gives up first: CANCEL with the reason, the line answered
    // for 500 ms to drop it.
    make(settingsText);
    ring(true);
    call = c->activeCall.callId;
    // Earlier line and SIP records are discarded so the checks below see only what the timeout
    // produces.
    line();
    ua.take();
    ring(false);
    // ring(false) already let 50 ms pass, so the cancel fires 5050 ms after the off event, that
    // is, 5000 ms after the debounced off.
    advance(4999);
    EXPECT_EQ(state(), "Calling");
    advance(1);
    EXPECT_EQ(ua.take(), Texts{"hangup " + std::to_string(call) + " SIP;cause=487;text=\"ORIGINATOR_CANCEL\""});
    EXPECT_EQ(state(), "Drop Line");
    EXPECT_EQ(line(), Texts{"cas 5"});
    // The line stays seized for 500 ms in total (499 + 1) before going back on hook.
    advance(499);
    EXPECT_EQ(state(), "Drop Line");
    advance(1);
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(line(), (Texts{"cas 13", "cid on"}));

    // A ring while Calling keeps the call; the SIP side refuses: dropped.
    make(settingsText);
    ring(true);
    call = c->activeCall.callId;
    ring(false);
    // The second burst arrives while Calling; the same call stays active and no new one is placed.
    ring(true);
    line();
    disconnected(call);
    EXPECT_EQ(state(), "Drop Line");
    EXPECT_EQ(line(), Texts{"cas 5"});

    // The call cannot be placed at all.
    make(settingsText);
    // RecordingUa is told to fail the dial, so the failure appears in the log and the line is
    // dropped at once.
    ua.dialFails = true;
    ring(true);
    EXPECT_EQ(state(), "Drop Line");
    EXPECT_TRUE(logs->contains("ts 3: ua_dial_out(0, 'sip:200@gw', '<sip:300@gw>') error"));
    advance(500);
    EXPECT_EQ(state(), "Idle");
}

struct ClaimCase {
    const char* name;
    const char* settings;
    const char* called;
    int flags;
    bool secure;
    bool busyLine;
    bool codecOk;
    // 3 (the fixture's TS) when the line claimed the call, otherwise -1.
    int channel;   // after the offer: TS claimed, -1 not
    // The pending response status left on the event: it stays 404 when the line takes the call,
    // 486 or 488 when it refuses, and 404 when the call is not matched.
    int status;
    bool matched;
    const char* dialString;
};

// "Line" matches "LINE" regardless of case. With the default mg-prefix a 'p' follows the leading 8
// in the dial string, even when the pattern matched "34" further on; the rewrite case sets
// mg-prefix empty and gets no 'p'. A call that also carries EVF_PASS3 is not claimed.
TEST_F(FxoTest, SipCallsAreClaimedByTheOwnNumberInPassOneAndTheDialPlanInPassTwo)
{
    const char* plan = R"({"uri":"300@gw","dial-regexp":"^8"})";
    const ClaimCase cases[] = {
        {"own number", plan, "300", EVF_PASS1, false, false, true, 3, 404, true, ""},
        {"own number in other case", R"({"uri":"Line@gw"})", "LINE", EVF_PASS1, false, false, true, 3, 404, true, ""},
        {"own number, line busy", plan, "300", EVF_PASS1, false, true, true, -1, 486, true, ""},
        {"own number, no codec", plan, "300", EVF_PASS1, false, false, false, -1, 488, true, ""},
        {"own number, insecure", R"({"uri":"300@gw","sipflags":1})", "300", EVF_PASS1, false, false, true, -1, 486,
         false, ""},
        {"own number, secure", R"({"uri":"300@gw","sipflags":1})", "300", EVF_PASS1, true, false, true, 3, 404, true,
         ""},
        {"other number", plan, "301", EVF_PASS1, false, false, true, -1, 404, false, ""},
        {"plan in pass 1", plan, "8343", EVF_PASS1, false, false, true, -1, 404, false, ""},
        {"plan", plan, "83431234567", EVF_PASS2, false, false, true, 3, 404, false, "8p3431234567"},
        {"plan, unanchored match", R"({"uri":"300@gw","dial-regexp":"34"})", "83431", EVF_PASS2, false, false, true,
         3, 404, false, "8p3431"},
        {"plan with rewrite", R"({"uri":"300@gw","dial-regexp":"/^9(\\d+)/\\1","mg-prefix":""})", "95551",
         EVF_PASS2, false, false, true, 3, 404, false, "5551"},
        {"plan, no match", plan, "7555", EVF_PASS2, false, false, true, -1, 404, false, ""},
        {"plan, line busy", plan, "8555", EVF_PASS2, false, true, true, -1, 486, false, ""},
        {"plan, insecure", R"({"uri":"300@gw","dial-regexp":"^8","sipflags":1})", "8555", EVF_PASS2, false, false,
         true, -1, 486, false, ""},
        {"third pass", plan, "8555", EVF_PASS2 | EVF_PASS3, false, false, true, -1, 404, false, ""},
    };
    for (const ClaimCase& k : cases) {
        SCOPED_TRACE(k.name);
        make(k.settings);
        // A debounced ring makes the line busy before the offer arrives.
        if (k.busyLine)
            ring(true);
        // Decides whether RecordingUa's codec check succeeds; false leads to the 488 case and its
        // log line.
        ua.codecOk = k.codecOk;
        auto e = offer(21, k.called, k.flags, k.secure);
        EXPECT_EQ(e->channel, k.channel);
        EXPECT_EQ(e->status, k.status);
        EXPECT_EQ((e->flags & EVF_MATCHED) != 0, k.matched);
        if (k.channel >= 0) {
            EXPECT_EQ(state(), "Connected");
            EXPECT_EQ(c->activeCall.callId, 21);
            EXPECT_EQ(c->dialString, k.dialString);
        }
        if (k.status == 488) {
            EXPECT_TRUE(logs->contains("FXO[3]: no supported payloads"));
        }
    }
}

TEST_F(FxoTest, TakingAClaimedCallSeizesTheLineOrRefusesIt)
{
    // Two-stage dialling: seized, answered 1 ms later.
    make(R"({"uri":"300@gw"})");
    offer(21, "300", EVF_PASS1);
    EXPECT_EQ(line(), (Texts{"cas 5", "cid off"}));
    // Two identical codec records come from the single offer.
    EXPECT_EQ(ua.take(), (Texts{"codecs 21 [" + std::string(SIP_DEFAULT_CODECS) + "]",
                                "codecs 21 [" + std::string(SIP_DEFAULT_CODECS) + "]"}));
    advance(1);
    EXPECT_EQ(ua.take(), Texts{"answer 21"});
    EXPECT_EQ(state(), "Connected");

    // A bound call to a line in use is busy; one whose codecs fail is 488.
    call_event_t busy(3, 22);
    send(busy);
    // As in offer(), data is cleared after processing so the event holds nothing to complete.
    busy.data = -1;
    EXPECT_EQ(ua.take(), Texts{"response 22 486"});
    disconnected(21);
    EXPECT_EQ(state(), "Idle");
    ua.take();
    // The line is Idle again here, so the 488 comes only from the failed codec check.
    ua.codecOk = false;
    call_event_t refused(3, 23);
    send(refused);
    refused.data = -1;
    EXPECT_EQ(ua.take(), (Texts{"codecs 23 [" + std::string(SIP_DEFAULT_CODECS) + "]", "response 23 488"}));
    EXPECT_EQ(state(), "Idle");
}

// One SIP call dialled out on the line: what goes to the line and when.
// Steps: "tone" (dial tone reported), "done" (the tone generator's end),
// "+N" (N ms pass).
struct DialCase {
    const char* name;
    const char* settings;
    const char* called;
    // The step text, and the line texts expected right after that step.
    std::vector<std::pair<std::string, Texts>> steps;   // step, what the line got by then
};

// In pulse mode (flags 262144) a digit is sent as one pulse value, one less than its pulse count,
// with 0 as ten (value 9), '*' and '#' are skipped, and each value has length 6 (48 ms / 8). The
// wait after a digit fits 100 ms per pulse plus the interdigit gap: 8 takes 800 + 500 = 1300 ms,
// and with interdig 800, 3 takes 300 + 800 = 1100. DTMF ids follow dtmfOf, so '*' is 10, '#' is
// 11, 'a' is 12 and 'D' is 15. In the first case a 2000 ms pause follows the 8. Blind mode (flags
// 131072) ignores the tone and dials when dialtone-tm runs out.
TEST_F(FxoTest, DialStringsGoToTheLineAsDtmfOrPulsesWithTheirPauses)
{
    const DialCase cases[] = {
        {"dtmf with the long-distance pause", R"({"uri":"300@gw","dial-regexp":"^8"})", "8351",
         {{"+7999", {}},
          {"tone", {"dtmf 8"}},
          {"done", {}},
          {"+1999", {}},
          {"+1", {"dtmf 3"}},
          {"done", {"dtmf 5"}},
          {"done", {"dtmf 1"}},
          {"done", {}}}},
        {"dtmf letters and signs", R"({"uri":"300@gw","dial-regexp":"^[*#a-dA-D]"})", "*#aD9",
         {{"tone", {"dtmf 10"}}, {"done", {"dtmf 11"}}, {"done", {"dtmf 12"}}, {"done", {"dtmf 15"}},
          {"done", {"dtmf 9"}}, {"done", {}}}},
        {"pulses: 0 is ten, signs skipped", R"({"uri":"300@gw","dial-regexp":"^8","flags":262144})", "8*0#2",
         {{"tone", {"pulse 7/6"}},
          {"+1299", {}},
          {"+1", {}},       // the pause after the prefix
          {"+1999", {}},
          {"+1", {"pulse 9/6"}},
          {"+1499", {}},
          {"+1", {"pulse 1/6"}},
          {"+699", {}},
          {"+1", {}}}},
        {"pulses with a longer gap", R"({"uri":"300@gw","dial-regexp":"^3","flags":262144,"interdig":800})", "31",
         {{"tone", {"pulse 2/6"}}, {"+1099", {}}, {"+1", {"pulse 0/6"}}, {"+899", {}}, {"+1", {}}}},
        {"blind: no dial tone awaited", R"({"uri":"300@gw","dial-regexp":"^5","flags":131072,"dialtone-tm":3000})",
         "57",
         {{"tone", {}}, {"+2999", {}}, {"+1", {"dtmf 5"}}, {"done", {"dtmf 7"}}, {"done", {}}}},
    };
    for (const DialCase& k : cases) {
        SCOPED_TRACE(k.name);
        make(k.settings);
        offer(31, k.called, EVF_PASS2);
        // Seizing and offer records are discarded so each step sees only its own output.
        line();
        ua.take();
        for (const auto& [step, expected] : k.steps) {
            SCOPED_TRACE(step);
            // "tone" reports dial tone, "done" ends the current tone, and anything else is "+N",
            // where N milliseconds pass.
            if (step == "tone")
                progress(FXOChannel::PROGRESS_DIAL_TONE);
            else if (step == "done")
                toneCompleted();
            else
                advance(std::stoi(step.substr(1)));
            EXPECT_EQ(line(), expected);
        }
        // Everything dialled: the caller gets the answer.
        EXPECT_EQ(ua.take(), Texts{"answer 31"});
        EXPECT_EQ(state(), "Connected");
    }
}

TEST_F(FxoTest, BusyBurstsCloseTogetherEndTheCall)
{
    struct Case {
        const char* name;
        const char* settings;
        std::vector<uint32_t> bursts;
        // With the default busyDisc of 3, gaps of 9600 ticks keep the count while 9601 restarts
        // it. Across the wrap the gaps are 0x1800 and 0x1000 because ticks are compared as
        // unsigned 32-bit values. 6600 to 20000 is a long gap, so the count restarts.
        int hangupAt;   // index of the burst that ends the call, -1 none
    };
    const Case cases[] = {
        {"three bursts", "{}", {1000, 6600, 12200}, 2},
        {"at the window's edge", "{}", {1000, 10600, 20200}, 2},
        {"just beyond it", "{}", {1000, 10601, 20202, 29803}, -1},
        {"a long gap restarts the count", "{}", {1000, 6600, 20000, 25600, 31200}, 4},
        {"across the clock's wrap", "{}", {0xFFFFE000u, 0xFFFFF800u, 0x00000800u}, 2},
        {"five wanted", R"({"busyDisc":5})", {0, 5000, 10000, 15000, 20000}, 4},
        {"one is enough", R"({"busyDisc":1})", {0}, 0},
        {"switched off", R"({"busyDisc":0})", {0, 100, 200, 300}, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string s = k.settings;
        // The URI is inserted right after '{', with a comma only when the original settings were
        // not the empty "{}".
        s.insert(1, std::string(R"("uri":"300@gw")") + (s.size() > 2 ? "," : ""));
        make(s.c_str());
        // The own-number call is claimed and, 1 ms later, answered, so the bursts below arrive
        // while Connected.
        offer(41, "300", EVF_PASS1);
        advance(1);
        ua.take();
        int ended = -1;
        for (size_t i = 0; i < k.bursts.size(); i++) {
            progress(FXOChannel::PROGRESS_BUSY, k.bursts[i]);
            for (const std::string& call : ua.take())
                if (call == "hangup 41" && ended < 0)
                    ended = static_cast<int>(i);
        }
        EXPECT_EQ(ended, k.hangupAt);
        EXPECT_EQ(state(), k.hangupAt >= 0 ? "Idle" : "Connected");
    }

    // Busy tone on an idle line means nothing.
    make(R"({"uri":"300@gw","busyDisc":1})");
    // ticks 0 with busyDisc 1 would end a connected call; on an idle line no hangup follows.
    progress(FXOChannel::PROGRESS_BUSY, 0);
    EXPECT_EQ(ua.take(), Texts{});
    EXPECT_EQ(state(), "Idle");
}

TEST_F(FxoTest, ALineWithoutDialToneIsTakenOutOfServiceAndRetested)
{
    make(R"({"uri":"300@gw","dial-regexp":"^8"})");
    offer(51, "8555", EVF_PASS2);
    line();
    ua.take();
    // The default dialtone-tm of 8000 ms runs out with no dial tone reported, which gives the 502.
    advance(7999);
    EXPECT_EQ(state(), "Connected");
    advance(1);
    EXPECT_EQ(ua.take(), Texts{"response 51 502 reason SIP;cause=502;text=\"No dialtone\", "
                               "Q.850;cause=27;location=TN;text=\"No dialtone\""});
    EXPECT_TRUE(logs->contains("ts 3: no dialtone"));
    EXPECT_EQ(state(), "NoDialtone");
    // The call is given up (callId -1) and the line goes back on hook.
    EXPECT_EQ(c->activeCall.callId, -1);
    EXPECT_EQ(line(), (Texts{"cas 13", "cid on"}));
    // Out of service: calls to the plan are refused.
    EXPECT_EQ(offer(52, "8555", EVF_PASS2)->status, 486);

    // Every minute the line is seized for a dial-tone test.
    advance(59999);
    EXPECT_EQ(state(), "NoDialtone");
    advance(1);
    EXPECT_EQ(state(), "TestLine");
    EXPECT_EQ(line(), (Texts{"cas 5", "cid off"}));
    advance(8000);
    EXPECT_EQ(state(), "NoDialtone");
    EXPECT_EQ(line(), (Texts{"cas 13", "cid on"}));
    advance(60000);
    EXPECT_EQ(state(), "TestLine");
    line();
    // Dial tone found during the test returns the line to service and puts it back on hook.
    progress(FXOChannel::PROGRESS_DIAL_TONE);
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(line(), (Texts{"cas 13", "cid on"}));
    // Once the line is back in service, no further tests seize it.
    advance(120000);
    EXPECT_EQ(state(), "Idle");

    // Ringing brings a line out of service to Ringing; blind dialling to Idle.
    offer(53, "8555", EVF_PASS2);
    advance(8000);
    ASSERT_EQ(state(), "NoDialtone");
    // Switching to blind dialling (flags 131072) brings the line out of service at once, and it
    // stays out of retests.
    settings(R"({"uri":"300@gw","dial-regexp":"^8","flags":131072})");
    EXPECT_EQ(state(), "Idle");
    advance(60000);
    EXPECT_EQ(state(), "Idle");
}

TEST_F(FxoTest, TheEndOfACallPutsTheLineBackOnHook)
{
    // How the call is ended: a disconnect for call 61, an EV_HANGUP on the timeslot, or a
    // disconnect for an unrelated call id.
    enum End { FAR_END, HANGUP_ASKED, OTHER_CALL };
    struct Case {
        const char* name;
        End end;
        Texts sip;
        bool ends;
    };
    const Case cases[] = {
        {"far end hangs up", FAR_END, {}, true},
        {"hang-up asked (the module lost its clock)", HANGUP_ASKED, {"hangup 61"}, true},
        {"another call's end changes nothing", OTHER_CALL, {}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make(R"({"uri":"300@gw"})");
        offer(61, "300", EVF_PASS1);
        advance(1);
        ua.take();
        line();
        if (k.end == HANGUP_ASKED) {
            // EV_HANGUP makes the line send its own hangup for call 61, hence the SIP record
            // expected in that case.
            channel_event_t e(TS, EV_HANGUP, 0);
            send(e);
        } else {
            disconnected(k.end == FAR_END ? 61 : 99);
        }
        EXPECT_EQ(ua.take(), k.sip);
        EXPECT_EQ(state(), k.ends ? "Idle" : "Connected");
        EXPECT_EQ(line(), k.ends ? (Texts{"cas 13", "cid on"}) : Texts{});
    }
}

// The FXO line on the first FO01 port: the module's driver (run here pass by
// pass) takes the line on and off hook; the port's LEDs show the line.
TEST_F(FxoTest, TheFo01PortHooksThroughItsModuleAndShowsTheLineOnItsLeds)
{
    // mkdtemp replaces the X's with a fresh directory; platform_set_root points the LED paths
    // under it.
    char dir[] = "/tmp/fo01-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir;
    platform_set_root(root);
    auto led = [&](const std::string& name) {
        std::ifstream f(root + "/sys/class/leds/" + name + "/brightness");
        std::string text;
        f >> text;
        return text;
    };
    for (const char* name : {"port1", "port1g", "port1y"}) {
        std::filesystem::create_directories(root + "/sys/class/leds/" + name);
        // Each brightness file starts as "-", so reading "0" or "1" proves the channel wrote to
        // it.
        std::ofstream(root + "/sys/class/leds/" + name + "/brightness") << "-";
    }
    // FPGA slot 1 reports an FO01 module, and the driver for index 0 is entered in moduleTable[0]
    // so the channel can reach it.
    module_slots_reset();
    fpga->setModuleType(1, MODULE_FO01);
    auto driver = std::make_unique<FO01>(0);
    moduleTable[0] = driver.get();
    auto polls = [&](int n) {
        for (int i = 0; i < n; i++)
            driver->poll();
    };
    auto hook = [&] { return fpga->moduleState(1)["hook"].get<std::string>(); };
    // Enough driver passes for the module to report its hook state as on before any channel
    // exists.
    polls(300);
    ASSERT_EQ(hook(), "on");

    // Off the module ports there is no module to ask.
    make<FO01Channel>("{}", 5);
    // Timeslot 5 is not one of the module's ports, so setOnHook has no module to ask and returns
    // -1.
    EXPECT_EQ(c->setOnHook(false), -1);

    // make resets the timeslot-5 channel before this one is built on timeslot 254, the first FO01
    // port.
    FO01Channel& port = make<FO01Channel>(R"({"uri":"300@gw"})", 254);
    EXPECT_EQ(port.getTypeName(), std::string("FO01"));
    EXPECT_EQ(led("port1g"), "0");
    EXPECT_EQ(led("port1y"), "0");
    channel_event_t registered(254, EV_ENDPOINT_REGISTERED, 0);
    send(registered);
    EXPECT_EQ(led("port1g"), "1");

    // The offer is built by hand here because offer() sends to the fixture's TS, not to timeslot
    // 254.
    auto call = std::make_unique<call_event_t>(-1, 71);
    call->called = "300";
    call->flags = EVF_PASS1;
    c->processEvent(call.get());
    call->data = -1;
    EXPECT_EQ(state(), "Connected");
    EXPECT_EQ(led("port1y"), "1");
    // The driver changes the module's hook only on its next passes, so two polls follow each
    // change.
    polls(2);
    EXPECT_EQ(hook(), "off");
    disconnected(71);
    EXPECT_EQ(led("port1y"), "0");
    polls(2);
    EXPECT_EQ(hook(), "on");

    // Deleted while the line is seized: the LEDs go out and the module's line
    // goes back on hook.
    call = std::make_unique<call_event_t>(-1, 72);
    call->called = "300";
    call->flags = EVF_PASS1;
    c->processEvent(call.get());
    call->data = -1;
    polls(2);
    ASSERT_EQ(hook(), "off");
    // The channel is destroyed while still seized, and the next polls show the module going back
    // on hook.
    c.reset();
    polls(2);
    EXPECT_EQ(hook(), "on");
    for (const char* name : {"port1", "port1g", "port1y"})
        EXPECT_EQ(led(name), "0") << name;

    // The table entry is cleared before the driver is destroyed so moduleTable never points at a
    // freed driver; then the root is restored and the temporary tree removed.
    moduleTable[0] = nullptr;
    driver.reset();
    platform_set_root("");
    std::filesystem::remove_all(root);
}

}  // namespace
