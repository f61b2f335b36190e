// The time announcement: asks the subscriber's owner for the service
// flags, releases the call unanswered without the time bit or without an
// answer within 500 ms; otherwise takes the local time of the configured
// zone ("tz") at the answer and, 800 ms later, speaks the weekday, the day
// of the month, the month, the hours and the minutes with their words
// ("hour", "hours-a", "hours"; the same for minutes, whose lone 1 and 2 are
// feminine), then hangs up. Main thread only.
#pragma once

#include <ctime>

#include "services/digit_speaker.h"
#include "services/virtual_channel.h"

class DVOCurrentTime : public VirtualChannel {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOCurrentTime();
    ~DVOCurrentTime() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "currentTime"; }
    const char* getStateName() const override { return "OK"; }

    // 0 idle or waiting for the answer; 1 to 8 the steps of the
    // announcement, each moving the state on before it plays.
    int state = 0;

    // The word ending of n: "" for one, few for two to four, "s" otherwise
    // (above 20 by the last digit).
    static const char* ending(int n, const char* few);

private:
    void onTimeout() override;
    // The step of the current state.
    void step();
    // Plays one file of the announcement; when it cannot start, hangs up.
    void play(const std::string& path);
    void speakNext();

    std::tm time{};
    DigitSpeaker digits;
    bool answerTaken = false;   // one answer decides, whichever offer brings it
};
