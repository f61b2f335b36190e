// The first steps of the announcements that need no password (the own
// number, the time): when the call comes the subscriber's owner is asked
// for the service flags; the call is released unanswered without the
// service's bit or without an answer within 500 ms, else answered, and
// 800 ms later the announcement (the subclass) begins. Main thread only.
#pragma once

#include <cstdint>

#include "services/virtual_channel.h"

class DVOFlagsCheck : public VirtualChannel {
public:
    ~DVOFlagsCheck() override;

    void processEvent(channel_event_t* event) override;

    // 0 idle or waiting for the answer, 1 answered; then the subclass's.
    int state = 0;

protected:
    explicit DVOFlagsCheck(uint32_t serviceBit);

    // The call came, before the question goes out.
    virtual void onCallCame() {}
    // The service is granted, before the call is answered.
    virtual void onGranted() {}
    // 800 ms after the answer.
    virtual void onAnnouncementDue() = 0;
    virtual void onPlayFinished() = 0;

private:
    void onTimeout() final;

    uint32_t serviceBit;
    bool answerTaken = false;   // one answer decides, whichever offer brings it
};
