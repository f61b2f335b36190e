/*
 * Sends EV_CHANNEL_SETTINGS events for single timeslots through dispatchEvent under
 * channel_table_mutex and checks what ends up in channel_table. After each event a test reads the
 * type name of the object in a slot, counts the slots in use, or compares object pointers to see
 * whether the object was kept, replaced or deleted. The suite enters its own network namespace
 * once before its tests, and the test that makes a TAP channel skips when that failed. TearDown
 * deletes and nulls every slot, so each test starts from an empty table.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/own_net_namespace.h"

namespace {

// A parse failure is only an EXPECT: the test goes on and the value parsed so far is still
// dispatched.
JsonValue parse(const char* text)
{
    JsonValue v;
    MemDataSource src(text);
    EXPECT_TRUE(v.parse(src)) << text;
    return v;
}

// The channels that need a media-processor connection get one from the
// simulator; a TAP interface is made in the test's own network namespace.
class CreateChannel : public ::testing::Test, public MspSimFixture {
protected:
    // Runs once before the first test of the suite; in_namespace records whether the namespace
    // could be entered.
    static void SetUpTestSuite() { in_namespace = enter_own_net_namespace(); }
    static inline bool in_namespace = false;
    void TearDown() override
    {
        for (auto& c : channel_table) {
            delete c;
            c = nullptr;
        }
    }
    // The object in the slot, if any, is kept, replaced or deleted by the dispatch itself; the
    // helper holds the mutex only for the call.
    void settings(int ts, const char* json)
    {
        MutexLock lock(channel_table_mutex);
        dispatchEvent(new JsonEvent_t(ts, EV_CHANNEL_SETTINGS, parse(json)));
    }
    // An empty slot reads as "-", so a missing channel compares like any type name.
    std::string type(int ts)
    {
        AbstractChannel* c = channel_table[ts];
        return c ? c->getTypeName() : "-";
    }
    // Counts the slots in use over the whole table, spans included.
    int count()
    {
        int n = 0;
        for (auto* c : channel_table)
            n += c != nullptr;
        return n;
    }
};

}  // namespace

TEST_F(CreateChannel, EveryTypeOfTheTable)
{
    if (!in_namespace)
        GTEST_SKIP() << "a TAP interface needs a network namespace of its own (root)";
    // Each name goes to its own timeslot, 0, 1, 2 and so on, so the 22 names fill slots 0 to 21.
    const char* types[] = {"FXS", "FS01", "FXO", "FO01", "1IND", "R1.5", "R2", "R2DTMF", "PPS",
                           "АДАСЭ", "МБ", "EM", "SL", "R232", "R422", "R485", "DS", "SS7lnk",
                           "SS7", "TAP", "RTP", "DEFLECTOR"};
    int ts = 0;
    for (const char* t : types) {
        // Builds the smallest settings, for example {"type":"FXS"} for slot 0.
        settings(ts, (std::string("{\"type\":\"") + t + "\"}").c_str());
        EXPECT_EQ(type(ts), t);
        ts++;
    }
    // With 22 names ts ends at 22: exactly one object per name and no type filling more than its
    // own slot.
    EXPECT_EQ(count(), ts);
}

// The Cyrillic type names may come \u-escaped: the same channel class.
TEST_F(CreateChannel, TypeNamesWrittenWithEscapes)
{
    struct Case {
        const char* literal;
        const char* escaped;
    } cases[] = {
        {R"({"type":"АДАСЭ"})", R"({"type":"\u0410\u0414\u0410\u0421\u042d"})"},
        {R"({"type":"МБ"})", R"({"type":"\u041C\u0411"})"},
    };
    // Slot 1 gets the literal name and slot 2 the escaped one; the second case replaces both
    // objects of the first, since the type changes.
    for (const Case& k : cases) {
        settings(1, k.literal);
        settings(2, k.escaped);
        ASSERT_NE(channel_table[1], nullptr) << k.literal;
        ASSERT_NE(channel_table[2], nullptr) << k.escaped;
        EXPECT_EQ(type(2), type(1));
        const AbstractChannel& fromLiteral = *channel_table[1];
        const AbstractChannel& fromEscaped = *channel_table[2];
        // typeid of a reference to a polymorphic class gives the dynamic type, so this checks the
        // class and not only the name it reports.
        EXPECT_EQ(typeid(fromEscaped), typeid(fromLiteral)) << k.escaped;
        // Written either way, the name keeps the channel.
        AbstractChannel* kept = channel_table[2];
        // The escaped and literal names compare equal once decoded, so the same type keeps the
        // existing object instead of making a new one.
        settings(2, k.literal);
        EXPECT_EQ(channel_table[2], kept);
    }
}

TEST_F(CreateChannel, KeepReplaceDelete)
{
    settings(5, R"({"type":"FXS"})");
    AbstractChannel* first = channel_table[5];
    ASSERT_NE(first, nullptr);
    // A settings change with the same type goes to the existing object, whose pointer stays the
    // same.
    settings(5, R"({"type":"FXS","x":1})");
    EXPECT_EQ(channel_table[5], first);  // same type: the object stays
    settings(5, R"({"type":"FXO"})");
    EXPECT_EQ(type(5), "FXO");
    // Settings without a type delete the object and leave the slot empty.
    settings(5, "{}");
    EXPECT_EQ(type(5), "-");
    settings(5, "{}");  // nothing there: nothing happens
    EXPECT_EQ(count(), 0);
    // The highest slot of the table takes a channel like any other.
    settings(255, R"({"type":"R485"})");
    EXPECT_EQ(type(255), "R485");
}

TEST_F(CreateChannel, UnknownOrMissingTypeDeletesTheOldObject)
{
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"type":"XYZ"})", "channel 8: unknown channel type XYZ"},
        {R"({"type":"fxs"})", "channel 8: unknown channel type fxs"},  // byte-wise: case counts
        {R"({"other":1})", "channel 8: unknown channel type "},
        {R"({"type":5})", "channel 8: unknown channel type "},
        {"[1]", "channel 8: unknown channel type "},
    };
    // Each case first puts an FXS at slot 7 so there is an old object for the bad settings to
    // delete; the message names it channel 8, one above its timeslot.
    for (const auto& c : cases) {
        settings(7, R"({"type":"FXS"})");
        // Made after the FXS is set, so the capture starts just before the failing settings.
        LogCapture cap;
        settings(7, c.json);
        EXPECT_EQ(type(7), "-") << c.json;
        EXPECT_TRUE(cap.contains(c.message)) << c.json;
    }
}

TEST_F(CreateChannel, PriSpans)
{
    // A PRI set at 16 fills slots 1 to 31 of the span 0 to 31, leaving slot 0 empty: 31 channels.
    settings(16, R"({"type":"PRI"})");
    EXPECT_EQ(count(), 31);
    EXPECT_EQ(type(0), "-");
    EXPECT_EQ(type(1), "PRI");
    EXPECT_EQ(type(31), "PRI");

    AbstractChannel* b20 = channel_table[20];
    // Emptying a B-channel slot of a span leaves the whole span as it is.
    settings(20, "{}");  // not the D-channel slot: nothing deleted
    EXPECT_EQ(channel_table[20], b20);
    EXPECT_EQ(count(), 31);
    settings(16, "{}");  // the D-channel slot takes the span down
    EXPECT_EQ(count(), 0);

    settings(32, R"({"type":"FXS"})");
    settings(40, R"({"type":"FXO"})");
    // Slot 48 lies in the span of slots 32 to 63: slots 33 to 63 become PRI, replacing the FXO at
    // 40, and the FXS at 32 stays, so 31 plus 1 gives 32.
    settings(48, R"({"type":"PRI"})");
    EXPECT_EQ(type(32), "FXS");  // slot 0 of the span is untouched
    EXPECT_EQ(type(40), "PRI");  // replaced
    EXPECT_EQ(type(63), "PRI");
    EXPECT_EQ(type(64), "-");
    EXPECT_EQ(count(), 32);

    // Setting the span from its slot 0 still fills slots 1 to 31 only.
    settings(0, R"({"type":"PRI"})");  // from slot 0: the span, but nothing at 0
    EXPECT_EQ(type(0), "-");
    EXPECT_EQ(type(1), "PRI");
}
