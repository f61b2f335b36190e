/*
 * The shared behaviour of virtual channels: the refusal used without media, taking another id, the
 * voice connection, ending a call after a final non-2xx answer, and the single "timeout" timer.
 */
#include "services/virtual_channel.h"

#include "core/log.h"

VirtualChannel::~VirtualChannel() = default;

void VirtualChannel::refuseWithoutMedia(call_event_t& call) const
{
    call.status = 503;
    call.reason.clear();
}

void VirtualChannel::moveTo(int id)
{
    timeslot = id;
    // Without a media channel there is no connection to remap, so only the id changes.
    if (hasMspChannel())
        mapConnection();
}

int VirtualChannel::openVoiceConnection()
{
    int result = createConnection(MSP_CONN_VOICE, true);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
    return result;
}

void VirtualChannel::endAfterFinalAnswer()
{
    // Read before reset() so that the disconnect event names the call that ended.
    int callId = activeCall.callId;
    if (streamRunning)
        stopStream();
    // The call is over: nothing may hang it up again when the channel goes.
    activeCall.disconnectSide = 1;
    activeCall.reset();
    postEvent(timeslot, new disconnect_event_t(timeslot, callId));
}

void VirtualChannel::armTimeout(int ms)
{
    named_timer_arm<VirtualChannel, &VirtualChannel::timeoutTimer, &VirtualChannel::onTimeout>(this, ms);
}

void VirtualChannel::cancelTimeout() { timeoutTimer.cancel(); }
