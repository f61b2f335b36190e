/*
 * Drives the trunk side of the R2 channel from onEvent. Debounced CAS changes reach onCasChanged,
 * detected register signals go to the register code by state, and SIP events go to the handlers
 * here. A call from SIP seizes the trunk in takeCall and waits for ab=11 before the outgoing
 * register starts. A seizure from the trunk starts the incoming register in NumRecv. registerTimer
 * bounds each register step and callTimer (T02) the whole setup; doneLine and txLine hold the last
 * line values received and sent.
 */
#include "trunks/cas/mfcr2_channel.h"

#include "core/log.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

// These follow State order, and CALLING_B and CALLING share the name "Calling".
const char* const mfcr2_state_names[11] = {"Idle",    "Seizure",  "Dialing", "Dialed",    "Blocked", "Outgoing",
                                           "Calling", "Calling",  "Connected", "NumRecv", "AddrCplt"};
// T02 bounds the whole setup; the other three each bound one step: the first forward signal, the
// seizure acknowledgement, and the B-signal cycle.
constexpr int MFCR2_CALL_SETUP_MS = 120000;
constexpr int MFCR2_FIRST_SIGNAL_MS = 4000;
constexpr int MFCR2_SEIZURE_ACK_MS = 1000;
constexpr int MFCR2_B_SIGNAL_MS = 3000;

// A value outside [low, high] falls back as if it were absent, so a cci of 20 gives 12.
int mfcr2_ranged(const JsonValue& settings, const char* name, int low, int high, int fallback)
{
    int v = int_key(settings, name, fallback);
    return v >= low && v <= high ? v : fallback;
}

}  // namespace

// Starts Blocked while sending ab=10; it becomes Idle only when onCasChanged sees the far end idle
// too.
MFCR2Channel::MFCR2Channel(int timeslot_) : TimeslotTrunk(timeslot_, mfcr2_state_names, 11, BLOCKED, 7)
{
    applySignalingMode(1);
    createConnection(MSP_CONN_VOICE, true);
    sendLineSignal(AB_IDLE);
    publishStatus();
}

MFCR2Channel::~MFCR2Channel()
{
    // The timers are cancelled first, so none of them fires during teardown.
    debounce.cancel();
    registerTimer.cancel();
    callTimer.cancel();
    SIPChannel::stopTone(0);
    hangup("");
    sendLineSignal(AB_ACK);
}

// ---- settings ----

void MFCR2Channel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    maxDigits = int_key(settings, "max-digits", 12);
    defCategory = string_key(settings, "def-category", "1");
    cci = mfcr2_ranged(settings, "cci", 11, 14, 12);
    lang = mfcr2_ranged(settings, "lang", 1, 10, 1);
    nature = mfcr2_ranged(settings, "nature", 1, 15, 13);
    echo = mfcr2_ranged(settings, "echo", 1, 15, 14);
}

void MFCR2Channel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    out["max-digits"] = json_int(maxDigits);
    // max-digits is always written; the others only when they differ from their defaults.
    if (defCategory != "1")
        out["def-category"] = json_string(defCategory);
    if (cci != 12)
        out["cci"] = json_int(cci);
    if (lang != 1)
        out["lang"] = json_int(lang);
    if (nature != 13)
        out["nature"] = json_int(nature);
    if (echo != 14)
        out["echo"] = json_int(echo);
}

// ---- media ----

int MFCR2Channel::createConnection(int type, bool start)
{
    // The callback sends txLine again, the value last given to the trunk.
    return cas_create_connection(*this, type, start, type == MSP_CONN_VOICE, [this] { sendLineSignal(txLine); });
}

int MFCR2Channel::comcerto_set_rtp_params(rtp_event_t* params)
{
    // The register tones run on this connection until the B-signal is through.
    if (state == OUTGOING || state == CALLING_B) {
        // onBSignalCycleEnd calls this with &rtp after leaving CALLING_B, and by then the state is
        // CALLING, so the parameters reach the base; the check skips a self-assignment.
        if (params != &rtp)
            rtp = *params;
        rtpPending = true;
        return 0;
    }
    return SIPChannel::comcerto_set_rtp_params(params);
}

// ---- the line ----

int MFCR2Channel::sendLineSignal(unsigned value)
{
    stopFaxRelay();
    // cas_send keeps the value in txLine, which clearTrunk reads.
    return cas_send(*this, &txLine, value, 1, 6);
}

void MFCR2Channel::onCas(channel_event_t* event)
{
    debounce.received(timeslot, event);
}

void MFCR2Channel::settled(void* self) { static_cast<MFCR2Channel*>(self)->onCasChanged(); }

void MFCR2Channel::onCasChanged()
{
    registerTimer.cancel();
    unsigned received;
    // Stops here unless cas_ab_changed finds a change from doneLine; received is then the new line
    // signal.
    if (!cas_ab_changed(*this, doneLine, debounce.value(), &received))
        return;
    // The far end's line signal can overtake the end of its backward signal
    // (a tone's end is detected later than a CAS change): a backward
    // signal that began is acted upon first.
    if (state == DIALING && signal >= 0)
        onBackwardSignalEnd();
    // Set before the switch, so the early returns below still count this value as handled.
    doneLine = debounce.value();

    switch (received) {
    case AB_SEIZURE:
        // Outside Idle this is ignored. Setting signal to 1 makes the first forward signal read as
        // a reply to A-1, and ab=11 goes out only after both timers are armed.
        if (state != IDLE)
            return;
        receivedNumber.clear();
        activeCall.reset();
        aniString.clear();
        group = 0;
        signal = 1;
        errors = 0;
        backward = true;
        answered = false;
        rtpPending = false;
        enter(NUMRECV);
        enableSignalDetection(2);
        armRegister("_T01", MFCR2_FIRST_SIGNAL_MS);
        armCallTimer();
        sendLineSignal(AB_ACK);
        return;
    case AB_ANSWER:
        // Otherwise the SIP side is cleared and the channel waits Blocked with ab=11.
        if ((state == DIALING || state == DIALED) && answer() == 0) {
            enter(CONNECTED);
            callTimer.cancel();
            return;
        }
        releaseTo(BLOCKED, AB_ACK, false);
        return;
    case AB_IDLE:
        if (state == IDLE)
            return;
        // The far end is idle while Blocked, which ends the wait from the constructor or from
        // clearTrunk.
        if (state == BLOCKED) {
            SIPChannel::stopTone(0);
            sendLineSignal(AB_IDLE);
            enter(IDLE);
            return;
        }
        releaseTo(IDLE, AB_IDLE, true);
        return;
    default:   // ab=11
        // In Seizure, ab=11 is the acknowledgement; in any other state it is taken as clear-back
        // or blocking.
        if (state == SEIZURE) {
            startOutgoingRegister();
            return;
        }
        releaseTo(BLOCKED, AB_IDLE, true);
        return;
    }
}

// ---- the SIP side ----

void MFCR2Channel::claim(channel_event_t* event)
{
    // claimByCallRule fills sendNumber, and takeCall refuses the call while sendNumber is empty.
    if (claimByCallRule(event, callRule, state != IDLE, "R2", trunk_accept_digits, &sendNumber))
        takeCall(event);
}

void MFCR2Channel::takeCall(channel_event_t* event)
{
    if (!callToTake(event, state != IDLE || sendNumber.empty(), "R2"))
        return;
    SIPChannel::processEvent(event);
    enter(SEIZURE);
    backward = false;
    answered = false;
    rtpPending = false;
    enableSignalDetection(1);
    sendLineSignal(AB_SEIZURE);
    // If ab=11 does not come in time, onRegisterTimeout hangs up and calls clearTrunk.
    armRegister("_t1_timeout", MFCR2_SEIZURE_ACK_MS);
    armCallTimer();
}

void MFCR2Channel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId)
        return;
    // SIP ringing answers the category with B-6, and onBSignalCycleEnd then enters CALLING.
    if (state == OUTGOING) {
        signal = 6;
        enter(CALLING_B);
        sendR2tone(6);
        armRegister("_t1_timeout", MFCR2_B_SIGNAL_MS);
    } else if (state == CONNECTED) {
        followRinging(event);
    }
}

void MFCR2Channel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId)
        return;
    // An answer before ringing sends the same B-6 with answered set, so the end of the cycle
    // connects at once.
    if (state == OUTGOING) {
        signal = 6;
        enter(CALLING_B);
        sendR2tone(6);
        answered = true;
        armRegister("_t1_timeout", MFCR2_B_SIGNAL_MS);
    } else if (state == CALLING_B || state == CALLING) {
        // Still in the B-signal cycle: its end connects (answered is set).
        if (state == CALLING_B) {
            answered = true;
            return;
        }
        registerTimer.cancel();
        SIPChannel::stopTone(0);
        enter(CONNECTED);
        sendLineSignal(AB_ANSWER);
        callTimer.cancel();
    }
}

void MFCR2Channel::releaseTo(int next, unsigned line, bool silence)
{
    enter(next);
    if (silence)
        SIPChannel::stopTone(0);
    hangup("");
    sendLineSignal(line);
    callTimer.cancel();
}

void MFCR2Channel::clearTrunk()
{
    // Clear-back and busy tone happen only for a call from the trunk whose far end has not cleared
    // forward; otherwise ab=10, then Blocked until the far end's ab=10 arrives.
    if (backward && txLine != AB_ACK && !farEndIdle()) {
        sendLineSignal(AB_ACK);
        enter(BLOCKED);
        startTone(0, MSP_TONE_BUSY, false);
    } else {
        sendLineSignal(AB_IDLE);
        enter(farEndIdle() ? IDLE : BLOCKED);
    }
}

void MFCR2Channel::onRelease(channel_event_t* event)
{
    if (endsActiveCall(event)) {
        if (state == OUTGOING) {
            // The SIP side is gone before the B-signal: B-3 (busy) answers the category.
            signal = 3;
            enter(CALLING_B);
            sendR2tone(3);
            armRegister("_t1_timeout", MFCR2_B_SIGNAL_MS);
        } else {
            // Emptied, so takeCall refuses a later EV_INCOMING_CALL until a claim fills it again.
            sendNumber.clear();
            clearTrunk();
            callTimer.cancel();
        }
    }
    SIPChannel::processEvent(event);
}

void MFCR2Channel::onToneDetected(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    // Only data 255 moves the register; the base sees every report first.
    if (event->data != 255)
        return;
    if (state == DIALING)
        onBackwardSignalEnd();
    else if (state == NUMRECV || state == CALLING_B)
        onForwardSignalEnd();
    else if (state == OUTGOING) {
        LOG(LOGF_GENERAL, 4, "ts %d: tone lost before I answered", timeslot);
        hangup("");
    }
}

void MFCR2Channel::onToneCompleted()
{
    // The SIP call is placed only from NumRecv after A-3.
    if (state == NUMRECV && signal == 3)
        dialOut();
}

void MFCR2Channel::dialOut()
{
    enter(OUTGOING);
    trunk_place_call(*this, receivedNumber, calleeUri(receivedNumber), trunk_from(*this), true);
}

// ---- timers ----

void MFCR2Channel::armRegister(const char* name, int ms)
{
    named_timer_arm<MFCR2Channel, &MFCR2Channel::registerTimer, &MFCR2Channel::onRegisterTimeout>(this, name, ms);
}

void MFCR2Channel::armCallTimer()
{
    named_timer_arm<MFCR2Channel, &MFCR2Channel::callTimer, &MFCR2Channel::onCallTimeout>(this, "_T02",
                                                                                         MFCR2_CALL_SETUP_MS);
}

void MFCR2Channel::onRegisterTimeout()
{
    LOG(LOGF_GENERAL, 6, "ts %d: timeout in state=%s", timeslot, getStateName());
    // With digits received, the number ends and the category is awaited in AddrCplt; with no
    // digits there is no SIP call to end, so the trunk simply returns to ab=10.
    if (state == NUMRECV) {
        if (!receivedNumber.empty()) {
            // The far end fell silent: the number ends with a pulsed A-3.
            sendR2pulse(3);
            signal = 3;
            group = 1;
            enter(ADDRCPLT);
            armRegister("_timeout1", MFCR2_B_SIGNAL_MS);
            return;
        }
        SIPChannel::stopTone(0);
        sendLineSignal(AB_IDLE);
        enter(IDLE);
        callTimer.cancel();
        return;
    }
    SIPChannel::stopTone(0);
    hangup("");
    clearTrunk();
    callTimer.cancel();
}

void MFCR2Channel::onCallTimeout()
{
    LOG(LOGF_GENERAL, 6, "ts %d: call timeout (T02) in state=%s", timeslot, getStateName());
    // Blocked is entered first, so onRegisterTimeout takes its general branch and clears the call.
    enter(BLOCKED);
    registerTimer.cancel();
    onRegisterTimeout();
}

// ---- events ----

void MFCR2Channel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_CAS: onCas(event); break;
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_DTMF_DETECTED:
        // In other states, detected digits are dropped without reaching the base.
        if (state == DIALING)
            onBackwardSignal(event->data);
        else if (state == NUMRECV)
            onForwardSignal(event->data);
        else if (state == ADDRCPLT)
            onCategory(event->data);
        break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    case EV_CAS_A_ACTIVITY:
        if (state == CONNECTED)
            stopFaxRelay();
        break;
    default: SIPChannel::processEvent(event); break;
    }
}
