/*
 * Runs an E&M trunk timeslot as an eight-state machine driven by onEvent. Received CAS goes
 * through onCas to the debouncer, whose settled callback turns bit A into onLineAOn or onLineAOff;
 * mainTimer holds each state's timeout, and pulseTimer times received pulse digits. A SIP call
 * seizes with our A, waits for its variant's start signal and sends toSend. A trunk call collects
 * received until dial-regexp or the dialing timeout, then places a SIP call. openConnection and
 * releaseConnection hand the watch of bit A between the monitor and the voice connection.
 */
#include "trunks/cas/em_channel.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "channel/channel_tones.h"
#include "board/module.h"
#include "core/log.h"
#include "modules/em01.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

const char* const em_state_names[8] = {"Idle",    "Seizure", "Dialing",   "Dialed",
                                       "NumRecv", "Calling", "Connected", "Busy"};

constexpr int EM_START_DELAY_MS = 150;        // immediate start, and delay dial's wait for the far end
constexpr int EM_WINK_WAIT_MS = 500;           // for the wink to begin, and to end
constexpr int EM_DELAY_DIAL_MAX_MS = 10000;    // the far end's delay signal at most
constexpr int EM_WINK_MS = 120;
constexpr int EM_BREAK_MS = 48;
constexpr int EM_DIGIT_END_MS = 200;           // A on this long after a break ends a digit
constexpr int EM_DISCONNECT_MS = 400;          // A off this long while receiving digits
constexpr int EM_NO_ANSWER_MS = 135000;
// After 60 s of busy tone our A drops and the connection goes, but the state stays Busy until the
// far end drops A.
constexpr int EM_BUSY_TONE_MS = 60000;
constexpr int EM_DEBOUNCE_MS = 10;
constexpr float EM_LEVEL_IN = -13.0f;
constexpr float EM_LEVEL_OUT = 4.0f;

// A level in dB given as text; fallback when absent, or (logged) when the
// text is no number.
float em_level(const JsonValue& settings, const char* name, float fallback, int timeslot)
{
    const JsonValue* v = json_member(settings, name, JSON_STRING);
    if (!v)
        return fallback;
    const char* text = v->text.c_str();
    char* end = nullptr;
    // Trailing spaces pass, but anything else after the number does not: "-6.5 " gives -6.5, while
    // "-6.5dB" and "inf" give the fallback.
    double d = strtod(text, &end);
    while (end && isspace(static_cast<unsigned char>(*end)))
        end++;
    if (end == text || (end && *end) || !std::isfinite(d)) {
        LOG(LOGF_GENERAL, 4, "ts %d: %s \"%s\" is no level in dB", timeslot, name, text);
        return fallback;
    }
    return static_cast<float>(d);
}

std::string em_level_text(float dB)
{
    char text[32];
    snprintf(text, sizeof text, "%1.1f", static_cast<double>(dB));
    return text;
}

// The tone or pulse value of a digit to send: 0-9, 10 "*", 11 "#", 12-15
// "a"-"d"; -1 for a character that is none of them.
int em_digit_value(char c)
{
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    // Letters a-d in either case give 12-15 because 'a' is 97: 'b' gives 98 - 85 = 13. Results
    // outside 0-15 are refused.
    int value = c <= ';' ? c - '0' : tolower(static_cast<unsigned char>(c)) - 85;
    return value >= 0 && value < 16 ? value : -1;
}

}  // namespace

EMChannel::EMChannel(int timeslot_) : TimeslotTrunk(timeslot_, em_state_names, 8, IDLE, 6)
{
    applySignalingMode(1);
    applyToneControl(1);
    // The monitor watches bit A from the start, since no connection exists until a seizure or a
    // call.
    monitorSignaling(true, A_OFF);
    publishStatus();
}

EMChannel::~EMChannel()
{
    mainTimer.cancel();
    pulseTimer.cancel();
    debounce.cancel();
    // A deleted channel must not leave the trunk seized.
    if (txAOn && channelId >= 0)
        setA(false);
    monitorSignaling(false, A_OFF);
    showLeds(false, false);
}

// ---- settings and status ----

void EMChannel::setSettings(const JsonValue& settings)
{
    uint32_t oldFlags = channelFlags;
    SIPChannel::setSettings(settings);
    if ((oldFlags ^ channelFlags) & FLAG_INVERTED) {
        // The line is judged again under the new polarity: the stored value
        // comes back as the raw value the line would show.
        unsigned stored = debounce.value();
        // Example: under inversion, raw 13 was stored as 2 (bit A clear, on); 2 ^ 8 = 10 is
        // raised, and normal polarity reads its set bit A as off, just as it reads raw 13.
        if (oldFlags & FLAG_INVERTED)
            stored ^= BIT_A;
        raiseEvent(new CAS_event_t(timeslot, static_cast<int>(stored), debounce.stamp()));
    }
    applyModuleLevels(settings);
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    dialing = int_key(settings, "dialing", 5000);
    interdig = int_key(settings, "interdig", 500);
    if (interdig < 100)
        interdig = 100;
}

void EMChannel::applyModuleLevels(const JsonValue& settings)
{
    // Without an EM01 driver on the port, lvlIn and lvlOut keep their values, and getSettings
    // reports those.
    EM01* module = module_port_driver<EM01>(timeslot);
    if (!module)
        return;
    module->setTwoWire(false);
    lvlIn = em_level(settings, "lvlIn", EM_LEVEL_IN, timeslot);
    module->setInputGain(lvlIn);
    lvlOut = em_level(settings, "lvlOut", EM_LEVEL_OUT, timeslot);
    module->setOutputGain(lvlOut);
}

void EMChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    if (dialing != 5000)
        out["dialing"] = json_int(dialing);
    if (interdig != 500)
        out["interdig"] = json_int(interdig);
    if (lvlIn != EM_LEVEL_IN)
        out["lvlIn"] = json_string(em_level_text(lvlIn));
    if (lvlOut != EM_LEVEL_OUT)
        out["lvlOut"] = json_string(em_level_text(lvlOut));
}

void EMChannel::getStatus(JsonValue& out) const
{
    SIPChannel::getStatus(out);
    showLeds(reged.get(), state != IDLE);
}

void EMChannel::showLeds(bool green, bool yellow) const
{
    // Only module ports 254 and 255 have LEDs, numbered 1 and 2 by timeslot - 253.
    if (timeslot != 254 && timeslot != 255)
        return;
    port_led_write(timeslot - 253, "g", green ? "1" : "0");
    port_led_write(timeslot - 253, "y", yellow ? "1" : "0");
}

// ---- the line ----

int EMChannel::setA(bool on)
{
    // On under normal polarity sends A_ON (5), on under inversion sends A_OFF (13); off is the
    // reverse.
    unsigned abcd = on != inverted() ? A_ON : A_OFF;
    LOG(LOGF_GENERAL, 7, "ts %d: setA(): CAS A = %s", timeslot, on ? "on" : "off");
    int result = setCAS(abcd);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: setA(): cannot set CAS A!", timeslot);
        return result;
    }
    txAOn = on;
    return 0;
}

int EMChannel::createConnection(int type, bool start)
{
    sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = SIPChannel::createConnection(type, start);
    if (type == MSP_CONN_VOICE) {
        // A failed creation leaves no channel id, so our A is not resent, but bit A is still
        // released to follow.
        if (channelId >= 0)
            setA(txAOn);
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    }
    return result;
}

int EMChannel::openConnection()
{
    monitorSignaling(false, idlePattern());
    int result = createConnection(MSP_CONN_VOICE, true);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
    return result;
}

void EMChannel::releaseConnection()
{
    int result = destroyConnection();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConnection() failed (result=%d)", timeslot, result);
    monitorSignaling(true, idlePattern());
}

// The far end's A is left as last received: its clearing (A off) after
// ours is then taken as such, and a new seizure after it is not missed.
// Without a connection (a busy time over) our A is already down, and there
// is nothing to send it through.
void EMChannel::releaseLine()
{
    if (channelId >= 0)
        setA(false);
    releaseConnection();
    enter(IDLE);
}

void EMChannel::onCas(channel_event_t* event)
{
    auto* cas = dynamic_cast<CAS_event_t*>(event);
    if (!cas)
        return;
    // Inversion flips all four bits: raw 13 becomes 2, with bit A clear, and is read as A on.
    unsigned abcd = static_cast<unsigned>(cas->data) & 0xF;
    if (inverted())
        abcd ^= 0xF;
    // Example: in Connected with a stored value of 13, a change waits 200 ms to settle; any other
    // state, or a stored bit A that is clear, waits 10 ms.
    int ms = state == CONNECTED && (debounce.value() & BIT_A) ? CONNECTED_DEBOUNCE_MS : EM_DEBOUNCE_MS;
    debounce.received(timeslot, abcd, cas->timestamp, ms);
}

void EMChannel::settled(void* self)
{
    auto* c = static_cast<EMChannel*>(self);
    if (c->debounce.value() & BIT_A)
        c->onLineAOff();
    else
        c->onLineAOn();
}

void EMChannel::onLineAOn()
{
    // A seizure from the trunk arrives through the monitor; opening the connection first lets
    // digits and later A changes come through it.
    if (channelId < 0)
        openConnection();
    if (lineAOn)
        return;
    lineAOn = true;
    pulseTimer.cancel();
    switch (state) {
    case IDLE:
        // Seizure from the trunk: variant 3 acknowledges with our A on, 1 and 4 send a 120 ms
        // wink, and 0 and 2 send nothing. Digits are then collected, and the seizure itself does
        // not count as a pulse.
        if (variant() == 3) {
            setA(true);
        } else if (variant() == 1 || variant() == 4) {
            LOG(LOGF_GENERAL, 3, "ts %d: sending wink...", timeslot);
            sendLineSignal(EM_WINK_MS, 0);
        }
        enter(NUMRECV);
        received.clear();
        pulseCount = 0;
        armMain("_dialing_timeout", dialing);
        return;
    case SEIZURE:
        mainTimer.cancel();
        // The far end has answered our seizure. In variant 2 its A is the delay signal, waited on
        // for up to 10 s; in 1 and 4 it is the wink, which must end within 500 ms; in 3 it is the
        // acknowledgement, and dialing starts at once. The drop arrives in onLineAOff.
        if (variant() == 2) {
            armMain("Seizure", EM_DELAY_DIAL_MAX_MS);
        } else if (variant() == 1 || variant() == 4) {
            armMain("Seizure", EM_WINK_WAIT_MS);
        } else if (variant() == 3) {
            enter(DIALING);
            sendNextDigit();
        }
        return;
    case DIALING:
    case DIALED:
        mainTimer.cancel();
        answerSip();
        return;
    case NUMRECV:
        // Each break followed by a make is one pulse; 200 ms of steady A on then ends the digit in
        // onPulseTimer.
        pulseCount++;
        armPulse(EM_DIGIT_END_MS);
        return;
    default:
        return;
    }
}

void EMChannel::onLineAOff()
{
    if (!lineAOn)
        return;
    pulseTimer.cancel();
    lineAOn = false;
    switch (state) {
    case SEIZURE:
        LOG(LOGF_GENERAL, 6, "ts %d: wink received", timeslot);
        enter(DIALING);
        mainTimer.cancel();
        sendNextDigit();
        return;
    case IDLE:
        return;
    case NUMRECV:
        // A break while collecting is the next pulse, or the far end's disconnect once it lasts
        // 400 ms.
        armPulse(EM_DISCONNECT_MS);
        return;
    default:
        // In any other state A off clears the call: SIP is hung up and the line released, which is
        // also how Busy ends.
        LOG(LOGF_GENERAL, 6, "ts %d: disconnect received", timeslot);
        mainTimer.cancel();
        hangup("");
        releaseLine();
        return;
    }
}

void EMChannel::onPulseTimer()
{
    if (!lineAOn) {
        // The break lasted 400 ms.
        LOG(LOGF_GENERAL, 6, "ts %d: disconnect received", timeslot);
        hangup("");
        releaseLine();
        return;
    }
    if (state != NUMRECV)
        return;
    // Ten pulses mean digit 0; more than ten is no digit and gives busy tone. Example: three
    // breaks give pulseCount 3, digit '3'.
    if (pulseCount > 10) {
        busy();
        return;
    }
    int digit = pulseCount == 10 ? 0 : pulseCount;
    LOG(LOGF_GENERAL, 7, "ts %d: digit '%d' received", timeslot, digit);
    pulseCount = 0;
    digitReceived(static_cast<char>('0' + digit));
}

void EMChannel::digitReceived(char digit)
{
    received += digit;
    // As soon as dial-regexp accepts the digits so far, the call goes out; otherwise each digit
    // restarts the dialing timeout.
    if (dialRule.apply(received))
        dialOut();
    else
        armMain("_dialing_timeout", dialing);
}

void EMChannel::busy()
{
    enter(BUSY);
    startTone(0, MSP_TONE_BUSY, false);
    armMain("timeout", EM_BUSY_TONE_MS);
}

void EMChannel::answerSip()
{
    if (answer() == 0)
        enter(CONNECTED);
    else
        releaseLine();
}

void EMChannel::onMainTimer()
{
    switch (state) {
    case SEIZURE:
        // Variant 2 dials when no delay signal came within 150 ms or the signal lasted 10 s. The
        // other variants got no wink or acknowledgement in time: our A drops and the SIP call is
        // refused with 480.
        if (variant() == 2) {
            enter(DIALING);
            sendNextDigit();
            return;
        }
        LOG(LOGF_GENERAL, 6, "ts %d: timeout", timeslot);
        setA(false);
        sip_channel_ua().response_status(activeCall.callId, 480, 0, false, "", "");
        enter(IDLE);
        releaseConnection();
        return;
    case DIALING:
        sendNextDigit();
        return;
    case DIALED:
        LOG(LOGF_GENERAL, 6, "ts %d: no answer", timeslot);
        setA(false);
        hangup("");
        enter(IDLE);
        releaseConnection();
        return;
    case NUMRECV:
        // The dialing timeout: the digits so far are dialled as they stand, and no digits at all
        // gives busy.
        if (!received.empty())
            dialOut();
        else
            busy();
        return;
    case BUSY:
        // Our A goes down while the connection can still send it: a seizure
        // acknowledged with A on would otherwise hold the far end in a call
        // that has failed, and nothing could drop it later.
        stopToneLogged();
        if (txAOn)
            setA(false);
        releaseConnection();
        return;
    case IDLE:
        releaseConnection();
        return;
    default:
        return;
    }
}

// ---- digits to the trunk ----

void EMChannel::sendNextDigit()
{
    // Each call sends one digit. For DTMF, sending resumes on EV_TONE_COMPLETED (or a detected
    // digit); for pulses, it resumes when mainTimer's pulse time runs out. Non-digits are dropped,
    // and so are * # a-d in pulse mode.
    while (!toSend.empty()) {
        char c = toSend[0];
        toSend.erase(0, 1);
        int value = em_digit_value(c);
        if (value < 0)
            continue;
        if (dtmfDigits()) {
            startTone(0, static_cast<MspToneId>(value), false);
            return;
        }
        if (value > 9)
            continue;
        // The pulse argument is the digit less one, with 0 counting as ten, and the wait is 100 ms
        // per pulse plus interdig: '5' passes 4 and waits 500 + 500 ms by default, '0' passes 9
        // and waits 1000 + 500.
        sendLineSignal(EM_BREAK_MS, value == 0 ? 9 : value - 1);
        armMain("_timeout3", (value == 0 ? 1000 : value * 100) + interdig);
        return;
    }
    // With nothing left, variant 3 already has the far end's A on and answers SIP at once; the
    // other variants report session progress and wait 135 s for the answer.
    if (variant() == 3) {
        mainTimer.cancel();
        answerSip();
        return;
    }
    enter(DIALED);
    sip_channel_ua().session_progress(activeCall.callId);
    armMain("timeout", EM_NO_ANSWER_MS);
}

void EMChannel::onToneCompleted()
{
    if (state == DIALING)
        sendNextDigit();
}

// ---- a call from the trunk ----

void EMChannel::onDigit(channel_event_t* event)
{
    if (event->data < 0 || event->data > 15)
        return;
    if (state == NUMRECV)
        digitReceived(msp_dtmf_char(event->data));
    else if (state == DIALING)
        sendNextDigit();
}

void EMChannel::dialOut()
{
    enter(CALLING);
    if (trunk_place_call(*this, received, fixedCalleeUri(received), getLocalIdentity(), false) < 0)
        busy();
}

void EMChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || (state != CALLING && state != CONNECTED))
        return;
    followRinging(event);
}

void EMChannel::onAnswered(channel_event_t* event)
{
    // The base handles every answer first; only the active call's answer in Calling stops any tone
    // and sends our A on as the answer to the trunk.
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId || state != CALLING)
        return;
    stopToneLogged();
    setA(true);
    enter(CONNECTED);
}

// ---- a call from SIP ----

void EMChannel::claim(channel_event_t* event)
{
    if (event->flags & EVF_PASS1) {
        auto* call = dynamic_cast<call_event_t*>(event);
        // First pass: the own number gives no digits to send, so toSend is emptied.
        if (call && claimOwnNumber(call, state != IDLE, "EM")) {
            toSend.clear();
            takeCall(event);
        }
        return;
    }
    // A call the rule matches is this channel's: its codecs are checked once taken (488).
    if (claimByCallRule(event, callRule, state != IDLE, nullptr, nullptr, &toSend))
        takeCall(event);
}

void EMChannel::takeCall(channel_event_t* event)
{
    call_event_t* call = callToTake(event, state != IDLE, "EM");
    if (!call)
        return;
    // Start variants 5-7 say nothing of how to seize: the line is left alone.
    if (variant() > 4) {
        LOG(LOGF_GENERAL, 4, "ts %d: start variant %d unknown: call refused", timeslot, variant());
        sip_channel_ua().response_status(call->data, 503, 0, false, "", "");
        return;
    }
    if (openConnection() != 0) {
        sip_channel_ua().response_status(call->data, 503, 0, false, "", "");
        return;
    }
    SIPChannel::processEvent(event);
    // Our A on is the seizure. Variant 0 dials after 150 ms, variant 2 waits 150 ms for a delay
    // signal, 1 and 4 wait 500 ms for a wink, and 3 waits 500 ms for the acknowledgement.
    setA(true);
    if (variant() == 0) {
        enter(DIALING);
        armMain("_timeout3", EM_START_DELAY_MS);
    } else {
        enter(SEIZURE);
        armMain("Seizure", variant() == 2 ? EM_START_DELAY_MS : EM_WINK_WAIT_MS);
    }
}

// ---- release from SIP ----

void EMChannel::onRelease(channel_event_t* event)
{
    // The end of the active SIP call drops the line wherever our A may be up. In Calling the trunk
    // caller gets busy tone instead, and Idle, NumRecv and Busy are left as they are.
    if (endsActiveCall(event)) {
        switch (state) {
        case SEIZURE:
        case DIALING:
        case DIALED:
        case CONNECTED:
            mainTimer.cancel();
            releaseLine();
            break;
        case CALLING:
            busy();
            break;
        default:
            break;
        }
    }
    SIPChannel::processEvent(event);
}

// ---- timers ----

void EMChannel::armMain(const char* name, int ms)
{
    named_timer_arm<EMChannel, &EMChannel::mainTimer, &EMChannel::onMainTimer>(this, name, ms);
}

void EMChannel::armPulse(int ms)
{
    named_timer_arm<EMChannel, &EMChannel::pulseTimer, &EMChannel::onPulseTimer>(this, "_pulse", ms);
}

// ---- events ----

void EMChannel::onEvent(channel_event_t* event)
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
    default: SIPChannel::processEvent(event); break;
    }
}
