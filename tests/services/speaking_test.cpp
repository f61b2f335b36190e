// The own-number announcement: the digit groups of a caller's number by the
// play log, refusal without the service bit or without an answer, and a
// refusal that the manager's second offer does not repeat. The intercept:
// answer, ACK, REFER with the target, the final NOTIFY, each 5 s limit, and
// the releases without a group or a ringing call, against a stand-in for
// the proxy's dialog search.
#include <gtest/gtest.h>

#include <algorithm>

#include "menu_fixture.h"
#include "services/digit_speaker.h"
#include "services/dvo_current_time.h"
#include "services/dvo_intercept.h"
#include "services/dvo_my_number.h"
#include "services/local_time.h"
#include "ua/ua_events.h"

namespace {

using Prompts = std::vector<std::string>;

class OwnNumber : public testing::Test, public MenuFixture {};

// Digits are read in pairs from the end, a lone first digit alone: "12345" is 1, 23, 45, spoken
// "1", "20" "3", "40" "5". Punctuation is dropped ("+7 (123) 45" is 712345), a pair starting with
// 0 is two digits ("100" gives "1", "0", "0") and a teen is one file ("2015" gives "20", "15").
// Answered calls take 0 ms and end at 800; without bit 1 the call is refused at 0, for a caller
// nobody owns at 500.
TEST_F(OwnNumber, SpeaksTheCallersDigitsInGroups)
{
    struct {
        const char* name;
        const char* number;
        uint32_t flags;
        const char* caller;
        Prompts prompts;
        int answeredAt, endedAt;
    } cases[] = {
        {"12345", "12345", 1, "201@gw", {"1", "20", "3", "40", "5"}, 0, 800},
        {"punctuation", "+7 (123) 45", 1, "201@gw", {"70", "1", "20", "3", "40", "5"}, 0, 800},
        {"100", "100", 1 | 2, "201@gw", {"1", "0", "0"}, 0, 800},
        {"a leading zero", "0123", 1, "201@gw", {"0", "1", "20", "3"}, 0, 800},
        {"42", "42", 1, "201@gw", {"40", "2"}, 0, 800},
        {"a teen", "2015", 1, "201@gw", {"20", "15"}, 0, 800},
        {"no digits", "anonymous", 1, "201@gw", {}, 0, 800},
        {"without the own-number bit", "12345", 2, "201@gw", {}, -1, 0},
        {"nobody answers for the caller", "12345", 1, "301@gw", {}, -1, 500},
    };
    int callId = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner->flags = c.flags;
        // The service number is 100 and the number spoken comes from the caller number, not the
        // caller's address.
        Outcome o = run("100", "w1000", c.caller, ++callId, c.number);
        Prompts expected;
        // The intro prompt is expected only for answered calls; "anonymous" yields the intro and
        // no digits.
        if (c.answeredAt >= 0)
            expected.push_back("ivr-you_are_number");
        for (const auto& group : c.prompts)
            expected.push_back("digits/" + group);
        EXPECT_EQ(o.prompts, expected);
        EXPECT_EQ(o.answeredAt, c.answeredAt);
        EXPECT_EQ(o.endedAt, c.endedAt);
        // The channel is still found here because the disconnect comes only on the next line.
        EXPECT_STREQ(manager->find(o.id)->getTypeName(), "currentTime");
        dispatch(new disconnect_event_t(o.id, callId));
    }
    EXPECT_EQ(manager->size(), 0u);
}

// The answer is in the question when both of the manager's offers bring
// it: the refusal is made once.
TEST_F(OwnNumber, ARefusalHangsUpOnce)
{
    owner->flags = 0;
    dispatch(call(40, "100"));
    run_queue();
    auto lines = ua.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hangup 40"), 1) << testing::PrintToString(lines);
    // A second of virtual time must bring no further request, so the second offer adds no hangup.
    advance(1000);
    EXPECT_TRUE(ua.take().empty());
}

TEST_F(OwnNumber, WithoutItsPromptTheNumberIsStillSpoken)
{
    // With the intro file gone the playback skips it; the digits and the 800 ms release stay the
    // same.
    std::filesystem::remove(root + "/usr/share/linegw/sounds/ivr-you_are_number.raw");
    owner->flags = 1;
    Outcome o = run("100", "w1400", "201@gw", 40, "42");
    EXPECT_EQ(o.prompts, (Prompts{"digits/40", "digits/2"}));
    EXPECT_EQ(o.endedAt, 800);
}

// start takes the number, a prefix and suffix applied to the last group only (23 gives "20",
// "h-3n"), and a feminine flag that turns a final 1 or 2 into "1f" or "2f" but leaves 12 as "12".
// With both a prefix and feminine set, 2 gives "h-2n".
TEST(DigitSpeakerTest, DayMinuteAndHourForms)
{
    struct {
        int n;
        const char* prefix;
        const char* suffix;
        bool feminine;
        std::vector<std::string> groups;
    } cases[] = {
        {5, "h-", "n", false, {"h-5n"}},   {15, "h-", "n", false, {"h-15n"}}, {20, "h-", "n", false, {"h-20n"}},
        {23, "h-", "n", false, {"20", "h-3n"}}, {0, "", "", false, {"0"}},  {21, "", "", false, {"20", "1"}},
        {1, "", "", true, {"1f"}},           {42, "", "", true, {"40", "2f"}}, {12, "", "", true, {"12"}},
        {2, "h-", "n", true, {"h-2n"}},
    };
    for (const auto& c : cases) {
        DigitSpeaker speaker;
        speaker.start(std::to_string(c.n), c.prefix, c.suffix, c.feminine);
        std::vector<std::string> groups;
        while (!speaker.done()) {
            std::string file = speaker.next();
            // Keeps the part after the last '/' and drops the four characters of ".raw".
            groups.push_back(file.substr(file.rfind('/') + 1, file.size() - file.rfind('/') - 5));
        }
        EXPECT_EQ(groups, c.groups) << c.n;
    }
}

// The clock the time service reads: a fixed instant.
time_t now_utc;
time_t fixed_clock() { return now_utc; }

class CurrentTime : public testing::Test, public MenuFixture {
protected:
    // Replacing the clock makes every call read now_utc; TearDown passes nullptr so later tests
    // get the default source back.
    void SetUp() override { local_time_set_source(fixed_clock); }
    void TearDown() override { local_time_set_source(nullptr); }
};

// Order: weekday, day as an ordinal, month from 0, hours, the hour word, minutes, the minute word.
// YEKT-5 at 16:01 UTC is 21:01: "day-0", 23 as "20" "h-3n", "mon-2", 21 as "20" "1" with "hour", 1
// minute as "1f" with "minute". The midnight row is 16:01 + 2:59 = 19:00 UTC, 00:00 Monday the
// 24th local. New York on 23 March is already on summer time (UTC-4), so 12:01.
TEST_F(CurrentTime, WeekdayDayMonthHoursAndMinutesInTheZone)
{
    // 2025-03-23, a Sunday, 16:01:00 UTC.
    const time_t sunday = 1742745660;
    struct {
        const char* name;
        const char* tz;   // null: no "tz" set at all
        time_t utc;
        Prompts prompts;
    } cases[] = {
        {"Sunday 23 March 21:01", "YEKT-5", sunday,
         {"day-0", "d:20", "d:h-3n", "mon-2", "d:20", "d:1", "hour", "d:1f", "minute"}},
        {"the same instant two hours west", "MSK-3", sunday,
         {"day-0", "d:20", "d:h-3n", "mon-2", "d:19", "hours", "d:1f", "minute"}},
        {"and in summer time of New York", "EST5EDT,M3.2.0,M11.1.0", sunday,
         {"day-0", "d:20", "d:h-3n", "mon-2", "d:12", "hours", "d:1f", "minute"}},
        {"an empty tz is YEKT-5", "", sunday,
         {"day-0", "d:20", "d:h-3n", "mon-2", "d:20", "d:1", "hour", "d:1f", "minute"}},
        {"no tz yet is YEKT-5", nullptr, sunday,
         {"day-0", "d:20", "d:h-3n", "mon-2", "d:20", "d:1", "hour", "d:1f", "minute"}},
        {"midnight", "YEKT-5", sunday + 2 * 3600 + 59 * 60,
         {"day-1", "d:20", "d:h-4n", "mon-2", "d:0", "hours", "d:0", "minutes"}},
        {"12:22 on the first of January", "YEKT-5", 1735716120,
         {"day-3", "d:h-1n", "mon-0", "d:12", "hours", "d:20", "d:2f", "minutes-i"}},
        {"02:05 on the 15th", "YEKT-5", 1736888700, {"day-3", "d:h-15n", "mon-0", "d:2", "hours-a", "d:5", "minutes"}},
        {"11:11 on the 20th", "YEKT-5", 1737353460,
         {"day-1", "d:h-20n", "mon-0", "d:11", "hours", "d:11", "minutes"}},
        {"22:21 on the 31st", "YEKT-5", 1738344060,
         {"day-5", "d:30", "d:h-1n", "mon-0", "d:20", "d:2", "hours-a", "d:20", "d:1f", "minute"}},
    };
    int callId = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings are reset for each row so a tz from the previous row cannot carry into the row
        // that sets none.
        global_settings_reset();
        global_settings_apply(json_of(R"({"dvoCurrentTime":"101"})"));
        if (c.tz) {
            JsonValue tz;
            tz["tz"] = json_string(c.tz);
            global_settings_apply(tz);
        }
        now_utc = c.utc;
        owner->flags = 2;
        Outcome o = run("101", "w1000", "201@gw", ++callId);
        Prompts expected;
        for (const auto& p : c.prompts)
            expected.push_back(p.rfind("d:", 0) == 0 ? "digits/" + p.substr(2) : "time/" + p);
        EXPECT_EQ(o.prompts, expected);
        EXPECT_EQ(o.answeredAt, 0);
        EXPECT_EQ(o.endedAt, 800);
        EXPECT_STREQ(manager->find(o.id)->getTypeName(), "currentTime");
        dispatch(new disconnect_event_t(o.id, callId));
    }
}

TEST_F(CurrentTime, RefusedWithoutItsBitOrAnAnswer)
{
    global_settings_apply(json_of(R"({"dvoCurrentTime":"101"})"));
    now_utc = 1742745660;
    // Bit 2 is the time service's; without it the call is refused at 0 ms, while a caller nobody
    // answers for is released at 500.
    owner->flags = 1;   // the own number, not the time
    Outcome o = run("101", "w1000");
    EXPECT_TRUE(o.prompts.empty());
    EXPECT_EQ(o.answeredAt, -1);
    EXPECT_EQ(o.endedAt, 0);
    dispatch(new disconnect_event_t(o.id, 40));
    o = run("101", "w1000", "301@gw", 41);
    EXPECT_EQ(o.answeredAt, -1);
    EXPECT_EQ(o.endedAt, 500);
}

// The word for 1 and 21 takes no ending; 2, 4, 22 and 34 take the given form; 0, 5, 11, 20 and 30
// take "s". DVOCurrentTime appends this to "hour" or "minute", so 22 minutes become "minutes-i".
TEST(TimeWords, Endings)
{
    struct {
        int n;
        const char* hours;
        const char* minutes;
    } cases[] = {{1, "", ""}, {2, "s-a", "s-i"}, {4, "s-a", "s-i"}, {5, "s", "s"}, {11, "s", "s"}, {20, "s", "s"},
                 {21, "", ""}, {22, "s-a", "s-i"}, {30, "s", "s"}, {34, "s-a", "s-i"}, {0, "s", "s"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(DVOCurrentTime::ending(c.n, "s-a"), c.hours) << c.n;
        EXPECT_STREQ(DVOCurrentTime::ending(c.n, "s-i"), c.minutes) << c.n;
    }
}

// The proxy's dialog search as the intercept asks it.
std::string searched;
std::string ringing;
// Notes the group and its members in set order, then answers with whatever ringing holds; an empty
// ringing stands for no ringing call.
std::string search_stand_in(const std::string& group, std::set<std::string>& members)
{
    searched = group + ":";
    for (const auto& m : members)
        searched += " " + m;
    return ringing;
}

// Passed through unchanged as the REFER target.
const char* const TARGET = "<sip:100@10.0.0.5?Replaces=c1%3Bto-tag%3Dt%3Bfrom-tag%3Df%3Bearly-only>";

class Intercept : public testing::Test, public MenuFixture {
protected:
    void SetUp() override
    {
        owner->group = "A";
        other = new StandInOwner("202@gw");
        other->group = "A";
        channel_table[6] = other;
        intercept_set_dialog_search(search_stand_in);
        searched.clear();
        ringing = TARGET;
    }
    void TearDown() override { intercept_set_dialog_search(nullptr); }

    // The intercept call's channel.
    int start(int callId, const std::string& caller = "201@gw")
    {
        dispatch(call(callId, "160", caller));
        int id = -1;
        for (const auto& line : finished())
            if (line.rfind("bound ", 0) == 0)
                id = std::stoi(line.substr(line.rfind(' ') + 1));
        finished().clear();
        run_queue();
        // The placing's codec check is not the intercept's doing.
        auto& calls = ua.calls;
        // Only "codecs" lines are dropped, so every other request the intercept makes stays for
        // the tests to check.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& l) { return l.rfind("codecs ", 0) == 0; }),
                    calls.end());
        return id;
    }
    // By default a 200 ACK of the INVITE; other methods or statuses let a test send an
    // acknowledgement the intercept must ignore.
    void ack(int id, int callId, const char* method = "INVITE", int status = 200)
    {
        auto* a = new call_ack_t;
        a->channel = id;
        a->data = callId;
        a->method = method;
        a->status = status;
        dispatch(a);
    }
    // The body is always a 200 sipfrag; only event, state and content type vary.
    void notify(int id, int callId, const char* event, const char* state, const char* type = "message",
                const char* subtype = "sipfrag")
    {
        auto* n = new call_notify_t;
        n->channel = id;
        n->data = callId;
        n->event = event;
        n->subscription_state = state;
        n->content_type = type;
        n->content_subtype = subtype;
        n->body = "SIP/2.0 200 OK\r\n";
        dispatch(n);
    }

    StandInOwner* other;
};

TEST_F(Intercept, AnswersTransfersByReferAndEndsOnTheFinalNotify)
{
    int id = start(40);
    ASSERT_GE(id, 1000);
    EXPECT_EQ(searched, "A: 201@gw 202@gw");
    EXPECT_EQ(ua.take(), std::vector<std::string>{"answer 40"});

    // No media for it.
    auto* media = new rtp_event_t;
    media->channel = id;
    media->data = 40;
    size_t commands = sim->commands().size();
    dispatch(media);
    EXPECT_EQ(sim->commands().size(), commands);

    // A 180 is not the ACK of the answer, so no REFER follows until the 200 on the next line.
    ack(id, 40, "INVITE", 180);   // not the ACK of the answer
    ack(id, 40);
    EXPECT_EQ(ua.take(), std::vector<std::string>{std::string("send_refer 40 ") + TARGET});
    // Only a NOTIFY of the refer event whose state is terminated and whose body is message/sipfrag
    // ends the call; an active subscription, another event or a text/plain body are ignored. The
    // matching is case-insensitive and allows parameters, as "Refer;id=2" and
    // "Terminated;reason=noresource" show.
    notify(id, 40, "refer", "active;expires=60");
    notify(id, 40, "presence", "terminated");
    notify(id, 40, "refer", "terminated", "text", "plain");
    EXPECT_TRUE(ua.take().empty());
    notify(id, 40, "Refer;id=2", "Terminated;reason=noresource", "Message", "SIPFRAG");
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 40"});
    dispatch(new disconnect_event_t(id, 40));
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(msp_open_connections.load(), 0);
}

TEST_F(Intercept, EachWaitEndsTheCallAfter5Seconds)
{
    // No ACK.
    int id = start(40);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"answer 40"});
    // No hangup at 4999 ms but one at 5000: the limit counts from the answer.
    advance(4999);
    EXPECT_TRUE(ua.take().empty());
    advance(1);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 40"});
    dispatch(new disconnect_event_t(id, 40));

    // No final NOTIFY.
    id = start(41);
    advance(2000);
    // The ACK comes 2000 ms after the answer and the next limit counts 5 s from it, not from the
    // answer.
    ack(id, 41);
    ua.take();
    advance(4999);
    EXPECT_TRUE(ua.take().empty());
    advance(1);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 41"});
    dispatch(new disconnect_event_t(id, 41));
    EXPECT_EQ(manager->size(), 0u);
}

TEST_F(Intercept, ReleasedUnansweredWithoutAGroupOrARingingCall)
{
    struct {
        const char* name;
        const char* group;
        const char* caller;
        const char* ringing;
        int endedAt;
    } cases[] = {
        {"no intercept group", "", "201@gw", TARGET, 0},
        {"nothing rings in the group", "A", "201@gw", "", 0},
        {"nobody answers for the caller", "A", "301@gw", TARGET, 500},
    };
    int callId = 40;
    // Each row waits up to 500 ms in 1 ms steps for the first request; it must be a hangup with no
    // answer before it. An empty group or no ringing call releases at 0 ms, a caller nobody owns
    // at 500.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner->group = c.group;
        ringing = c.ringing;
        int id = start(++callId, c.caller);
        int t = 0;
        while (t < 500 && ua.calls.empty()) {
            advance(1);
            t++;
        }
        EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup " + std::to_string(callId)});
        EXPECT_EQ(t, c.endedAt);
        dispatch(new disconnect_event_t(id, callId));
    }
    EXPECT_EQ(manager->size(), 0u);
}

}  // namespace
