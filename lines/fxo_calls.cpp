// The FXO line's calls: ringing and the hotline call, SIP calls claimed and
// taken, dialling on the line, dial tone and busy tone, the end of a call.
#include "channel/channel_tones.h"
#include "core/channel_event.h"
#include "core/log.h"
#include "lines/fxo_channel.h"
#include "sip/core/name_addr.h"

namespace {

// onRingSignal reads hookBits this long after the ring bit changes.
constexpr int RING_DEBOUNCE_MS = 50;
constexpr int DROP_LINE_MS = 500;
constexpr int RETEST_MS = 60000;
constexpr int PULSE_LENGTH_MS = 50;
constexpr int PULSE_PERIOD_MS = 100;

}  // namespace

// ---- ringing and the hotline call ----

void FXOChannel::onCasChange(channel_event_t* event)
{
    // Only the received ABCD nibble counts. A change outside RING_OFF_BIT updates hookBits but
    // arms no timer.
    int bits = event->data & 0xF;
    bool changed = ((bits ^ hookBits) & RING_OFF_BIT) != 0;
    hookBits = bits;
    if (changed)
        named_timer_arm<FXOChannel, &FXOChannel::ringTimer, &FXOChannel::onRingSignal>(this, RING_DEBOUNCE_MS);
}

void FXOChannel::onRingSignal()
{
    // Reads hookBits as they stand when the debounce timer fires, so a flicker that settles back
    // to the old level is dropped by the comparison with ringPresent.
    bool present = !(hookBits & RING_OFF_BIT);
    if (present == ringPresent)
        return;
    ringPresent = present;
    if (!present) {
        // The caller hung up when no ring follows in time.
        if (state == RINGING || state == CALLING)
            armState(ringTimeoutMs);
        return;
    }
    switch (state) {
    case IDLE:
    case NO_DIALTONE:
        enter(RINGING);
        break;
    case RINGING:
        break;
    case CALLING:
        // A new ring while the hotline call is being placed only stops the gap timer; it is not
        // counted.
        cancelState();
        return;
    default:
        return;
    }
    cancelState();
    // Rings are not counted without a hotline, or while unregistered when SIPFLAG_RING_REGISTERED
    // is set. The line stays Ringing until the gap timer returns it to IDLE.
    if (((sipFlags & SIPFLAG_RING_REGISTERED) && !reged.get()) || hotline.empty())
        return;
    // The first ring also counts, through IDLE to RINGING. With numRings 2, the call is placed on
    // the second ring start, when ringCount reaches 2.
    if (++ringCount >= numRings)
        dialOut();
}

void FXOChannel::dialOut()
{
    enter(CALLING);
    setCIDdetection(false);
    LOG(LOGF_GENERAL, 6, "ts %d: dialing %s", timeslot, hotline.c_str());

    std::string to = fixedCalleeUri(hotline);

    // The caller as the line told it: a number that leaves nothing a SIP
    // user part can show calls from the line's own address.
    std::string from = sipcore::display_name_part(activeCall.callerName.get());
    // Falls back to the configured realName when the line gave no caller name.
    if (from.empty())
        from = sipcore::display_name_part(realName);
    std::string user = callerUser(activeCall.callerNumber.get());
    size_t at = uri.find('@');
    // With uri "100@pbx" and caller number "(555) 123", from ends in <sip:555123@pbx>. With no
    // usable number it ends in <sip:100@pbx>.
    if (user.empty())
        from += "<sip:" + uri + ">";
    else
        from += "<sip:" + user + "@" + (at == std::string::npos ? uri : uri.substr(at + 1)) + ">";
    int call = sip_channel_ua().dial_out(transport, to, from, proxyRoute(), timeslot, codecs, nullptr);
    if (call < 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: ua_dial_out(%d, '%s', '%s') error", timeslot, transport, to.c_str(),
            from.c_str());
        // The line is seized for DROP_LINE_MS so that the ringing caller is dropped; onTimeout
        // then puts it back on hook in IDLE.
        setOnHook(false);
        activeCall.reset();
        enter(DROP_LINE);
        armState(DROP_LINE_MS);
        return;
    }
    activeCall.callId = call;
    activeCall.outgoing = true;
    activeCall.startTime = time(nullptr);
    activeCall.calleeNumber.set(to);
}

void FXOChannel::onAnswered(channel_event_t* event)
{
    // Answers for other calls, or outside CALLING, are ignored. The ringing line is seized only
    // now; if seizing fails the state stays CALLING.
    if (state != CALLING || event->data != activeCall.callId)
        return;
    if (setOnHook(false) != 0)
        return;
    busyCount = 0;
    enter(CONNECTED);
    // Stops the ring-gap timer so that the call is not cancelled.
    cancelState();
}

// ---- SIP calls to the line ----

void FXOChannel::claimIncomingCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    // First pass: a call to the line's own number. An insecure call gets 486 before it is marked
    // matched; a busy line marks it matched and then answers 486.
    if (event->flags & EVF_PASS1) {
        if (!ownNumber(call->called))
            return;
        if (insecure(*call)) {
            call->status = 486;
            return;
        }
        call->flags |= EVF_MATCHED;
        if (state != IDLE) {
            call->status = 486;
            return;
        }
        // Unsupported codecs leave the event unbound.
        if (!codecsOffered(call, "FXO", 4))
            return;
        // Two-stage dialling: the caller dials through the line once answered.
        dialString.clear();
    } else if ((event->flags & EVF_PASS2) && !(event->flags & EVF_PASS3) && dialPlan.inForce()) {
        // Second pass only, and only with a dial plan in force. apply may rewrite the number, and
        // the result is dialled on the line once it is seized.
        std::string number = call->called;
        if (!dialPlan.apply(number))
            return;
        if (insecure(*call) || state != IDLE) {
            call->status = 486;
            return;
        }
        dialString = number;
        // A number that starts with mgPrefix gets a pause after the prefix: with prefix "8",
        // "8123" becomes "8p123", so playDialString waits mgPauseMs after the 8.
        if (!mgPrefix.empty() && dialString.compare(0, mgPrefix.size(), mgPrefix) == 0)
            dialString.insert(mgPrefix.size(), "p");
    } else {
        return;
    }
    // Binding the event to this timeslot sends it through processEvent to takeIncomingCall.
    event->channel = timeslot;
    processEvent(event);
}

void FXOChannel::takeIncomingCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    const sip_channel_ua_t& ua = sip_channel_ua();
    if (state != IDLE || insecure(*call)) {
        answerBusy(call->data);
        return;
    }
    if (!codecsAccepted(call->data, "FXO", 4)) {
        // Drops the dial string that the claim stored.
        dialString.clear();
        return;
    }
    if (setOnHook(false) != 0) {
        // If the line cannot be seized, the caller gets 503.
        ua.response_status(call->data, 503, 0, false, "", "");
        dialString.clear();
        return;
    }
    busyCount = 0;
    enter(CONNECTED);
    setCIDdetection(false);
    SIPChannel::processEvent(event);
    // With nothing to dial, the 1 ms timer makes onTimeout answer at once. Otherwise dial tone has
    // dialtoneMs to arrive before onTimeout blind-dials or reports no dial tone.
    armState(dialString.empty() ? 1 : dialtoneMs);
}

// ---- dialling ----

void FXOChannel::playDialString()
{
    // Consumes one character per pass. Characters that are neither a pause, a pulse digit nor a
    // DTMF tone are skipped by looping. When the string runs out the SIP call is answered, and a
    // failed answer hangs up.
    for (;;) {
        if (dialString.empty()) {
            enter(CONNECTED);
            if (answer() != 0)
                hangup("");
            return;
        }
        char c = dialString[0];
        dialString.erase(0, 1);
        if (c == 'p') {
            enter(PAUSE);
            armState(mgPauseMs);
            return;
        }
        if (channelFlags & FLAG_PULSE_DIALLING) {
            if (c < '0' || c > '9')
                continue;
            // '0' is ten pulses and any other digit its own value; sendLineSignal gets pulses - 1.
            // The timer covers the train plus the inter-digit gap: digit 3 arms 3 * 100 + 500 =
            // 800 ms with interdigMs 500, and onTimeout then continues the string.
            int pulses = c == '0' ? 10 : c - '0';
            sendLineSignal(PULSE_LENGTH_MS, pulses - 1);
            armState(pulses * PULSE_PERIOD_MS + interdigMs, true);
            return;
        }
        int tone = msp_dtmf_tone(c);
        if (tone < 0)
            continue;
        // The tone's EV_TONE_COMPLETED calls playDialString again through onToneCompleted.
        enter(DIALING);
        startTone(0, MspToneId(tone), false);
        return;
    }
}

void FXOChannel::onToneCompleted()
{
    if (state == DIALING)
        playDialString();
}

// ---- dial tone and busy tone ----

void FXOChannel::onCallProgress(channel_event_t* event)
{
    auto* stamped = dynamic_cast<Timestamped_event_t*>(event);
    if (event->data == PROGRESS_DIAL_TONE) {
        // Dial tone starts dialling only while the seizure timer still runs, without blind
        // dialling, and with something to dial.
        if (state == CONNECTED && !(channelFlags & FLAG_BLIND_DIALLING) && !dialString.empty() && statePending()) {
            cancelState();
            enter(DIALING);
            playDialString();
        } else if (state == TEST_LINE) {
            // The line works again.
            cancelState();
            // A retest found dial tone: DROP_LINE's timeout path puts the line on hook and IDLE,
            // with caller ID detection on.
            enter(DROP_LINE);
            onTimeout();
        }
    } else if (event->data == PROGRESS_BUSY && stamped) {
        if (state != CONNECTED || busyDisc < 1)
            return;
        uint32_t ticks = stamped->timestamp;
        // A burst within BUSY_WINDOW_TICKS of the previous one extends the run, and any other
        // burst restarts it at 1; unsigned subtraction survives tick wraparound. With busyDisc 3,
        // the third burst of a run hangs up, and busyDisc below 1 disables this.
        busyCount = busyCount > 0 && ticks - lastBusyTicks <= BUSY_WINDOW_TICKS ? busyCount + 1 : 1;
        lastBusyTicks = ticks;
        if (busyCount >= busyDisc)
            hangup("");
    }
}

// ---- the state timer and the end of a call ----

void FXOChannel::onTimeout()
{
    // One handler serves the state timer. Each case moves to the next state and re-arms the timer
    // where a later step follows.
    switch (state) {
    case RINGING:
        // The ring gap was too long: the caller gave up.
        ringCount = 0;
        dialString.clear();
        activeCall.callerNumber.set("");
        activeCall.callerName.set("");
        enter(IDLE);
        break;
    case CALLING:
        hangup(CANCEL_REASON);
        break;
    case DIALING:
    case PAUSE:
        enter(DIALING);
        playDialString();
        break;
    case CONNECTED:
        // With nothing left to dial, the seizure answers the SIP call.
        if (dialString.empty()) {
            if (answer() != 0)
                hangup("");
        } else if (channelFlags & FLAG_BLIND_DIALLING) {
            enter(DIALING);
            playDialString();
        } else {
            // No dial tone: the SIP caller gets 502 with NO_DIALTONE_REASON, the line goes on hook
            // and out of service, and it is retested every RETEST_MS.
            LOG(LOGF_GENERAL, 4, "ts %d: no dialtone", timeslot);
            sip_channel_ua().response_status(activeCall.callId, 502, 0, false, "", NO_DIALTONE_REASON);
            dialString.clear();
            activeCall.reset();
            setOnHook(true);
            setCIDdetection(true);
            enter(NO_DIALTONE);
            armState(RETEST_MS);
        }
        break;
    case DROP_LINE:
        setOnHook(true);
        enter(IDLE);
        setCIDdetection(true);
        ringCount = 0;
        break;
    case NO_DIALTONE:
        // A retest seizes the line for dialtoneMs. Dial tone in onCallProgress ends the test
        // early; otherwise TEST_LINE below returns to NO_DIALTONE for another minute.
        setOnHook(false);
        enter(TEST_LINE);
        setCIDdetection(false);
        armState(dialtoneMs);
        break;
    case TEST_LINE:
        setOnHook(true);
        enter(NO_DIALTONE);
        setCIDdetection(true);
        armState(RETEST_MS);
        break;
    default:
        break;
    }
}

void FXOChannel::onFarEndCleared(channel_event_t* event)
{
    // Only the active call counts; a negative callId means no call.
    if (event->data != activeCall.callId || activeCall.callId < 0)
        return;
    cancelState();
    dialString.clear();
    stopStream();
    // While CALLING the line is still ringing, so it is seized briefly to drop the caller. If
    // seizing fails it goes straight on hook in IDLE.
    if (state == CALLING && setOnHook(false) == 0) {
        enter(DROP_LINE);
        armState(DROP_LINE_MS);
        return;
    }
    setOnHook(true);
    enter(IDLE);
    setCIDdetection(true);
    ringCount = 0;
}
