/*
 * Runs one timeslot's tone-pulse line signalling as a state machine driven from two sides. Tone
 * detector reports are timed into pulses, short bursts and long bursts, and these move the states
 * from the line side; SIP events move them from the other side. A SIP call seizes the line, sends
 * its digits one burst at a time paced by tone completions and the shared step timer, then waits
 * in Dialed for the line's answer. A line seizure gets a hotline or dial tone, and its digits are
 * collected until dialOut places the SIP call. Preemption keeps the waiting call in held (call id
 * -1 when none) until the release burst ends and seizeAfterPreemption runs.
 */
#include "trunks/cas/adase_channel.h"

#include <strings.h>

#include "channel/channel_tones.h"
#include "core/log.h"
#include "trunks/cas/signal_level.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

// Indexed by State; DROP_ANNOUNCE and DROP_RELEASE share one display name.
const char* const adase_state_names[9] = {"Idle",      "Dialing", "Dialed",   "NumRecv", "Calling",
                                          "Connected", "Blocked", "DropCall", "DropCall"};

constexpr int ADASE_PULSE_END_MS = 400;
constexpr int ADASE_NO_ANSWER_MS = 135000;
constexpr int ADASE_TX_LEVEL_OFFSET = 62;
constexpr int ADASE_START_LEAD = 360;   // ticks the any-tone start is stamped early
constexpr int ADASE_1600_WINDOW = 100;  // ticks between the start and the 1600 Hz report

// The part of an address before its first "@" (all of it without one).
std::string adase_user(const std::string& address) { return address.substr(0, address.find('@')); }

bool adase_same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

ADASEChannel::ADASEChannel(int timeslot_) : TimeslotTrunk(timeslot_, adase_state_names, 9, BLOCKED, 6)
{
    applyCountryCode(1);
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
    // The channel starts in Blocked, and the release burst's completion (onToneCompleted) or a
    // long signal from the line brings it to Idle.
    sendRelease();
}

ADASEChannel::~ADASEChannel()
{
    step.cancel();
    pulseTimer.cancel();
    // A call still waiting for its preemption is refused, not left without
    // an answer; the copy itself then answers nothing when it goes.
    if (held.data >= 0)
        refuse(held.data, 503);
    held.data = -1;
    held.channel = timeslot;
}

void ADASEChannel::enter(int s)
{
    // The per-call flags are cleared on each return to Idle, before the base class records the
    // state.
    if (s == IDLE) {
        answeredByLine = false;
        priorityCall = false;
    }
    TimeslotTrunk::enter(s);
}

// ---- settings ----

void ADASEChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // Bit 18 of the flags selects control word 0x801, otherwise 0x800.
    applyToneControl(channelFlags & FLAG_TONE_CONTROL_801 ? 0x801 : 0x800);
    // A fax over this line would take the signalling tones with it.
    t38Allowed = false;
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    dialing = int_key(settings, "dialing", 5000);
    pauseMs = int_key(settings, "mg-pause", 2000);
    // The values are clamped, so "mg-pause" 0 becomes 1 ms and "interdig" 50 becomes 100 ms; no
    // upper bound is applied.
    if (pauseMs < 1)
        pauseMs = 1;
    digitGap = int_key(settings, "interdig", 700);
    if (digitGap < 100)
        digitGap = 100;
    sigTx = signal_level_setting(settings, timeslot);
    hotline = string_key(settings, "hotline");
    hotline2 = string_key(settings, "hotline2");
    // For example, "200@gw" gives "200"; an empty hotline2 gives an empty priorityCaller, and then
    // isPriorityCaller is never true.
    priorityCaller = adase_user(hotline2);
}

void ADASEChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    // Only values that differ from setSettings' defaults are written, so a round trip keeps the
    // defaults implicit.
    if (dialing != 5000)
        out["dialing"] = json_int(dialing);
    if (sigTx != SIGNAL_LEVEL_DEFAULT)
        out["sig-tx"] = json_string(signal_level_text(sigTx));
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (!hotline2.empty())
        out["hotline2"] = json_string(hotline2);
    if (pauseMs != 2000)
        out["mg-pause"] = json_int(pauseMs);
    if (digitGap != 700)
        out["interdig"] = json_int(digitGap);
}

// ---- bursts sent ----

int ADASEChannel::burst(int count, int onMs, int offMs, int freq1, int freq2)
{
    int level = sigTx + ADASE_TX_LEVEL_OFFSET;
    // The repeat count goes in the high byte as count - 1, and the second tone's level is 0 when
    // there is no second frequency. For example, digit 3 with sigTx 70 gives 2<<8 = 512 and level
    // 132 for 1200 Hz.
    return send_TONEGEN((count - 1) << 8, onMs, offMs, freq1, level, freq2, freq2 ? level : 0);
}

int ADASEChannel::seizureBurst(bool with1600, int offMs) { return burst(1, 200, offMs, with1600 ? 1600 : 1200); }

// The 700 ms of 1200 and 1600 Hz together is long enough, and carries the 1600 Hz, for classify's
// long-signal test.
int ADASEChannel::releaseBurst(int offMs) { return burst(1, 700, offMs, 1200, 1600); }

void ADASEChannel::sendRelease()
{
    releaseBurst();
    step.cancel();
    // A burst that could not start never ends: the line's release (a long
    // signal) is then what returns the channel to Idle.
    enter(BLOCKED);
}

void ADASEChannel::sendNextDigit()
{
    // Each call sends at most one digit. Its burst's completion arms digitGap, and the timeout
    // re-enters here through onTimeout in Dialing. "p" waits pauseMs instead, and other non-digit
    // characters are dropped.
    while (!toSend.empty()) {
        char c = toSend[0];
        toSend.erase(0, 1);
        if (c == 'p') {
            armStep("timeout", pauseMs);
            return;
        }
        if (c < '0' || c > '9')
            continue;
        // "0" is ten pulses and any other digit is that many, each 50 ms on and 50 ms off.
        burst(c == '0' ? 10 : c - '0', 50, 50, 1200);
        return;
    }
    // With nothing left to send, the call waits 135 s for the line's short answer burst; onTimeout
    // then releases the line and hangs up.
    enter(DIALED);
    sip_channel_ua().session_progress(activeCall.callId);
    armStep("timeout", ADASE_NO_ANSWER_MS);
}

// ---- signals received ----

void ADASEChannel::onToneReport(channel_event_t* event)
{
    auto* tone = dynamic_cast<Timestamped_event_t*>(event);
    if (!tone)
        return;
    uint32_t stamp = tone->timestamp;
    switch (tone->data) {
    // A new 1200 Hz start cancels the pulse timer so that a train of pulses stays one digit, and
    // in NumRecv it ends the dial tone.
    case TONE_1200:
        signalStart = stamp;
        pulseTimer.cancel();
        if (state == NUMRECV)
            SIPChannel::stopTone(0);
        return;
    case TONE_1600:
        onset1600 = stamp;
        return;
    case TONE_START:
        dtmfSeen = false;
        // The detector stamps this report early, so the stamp is moved forward by the same lead.
        signalStart = stamp + ADASE_START_LEAD;
        return;
    case TONE_END: {
        // The end of a DTMF digit's tone is no line signal.
        if (dtmfSeen)
            return;
        // Unsigned arithmetic makes this true only when onset1600 lies within 100 ticks of
        // signalStart on either side. With signalStart 1000, 950 gives 50 (true), 1150 gives 250
        // (false), and 850 wraps to a huge value (false).
        bool with1600 = onset1600 + ADASE_1600_WINDOW - signalStart <= 2 * ADASE_1600_WINDOW;
        // Ticks are 125 us, so 1600 ticks give 200 ms, a short signal.
        unsigned ms = (stamp - signalStart) / 8;
        LOG(LOGF_GENERAL, 6, "ADASE[%d]: duration %u ms (1600=%s)", timeslot, ms, with1600 ? "on" : "off");
        classify(ms, with1600);
        return;
    }
    default:
        return;
    }
}

void ADASEChannel::classify(unsigned ms, bool with1600)
{
    // Durations of 80-149 ms and 300-399 ms, and long signals without 1600 Hz, are ignored. Each
    // pulse re-arms the pulse timer, so 400 ms without a pulse ends the digit.
    if (ms >= 40 && ms <= 79) {
        if (state == NUMRECV) {
            pulseCount++;
            named_timer_arm<ADASEChannel, &ADASEChannel::pulseTimer, &ADASEChannel::onPulseTimeout>(this, "_pulse",
                                                                                                    ADASE_PULSE_END_MS);
        }
    } else if (ms >= 150 && ms <= 299) {
        onShort(with1600);
    } else if (ms >= 400 && with1600) {
        onLong();
    }
}

void ADASEChannel::onShort(bool with1600)
{
    switch (state) {
    case IDLE:
        // A 1600 Hz seizure goes to hotline2 and a 1200 Hz one to hotline. Without the matching
        // hotline, the line gets dial tone and dialToneMs for its first digit.
        if (with1600 && !hotline2.empty()) {
            dialOut(hotline2);
        } else if (!with1600 && !hotline.empty()) {
            dialOut(hotline);
        } else {
            enter(NUMRECV);
            startTone(0, MSP_TONE_DIAL, false);
            collected.clear();
            pulseCount = 0;
            armStep("_T02", dialToneMs);
        }
        return;
    case DIALING:
        // The line answered while digits were still going out, so the tone generator is stopped
        // first.
        SIPChannel::stopTone(0);
        [[fallthrough]];
    case DIALED:
        answeredByLine = true;
        if (answer() == 0) {
            step.cancel();
            enter(CONNECTED);
        } else {
            // If the SIP answer fails, the line is released instead.
            sendRelease();
            answeredByLine = false;
        }
        return;
    case BLOCKED:
        return;
    default:
        LOG(LOGF_GENERAL, 4, "ADASE[%d]: unexpected short pulse received in state %s", timeslot, getStateName());
        return;
    }
}

void ADASEChannel::onLong()
{
    toSend.clear();
    switch (state) {
    case DIALING:
    case DIALED:
        // A call the line had answered is hung up. One still unanswered gets a busy answer,
        // because the far end rejected the seizure.
        if (answeredByLine) {
            answeredByLine = false;
            hangup("");
        } else {
            stopStream();
            answerBusy(activeCall.callId);
            activeCall.reset();
        }
        break;
    case NUMRECV:
        break;
    case CALLING:
    case CONNECTED:
        answeredByLine = false;
        hangup("");
        break;
    case DROP_ANNOUNCE:
        // The line went free during the announcement: the waiting call
        // need not wait for a release burst any more.
        stopPlaybackIfActive();
        hangup("");
        // The waiting call is handed to the base class and seizes at once. The return skips the
        // Idle reset below.
        SIPChannel::processEvent(&held);
        held.data = -1;
        toSend.clear();
        seizeAfterPreemption();
        return;
    default:
        hangup("");
        break;
    }
    step.cancel();
    pulseTimer.cancel();
    SIPChannel::stopTone(0);
    enter(IDLE);
}

void ADASEChannel::onDtmf(channel_event_t* event)
{
    // Marks that a DTMF digit is under way, so the TONE_END that follows it is not timed as a line
    // signal.
    dtmfSeen = true;
    if (state != NUMRECV || event->data < 0 || event->data > 15)
        return;
    step.cancel();
    if (collected.empty())
        SIPChannel::stopTone(0);   // the dial tone stops at the first digit
    collected += msp_dtmf_char(event->data);
    afterDigit();
}

void ADASEChannel::afterDigit()
{
    // When the rule accepts the digits so far, the call goes out at once; otherwise the step timer
    // waits `dialing` ms and onTimeout dials whatever was collected.
    if (dialRule.apply(collected))
        dialOut(collected);
    else
        armStep("_dialing_timeout", dialing);
}

void ADASEChannel::onPulseTimeout()
{
    if (state != NUMRECV)
        return;
    // More than ten pulses is no digit, and the line is released.
    if (pulseCount > 10) {
        sendRelease();
        return;
    }
    // Ten pulses are digit 0; for example, 3 pulses append '3'.
    int digit = pulseCount == 10 ? 0 : pulseCount;
    pulseCount = 0;
    LOG(LOGF_GENERAL, 7, "ts %02d: digit '%d'", timeslot, digit);
    collected += static_cast<char>('0' + digit);
    afterDigit();
}

// "_T02", "_dialing_timeout" and "timeout" all arrive here, and the current state decides what
// expiry means.
void ADASEChannel::onTimeout()
{
    switch (state) {
    case DIALING:
        sendNextDigit();
        return;
    case DIALED:
        sendRelease();
        hangup("");
        return;
    case NUMRECV:
        if (!collected.empty())
            dialOut(collected);
        else
            sendRelease();
        return;
    default:
        return;
    }
}

void ADASEChannel::dialOut(const std::string& number)
{
    step.cancel();
    activeCall.reset();
    // Calling is entered before the call is placed, so events arising while it is placed already
    // find the channel in Calling.
    enter(CALLING);
    if (trunk_place_call(*this, number, fixedCalleeUri(number), getLocalIdentity(), false) < 0)
        sendRelease();
}

// ---- the SIP side ----

// Without "hotline2" there is no priority caller, not even one without a number.
bool ADASEChannel::isPriorityCaller(const call_event_t& call) const
{
    // The caller number is compared with the user part of hotline2 without regard to case, and bit
    // 16 turns the check off.
    return !(channelFlags & FLAG_NO_PREEMPTION) && !priorityCaller.empty() &&
           adase_same(call.caller_number, priorityCaller);
}

void ADASEChannel::refuse(int callId, int status)
{
    sip_channel_ua().response_status(callId, status, 0, false, "", "");
}

void ADASEChannel::claim(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    // The first pass offers calls to the own number; the second pass handles preemption and
    // "call-regexp".
    if (event->flags & EVF_PASS1)
        claimFirstPass(call);
    else if (event->flags & EVF_PASS2)
        claimSecondPass(call);
}

void ADASEChannel::claimFirstPass(call_event_t* call)
{
    if (!ownNumber(call->called))
        return;
    if (insecure(*call)) {
        call->status = 486;
        return;
    }
    call->flags |= EVF_MATCHED;
    if (state != IDLE) {
        call->status = 486;
        // A busy channel refuses with 486. A priority caller also gets the retry flag, so a later
        // pass can preempt.
        if (isPriorityCaller(*call))
            call->flags |= EVF_RETRY;
        return;
    }
    if (!codecsOffered(call, "ADASE", CODEC_REFUSAL_LEVEL))
        return;
    call->channel = timeslot;
    // Empty digits make takeCall's seizure use no off time and move straight to Dialed.
    toSend.clear();   // the line is only seized
    takeCall(call);
}

void ADASEChannel::claimSecondPass(call_event_t* call)
{
    bool priority = isPriorityCaller(*call);
    bool pass3 = call->flags & EVF_PASS3;
    // A priority call to the own number on a busy channel plays the announcement before
    // preempting.
    if (ownNumber(call->called) && priority && state != IDLE) {
        if (insecure(*call)) {
            call->status = 486;
            return;
        }
        if (!codecsOffered(call, "ADASE", CODEC_REFUSAL_LEVEL))
            return;
        announcePreemption(call);
        return;
    }
    if (!callRule.inForce())
        return;
    // The rule works on a copy, and the copy becomes the digits to send.
    std::string called = call->called;
    if (!callRule.apply(called))
        return;
    if (insecure(*call)) {
        call->status = 486;
        return;
    }
    if (state == IDLE) {
        call->channel = timeslot;
        toSend = called;
        takeCall(call);
        return;
    }
    // Only a priority caller may preempt, and never while another preemption is under way.
    if (!priority || state == DROP_ANNOUNCE || state == DROP_RELEASE) {
        call->status = 486;
        return;
    }
    // Before the third pass the caller is only told to retry. On the third pass the line is
    // preempted at once, without the announcement.
    if (!pass3) {
        call->flags |= EVF_RETRY;
        call->status = 486;
        return;
    }
    if (!codecsOffered(call, "ADASE", CODEC_REFUSAL_LEVEL))
        return;
    priorityCall = false;
    call->channel = timeslot;
    if (preemptNow(call)) {
        toSend = called;
    } else {
        // No channel is recorded for a call that gets 503.
        call->channel = -1;
        call->status = 503;
    }
}

void ADASEChannel::announcePreemption(call_event_t* call)
{
    // A preemption already under way keeps the line: this caller waits for
    // nobody.
    if (state == DROP_ANNOUNCE || state == DROP_RELEASE) {
        call->status = 486;
        return;
    }
    priorityCall = true;
    // If the announcement starts, the new call is kept in held, and the current call goes on until
    // playback ends or the line releases. If the announcement cannot start, the line is preempted
    // at once.
    if (playFile(ANNOUNCEMENT, 2, false) == 0) {
        preemptedFrom = state;
        step.cancel();
        enter(DROP_ANNOUNCE);
        call->channel = timeslot;
        held = *call;
        return;
    }
    call->channel = timeslot;
    if (preemptNow(call)) {
        toSend.clear();
    } else {
        call->channel = -1;
        call->status = 503;
    }
}

bool ADASEChannel::preemptNow(call_event_t* call)
{
    step.cancel();
    // When the release burst starts, the current call ends, the new call is processed, and the
    // burst's completion leads to seizeAfterPreemption through onToneCompleted.
    if (releaseBurst(500) == 0) {
        hangup("");
        SIPChannel::processEvent(call);
        enter(DROP_RELEASE);
        return true;
    }
    // The line cannot be released; the current call ends all the same, or
    // it would stay up behind an Idle channel.
    hangup("");
    SIPChannel::stopTone(0);
    enter(IDLE);
    return false;
}

void ADASEChannel::onPlayFinished()
{
    stopPlaybackIfActive();
    if (state != DROP_ANNOUNCE)
        return;
    // held.data below 0 means the waiting caller has left, so the preempted state is restored.
    if (held.data < 0) {
        // The waiting caller left: the current call goes on.
        enter(preemptedFrom);
        return;
    }
    if (releaseBurst(500) == 0) {
        enter(DROP_RELEASE);
        hangup("");
        SIPChannel::processEvent(&held);
        toSend.clear();
    } else {
        refuse(held.data, 503);
        hangup("");
        enter(IDLE);
    }
    held.data = -1;
}

void ADASEChannel::seizeAfterPreemption()
{
    enter(DIALING);
    // 1600 Hz is used only for a priority call when bit 17 is set. The 1000 ms off time precedes
    // the digits that onToneCompleted schedules.
    if (seizureBurst(priorityCall && (channelFlags & FLAG_SEIZE_1600), 1000) != 0) {
        refuse(activeCall.callId, 503);
        activeCall.reset();
        enter(IDLE);
    }
}

void ADASEChannel::takeCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    if (state == IDLE) {
        if (!callToTake(event, false, "ADASE"))
            return;
        enter(DIALING);
        SIPChannel::processEvent(event);
        // A call taken by "call-regexp" always seizes with 1200 Hz.
        bool with1600 = !(event->flags & EVF_PASS2) && (channelFlags & FLAG_SEIZE_1600);
        // Without digits there is no off time, and onToneCompleted then arms 1 ms, so
        // sendNextDigit finds nothing and enters Dialed.
        if (seizureBurst(with1600, toSend.empty() ? 0 : 1000) != 0) {
            refuse(call->data, 503);
            activeCall.reset();
            enter(IDLE);
        }
        return;
    }
    // A busy channel reaches here only for a call to take over. The flag passed is true for a
    // non-priority caller or during a preemption.
    if (!callToTake(event, !isPriorityCaller(*call) || state == DROP_ANNOUNCE || state == DROP_RELEASE, "ADASE"))
        return;
    priorityCall = true;
    if (!preemptNow(call))
        refuse(call->data, 503);
}

void ADASEChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || (state != CALLING && state != CONNECTED))
        return;
    followRinging(event);
}

void ADASEChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state != CALLING || event->data != activeCall.callId)
        return;
    // A 200 ms 1200 Hz burst tells the line that the SIP side answered.
    burst(1, 200, 100, 1200);
    enter(CONNECTED);
}

void ADASEChannel::onRelease(channel_event_t* event)
{
    // During the announcement, a disconnect of either the waiting call or the current call cuts
    // the announcement short.
    if (state == DROP_ANNOUNCE && event->code == EV_CALL_DISCONNECTED && event->data >= 0) {
        if (event->data == held.data) {
            // The waiting caller gave up: the announcement ends, the current
            // call goes on.
            held.data = -1;
            stopPlaybackIfActive();
            enter(preemptedFrom);
            return;
        }
        if (event->data == activeCall.callId) {
            // The call to be dropped went first: no need to finish the
            // announcement.
            SIPChannel::processEvent(event);
            onPlayFinished();
            return;
        }
    }
    // The line is released when the event ends the active call.
    if (endsActiveCall(event)) {
        sendRelease();
        answeredByLine = false;
    }
    SIPChannel::processEvent(event);
}

void ADASEChannel::onToneCompleted()
{
    switch (state) {
    case DIALING:
        // The digit gap follows each completed burst; with nothing left to send, 1 ms goes
        // straight on to Dialed.
        armStep("timeout", toSend.empty() ? 1 : digitGap);
        return;
    case BLOCKED:
        enter(IDLE);
        toSend.clear();
        return;
    case DROP_RELEASE:
        seizeAfterPreemption();
        return;
    default:
        return;
    }
}

void ADASEChannel::armStep(const char* name, int ms)
{
    // All step timeouts share this one timer and onTimeout.
    named_timer_arm<ADASEChannel, &ADASEChannel::step, &ADASEChannel::onTimeout>(this, name, ms);
}

// ---- events ----

void ADASEChannel::onEvent(channel_event_t* event)
{
    // Events without their own handler go to the base class unchanged.
    switch (event->code) {
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    case EV_DTMF_DETECTED: onDtmf(event); break;
    case EV_TONE_DETECTED: onToneReport(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_PLAY_FINISHED: onPlayFinished(); break;
    default: SIPChannel::processEvent(event); break;
    }
}
