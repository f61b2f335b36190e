/*
 * Drives one R2 timeslot through its states. Settled a/b changes from the debouncer reach
 * onCasChanged, DTMF detections feed digit collection, and tone completions pace the outgoing
 * digits. A SIP call seizes the line, waits for the acknowledgement under the step timer, then
 * dials numberToSend one tone at a time. A trunk seizure is acknowledged, its digits go to
 * collected until dialRule completes them or a timer fires, and then the SIP call is placed.
 * callTimer (T02) bounds each setup, and sent and accepted keep the last code given and the last
 * code acted upon.
 */
#include "trunks/cas/r2dtmf_channel.h"

#include "channel/channel_tones.h"
#include "core/log.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

const char* const r2dtmf_state_names[8] = {"Idle",    "Seizure", "Dialing",  "Dialed",
                                           "Blocked", "NumRecv", "Outgoing", "Connected"};
constexpr int R2DTMF_SEIZURE_ACK_MS = 1000;
constexpr int R2DTMF_CALL_SETUP_MS = 120000;

bool r2dtmf_accept_number(std::string& number) { return !number.empty(); }

}  // namespace

// Starts Blocked while sending idle (ab=10); only the far end's idle, seen in onCasChanged, moves
// the channel to Idle.
R2DtmfChannel::R2DtmfChannel(int timeslot_) : TimeslotTrunk(timeslot_, r2dtmf_state_names, 8, BLOCKED, 7)
{
    applySignalingMode(1);
    createConnection(MSP_CONN_VOICE, true);
    sendCas(AB_IDLE);
    publishStatus();
}

// Cancels the timers before the hangup, and ends on ab=11, the blocking code.
R2DtmfChannel::~R2DtmfChannel()
{
    debounce.cancel();
    step.cancel();
    callTimer.cancel();
    SIPChannel::stopTone(0);
    hangup("");
    sendCas(AB_ACK);
}

// ---- settings ----

void R2DtmfChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    maxDigits = int_key(settings, "max-digits", 12);
    dialing = int_key(settings, "dialing", 5000);
}

void R2DtmfChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    out["max-digits"] = json_int(maxDigits);
    if (dialing != 5000)
        out["dialing"] = json_int(dialing);
}

// ---- the line ----

int R2DtmfChannel::createConnection(int type, bool start)
{
    return cas_create_connection(*this, type, start, type == MSP_CONN_VOICE, [this] { sendCas(sent); });
}

int R2DtmfChannel::sendCas(unsigned code)
{
    // A fax connection sends no CAS: back to voice first.
    stopFaxRelay();
    return cas_send(*this, &sent, code, 1, 6);
}

void R2DtmfChannel::onCas(channel_event_t* event)
{
    debounce.received(timeslot, event);
}

void R2DtmfChannel::settled(void* self) { static_cast<R2DtmfChannel*>(self)->onCasChanged(); }

// The code goes out before the state changes, and T02 stops with the release.
void R2DtmfChannel::releaseTo(unsigned code, int next)
{
    hangup("");
    sendCas(code);
    enter(next);
    callTimer.cancel();
}

void R2DtmfChannel::onCasChanged()
{
    // Any settled report stops the step timer, even one that cas_ab_changed then finds unchanged.
    step.cancel();
    unsigned received;
    if (!cas_ab_changed(*this, accepted, debounce.value(), &received))
        return;
    accepted = debounce.value();

    switch (received) {
    // A trunk seizure counts only in Idle: fresh digits and call, acknowledged with ab=11, under
    // the 120 s T02.
    case AB_SEIZURE:
        if (state != IDLE)
            return;
        collected.clear();
        activeCall.reset();
        trunkOriginated = true;
        sendCas(AB_ACK);
        armCallTimer();
        enter(NUMRECV);
        return;
    case AB_ANSWER:
        // An answer is honoured while Dialing or Dialed; in other states, or if answering SIP
        // fails, the line is cleared back with ab=11 and waits Blocked.
        if (state == DIALING || state == DIALED) {
            if (answer() == 0) {
                enter(CONNECTED);
                callTimer.cancel();
                return;
            }
        }
        releaseTo(AB_ACK, BLOCKED);
        return;
    case AB_IDLE:
        if (state == IDLE)
            return;
        SIPChannel::stopTone(0);
        // Idle arriving in Blocked means the far end has released, so idle goes back and the line
        // is free; in any other state idle is a clear-forward.
        if (state == BLOCKED) {
            sendCas(AB_IDLE);
            enter(IDLE);
            return;
        }
        releaseTo(AB_IDLE, IDLE);
        return;
    // In Seizure, ab=11 is the acknowledgement that starts dialing; in any other state it, or any
    // other code, clears with idle and waits Blocked.
    default:   // ab=11
        if (state == SEIZURE) {
            enter(DIALING);
            sendNextDigit();
            return;
        }
        SIPChannel::stopTone(0);
        releaseTo(AB_IDLE, BLOCKED);
        return;
    }
}

// ---- a call from SIP ----

void R2DtmfChannel::claim(channel_event_t* event)
{
    // The number must be non-empty (otherwise 488), and it lands in numberToSend.
    if (claimByCallRule(event, callRule, state != IDLE, "R2DTMF", r2dtmf_accept_number, &numberToSend))
        takeCall(event);
}

void R2DtmfChannel::takeCall(channel_event_t* event)
{
    // An empty numberToSend counts as busy.
    if (!callToTake(event, state != IDLE || numberToSend.empty(), "R2DTMF"))
        return;
    SIPChannel::processEvent(event);
    enter(SEIZURE);
    trunkOriginated = false;
    sendCas(AB_SEIZURE);
    // The far end has 1 s to acknowledge; otherwise onTimeout releases.
    armStep("_t1_timeout", R2DTMF_SEIZURE_ACK_MS);
    armCallTimer();
}

void R2DtmfChannel::sendNextDigit()
{
    // Characters that msp_dtmf_tone rejects are dropped; each call plays one tone, and that tone's
    // EV_TONE_COMPLETED calls back here for the next.
    while (!numberToSend.empty()) {
        char c = numberToSend[0];
        numberToSend.erase(0, 1);
        int tone = msp_dtmf_tone(c);
        if (tone < 0)
            continue;
        startTone(0, static_cast<MspToneId>(tone), false);
        return;
    }
    enter(DIALED);
    // The trunk's in-band progress reaches the caller.
    sip_channel_ua().session_progress(activeCall.callId);
}

void R2DtmfChannel::onToneCompleted()
{
    if (state == DIALING)
        sendNextDigit();
}

// ---- a call from the trunk ----

void R2DtmfChannel::onDigit(channel_event_t* event)
{
    if (state != NUMRECV || event->data < 0 || event->data > 15)
        return;
    step.cancel();
    collected += msp_dtmf_char(event->data);
    // Each digit that leaves the number incomplete restarts the dialing timer (5000 ms by
    // default), and its expiry dials what was collected.
    if (dialRule.numberComplete(collected, maxDigits))
        dialOut();
    else
        armStep("_dialing_timeout", dialing);
}

void R2DtmfChannel::dialOut()
{
    enter(OUTGOING);
    trunk_place_call(*this, collected, calleeUri(collected), trunk_from(*this), true);
}

void R2DtmfChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || state != OUTGOING)
        return;
    followRinging(event);
}

void R2DtmfChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId || state != OUTGOING)
        return;
    callTimer.cancel();
    SIPChannel::stopTone(0);
    enter(CONNECTED);
    sendCas(AB_ANSWER);
}

// ---- release from SIP ----

void R2DtmfChannel::onRelease(channel_event_t* event)
{
    if (endsActiveCall(event)) {
        numberToSend.clear();
        // accepted & 12 keeps a and b, so 8 (ab=10) means the far end is idle, while 13, the start
        // value, does not. Calls from SIP, a line already at ab=11, or an idle far end get idle
        // back, and Blocked waits unless the far end is already idle.
        if (!trunkOriginated || sent == AB_ACK || (accepted & 12) == AB_IDLE) {
            sendCas(AB_IDLE);
            enter((accepted & 12) == AB_IDLE ? IDLE : BLOCKED);
        } else {
            // An answered call from the trunk: clear-back, busy tone until the trunk clears.
            sendCas(AB_ACK);
            enter(BLOCKED);
            startTone(0, MSP_TONE_BUSY, false);
        }
        callTimer.cancel();
    }
    SIPChannel::processEvent(event);
}

// ---- timers ----

void R2DtmfChannel::armStep(const char* name, int ms)
{
    named_timer_arm<R2DtmfChannel, &R2DtmfChannel::step, &R2DtmfChannel::onTimeout>(this, name, ms);
}

void R2DtmfChannel::armCallTimer()
{
    named_timer_arm<R2DtmfChannel, &R2DtmfChannel::callTimer, &R2DtmfChannel::onCallTimeout>(this, "_T02",
                                                                                             R2DTMF_CALL_SETUP_MS);
}

void R2DtmfChannel::onTimeout()
{
    LOG(LOGF_GENERAL, 7, "ts %d: timeout in state %s", timeslot, getStateName());
    // With no acknowledgement within 1 s, or when T02 expires while seizing, the line is released
    // with idle.
    if (state == SEIZURE) {
        SIPChannel::stopTone(0);
        releaseTo(AB_IDLE, (accepted & 12) == AB_IDLE ? IDLE : BLOCKED);
    } else if (state == NUMRECV) {
        // Digits pending when the dialing timer or T02 runs out are dialled as they stand; with
        // none, the line gets ab=11 and busy tone.
        if (!collected.empty()) {
            dialOut();
            return;
        }
        sendCas(AB_ACK);
        enter(BLOCKED);
        startTone(0, MSP_TONE_BUSY, false);
    }
}

void R2DtmfChannel::onCallTimeout()
{
    LOG(LOGF_GENERAL, 6, "ts %d: call timeout (T02) in state %s", timeslot, getStateName());
    // Cancelling step first keeps it from running the same handling again; states other than
    // Seizure and NumRecv only log.
    step.cancel();
    onTimeout();
}

// ---- events ----

void R2DtmfChannel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_CAS: onCas(event); break;
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_DTMF_DETECTED: onDigit(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    case EV_CAS_A_ACTIVITY:
        // Line activity on a connected call ends any T.38 relay, as sendCas does.
        if (state == CONNECTED)
            stopFaxRelay();
        break;
    default: SIPChannel::processEvent(event); break;
    }
}
