// The number rules of the channel settings: how a text splits into pattern
// and rewrite, and what applying the rule does to a number.
#include <gtest/gtest.h>

#include "core/pattern_setting.h"

namespace {

TEST(PatternSettingTest, SplitsIntoPatternAndRewrite)
{
    struct {
        const char* text;
        const char* pattern;
        const char* rewrite;
    } cases[] = {
        {"/^8(.*)/\\1", "^8(.*)", "\\1"},
        {"/^00/+/", "^00", "+/"},     // the slash after the second belongs to the rewrite
        {"/^8\\/9/7", "^8\\/9", "7"},  // an escaped slash stays in the pattern, backslash and all
        {"/^0/", "^0", ""},
        {"^9", "^9", ""},
        {"/abc", "/abc", ""},         // no second slash: the whole text, slash included
        {"/a\\/", "/a\\/", ""},
        {"/", "/", ""},
        {"//x", "", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string p = "?", r = "?";
        PatternSetting::split(c.text, &p, &r);
        EXPECT_EQ(p, c.pattern) << c.text;
        EXPECT_EQ(r, c.rewrite) << c.text;
        PatternSetting s(c.text);
        EXPECT_EQ(s.text(), c.text);
        EXPECT_EQ(s.pattern(), c.pattern);
        EXPECT_EQ(s.rewrite(), c.rewrite);
    }
}

TEST(PatternSettingTest, AppliesTheRuleToANumber)
{
    struct {
        const char* setting;
        const char* number;
        bool holds;
        const char* after;
    } cases[] = {
        {"/^8(.*)/\\1", "8123", true, "123"},
        {"/^8(.*)/\\1", "9123", false, "9123"},
        {"/^0/+49", "0301", true, "+49301"},
        {"/1/x", "a1b1", true, "axb1"},          // the first match only
        {"/(\\d)(\\d)/\\2\\1\\0", "12", true, "2112"},
        {"/^1/\\2", "123", false, "123"},        // a rewrite naming a missing group changes nothing
        {"^9", "912", true, "912"},              // no rewrite: a match anywhere, number unchanged
        {"2", "912", true, "912"},
        {"^9", "19", false, "19"},
        {"/^0/", "0301", true, "0301"},          // an empty rewrite is no rewrite
        {"/abc", "x/abcx", true, "x/abcx"},
        {"", "912", false, "912"},               // an empty pattern is not in force
        {"//x", "912", false, "912"},
        {"/(^1/x", "123", false, "123"},         // nor is one that does not compile
    };
    for (const auto& c : cases) {
        PatternSetting s(c.setting);
        std::string number = c.number;
        EXPECT_EQ(s.apply(number), c.holds) << c.setting << " on " << c.number;
        EXPECT_EQ(number, c.after) << c.setting << " on " << c.number;
    }
}

TEST(PatternSettingTest, ANumberCompletesByTheRuleOrByItsLength)
{
    struct {
        const char* setting;
        const char* number;
        int maxDigits;
        bool complete;
        const char* after;
    } cases[] = {
        {"/^8(...)$/\\1", "8123", 12, true, "123"},   // the rule holds: complete, rewritten
        {"^0[1-9]..$", "0301", 12, true, "0301"},
        {"^0[1-9]..$", "030", 3, true, "030"},         // the rule does not hold, the length does
        {"^0[1-9]..$", "030", 4, false, "030"},
        {"", "1234", 4, true, "1234"},                 // no rule: the length alone
        {"", "123", 4, false, "123"},
    };
    for (const auto& c : cases) {
        PatternSetting s(c.setting);
        std::string number = c.number;
        EXPECT_EQ(s.numberComplete(number, c.maxDigits), c.complete) << c.setting << " on " << c.number;
        EXPECT_EQ(number, c.after) << c.setting << " on " << c.number;
    }
}

TEST(PatternSettingTest, APatternThatDoesNotCompileSaysWhy)
{
    PatternSetting s;
    EXPECT_TRUE(s.assign("/^0/+49"));
    EXPECT_TRUE(s.inForce());
    EXPECT_FALSE(s.assign("/(^0/+49"));
    EXPECT_FALSE(s.inForce());
    EXPECT_EQ(s.pattern(), "(^0");
    EXPECT_FALSE(s.error().empty());
    EXPECT_EQ(s.text(), "/(^0/+49");
    EXPECT_TRUE(s.assign(""));
    EXPECT_FALSE(s.inForce());
}

}  // namespace
