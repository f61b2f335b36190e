// Built as C++17: the POSIX zone header of the date library does not
// compile as C++20, whose <chrono> has a type of the same name.
#include "services/local_time.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <date/ptz.h>
#include <date/tz.h>

#include "core/log.h"

namespace {

std::atomic<wall_time_source_t> wall_source{nullptr};

// The bad zone texts already logged; guarded by its mutex.
std::mutex bad_zone_mutex;
std::string last_bad_zone;

// Whether daylight-saving time is in force: the offset at t is above the
// year's least one. (The date library leaves the saving of a POSIX zone
// without rules unset, so it cannot be read from there.)
template <class Zone>
bool posix_dst(const Zone& zone, date::sys_seconds t)
{
    using namespace std::chrono;
    auto offset = [&](date::sys_seconds at) { return zone.get_info(at).offset; };
    auto year = date::year_month_day{date::floor<date::days>(t)}.year();
    seconds least = std::min(offset(date::sys_days{year / date::January / 1}),
                             offset(date::sys_days{year / date::July / 1}));
    return offset(t) > least;
}

template <class Zoned>
void fill(const Zoned& zoned, bool dst, std::tm* out)
{
    using namespace std::chrono;
    auto local = zoned.get_local_time();
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<seconds> hms{date::floor<seconds>(local - day)};
    *out = std::tm{};
    out->tm_year = static_cast<int>(ymd.year()) - 1900;
    out->tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    out->tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out->tm_hour = static_cast<int>(hms.hours().count());
    out->tm_min = static_cast<int>(hms.minutes().count());
    out->tm_sec = static_cast<int>(hms.seconds().count());
    out->tm_wday = static_cast<int>(date::weekday{day}.c_encoding());
    date::local_days jan1{ymd.year() / date::January / 1};
    out->tm_yday = static_cast<int>((day - jan1).count());
    out->tm_isdst = dst ? 1 : 0;
}

void utc(time_t t, std::tm* out) { gmtime_r(&t, out); }

}  // namespace

bool local_time(const std::string& zone, time_t t, std::tm* out)
{
    using namespace std::chrono;
    if (zone.empty()) {
        utc(t, out);
        return true;
    }
    auto when = date::sys_seconds{seconds{t}};
    std::string name = zone[0] == ':' ? zone.substr(1) : zone;
    try {
        auto zoned = date::make_zoned(date::locate_zone(name), when);
        fill(zoned, zoned.get_info().save != minutes{0}, out);
        return true;
    } catch (const std::exception&) {
        // not a zone name
    }
    try {
        Posix::time_zone posix{zone};
        fill(date::zoned_time<seconds, Posix::time_zone>{posix, when}, posix_dst(posix, when), out);
        return true;
    } catch (const std::exception&) {
        // not a POSIX text either
    }
    {
        std::lock_guard<std::mutex> lock(bad_zone_mutex);
        if (zone != last_bad_zone) {
            last_bad_zone = zone;
            LOG(LOGF_GENERAL, 4, "time zone \"%s\" is neither a zone name nor a POSIX TZ text; UTC is used",
                zone.c_str());
        }
    }
    utc(t, out);
    return false;
}

void local_time_set_source(wall_time_source_t source) { wall_source.store(source); }

time_t local_time_now()
{
    wall_time_source_t source = wall_source.load();
    return source ? source() : time(nullptr);
}
