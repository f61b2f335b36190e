// The FXS line's incoming half and the end of its calls: claiming incoming
// calls for the own number (with the subscriber's barring, forwarding and
// do-not-disturb), taking them (ringing with its cadence, caller ID in the
// first two pauses, call waiting), answers and disconnects of the line's
// calls, and the end of a call when the phone is hung up.
#include <cstring>

#include "core/global_flags.h"
#include "core/log.h"
#include "lines/fxs_channel.h"
#include "services/dvo_announce183.h"
#include "services/dvo_record.h"
#include "services/local_time.h"
#include "services/virtual_channel_manager.h"
#include "ua/ua_events.h"

namespace {

constexpr const char* BARRED_PROMPT = "/usr/share/linegw/sounds/sorry.raw";
constexpr int BARRED_STATUS = 603;
// Reason text sent with the 603 status whenever a barred call is refused by a direct response.
constexpr const char* BARRED_REASON = "Q.850;cause=21;location=U;text=\"Administratively prohibited\"";
constexpr int CALLER_ID_DELAY_MS = 1000;
// Caller ID goes out in at most the first two ring pauses.
constexpr int CALLER_ID_SENDS = 2;
// Global flag bit: hanging up ends both calls instead of transferring them to each other.
constexpr int GLOBAL_NO_TRANSFER_ON_HANGUP = 0x2;

// Caller ID goes out for numbers of decimal digits only.
bool numeric(const std::string& number)
{
    return number.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool FXSChannel::callWaitingPossible() const
{
    // Needs the service, the subscriber's own switch, and no second call on the line yet.
    return (dvoEn & DVO_CALL_WAITING) && (dvoEn & DVO_FLAG_CW) && heldCall.callId < 0;
}

// ---- claiming (unbound, first pass) ----

void FXSChannel::claimIncomingCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    // Only the first pass claims calls, and only those for the line's own number; EVF_MATCHED
    // marks the call as this line's, even when it is refused.
    if (!call || !(event->flags & EVF_PASS1))
        return;
    if (!ownNumber(call->called))
        return;
    event->flags |= EVF_MATCHED;

    if (blin.get()) {
        // The announcement's channel takes the call; the claim ends with it.
        refuseBarred(*call, false);
        return;
    }
    // A 302 with the channel set makes takeIncomingCall send the redirect later; it is decided
    // here, at claim time.
    if ((dvoEn & DVO_FORWARD_ALL) && !fw.empty()) {
        call->channel = timeslot;
        call->status = 302;
        call->redirect_contact = calleeUri(fw);
        return;
    }
    // fwtm is "number:window". For example, "1234:0900-1800" forwards to 1234 from 09:00 to 17:59.
    // With no colon or no number, there is no forwarding.
    if ((dvoEn & DVO_FORWARD_TIME) && !fwtm.empty()) {
        size_t colon = fwtm.find(':');
        std::string number = fwtm.substr(0, colon);
        if (colon != std::string::npos && !number.empty() && windowHolds(fwtm.substr(colon + 1), true)) {
            call->channel = timeslot;
            call->status = 302;
            call->redirect_contact = calleeUri(number);
            return;
        }
    }
    // Do-not-disturb holds when both service bits are set, or inside the dndT time window.
    if (((dvoEn & DVO_DND) && (dvoEn & DVO_FLAG_DND)) || ((dvoEn & DVO_DND_TIME) && windowHolds(dndT, false))) {
        call->status = 486;
        return;
    }
    if (insecure(*call)) {
        call->status = 486;
        return;
    }
    // Busy means not idle with no room for a waiting call. Forward-on-busy turns the 486 into a
    // redirect, without claiming the channel.
    if (state != IDLE && !callWaitingPossible()) {
        call->status = 486;
        if ((dvoEn & DVO_FORWARD_BUSY) && !fwb.empty()) {
            call->status = 302;
            call->redirect_contact = calleeUri(fwb);
        }
        return;
    }
    if (!codecsOffered(call, "FXS", 4))
        return;
    // Status 0 with this timeslot accepts the call for the line; takeIncomingCall then rings or
    // makes it the waiting call.
    call->status = 0;
    call->channel = timeslot;
}

void FXSChannel::refuseBarred(call_event_t& call, bool bound)
{
    VirtualChannelManager* manager = virtual_channel_manager();
    auto announcement = std::make_unique<DVOAnnounce183>(BARRED_PROMPT, BARRED_STATUS, BARRED_REASON);
    // Unclaimed call: the manager places the announcement. Without a manager, the call is refused
    // without media.
    if (!bound) {
        if (manager)
            manager->place(std::move(announcement), &call);
        else
            announcement->refuseWithoutMedia(call);
        return;
    }
    // A bound call: the dispatch hands the event to the channel whose id
    // it now carries, so the line must not hand it over as well.
    if (manager && announcement->hasId()) {
        int id = announcement->id();
        call.channel = id;
        // The manager takes ownership, so the pointer is released rather than freed here.
        manager->add(id, announcement.release());
        return;
    }
    // With no manager or no id, a plain 603 with the reason is sent.
    int result = sip_channel_ua().response_status(call.data, BARRED_STATUS, 0, false, "", BARRED_REASON);
    if (result < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status() error %d", timeslot, result);
}

// ---- taking a call ----

void FXSChannel::takeIncomingCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    const sip_channel_ua_t& ua = sip_channel_ua();
    int id = call->data;
    if (insecure(*call)) {
        answerBusy(id);
        return;
    }
    if (blin.get()) {
        refuseBarred(*call, true);
        return;
    }
    // The redirect chosen by claimIncomingCall is sent now.
    if (call->status == 302) {
        int result = ua.response_status(id, 302, 0, false, call->redirect_contact, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status() error %d", timeslot, result);
        return;
    }
    if (!codecsAccepted(id, "FXS", 4))
        return;
    if (state == IDLE) {
        // Idle line: it needs both a connection and a started ring. If either fails, the caller
        // gets 503.
        if (ensureConnection() != 0 || setRinging(true) != 0) {
            ua.response_status(id, 503, 0, false, "", "");
            return;
        }
        SIPChannel::processEvent(event);   // the active call
        ua.set_identity(id, getLocalIdentity());
        enter(RINGING);
        // Caller ID is sent only for all-digit numbers; any other number gets no sends.
        callerIdSends = numeric(call->caller_number) ? CALLER_ID_SENDS : 0;
        ringOn = true;
        LOG(LOGF_GENERAL, 6, "channel %d: ringing", timeslot);
        ua.ringing(id, false);
        // The cadence starts in the ring phase; onRinger alternates from then on.
        arm<&FXSChannel::ringer, &FXSChannel::onRinger>(ringOnMs);
        noanswer.cancel();
        if ((dvoEn & DVO_FORWARD_NO_ANSWER) && !fwna.empty())
            arm<&FXSChannel::noanswer, &FXSChannel::onNoAnswer>(noAnswerMs);
        return;
    }
    // The second call is only recorded as held with answerPending, which makes waitingCall() true.
    // The phone is not rung.
    if (callWaitingPossible()) {
        heldCall.callId = id;
        heldCall.startTime = time(nullptr);
        heldCall.callerName.set(call->caller_name);
        heldCall.callerNumber.set(call->caller_number);
        heldCall.callerAddress.set(call->from);
        heldCall.calleeNumber.set(call->called);
        heldCall.cpc = call->cpc;
        heldCall.secureTransport = call->secure;
        heldCall.answerPending = true;
        heldCall.outgoing = false;
        ua.set_identity(id, getLocalIdentity());
        ua.ringing(id, false);
        if (state == CONNECTED)
            tone(MSP_TONE_CALL_WAITING, true);
        // A no-answer timer already running for the first call is not restarted.
        if ((dvoEn & DVO_FORWARD_NO_ANSWER) && !fwna.empty() && !noanswer.pending())
            arm<&FXSChannel::noanswer, &FXSChannel::onNoAnswer>(noAnswerMs);
        return;
    }
    answerBusy(id);
}

// ---- ringing ----

void FXSChannel::onRinger()
{
    // Once the state leaves RINGING, the ring stops and the cadence is not rearmed. Example with
    // defaults: on 1 s, off 4 s, caller ID 1 s into each of the first two pauses.
    if (state != RINGING) {
        setRinging(false);
        return;
    }
    if (!ringOn) {
        setRinging(true);
        ringOn = true;
        arm<&FXSChannel::ringer, &FXSChannel::onRinger>(ringOnMs);
        return;
    }
    setRinging(false);
    ringOn = false;
    arm<&FXSChannel::ringer, &FXSChannel::onRinger>(ringOffMs);
    if (callerIdSends > 0) {
        callerIdSends--;
        arm<&FXSChannel::cid, &FXSChannel::onCallerIdTimer>(CALLER_ID_DELAY_MS);
    }
}

void FXSChannel::onCallerIdTimer()
{
    // The state and phase are checked again, because the call may have been answered or ended
    // during the delay.
    if (state == RINGING && !ringOn && !(channelFlags & FLAG_NO_CALLER_ID))
        sendCallerId(activeCall.callerName.get(), activeCall.callerNumber.get());
}

void FXSChannel::ringAgain()
{
    // ringAgain starts no connection; callers reach it before releaseConnection, so the previous
    // call's connection is reused. If the ring fails, the call is refused and cleared.
    if (setRinging(true) != 0) {
        sip_channel_ua().response_status(activeCall.callId, 503, 0, false, "", "");
        activeCall.reset();
        return;
    }
    enter(RINGING);
    callerIdSends = numeric(activeCall.callerNumber.get()) ? CALLER_ID_SENDS : 0;
    ringOn = true;
    LOG(LOGF_GENERAL, 6, "channel %d: ringing", timeslot);
    arm<&FXSChannel::ringer, &FXSChannel::onRinger>(ringOnMs);
}

void FXSChannel::answerRinging()
{
    // Ringing stops before answer(). If the answer fails, the line goes to busy tone and the
    // record is cleared.
    enter(CONNECTED);
    timeout.cancel();
    ringer.cancel();
    ringOn = false;
    setRinging(false);
    if (answer() != 0) {
        stopStream();
        enterBusy(MSP_TONE_BUSY);
        activeCall.reset();
        return;
    }
    // A still-waiting call keeps its no-answer timer running.
    if (waitingCall())
        tone(MSP_TONE_CALL_WAITING, true);
    else
        noanswer.cancel();
}

void FXSChannel::onNoAnswer()
{
    if (!(dvoEn & DVO_FORWARD_NO_ANSWER) || fwna.empty())
        return;
    // Only the part before any colon is the target, as in fwtm; a value with no colon is used
    // whole.
    std::string target = calleeUri(fwna.substr(0, fwna.find(':')));
    const sip_channel_ua_t& ua = sip_channel_ua();
    // The redirected call is over for this line: nothing else reports it.
    if (waitingCall()) {
        int call = heldCall.callId;
        int result = ua.response_status(call, 302, 0, false, target, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status() error %d", timeslot, result);
        else
            raiseEvent(new disconnect_event_t(timeslot, call));
    }
    // A waiting call and a ringing active call can both be redirected by the same expiry.
    if (state == RINGING) {
        int call = activeCall.callId;
        int result = ua.response_status(call, 302, 0, false, target, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status() error %d", timeslot, result);
        else
            raiseEvent(new disconnect_event_t(timeslot, call));
    }
}

void FXSChannel::onCallerGaveUp()
{
    ringOn = false;
    ringer.cancel();
    onhook.cancel();
    // The caller hung up during ringing: the line goes idle and gives back its connection.
    enter(IDLE);
    setRinging(false);
    releaseConnection();
    if (!waitingCall())
        noanswer.cancel();
}

// ---- answers and ends of the line's calls ----

void FXSChannel::onAnswer(channel_event_t* event)
{
    // The base updates the call record first.
    SIPChannel::processEvent(event);
    int call = event->data;
    if (call >= 0 && call == activeCall.callId) {
        if (state == CALLING) {
            onOutgoingAnswered();
        } else if (state == RINGING) {
            // A call answered while the phone is still ringing: caller ID stops and a ringback
            // tone is started.
            callerIdSends = 0;
            cid.cancel();
            startTone(1, MSP_TONE_RINGBACK, false);
        } else if (state == CONNECTED && holdByFlash && (channelFlags & FLAG_FLASH_COMMANDS)) {
            // The hold is confirmed: dial tone while the command digit is awaited.
            stopStream();
            tone(MSP_TONE_DIAL);
        }
    }
    // The conference leg's answer counts only while both calls still exist.
    if (call >= 0 && call == conferenceCallId && activeCall.callId >= 0 && heldCall.callId >= 0)
        if (auto* answer = dynamic_cast<answer_event_t*>(event))
            onFocusAnswered(*answer);
}

void FXSChannel::onCallEnd(channel_event_t* event)
{
    bool hangupAll = event->code == EV_HANGUP;
    // EV_HANGUP ends every call, so it counts for the active call and the conference leg alike.
    bool active = hangupAll || (activeCall.callId >= 0 && event->data == activeCall.callId);
    bool conference = conferenceCallId >= 0 && (hangupAll || event->data == conferenceCallId);
    if (active) {
        if (state == CONNECTED || state == CALLING)
            onFarEndCleared();
        else if (state == RINGING)
            onCallerGaveUp();
    }
    // The waiting caller gave up: no more call-waiting tone.
    if (waitingCall() && state == CONNECTED)
        stopTone(0);
    // The end of the conference leg or of everything hangs up the line's calls and leaves busy
    // tone.
    if (conference) {
        if (hangupAll) {
            int result = sip_channel_ua().hangup(conferenceCallId, "");
            if (result < 0)
                LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        }
        conferenceCallId = -1;
        hangup("");
        timeout.cancel();
        enterBusy(MSP_TONE_BUSY);
    }
    // The base runs last, so the checks above still see the ids of the ended call.
    SIPChannel::processEvent(event);
}

void FXSChannel::onTone(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    // Only the event with data 255 goes further; all others are handled by the base alone.
    if (event->data != 255)
        return;
    if (state == CONNECTED && (channelFlags & FLAG_FLASH_COMMANDS) && holdByFlash)
        onFlashCommand();
    else
        onDigitEnd();
}

// ---- the phone hung up ----

void FXSChannel::onHookTimeout()
{
    // On-hook confirmed. With no active call, a waiting call becomes the active one and rings.
    // With one call, or two answered incoming calls, everything ends. Otherwise the two calls are
    // transferred to each other, unless the global flag forbids it or the transfer cannot start.
    holdByFlash = false;
    stopTone(0);
    const sip_channel_ua_t& ua = sip_channel_ua();
    if (activeCall.callId < 0) {
        if (waitingCall()) {
            activeCall.swapWith(heldCall);
            publishStatus();
            ringAgain();
            return;
        }
        hangup("");
    } else if (heldCall.callId < 0 || (!activeCall.outgoing && !heldCall.outgoing && !waitingCall())) {
        hangup("");
    } else if (waitingCall()) {
        // A waiting caller is never a party to hang up with the first call.
        int result = ua.hangup(activeCall.callId, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        stopStream();
        activeCall.disconnectSide = 1;
        activeCall.reset();
        activeCall.swapWith(heldCall);
        publishStatus();
        ringAgain();
        return;
    } else if (globalFlags.load() & GLOBAL_NO_TRANSFER_ON_HANGUP) {
        hangup("");
    } else if (!transferCalls()) {
        hangup("");
    }
    // Any conference leg is hung up before the line goes idle and gives back its connection.
    if (conferenceCallId >= 0) {
        int result = ua.hangup(conferenceCallId, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        conferenceCallId = -1;
        stopStream();
    }
    enter(IDLE);
    timeout.cancel();
    releaseConnection();
}
