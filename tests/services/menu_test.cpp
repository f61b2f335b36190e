// The voice menus that change a subscriber's settings, one table each: the
// keys a subscriber presses, the record the owning line gets, the prompts in
// the order the media processor played them, and when the call was
// answered and ended (ms after it came, on the virtual clock). The service
// check and the password step come with every menu: refused without the
// service bit, a wrong password and a retry, "#" with nothing entered, a
// password with "*" and A-D.
#include <gtest/gtest.h>

#include "menu_fixture.h"
#include "services/dvo_ask_password.h"

namespace {

using Prompts = std::vector<std::string>;
using Records = std::vector<std::string>;

// Names are as played() reports them, without ".raw"; START and END ask for the first and the
// second time of a window.
const Prompts PASSWORD = {"vm-enterpassword", "vm-and_press_hash"};
const Prompts START = {"ivr-enter_time", "ivr-start", "ivr-service"};
const Prompts END = {"ivr-enter_time", "ivr-end", "ivr-service"};

// a is taken by value, so chains such as PASSWORD + NUMBER + SET build a new list in playing order
// and leave the shared constants unchanged.
Prompts operator+(Prompts a, const Prompts& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct MenuCase {
    const char* name;
    const char* called;
    uint32_t flags;          // the subscriber's flag word
    const char* password;    // the subscriber's service password
    const char* script;
    Prompts prompts;
    Records records;
    int answeredAt;
    int endedAt;
    const char* caller = "201@gw";
};

class Menus : public testing::Test, public MenuFixture {
protected:
    // Rows share one fixture and take call ids 41, 42, and so on. ASSERT stops at a call that got
    // no service channel. Each row must end with an empty manager and no open media connection, so
    // no row inherits another's leftovers.
    void check(const std::vector<MenuCase>& cases)
    {
        int callId = 40;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            owner->flags = c.flags;
            owner->password = c.password;
            Outcome o = run(c.called, c.script, c.caller, ++callId);
            ASSERT_GE(o.id, 1000);
            EXPECT_EQ(o.prompts, c.prompts);
            EXPECT_EQ(o.records, c.records);
            EXPECT_EQ(o.answeredAt, c.answeredAt);
            EXPECT_EQ(o.endedAt, c.endedAt);
            // The user agent would report the end; the channel and its
            // connection go with it.
            dispatch(new disconnect_event_t(o.id, callId));
            EXPECT_EQ(manager->size(), 0u);
            EXPECT_EQ(msp_open_connections.load(), 0);
        }
    }
};

// The tone code sits in bits 8 and up, one above MenuFixture::digit's index: 1 is '0', 11 is '*',
// 13 to 16 are 'a' to 'd' in lower case; 0, 17, -1 and 0x7FFF are rejected and leave c at 0. Times
// must be four digits HHMM with hour 00-23 and minute 00-59: 2400 and 1260 fail on range, any
// non-digit or empty text fails.
TEST(MenuDigits, RemoteDigitsAndTimesOfDay)
{
    struct {
        int data;
        char c;   // 0: ignored
    } digits[] = {{1 << 8, '0'}, {10 << 8, '9'}, {11 << 8, '*'}, {12 << 8, '#'}, {13 << 8, 'a'}, {16 << 8, 'd'},
                  {0, 0},        {17 << 8, 0},   {-1, 0},        {0x7FFF << 8, 0}};
    for (const auto& d : digits) {
        char c = 0;
        EXPECT_EQ(dvo_remote_digit(d.data, &c), d.c != 0) << d.data;
        EXPECT_EQ(c, d.c) << d.data;
    }
    for (const char* t : {"0000", "0800", "1730", "2359"})
        EXPECT_TRUE(dvo_time_valid(t)) << t;
    for (const char* t : {"2460", "0975", "2400", "1260", "08#0", "*800", "0a00", ""})
        EXPECT_FALSE(dvo_time_valid(t)) << t;
}

// Calls are answered at 500 ms; a menu with nothing to ask plays its confirmation at once and
// releases 1600 ms later (2100), one behind a password 1600 ms after the accepted "#" (1300 + 1600
// = 2900). Keys A-D are stored in lower case, so "12*A" matches the password "12*a".
TEST_F(Menus, Confirmations)
{
    // A record is "<subscriber key> <JSON>", keyed by the caller, so the caller nobody owns gets
    // 301@gw.
    const char* DND_ON = R"(201@gw {"dnd":true,"uri":"201@gw"})";
    check({
        {"do-not-disturb on", "110", 4, "", "w2200", {"ivr-dnd", "ivr-set"}, {DND_ON}, 500, 2100},
        {"without the service bit: released unanswered", "110", 0xFFFF & ~4u, "", "w2200", {}, {}, -1, 500},
        {"do-not-disturb off", "111", 4, "", "w2200", {"ivr-dnd", "ivr-cancelled"},
         {R"(201@gw {"dnd":false,"uri":"201@gw"})"}, 500, 2100},
        {"call waiting on, with a password of * and A-D", "120", 16 | 32, "12*a", "w1300 k12*A# w1600",
         PASSWORD + Prompts{"ivr-cw", "ivr-on"}, {R"(201@gw {"cw":true,"uri":"201@gw"})"}, 500, 2900},
        {"a wrong password, then the right one", "121", 16 | 32, "12*a", "w1300 k11# w800 k12*A# w1600",
         PASSWORD + Prompts{"vm-invalidpassword", "ivr-cw", "ivr-off"}, {R"(201@gw {"cw":false,"uri":"201@gw"})"},
         500, 3700},
        {"# with nothing entered is wrong; 20 s of silence then releases", "121", 16 | 32, "12*a",
         "w1300 k# w20800", PASSWORD + Prompts{"vm-invalidpassword"}, {}, 500, 22100},
        {"a password without protection is not asked", "131", 64, "12", "w2200",
         {"ivr-call_forwarding_has_been_cancelled"}, {R"(201@gw {"fw":"","uri":"201@gw"})"}, 500, 2100},
        {"forward on busy cancelled", "133", 128, "", "w2200", {"ivr-call_forwarding_has_been_cancelled"},
         {R"(201@gw {"fwb":"","uri":"201@gw"})"}, 500, 2100},
        {"forward on no answer cancelled, refused without its bit", "135", 64 | 128, "", "w600", {}, {}, -1, 500},
        {"forward in a window cancelled", "137", 512, "", "w2200", {"ivr-call_forwarding_has_been_cancelled"},
         {R"(201@gw {"fwtm":"","uri":"201@gw"})"}, 500, 2100},
        {"password removed", "141", 32, "", "w2200", {"vm-passcancelled"}, {R"(201@gw {"pass":"","uri":"201@gw"})"},
         500, 2100},
        {"do-not-disturb window cancelled", "151", 8, "", "w2200", {"ivr-dnd", "ivr-cancelled"},
         {R"(201@gw {"dndT":"","uri":"201@gw"})"}, 500, 2100},
        {"cancel all: no check, every member", "190", 0, "", "w2200", {"vm-all_dvo_cancelled"},
         {R"(201@gw {"cw":false,"dnd":false,"dndT":"","fw":"","fwb":"","fwna":"","fwtm":"","pass":"","uri":"201@gw"})"},
         500, 2100},
        {"cancel all asks a password that is set, protection or not", "190", 0, "77", "w1300 k77# w1600",
         PASSWORD + Prompts{"vm-all_dvo_cancelled"},
         {R"(201@gw {"cw":false,"dnd":false,"dndT":"","fw":"","fwb":"","fwna":"","fwtm":"","pass":"","uri":"201@gw"})"},
         500, 2900},
        {"the password prompt a key stopped reports its end after the pass: the confirmation still plays",
         "110", 4 | 32, "5", "w1300 k5# f w1600", PASSWORD + Prompts{"ivr-dnd", "ivr-set"}, {DND_ON}, 500, 2900},
        {"the caller hangs up during the password: nothing changes", "110", 4 | 32, "5", "w1300 k5 x w5000",
         PASSWORD, {}, 500, -1},
        {"a phone nobody owns: no check, no password", "110", 0, "5", "w2200", {"ivr-dnd", "ivr-set"},
         {R"(301@gw {"dnd":true,"uri":"301@gw"})"}, 500, 2100, "301@gw"},
    });
}

// Release here is 3800 ms after the last entry: 1300 + 3800 = 5100. Window records are
// "number:HHMM-HHMM", no-answer records "number:delay" with the delay possibly empty; a time is
// taken on its fourth key with no "#". Silence releases 20 s after the last key (1300 + 20000 =
// 21300). In the invalid-times row: 1300 + 800 + 3 × 2800 + 800 + 2800 + 3800 = 17900.
TEST_F(Menus, CallForwarding)
{
    const Prompts SET = {"ivr-call_forwarding_has_been_set"};
    const Prompts NUMBER = {"ivr-enter_ext"};
    check({
        {"forward all", "130", 64, "", "w1300 k555# w3800", NUMBER + SET, {R"(201@gw {"fw":"555","uri":"201@gw"})"},
         500, 5100},
        {"without the service bit", "130", 128, "", "w600", {}, {}, -1, 500},
        {"forward on busy, * and A-D in the number", "132", 128, "", "w1300 k1*A# w3800", NUMBER + SET,
         {R"(201@gw {"fwb":"1*a","uri":"201@gw"})"}, 500, 5100},
        {"an empty number is asked again", "130", 64, "", "w1300 k# w800 k7# w3800",
         NUMBER + Prompts{"vm-fail_auth", "ivr-enter_ext"} + SET, {R"(201@gw {"fw":"7","uri":"201@gw"})"}, 500,
         5900},
        {"behind a password", "130", 64 | 32, "4", "w1300 k4# w800 k8# w3800", PASSWORD + NUMBER + SET,
         {R"(201@gw {"fw":"8","uri":"201@gw"})"}, 500, 5900},
        {"in a time window, taken on the fourth digit", "136", 512, "", "w1300 k12# w800 k0800 w800 k1730 w3800",
         NUMBER + START + END + SET, {R"(201@gw {"fwtm":"12:0800-1730","uri":"201@gw"})"}, 500, 6700},
        {"times that are none: 2460, 0975, # inside, 2400; 2359 and 0000 taken", "136", 512, "",
         "w1300 k12# w800 k2460 w2800 k0975 w2800 k08#0 w2800 k2359 w800 k2400 w2800 k0000 w3800",
         NUMBER + START + Prompts{"ivr-invalid_value"} + START + Prompts{"ivr-invalid_value"} + START +
             Prompts{"ivr-invalid_value"} + START + END + Prompts{"ivr-invalid_value"} + END + SET,
         {R"(201@gw {"fwtm":"12:2359-0000","uri":"201@gw"})"}, 500, 17900},
        {"on no answer, with its delay", "134", 256, "", "w1300 k5# w800 k30# w3800",
         NUMBER + Prompts{"ivr-enter_timeout", "vm-and_press_hash"} + SET, {R"(201@gw {"fwna":"5:30","uri":"201@gw"})"},
         500, 5900},
        {"an empty delay", "134", 256, "", "w1300 k5# w800 k# w3800",
         NUMBER + Prompts{"ivr-enter_timeout", "vm-and_press_hash"} + SET, {R"(201@gw {"fwna":"5:","uri":"201@gw"})"},
         500, 5900},
        {"20 s without a key", "130", 64, "", "w1300 k55 w20000", NUMBER, {}, 500, 21300},
        {"the caller hangs up before the #", "134", 256, "", "w1300 k5# w800 k30 x", NUMBER +
         Prompts{"ivr-enter_timeout", "vm-and_press_hash"}, {}, 500, -1},
    });
}

// The old password is asked only when one is set. A differing or empty repetition plays
// "vm-mismatch" and asks the repetition again; an empty first entry plays "ivr-invalid_value" and
// asks the new password anew. Release is 2800 ms after the last "#": 1300 + 800 + 800 + 2800 =
// 5700.
TEST_F(Menus, ServicePassword)
{
    const Prompts NEW = {"vm-newpassword", "vm-and_press_hash"};
    const Prompts REENTER = {"vm-reenterpassword"};
    const Prompts CHANGED = {"vm-passchanged"};
    check({
        {"the old password first, then the new one twice", "140", 32, "9", "w1300 k9# w800 k4321# w800 k4321# w2800",
         PASSWORD + NEW + REENTER + CHANGED, {R"(201@gw {"pass":"4321","uri":"201@gw"})"}, 500, 5700},
        {"without the password service", "140", 0xFFFF & ~32u, "", "w600", {}, {}, -1, 500},
        {"entries that differ are asked again", "140", 32, "", "w1300 k1# w800 k2# w800 k3# w800 k3# w2800",
         NEW + REENTER + Prompts{"vm-mismatch"} + REENTER + CHANGED, {R"(201@gw {"pass":"3","uri":"201@gw"})"}, 500,
         6500},
        {"an empty entry; * and A-D are part of it", "140", 32, "", "w1300 k# w800 k*B# w800 k*B# w2800",
         NEW + Prompts{"ivr-invalid_value"} + NEW + REENTER + CHANGED, {R"(201@gw {"pass":"*b","uri":"201@gw"})"},
         500, 5700},
        {"an empty repetition is a mismatch", "140", 32, "", "w1300 k1# w800 k# w800 k1# w800 k1# w2800",
         NEW + REENTER + Prompts{"vm-mismatch"} + REENTER + CHANGED, {R"(201@gw {"pass":"1","uri":"201@gw"})"}, 500,
         6500},
    });
    // Checked once after all rows, so this shows only that some call reached the password service.
    EXPECT_TRUE(logs.contains("---> DVOSetPassword: Incoming call, ts="));
}

// The record is "start-end" with no number, and a start later than the end is accepted as crossing
// midnight. Release is 3800 ms after the end time: 2100 + 3800 = 5900.
TEST_F(Menus, DoNotDisturbWindow)
{
    const Prompts SET = {"ivr-dnd_set"};
    check({
        {"across midnight", "150", 8, "", "w1300 k2200 w800 k0600 w3800", START + END + SET,
         {R"(201@gw {"dndT":"2200-0600","uri":"201@gw"})"}, 500, 5900},
        {"without the service bit", "150", 4, "", "w600", {}, {}, -1, 500},
        {"2400, 1260 and # inside refused; 0000 and 2359 taken", "150", 8, "",
         "w1300 k2400 w1600 k1260 w1600 k000# w1600 k0000 w800 k2359 w3800",
         START + Prompts{"ivr-invalid_value"} + START + Prompts{"ivr-invalid_value"} + START +
             Prompts{"ivr-invalid_value"} + START + END + SET,
         {R"(201@gw {"dndT":"0000-2359","uri":"201@gw"})"}, 500, 10700},
        {"20 s without the fourth digit", "150", 8, "", "w1300 k22 w20000", START, {}, 500, 21300},
    });
}

}  // namespace
