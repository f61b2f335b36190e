// Local time in a configured zone: zone names and POSIX texts with and
// without daylight-saving rules, every field the callers read, and a zone
// that is neither.
#include <gtest/gtest.h>

#include "services/local_time.h"
#include "support/log_capture.h"

namespace {

// 2024-01-10 18:30:05 UTC, a Wednesday.
constexpr time_t WINTER = 1704911405;
// SUMMER is exactly 182 days after WINTER, so the UTC clock time is the same (18:30:05) and day of
// year moves from 9 to 191; in a zone with daylight saving the local hour moves one later, as the
// New York rows show (13:30 in winter, 14:30 in summer).
constexpr time_t SUMMER = WINTER + 182 * 86400;   // 2024-07-10

// Fields follow std::tm: year since 1900 (124), month and day of year from 0, weekday from Sunday
// as 0. The ":Asia/Yekaterinburg" row at WINTER + 3600 crosses local midnight: 19:30 UTC plus 5 h
// is 00:30 Thursday the 11th, day 10.
TEST(LocalTime, ZonesByNameAndByPosixText)
{
    struct Row {
        const char* zone;
        time_t t;
        int year, mon, mday, hour, min, sec, wday, yday, isdst;
    } rows[] = {
        {"", WINTER, 124, 0, 10, 18, 30, 5, 3, 9, 0},
        {"YEKT-5", WINTER, 124, 0, 10, 23, 30, 5, 3, 9, 0},
        {"Asia/Yekaterinburg", WINTER, 124, 0, 10, 23, 30, 5, 3, 9, 0},
        {":Asia/Yekaterinburg", WINTER + 3600, 124, 0, 11, 0, 30, 5, 4, 10, 0},
        {"EST5EDT,M3.2.0,M11.1.0", WINTER, 124, 0, 10, 13, 30, 5, 3, 9, 0},
        {"EST5EDT,M3.2.0,M11.1.0", SUMMER, 124, 6, 10, 14, 30, 5, 3, 191, 1},
        {"America/New_York", SUMMER, 124, 6, 10, 14, 30, 5, 3, 191, 1},
        {"UTC0", SUMMER, 124, 6, 10, 18, 30, 5, 3, 191, 0},
    };
    for (const Row& r : rows) {
        std::tm tm{};
        EXPECT_TRUE(local_time(r.zone, r.t, &tm)) << r.zone;
        int got[] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday,
                     tm.tm_isdst};
        int want[] = {r.year, r.mon, r.mday, r.hour, r.min, r.sec, r.wday, r.yday, r.isdst};
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(got[i], want[i]) << r.zone << " field " << i;
    }
}

// Both calls return false, the tm is still filled as UTC (hour 18), and only one log line results.
TEST(LocalTime, AZoneThatIsNeitherIsUtcAndLoggedOnce)
{
    LogCapture logs;
    std::tm tm{};
    EXPECT_FALSE(local_time("Nowhere/Atlantis!", WINTER, &tm));
    EXPECT_EQ(tm.tm_hour, 18);
    EXPECT_FALSE(local_time("Nowhere/Atlantis!", WINTER, &tm));
    EXPECT_EQ(logs.count("time zone \"Nowhere/Atlantis!\" is neither a zone name nor a POSIX TZ text"), 1u);
}

}  // namespace
