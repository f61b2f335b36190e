// The daemon's one logging path: syslog, filtered by family and level.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log_seam.h"  // the families

extern uint32_t log_family_mask;
// The syslog settings write changes it while every thread logs.
extern std::atomic<int> log_level;

void log(uint32_t family, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vlog(uint32_t family, int level, const char* fmt, va_list ap);

void log_open();   // syslog identity "linegw", LOG_PID | LOG_PERROR, LOG_DAEMON
void log_close();

// Tests capture what would go to syslog; null restores syslog.
using log_sink_t = void (*)(int level, const char* text);
void log_set_sink(log_sink_t sink);

// Text a peer sent (a login name, a user agent, a URI, a request) as a log
// line may carry it: control characters escaped ("\n", "\r", "\t", "\xHH"),
// so that it can neither start a line of its own nor rewrite one on a
// terminal, and cut after limit bytes with a mark that gives its length, so
// that it cannot fill the log. A character of several bytes is kept whole.
// A name or a header gets LOG_TEXT_LIMIT; a whole request or record shown at
// once LOG_MESSAGE_LIMIT: its command and first members, not a megabyte.
constexpr size_t LOG_TEXT_LIMIT = 64;
constexpr size_t LOG_MESSAGE_LIMIT = 1024;
std::string log_safe_text(std::string_view text, size_t limit = LOG_TEXT_LIMIT);

// Whether a message of the family and level would be written.
inline bool log_wanted(uint32_t family, int level)
{
    return (family & log_family_mask) && log_level.load(std::memory_order_relaxed) >= level;
}

// Every message starts with "%s:%d: " and the file and line that log it. The
// arguments of a message the level or family filters out are not evaluated:
// the calls' paths log texts that cost to build.
#define LOG(family, level, fmt, ...)                                                                        \
    (log_wanted((family), (level))                                                                           \
         ? log((family), (level), "%s:%d: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__) \
         : (void)0)
