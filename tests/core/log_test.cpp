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
