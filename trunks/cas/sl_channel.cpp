/*
 * Runs the in-band tone trunk as a state machine driven by onEvent. measure times the tone
 * reports, converts them to milliseconds and corrects them per variant, and classify sorts each
 * burst into a dial pulse, a short signal (seizure or answer) or a long signal (release). Outgoing
 * signalling is trains of bursts, and EV_TONE_COMPLETED paces the digits and ends Blocked.
 * mainTimer bounds digit collection, the pauses between digits and the wait for answer, while
 * digitTimer closes each pulsed digit.
 */
#include "trunks/cas/sl_channel.h"

#include <algorithm>

#include "core/log.h"
#include "trunks/cas/signal_level.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

const char* const sl_state_names[8] = {"Initial", "Idle",    "Dialing",   "Dialed",
                                       "NumRecv", "Calling", "Connected", "Blocked"};

constexpr int SL_DIGIT_END_MS = 400;
constexpr int SL_NO_ANSWER_MS = 135000;
constexpr int SL_TX_LEVEL_OFFSET = 62;

struct SlTone {
    int freq1, freq2;
};

// The signalling tone of a variant; freq1 0 when it has none.
SlTone sl_tone(int variant)
{
    switch (variant) {
    case 0: return {2100, 0};
    case 1: return {2600, 0};
    case 2: return {600, 750};
    default: return {0, 0};
    }
}

}  // namespace

// Stays Initial until the first setSettings, which sends the release burst.
SLChannel::SLChannel(int timeslot_) : TimeslotTrunk(timeslot_, sl_state_names, 8, INITIAL, 6)
{
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
}

SLChannel::~SLChannel()
{
    mainTimer.cancel();
    digitTimer.cancel();
}

// For example, 100 ms is short in every variant, but 180 ms in variant 2 is neither short nor
// long.
bool SLChannel::shortClass(int ms) const
{
    return variant() == 2 ? ms >= 20 && ms <= 159 : ms >= 50 && ms <= 249;
}

// ---- settings ----

void SLChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    switch (variant()) {
    case 0:
        setPTDOPT(2100, 15, 2100, 15);
        applyToneControl(0x4000);
        break;
    case 1:
        applyCountryCode(2);
        applyToneControl(0x800);
        break;
    case 2:
        applyCountryCode(3);
        setPTDOPT(750, 15, 750, 15);
        applyToneControl(0x4800);
        break;
    default:
        break;
    }
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    dialing = int_key(settings, "dialing", 5000);
    sigTx = signal_level_setting(settings, timeslot);
    // Only the first settings send the release burst that takes the channel out of Initial.
    if (state == INITIAL)
        sendRelease();
}

void SLChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    if (dialing != 5000)
        out["dialing"] = json_int(dialing);
    if (sigTx != SIGNAL_LEVEL_DEFAULT)
        out["sig-tx"] = json_string(signal_level_text(sigTx));
}

// ---- bursts sent ----

int SLChannel::burst(int count, int onMs, int offMs)
{
    SlTone tone = sl_tone(variant());
    if (tone.freq1 == 0) {
        LOG(LOGF_GENERAL, 4, "SL[%d]: variant %d has no signalling tone", timeslot, variant());
        return -1;
    }
    // The default sigTx of 70 gives level 132; the count goes in as count - 1 shifted up by 8
    // bits.
    int level = sigTx + SL_TX_LEVEL_OFFSET;
    return send_TONEGEN((count - 1) << 8, onMs, offMs, tone.freq1, level, tone.freq2, tone.freq2 ? level : 0);
}

int SLChannel::seizureBurst() { return variant() == 2 ? burst(1, 50, 50) : burst(1, 100, 100); }

int SLChannel::answerBurst() { return variant() == 2 ? burst(1, 50, 50) : burst(1, 100, 100); }

void SLChannel::sendRelease()
{
    if (!hasVoiceConnection())
        createConnection(MSP_CONN_VOICE, true);
    // Release is an 800 ms burst (600 ms in variant 2); the channel stays Blocked until that
    // burst's EV_TONE_COMPLETED, or goes Idle at once when no burst went out.
    int result = variant() == 2 ? burst(1, 600, 100) : burst(1, 800, 100);
    mainTimer.cancel();
    // Only the burst's end leaves Blocked: without a burst there is none.
    enter(result == 0 ? BLOCKED : IDLE);
}

void SLChannel::sendNextDigit()
{
    // Non-digits are skipped; a digit is that many 50 ms bursts, with '0' sent as ten, and after
    // the last digit the far end has 135 s to answer.
    while (!toSend.empty()) {
        char c = toSend[0];
        toSend.erase(0, 1);
        if (c < '0' || c > '9')
            continue;
        burst(c == '0' ? 10 : c - '0', 50, 50);
        return;
    }
    enter(DIALED);
    sip_channel_ua().session_progress(activeCall.callId);
    armMain("timeout", SL_NO_ANSWER_MS);
}

// ---- bursts received ----

void SLChannel::measure(channel_event_t* event)
{
    auto* tone = dynamic_cast<Timestamped_event_t*>(event);
    if (!tone)
        return;
    uint32_t stamp = tone->timestamp;
    switch (tone->data) {
    case A_ON:
        aStart = aEnd = stamp;
        aOn = true;
        return;
    case B_ON:
        bStart = bEnd = stamp;
        bOn = true;
        return;
    case B_OFF:
        if (!bOn)
            return;
        bOn = false;
        // At 8 ticks per millisecond, a burst from 1000 to 1800 measures 100 ms; the unsigned
        // subtraction stays correct across a wrap.
        bLength = static_cast<int>((stamp - bStart) / 8);
        bEnd = stamp;
        // Variant 1 measures on detector B, less 20 ms, and drops results of 20 ms or less;
        // variant 2 needs both detectors.
        if (variant() == 1) {
            int d = bLength - 20;
            if (d > 0)
                classify(d);
        } else if (variant() == 2) {
            pairTest();
        }
        return;
    case A_OFF:
        if (!aOn)
            return;
        aOn = false;
        aLength = static_cast<int>((stamp - aStart) / 8);
        aEnd = stamp;
        if (variant() == 0)
            classify(aLength + 10);
        else if (variant() == 2)
            pairTest();
        return;
    default:
        return;
    }
}

void SLChannel::pairTest()
{
    if (aLength == 0 || bLength == 0)
        return;
    // Gives the distance on a wrapping 32-bit clock: the stamps 5 and 0xFFFFFFFE are 7 apart.
    auto apart = [](uint32_t x, uint32_t y) {
        uint32_t d = x - y;
        return std::min(d, 0u - d);
    };
    // The starts must lie within 499 ticks (about 62 ms) of each other, and so must the ends.
    if (apart(aStart, bStart) > PAIR_WINDOW || apart(aEnd, bEnd) > PAIR_WINDOW)
        return;
    classify(aLength + 10);
}

void SLChannel::classify(int ms)
{
    LOG(LOGF_GENERAL, 6, "SL[%d]: duration %u ms", timeslot, static_cast<unsigned>(ms));
    // Clearing the lengths and moving the starts to the ends makes the next pair test wait for
    // fresh bursts.
    aLength = bLength = 0;
    aStart = aEnd;
    bStart = bEnd;
    // A burst of 50 to 79 ms is both a pulse and short; in NumRecv, onShort ignores it, so only
    // the pulse counts.
    if (state == NUMRECV && pulseClass(ms)) {
        pulseCount++;
        SIPChannel::stopTone(0);
        named_timer_arm<SLChannel, &SLChannel::digitTimer, &SLChannel::onDigitTimer>(this, "_pulse", SL_DIGIT_END_MS);
    }
    if (shortClass(ms))
        onShort();
    else if (longClass(ms))
        onLong();
}

void SLChannel::onShort()
{
    switch (state) {
    // A short burst in Idle is a trunk seizure: dial tone, fresh digits, and collectMs (15 s) for
    // the first digit.
    case IDLE:
        enter(NUMRECV);
        startTone(0, MSP_TONE_DIAL, false);
        pulseCount = 0;
        received.clear();
        armMain("_T02", collectMs);
        return;
    // A short burst while Dialing or Dialed is the answer; the current digit tone stops, and a
    // failed SIP answer releases.
    case DIALING:
        SIPChannel::stopTone(0);
        [[fallthrough]];
    case DIALED:
        if (answer() == 0) {
            mainTimer.cancel();
            enter(CONNECTED);
        } else {
            sendRelease();
        }
        return;
    case CALLING:
    case CONNECTED:
        LOG(LOGF_GENERAL, 4, "SL[%d]: unexpected short pulse received in state %s", timeslot, getStateName());
        return;
    default:
        return;
    }
}

void SLChannel::onLong()
{
    // A long burst is the far end's release: a SIP caller still being dialled gets busy, a
    // collecting seizure has no SIP side, and other states hang SIP up.
    switch (state) {
    case DIALING:
    case DIALED:
        stopStream();
        answerBusy(activeCall.callId);
        activeCall.reset();
        break;
    case NUMRECV:
        break;
    default:
        hangup("");
        break;
    }
    mainTimer.cancel();
    toSend.clear();
    SIPChannel::stopTone(0);
    enter(IDLE);
}

void SLChannel::onDigitTimer()
{
    if (state != NUMRECV)
        return;
    // Ten pulses make '0' and more than ten release, so 3 pulses give '3'.
    if (pulseCount > 10) {
        sendRelease();
        return;
    }
    int digit = pulseCount == 10 ? 0 : pulseCount;
    LOG(LOGF_GENERAL, 7, "ts %02d: digit '%d'", timeslot, digit);
    received += static_cast<char>('0' + digit);
    pulseCount = 0;
    // A complete number is dialled; otherwise the next digit has the dialing time (5000 ms by
    // default).
    if (dialRule.apply(received))
        dialOut();
    else
        armMain("_dialing_timeout", dialing);
}

void SLChannel::onMainTimer()
{
    // In Dialed this means no answer in 135 s; in NumRecv the digit time ran out; in Dialing the
    // pause after a burst has ended.
    switch (state) {
    case DIALED:
        sendRelease();
        hangup("");
        return;
    case NUMRECV:
        if (!received.empty())
            dialOut();
        else
            sendRelease();
        return;
    case DIALING:
        sendNextDigit();
        return;
    default:
        return;
    }
}

void SLChannel::dialOut()
{
    enter(CALLING);
    if (trunk_place_call(*this, received, fixedCalleeUri(received), getLocalIdentity(), false) < 0)
        sendRelease();
}

// ---- the SIP side ----

void SLChannel::claim(channel_event_t* event)
{
    // A call the rule matches is this channel's: its codecs are checked once taken (488).
    if (claimByCallRule(event, callRule, state != IDLE, nullptr, nullptr, &toSend))
        takeCall(event);
}

void SLChannel::takeCall(channel_event_t* event)
{
    call_event_t* call = callToTake(event, state != IDLE, "SL");
    if (!call)
        return;
    enter(DIALING);
    SIPChannel::processEvent(event);
    // With no seizure burst (a variant without a tone, or a refusal), the call is refused with 503
    // and the channel returns to Idle.
    if (seizureBurst() != 0) {
        sip_channel_ua().response_status(call->data, 503, 0, false, "", "");
        enter(IDLE);
    }
}

void SLChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || (state != CALLING && state != CONNECTED))
        return;
    followRinging(event);
}

void SLChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state != CALLING)
        return;
    answerBurst();
    enter(CONNECTED);
}

void SLChannel::onRelease(channel_event_t* event)
{
    if (endsActiveCall(event))
        sendRelease();
    SIPChannel::processEvent(event);
}

void SLChannel::onToneCompleted()
{
    // Each burst train that ends in Dialing waits 800 ms (600 in variant 2) before onMainTimer
    // sends the next digit; the release burst ending in Blocked frees the line.
    if (state == DIALING) {
        armMain("timeout", variant() == 2 ? 600 : 800);
    } else if (state == BLOCKED) {
        enter(IDLE);
        toSend.clear();
    }
}

void SLChannel::armMain(const char* name, int ms)
{
    named_timer_arm<SLChannel, &SLChannel::mainTimer, &SLChannel::onMainTimer>(this, name, ms);
}

// ---- events ----

void SLChannel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    case EV_TONE_DETECTED:
        SIPChannel::processEvent(event);
        measure(event);
        break;
    case EV_TONE_COMPLETED:
        onToneCompleted();
        SIPChannel::processEvent(event);
        break;
    default: SIPChannel::processEvent(event); break;
    }
}
