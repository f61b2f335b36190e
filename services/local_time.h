// Local time in a configured time zone, computed without the process's TZ
// variable (setting it races the time conversions other threads' libraries
// make). A zone is what the global "tz" setting holds: a zone name of the
// system's zoneinfo ("Asia/Yekaterinburg", ":Europe/Berlin") or a POSIX TZ
// text with or without daylight-saving rules ("YEKT-5",
// "EST5EDT,M3.2.0,M11.1.0"). The lines' time windows and the time
// announcement share it. Any thread.
#pragma once

#include <ctime>
#include <string>

// The broken-down local time of t in zone (tm_year, tm_mon, tm_mday,
// tm_hour, tm_min, tm_sec, tm_wday, tm_yday and tm_isdst filled in). An
// empty zone is UTC; a zone that is neither a name nor a POSIX text is
// logged (once per text) and read as UTC, as the C library reads one.
// False for such a zone.
bool local_time(const std::string& zone, time_t t, std::tm* out);

// The wall clock the callers read (time(nullptr)); tests install their own,
// null restores it.
typedef time_t (*wall_time_source_t)();
void local_time_set_source(wall_time_source_t source);
time_t local_time_now();
