/*
 * Runs one R1.5 timeslot in the direction set by "direction". Received CAS values pass through the
 * debounce, whose settled callback hands each settled value to the outgoing or the incoming line
 * handler. All named timers other than "_pulse" and "_t0_timeout" share mainTimer and end in
 * onTimer, which acts on the state, not on the timer's name. pulseTimer closes a dialled digit or
 * a clear. t0Timer runs from the seizure of an outgoing call until that call is answered or
 * cleared. SIP events reach their handlers through onEvent.
 */
#include "trunks/cas/r15_channel.h"

#include "core/log.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

// These names are indexed by State, so "Idle" appears twice: once for IDLE_OUT and once for
// IDLE_IN.
const char* const r15_state_names[14] = {"Idle",      "Seizure",   "Dialing", "Dialed",     "Blocked",
                                         "NumRecv",   "Outgoing",  "Answered", "Connected", "Idle",
                                         "DiscWait",  "AONrequest", "MF-A",    "MF-B"};

constexpr int R15_SEIZURE_ACK_MS = 1000;
// The T0 timer is armed at seizure in takeCall and cancelled on blocking, on connect, on release
// and on any failure of the register.
constexpr int R15_T0_MS = 600000;
constexpr int R15_FIRST_DIGIT_MS = 20000;
constexpr int R15_DIAL_DELAY_MS = 500;      // after the seizure acknowledgement
constexpr int R15_ANSWER_MS = 600;          // the far end may ask for AON meanwhile
constexpr int R15_PULSE_END_MS = 200;       // a line still for this long ends a digit or a clear
constexpr int R15_BREAK_MS = 48;
// A break is counted as a pulse only if the time between the last two received changes falls
// within this range.
constexpr uint32_t R15_PULSE_MIN_MS = 17, R15_PULSE_MAX_MS = 149;
constexpr int R15_TONE_CONTROL_AON = 2048;  // the far end's AON request (500 Hz) reported as 47
constexpr int R15_COUNTRY = 0;

}  // namespace

R15Channel::R15Channel(int timeslot_) : TimeslotTrunk(timeslot_, r15_state_names, 14, IDLE_OUT, 7)
{
    applyCountryCode(R15_COUNTRY);
    applySignalingMode(1);
    createConnection(MSP_CONN_VOICE, true);
    // With no line signal sent and ab=11, the line matches the starting state IDLE_OUT.
    sendLineSignal(0, 0);
    setCas(AB_11);
    publishStatus();
}

R15Channel::~R15Channel()
{
    // The line signal and all timers are stopped before ab=11 is set, so no handler fires after
    // that.
    sendLineSignal(0, 0);
    cancelTimers();
    applyToneControl(0);
    setCas(AB_11);
}

void R15Channel::cancelTimers()
{
    debounce.cancel();
    mainTimer.cancel();
    pulseTimer.cancel();
    t0Timer.cancel();
}

// ---- settings ----

void R15Channel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // "direction" stays as it is when absent.
    if (const JsonValue* v = json_member(settings, "direction", JSON_INTEGER)) {
        int value = v->integer;
        // The direction is reapplied only when it changes, because applyDirection hangs up the
        // current call.
        if (value != direction)
            applyDirection(value);
    }
    dialType = int_key(settings, "dial-type", 0);
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    maxDigits = int_key(settings, "max-digits", 12);
    maxAonReq = int_key(settings, "max-aon-req", 1);
    aonTemplate = string_key(settings, "aon-tmp", "0000000");
    defCategory = string_key(settings, "def-category", "1");
    dialing = int_key(settings, "dialing", 5000);
}

// Values other than 0 and 1 are stored and change nothing else: the line
// is then left alone.
void R15Channel::applyDirection(int value)
{
    LOG(LOGF_GENERAL, 6, "--> ts=%d: changing direction %d --> %d", timeslot, direction, value);
    // Timers, tone and call are all dropped before the new direction takes effect, so no timer set
    // for the old direction can fire afterwards.
    cancelTimers();
    SIPChannel::stopTone(0);
    applyToneControl(0);
    hangup("");
    direction = value;
    if (value == 0) {
        enter(IDLE_OUT);
        setCas(AB_11);
    } else if (value == 1) {
        enter(IDLE_IN);
        setCas(AB_01);
    }
}

void R15Channel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    out["direction"] = json_int(direction);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    out["max-digits"] = json_int(maxDigits);
    out["dialing"] = json_int(dialing);
    // These settings are written only when they differ from the defaults that setSettings uses.
    if (maxAonReq != 1)
        out["max-aon-req"] = json_int(maxAonReq);
    if (dialType != 0)
        out["dial-type"] = json_int(dialType);
    if (defCategory != "1")
        out["def-category"] = json_string(defCategory);
    if (aonTemplate != "0000000")
        out["aon-tmp"] = json_string(aonTemplate);
}

// ---- the line ----

void R15Channel::setCas(unsigned abcd)
{
    // txLine records the value that was sent.
    cas_send(*this, &txLine, abcd, 0, 7);
}

void R15Channel::onCas(channel_event_t* event)
{
    debounce.received(timeslot, event);
}

void R15Channel::settled(void* self) { static_cast<R15Channel*>(self)->onCasChanged(); }

void R15Channel::onCasChanged()
{
    // A change that went back within the debounce time leaves the value
    // last acted upon: no change. Acted upon again, the line's own value
    // would cancel the main timer (the far end ending its AON request with
    // its answer a few ms behind leaves the caller unanswered) or pass for
    // a new signal.
    unsigned ab = received();
    if (ab == actedLine)
        return;
    actedLine = ab;
    // The pulse length comes from these two stamps: a break that starts at 1000 and ends at 1060
    // gives 60 ms, which is counted.
    previousChange = lastChange;
    lastChange = debounce.stamp();
    // Every change that is acted on stops the main timer, so each handler arms its own next
    // time-out.
    mainTimer.cancel();
    // Bit 3 is a and bit 2 is b. For example, AB_10 = 9 prints as 10.
    LOG(LOGF_GENERAL, 7, "ts %d: (state=%s) receiving CAS %u%u", timeslot, getStateName(), ab >> 3 & 1, ab >> 2 & 1);
    if (direction == 0)
        onOutgoingLine(ab);
    else if (direction == 1)
        onIncomingLine(ab);
}

void R15Channel::releaseOutgoing()
{
    setCas(AB_11);
    enter(received() == AB_01 ? IDLE_OUT : BLOCKED);
}

void R15Channel::onOutgoingLine(unsigned ab)
{
    switch (ab) {
    // ab=00 blocks the line: the T0 timer and the SIP call are both dropped.
    case AB_00:
        t0Timer.cancel();
        hangup("");
        setCas(AB_11);
        enter(BLOCKED);
        return;
    case AB_01:
        hangup("");
        setCas(AB_11);
        enter(IDLE_OUT);
        return;
    case AB_10:
        // The answer; an AON request, when it comes, comes with it.
        if (state == DIALING || state == DIALED || state == MF_A) {
            sendLineSignal(0, 0);
            enter(ANSWERED);
            applyToneControl(R15_TONE_CONTROL_AON);
            armMain("_timeout1", R15_ANSWER_MS);
        }
        return;
    // received() only yields 1, 5, 9 or 13, so this case is ab=11. In SEIZURE it is the seizure
    // acknowledgement; in ANSWERED or CONNECTED it is the end of the AON request.
    default:
        if (state == SEIZURE) {
            if (dialType == 1) {
                startOutgoingRegister();
            } else {
                // The first pulse train starts 500 ms after the acknowledgement, when onTimer in
                // DIALING calls sendNextDigit.
                enter(DIALING);
                armMain("_timeout5", R15_DIAL_DELAY_MS);
            }
        } else if (state == ANSWERED || state == CONNECTED) {
            // The far end's AON request is over: what is left of the number follows.
            enter(DIALING);
            sendNextDigit();
        } else {
            enter(BLOCKED);
            setCas(AB_11);
        }
        return;
    }
}

void R15Channel::onIncomingLine(unsigned ab)
{
    // Every change restarts the 200 ms window that closes a digit or a clear.
    pulseTimer.cancel();
    if (ab == AB_10) {
        if (state == NUMRECV) {
            uint32_t length = lastChange - previousChange;
            if (length >= R15_PULSE_MIN_MS && length <= R15_PULSE_MAX_MS) {
                pulseCount++;
                armPulse();
            }
        } else if (state == IDLE_IN) {
            // A seizure.
            setCas(AB_11);
            receivedNumber.clear();
            activeCall.reset();
            requestsLeft = maxAonReq;
            if (dialType == 1) {
                startIncomingRegister();
            } else {
                pulseCount = 0;
                enter(NUMRECV);
                // If no digit comes within 20 s, onTimer in NUMRECV sees an empty number and
                // clears back.
                armMain("_T02", R15_FIRST_DIGIT_MS);
            }
        }
    } else if (ab == AB_11 || ab == AB_00) {
        // If ab=11 or ab=00 is held for 200 ms, onPulseTimeout reads it as a clear-forward or a
        // clear-back.
        armPulse();
    }
}

void R15Channel::clearBack()
{
    setCas(AB_00);
    startTone(0, MSP_TONE_BUSY, false);
    enter(DISCWAIT);
}

void R15Channel::onPulseTimeout()
{
    unsigned ab = received();
    int pulses = pulseCount;
    pulseCount = 0;
    // Ten pulses are the digit 0.
    int digit = pulses == 10 ? 0 : pulses;
    // A line still at ab=11 clears forward in any state, and the idle ab=01 is sent back.
    if (ab == AB_11) {
        // Clear-forward.
        hangup("");
        setCas(AB_01);
        SIPChannel::stopTone(0);
        enter(IDLE_IN);
    } else if (ab == AB_00 || digit > 9) {
        clearBack();
    } else if (state == NUMRECV && pulses > 0) {
        mainTimer.cancel();
        char c = static_cast<char>('0' + digit);
        LOG(LOGF_GENERAL, 6, "ts %d: dialed %c", timeslot, c);
        receivedNumber += c;
        // A complete number goes at once to the NUMRECV branch of onTimer. Otherwise the next
        // digit has "dialing" ms before that branch runs anyway.
        if (isNumberComplete())
            onTimer();
        else
            armMain("_dialing_timeout", dialing);
    }
}

bool R15Channel::isNumberComplete() { return dialRule.numberComplete(receivedNumber, maxDigits); }

// ---- digits to the trunk ----

void R15Channel::sendNextDigit()
{
    while (!dialString.empty()) {
        char c = dialString[0];
        dialString.erase(0, 1);
        // Characters that are not digits are skipped, so "*12" sends 1 and then 2.
        if (c < '0' || c > '9')
            continue;
        // A '3' sends sendLineSignal(48, 2) and waits 3*100+700 = 1000 ms; a '0' counts as ten
        // breaks and waits 1700 ms.
        int d = c == '0' ? 10 : c - '0';
        // The FPGA breaks bit A for 48 ms d times, one break every 100 ms
        // (the board's line-signal convention, cas_connection.h).
        sendLineSignal(R15_BREAK_MS, d - 1);
        armMain("_timeout3", d * 100 + 700);
        return;
    }
    enter(DIALED);
    // The 183 is sent once per call; takeCall resets progressSent.
    if (!progressSent) {
        progressSent = true;
        sip_channel_ua().session_progress(activeCall.callId);
    }
}

// ---- timers ----

void R15Channel::armMain(const char* name, int ms)
{
    named_timer_arm<R15Channel, &R15Channel::mainTimer, &R15Channel::onTimer>(this, name, ms);
}

void R15Channel::armPulse()
{
    named_timer_arm<R15Channel, &R15Channel::pulseTimer, &R15Channel::onPulseTimeout>(this, "_pulse", R15_PULSE_END_MS);
}

void R15Channel::armT0()
{
    named_timer_arm<R15Channel, &R15Channel::t0Timer, &R15Channel::onT0Timeout>(this, "_t0_timeout", R15_T0_MS);
}

void R15Channel::onTimer()
{
    switch (state) {
    case SEIZURE:
        LOG(LOGF_GENERAL, 4, "ts %d: seizure timeout", timeslot);
        t0Timer.cancel();
        setCas(AB_11);
        hangup("");
        enter(IDLE_OUT);
        return;
    case DIALING:
        sendNextDigit();
        return;
    case NUMRECV:
        // With maxAonReq 1, the first expiry requests AON. If no number comes back, onAonDone
        // returns here after 200 ms with no requests left, and the call goes out without the
        // number.
        if (receivedNumber.empty()) {
            clearBack();
        } else if (requestsLeft > 0) {
            requestAON();
        } else {
            dialOut();
        }
        return;
    // Reached when no AON request came within 600 ms of the answer. The SIP caller is answered
    // only once, and a failed answer releases the line.
    case ANSWERED:
        t0Timer.cancel();
        enter(CONNECTED);
        if (!sipAnswered) {
            sipAnswered = true;
            if (answer() != 0) {
                t0Timer.cancel();
                setCas(AB_11);
                hangup("");
                enter(IDLE_OUT);
            }
        }
        applyToneControl(0);
        return;
    case AONREQUEST:
        onAonDone();
        return;
    case MF_A:
    case MF_B:
        onRegisterTimeout();
        return;
    default:
        return;
    }
}

void R15Channel::onT0Timeout()
{
    LOG(LOGF_GENERAL, 6, "channel %d (%s): T0 timeout", timeslot, getStateName());
    // The T0 timer only acts on the outgoing side.
    if (direction != 0)
        return;
    hangup("");
    releaseOutgoing();
}

// ---- a call from SIP ----

void R15Channel::claim(channel_event_t* event)
{
    // The number to dial is collected into dialString. The line counts as busy unless it is
    // IDLE_OUT.
    if (claimByCallRule(event, callRule, state != IDLE_OUT, "R1.5", trunk_accept_digits, &dialString))
        takeCall(event);
}

void R15Channel::takeCall(channel_event_t* event)
{
    // An incoming-only channel is never Idle (outgoing): busy.
    if (!callToTake(event, state != IDLE_OUT, "R1.5"))
        return;
    SIPChannel::processEvent(event);
    // A call cleared from the line (the far end's clear-back) leaves these
    // as its answer set them: the next call's answer would be taken as given.
    progressSent = false;
    sipAnswered = false;
    hangupDeferred = false;
    enter(SEIZURE);
    // MF detection is prepared before the seizure goes out, so the far register's first request is
    // caught.
    if (dialType == 1)
        prepareMf();
    setCas(AB_10);
    armT0();
    // If the acknowledgement does not arrive within 1 s, onTimer in SEIZURE releases the call.
    armMain("_t1_timeout", R15_SEIZURE_ACK_MS);
}

// ---- a call from the trunk ----

void R15Channel::dialOut()
{
    enter(OUTGOING);
    trunk_place_call(*this, receivedNumber, calleeUri(receivedNumber), trunk_from(*this), true);
}

void R15Channel::onRemoteRinging(channel_event_t* event)
{
    // Ringing for another call, or in another state, is ignored.
    if (event->data != activeCall.callId || (state != OUTGOING && state != CONNECTED))
        return;
    followRinging(event);
}

void R15Channel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    // An answer to a call that is not the active one, or that comes outside OUTGOING, hangs that
    // call up.
    if (state != OUTGOING || event->data != activeCall.callId) {
        sip_channel_ua().hangup(event->data, "");
        return;
    }
    mainTimer.cancel();
    SIPChannel::stopTone(0);
    enter(CONNECTED);
    // ab=10 passes the SIP answer on to the trunk.
    setCas(AB_10);
}

void R15Channel::onRelease(channel_event_t* event)
{
    if (event->data >= 0 && event->data == activeCall.callId) {
        // The end of the call waits for the AON train to finish.
        if (channelId >= 0 && connectionType == MSP_CONN_TONE_ENGINE) {
            hangupDeferred = true;
            return;
        }
        dialString.clear();
        sipAnswered = false;
        // The incoming side clears back and waits for the trunk; the outgoing side releases its
        // seizure.
        if (direction == 1 && (state == OUTGOING || state == CONNECTED)) {
            clearBack();
        } else if (direction == 0) {
            t0Timer.cancel();
            releaseOutgoing();
        }
    }
    SIPChannel::processEvent(event);
}

// ---- events ----

void R15Channel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_CAS: onCas(event); break;
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED: onRelease(event); break;
    case EV_DTMF_DETECTED: onDigitDetected(event); break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
