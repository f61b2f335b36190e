// The FXS line's incoming half and the end of its calls: claiming and taking
// incoming calls, answers and disconnects of its calls, and the end of a
// call when the phone is hung up.
#include "core/log.h"
#include "lines/fxs_channel.h"
#include "ua/ua_events.h"

void FXSChannel::claimIncomingCall(channel_event_t*) {}

void FXSChannel::takeIncomingCall(channel_event_t* event)
{
    // The line takes no incoming calls yet.
    sip_channel_ua().response_status(event->data, 486, 0, false, "", "");
}

void FXSChannel::answerRinging() {}

void FXSChannel::onAnswer(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId || activeCall.callId < 0)
        return;
    if (state == CALLING)
        onOutgoingAnswered();
}

void FXSChannel::onCallEnd(channel_event_t* event)
{
    bool active = event->code == EV_HANGUP || (activeCall.callId >= 0 && event->data == activeCall.callId);
    if (active && (state == CONNECTED || state == CALLING))
        onFarEndCleared();
    SIPChannel::processEvent(event);
}

void FXSChannel::onTone(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (event->data == 255)
        onDigitEnd();
}

void FXSChannel::onHookTimeout()
{
    holdByFlash = false;
    stopTone(0);
    hangup("");
    enter(IDLE);
    timeout.cancel();
    releaseConnection();
}
