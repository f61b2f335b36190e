// The own-number announcement: asks the subscriber's owner for the service
// flags, releases the call unanswered without the own-number bit or
// without an answer within 500 ms; otherwise answers, 800 ms later plays
// "ivr-you_are_number.raw" and speaks the caller's number (its digits only)
// group by group, then hangs up. Its type name is "currentTime", the time
// service's, as peers know it. Main thread only.
#pragma once

#include "services/digit_speaker.h"
#include "services/virtual_channel.h"

class DVOMyNumber : public VirtualChannel {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOMyNumber();
    ~DVOMyNumber() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "currentTime"; }
    const char* getStateName() const override { return "OK"; }

    // 0 idle or waiting for the answer, 1 answered and speaking.
    int state = 0;

private:
    void onTimeout() override;
    void speakNext();

    DigitSpeaker digits;
    bool answerTaken = false;   // one answer decides, whichever offer brings it
};
