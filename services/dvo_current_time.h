// The time announcement: after the check of the time bit (DVOFlagsCheck)
// takes the local time of the configured zone ("tz") at the answer and,
// 800 ms later, speaks the weekday, the day
// of the month, the month, the hours and the minutes with their words
// ("hour", "hours-a", "hours"; the same for minutes, whose lone 1 and 2 are
// feminine), then hangs up. Main thread only.
#pragma once

#include <ctime>

#include "services/digit_speaker.h"
#include "services/dvo_flags_check.h"

class DVOCurrentTime : public DVOFlagsCheck {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOCurrentTime();

    const char* getTypeName() const override { return "currentTime"; }
    const char* getStateName() const override { return "OK"; }

    // The word ending of n: "" for one, few for two to four, "s" otherwise
    // (above 20 by the last digit).
    static const char* ending(int n, const char* few);

private:
    void onGranted() override;
    void onAnnouncementDue() override { step(); }
    void onPlayFinished() override;
    // The step of the current state (1 to 8, each moving the state on
    // before it plays).
    void step();
    // Plays one file of the announcement; when it cannot start, hangs up.
    void play(const std::string& path);
    void speakNext();

    std::tm time{};
    DigitSpeaker digits;
};
