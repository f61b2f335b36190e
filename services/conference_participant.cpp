/*
 * Implements a conference leg as a virtual channel whose connection is a participant of the media
 * processor's conference. Construction and every createConnection join that conference. An
 * incoming call is answered from a 1 ms timer with the focus identity, and a replacing call is
 * adopted when the leg has none. A REFER in the leg's own call is readdressed to the focus through
 * the manager; any other REFER makes the leg call the Refer-To target as the focus. Destruction
 * hangs up and leaves the conference; only a leg that got an id posts EV_PARTICIPANT_LEFT to the
 * focus.
 */
#include "services/conference_participant.h"

#include <ctime>

#include "core/log.h"
#include "services/conference_focus.h"
#include "services/virtual_channel_manager.h"
#include "ua/ua_events.h"

namespace {

constexpr int PARTICIPANT_SESSION_EXPIRES = 1800;   // seconds
// Delay before onTimeout answers an incoming call; the answer is sent from the timer, not from
// processEvent.
constexpr int PARTICIPANT_ANSWER_MS = 1;

}  // namespace

ConferenceParticipant::ConferenceParticipant(int focusId_, int conferenceId_, std::string focusUri_)
    : focusId(focusId_), conferenceId(conferenceId_), focusUri(std::move(focusUri_))
{
    codecs = CONFERENCE_CODECS;
    // Derives the voice-band-data and T.38 permissions from the fixed conference codec list.
    sip_codecs_flags(codecs, &vbdAllowed, &t38Allowed);
    sessionExpires = PARTICIPANT_SESSION_EXPIRES;
    int result = createConferenceParticipant(1, conferenceId);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ConferenceParticipant() failed (result=%d)", timeslot, result);
}

ConferenceParticipant::~ConferenceParticipant()
{
    // The answer timer is cancelled first so no 200 is sent once the leg is going.
    cancelTimeout();
    SIPChannel::hangup("");
    int result = destroyConferenceParticipant(conferenceId);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConferenceParticipant() failed (result=%d)", timeslot, result);
    // One that never joined is nothing the focus counts.
    if (hasId())
        postEvent(focusId, new channel_event_t(focusId, EV_PARTICIPANT_LEFT, id()));
}

int ConferenceParticipant::createConnection(int, bool)
{
    // The timeslot is saved and cleared around the new join, then restored with moveTo, so the id
    // under which the manager and the focus know the leg stays the same.
    int kept = timeslot;
    // An existing connection is left before a new one is made.
    if (channelId >= 0) {
        int result = destroyConferenceParticipant(conferenceId);
        if (result != 0)
            LOG(LOGF_GENERAL, 3, "ts %d: destroyConferenceParticipant() failed (result=%d)", timeslot, result);
    }
    // A virtual channel has no timeslot to give the media processor.
    timeslot = VIRTUAL_CHANNEL_NO_ID;
    int result = createConferenceParticipant(1, conferenceId);
    // Only a leg that already had an id is moved back; a leg without one keeps what the new
    // connection gives.
    if (kept != VIRTUAL_CHANNEL_NO_ID)
        moveTo(kept);
    return result;
}

void ConferenceParticipant::processEvent(channel_event_t* event)
{
    // Never part of the claim protocol.
    if (event->channel < 0)
        return;
    LOG(LOGF_GENERAL, 6, "---> ConferenceParticipant[%u]: %s, ts=%d, flags=%04x, data=%d",
        static_cast<unsigned>(timeslot), eventName(event->code), event->channel, event->flags, event->data);
    switch (event->code) {
    case EV_INCOMING_CALL:
        SIPChannel::processEvent(event);
        // The base class takes the call first, so activeCall holds it when the timer answers.
        armTimeout(PARTICIPANT_ANSWER_MS);
        break;
    case EV_REPLACE_CALL:
    case EV_CALL_ID_REPLACED:
        // With no call of its own, the replacing call is the one the user agent placed for this
        // leg and is taken over; otherwise the base class handles a real replacement.
        if (activeCall.callId < 0)
            adoptCall(event);
        else
            SIPChannel::processEvent(event);
        break;
    case EV_REFER_RECEIVED:
        onRefer(event);
        break;
    default:
        SIPChannel::processEvent(event);
        break;
    }
}

void ConferenceParticipant::onTimeout()
{
    // The caller may have gone between the call and the timer; then nothing is answered.
    if (activeCall.callId < 0)
        return;
    int result = sip_channel_ua().response_status(activeCall.callId, 200, 0, true, focusIdentity(), "");
    if (result < 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status(%d, %d) error %d", timeslot, activeCall.callId, 200, result);
        return;
    }
    // Only a successful 200 marks the call answered; on failure nothing is retried.
    activeCall.answerPending = false;
    activeCall.answerTime = time(nullptr);
}

void ConferenceParticipant::adoptCall(channel_event_t* event)
{
    // A Call-ID replacement carries only the new id; a full replacement also brings the caller's
    // name, number and From.
    if (auto* replaced = dynamic_cast<cid_replace_t*>(event)) {
        activeCall.callId = replaced->new_call_id;
    } else if (auto* replacing = dynamic_cast<call_replace_t*>(event)) {
        activeCall.callId = replacing->new_call_id;
        activeCall.callerName.set(replacing->caller_name);
        activeCall.callerNumber.set(replacing->caller_number);
        activeCall.callerAddress.set(replacing->from);
    } else {
        return;
    }
    activeCall.startTime = time(nullptr);
    activeCall.answerPending = false;
}

void ConferenceParticipant::onRefer(channel_event_t* event)
{
    // data carries the call id of the REFER's dialog; a match means the REFER came in this leg's
    // own call.
    if (activeCall.callId >= 0 && event->data == activeCall.callId) {
        // The focus brings the Refer-To target in.
        event->channel = focusId;
        // Without a manager the REFER is dropped.
        if (VirtualChannelManager* manager = virtual_channel_manager())
            manager->processEvent(event);
        return;
    }
    auto* refer = dynamic_cast<refer_event_t*>(event);
    if (!refer)
        return;
    // Otherwise the leg was made for this REFER: it calls the Refer-To target as the focus, in the
    // REFER's dialog and with its Referred-By.
    int result = sip_channel_ua().refer_to(0, refer->data, id(), focusIdentity(), refer->refer_to, codecs, refer->did,
                                           refer->referred_by);
    // When the call cannot be placed, the leg posts itself a disconnect with code -1.
    if (result < 0)
        postEvent(id(), new disconnect_event_t(id(), -1));
}
