/*
 * LogRate's windows last 1000 ms from the first call after the previous window ended, not clock
 * seconds, and report logs the held count and clears it.
 */
#include "core/log_rate.h"

#include <chrono>

#include "core/log.h"

LogRate::LogRate(const char* what_, uint32_t family_, int level_, int per_second_)
    : what(what_), family(family_), level(level_), per_second(per_second_)
{
}

bool LogRate::allow(int64_t now_ms)
{
    // With per_second 5, six calls between 0 and 100 ms give five trues and held 1; a call at 1200
    // ms first logs "1 more not logged", then opens a new window.
    if (!started || now_ms - second_start >= 1000) {
        report();
        started = true;
        second_start = now_ms;
        written = 0;
    }
    if (written < per_second) {
        ++written;
        return true;
    }
    ++held;
    return false;
}

void LogRate::flush(int64_t now_ms)
{
    if (held && now_ms - second_start >= 1000)
        report();
}

void LogRate::report()
{
    if (held)
        LOG(family, level, "%s: %llu more not logged", what, static_cast<unsigned long long>(held));
    held = 0;
}

int64_t log_rate_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
