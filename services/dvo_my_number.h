// The own-number announcement: after the check of the own-number bit
// (DVOFlagsCheck) and 800 ms after the answer it plays
// "ivr-you_are_number.raw" and speaks the caller's number (its digits only)
// group by group, then hangs up. Its type name is "currentTime", the time
// service's, as peers know it. Main thread only.
#pragma once

#include "services/digit_speaker.h"
#include "services/dvo_flags_check.h"

class DVOMyNumber : public DVOFlagsCheck {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOMyNumber();

    const char* getTypeName() const override { return "currentTime"; }
    const char* getStateName() const override { return "OK"; }

private:
    void onCallCame() override;
    void onAnnouncementDue() override;
    void onPlayFinished() override { speakNext(); }
    void speakNext();

    DigitSpeaker digits;
};
