#include <gtest/gtest.h>

#include "core/log_rate.h"
#include "support/log_capture.h"

TEST(Log, FiltersByLevelAndFamily)
{
    LogCapture cap(5);
    LOG(LOGF_GENERAL, 5, "kept %d", 1);
    LOG(LOGF_GENERAL, 6, "dropped by level");
    uint32_t saved = log_family_mask;
    log_family_mask = LOGF_BOARD;
    LOG(LOGF_WEB, 3, "dropped by family");
    log_family_mask = saved;
    auto lines = cap.all();
    ASSERT_EQ(lines.size(), 1u);
    int line = __LINE__ - 8;
    EXPECT_EQ(lines[0], "log_test.cpp:" + std::to_string(line) + ": kept 1");
}

// A kind of line goes out five times a second; the rest are counted and the
// count logged once their second is over, by the next line or a flush.
TEST(Log, RateBoundsOneKindOfLineAndCountsTheRest)
{
    LogCapture cap(7);
    LogRate rate("test: refusals", LOGF_GENERAL, 6);
    int allowed = 0;
    for (int i = 0; i < 100; i++)
        allowed += rate.allow(1000 + i);
    EXPECT_EQ(allowed, 5);
    rate.flush(1999);  // the second is not over
    EXPECT_EQ(cap.count("not logged"), 0u);
    EXPECT_TRUE(rate.allow(2000));
    EXPECT_EQ(cap.count("test: refusals: 95 more not logged"), 1u);
    for (int i = 0; i < 10; i++)
        rate.allow(2001);
    rate.flush(2500);
    EXPECT_EQ(cap.count("not logged"), 1u);
    rate.flush(3000);
    rate.flush(4000);
    EXPECT_EQ(cap.count("test: refusals: 6 more not logged"), 1u);
    EXPECT_TRUE(rate.allow(5000));
    EXPECT_EQ(cap.all().size(), 2u) << "nothing held back, nothing reported";
}

// Text from a peer can neither start nor rewrite a log line, nor fill the log.
TEST(Log, PeerTextIsEscapedAndCut)
{
    std::string big(900000, 'a');
    struct {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"bob", LOG_TEXT_LIMIT, "bob"},
        {"", LOG_TEXT_LIMIT, ""},
        {"x\nlinegw[1]: admin from [::1]: logged in", LOG_TEXT_LIMIT,
         "x\\nlinegw[1]: admin from [::1]: logged in"},
        {"a\rb\tc", LOG_TEXT_LIMIT, "a\\rb\\tc"},
        {std::string("n\0u\x1b[2Jl\x7f", 9), LOG_TEXT_LIMIT, "n\\x00u\\x1b[2Jl\\x7f"},
        {"\xc2\x9b" "31m \xc2\xa0", LOG_TEXT_LIMIT, "\\xc2\\x9b31m \xc2\xa0"},   // C1 CSI escaped, NBSP kept
        {"Иван", LOG_TEXT_LIMIT, "Иван"},
        {"back\\slash \"quoted\"", LOG_TEXT_LIMIT, "back\\slash \"quoted\""},
        {big, LOG_TEXT_LIMIT, std::string(64, 'a') + "...[900000 bytes]"},
        {std::string(64, 'a'), LOG_TEXT_LIMIT, std::string(64, 'a')},
        {"abcdef", 3, "abc...[6 bytes]"},
        {"ab\ncd", 3, "ab...[5 bytes]"},      // an escape is never cut in two
        {"aЖb", 2, "a...[4 bytes]"},          // nor a character of two bytes
        {"aЖb", 3, "aЖ...[4 bytes]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_safe_text(c.in, c.limit), c.out) << c.in.substr(0, 80);
}
