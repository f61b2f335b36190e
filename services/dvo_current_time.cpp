/*
 * Speaks the current local date and time once the service check grants it. onGranted computes the
 * time in the zone. Each playback end then either speaks the next digit group or moves the state
 * through weekday, day of month, month, the hour and its word, and the minute and its word, then
 * hangs up. A file that fails to play hangs up.
 */
#include "services/dvo_current_time.h"

#include "services/dvo_record.h"
#include "services/global_settings.h"
#include "services/local_time.h"

namespace {

std::string time_sound(const std::string& name) { return SERVICE_SOUND("time/") + name + ".raw"; }

}  // namespace

const char* DVOCurrentTime::ending(int n, const char* few)
{
    // Above 20 only the last digit decides: hour 3 gives "hours-a", hour 11 gives "hours" and hour
    // 21 gives "hour"; 0 takes "s".
    int m = n > 20 ? n % 10 : n;
    if (m == 1)
        return "";
    return m >= 2 && m <= 4 ? few : "s";
}

DVOCurrentTime::DVOCurrentTime() : DVOFlagsCheck(DVO_CURRENT_TIME) { openVoiceConnection(); }

void DVOCurrentTime::onGranted()
{
    // The zone's local time without the process's TZ: other threads read
    // the environment.
    local_time(timeZone.empty() ? DEFAULT_TIME_ZONE : timeZone, local_time_now(), &time);
}

void DVOCurrentTime::onPlayFinished()
{
    if (digits.done())
        step();
    else
        speakNext();
}

void DVOCurrentTime::step()
{
    switch (state) {
    case 1:
        state = 2;
        play(time_sound("day-" + std::to_string(time.tm_wday)));
        break;
    case 2:
        state = 3;
        // The day is spoken with "h-" before and "n" after each group, so 14 becomes h-14n.
        digits.start(std::to_string(time.tm_mday), "h-", "n");
        speakNext();
        break;
    case 3:
        state = 4;
        play(time_sound("mon-" + std::to_string(time.tm_mon)));
        break;
    case 4:
        state = 5;
        digits.start(std::to_string(time.tm_hour));
        speakNext();
        break;
    case 5:
        state = 6;
        play(time_sound(std::string("hour") + ending(time.tm_hour, "s-a")));
        break;
    case 6:
        state = 7;
        // Lone minute digits 1 and 2 take their feminine files: minute 21 is spoken as 20, then
        // 1f.
        digits.start(std::to_string(time.tm_min), "", "", true);
        speakNext();
        break;
    case 7:
        state = 8;
        play(time_sound(std::string("minute") + ending(time.tm_min, "s-i")));
        break;
    default:   // 0 and 8: the end
        hangup("");
        break;
    }
}

void DVOCurrentTime::play(const std::string& path)
{
    if (playFile(path.c_str(), SERVICE_PLAY_MODE, false) != 0)
        hangup("");
}

void DVOCurrentTime::speakNext()
{
    std::string file = digits.next();
    if (file.empty())
        step();
    else
        play(file);
}
