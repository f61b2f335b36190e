// The FXS line: settings, status, states, the media connection and the hook.
#include "lines/fxs_channel.h"

#include "board/cas_activity.h"
#include "core/log.h"

namespace {

// Indexed by state; the last three states share one name.
const char* const fxs_state_names[11] = {
    "Destroyed", "Idle", "Ringing", "Connected", "Dialtone", "Dialing", "Busy", "Calling",
    "Password",  "Password", "Password",
};

// Indexed by the three flag bits at FLAG_FLASH_LIMIT_SHIFT, in milliseconds. A hook break longer
// than a pulse and shorter than the chosen value is a flash; index 2 gives 250 ms.
const int flash_limits_ms[8] = {90, 150, 250, 350, 450, 650, 950, 90};

// A hook state that lasted this long or less is ignored as bounce.
constexpr uint32_t BOUNCE_MS = 40;
constexpr uint32_t PULSE_BREAK_MS = 65;        // a shorter break is a dial pulse
constexpr uint32_t LONG_PULSE_BREAK_MS = 120;
constexpr int PULSE_DIGIT_MS = 150;            // no further pulse: the digit ends
constexpr int LONG_PULSE_DIGIT_MS = 250;
constexpr int MAX_PULSES = 11;                 // that many in one digit is no digit
constexpr int ONHOOK_GRACE_MS = 50;
constexpr int BUSY_TIMEOUT_MS = 60000;

}  // namespace

// The line starts with no media connection: CAS is monitored against CAS_IDLE, and
// ensureConnection creates the voice connection when the phone goes off hook.
FXSChannel::FXSChannel(int timeslot_) : SIPChannel(timeslot_)
{
    applySignalingMode(1);
    applyToneControl(1);
    monitorSignaling(true, CAS_IDLE);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    publishStatus();
}

FXSChannel::~FXSChannel()
{
    // The base hangs up the active and second call; the focus's call is the line's own.
    if (conferenceCallId >= 0)
        sip_channel_ua().hangup(conferenceCallId, "");
    // The FPGA hook watch, CAS monitoring and every timer are stopped before the connection goes.
    poller_clear_cas_activity_flag(timeslot);
    monitorSignaling(false, 0);
    debounce.cancel();
    for (NamedTimer* t : {&pulse, &cid, &onhook, &ringer, &timeout, &noanswer})
        t->cancel();
    if (state != IDLE) {
        // Called as the class's own: a subclass is already gone. Without a
        // connection there is nothing to tell.
        if (hasMspChannel())
            FXSChannel::setRinging(false);
        state = IDLE;
    }
    // A non-negative channelId means that a connection exists.
    if (channelId >= 0) {
        sendLineSignal(0, LINE_SIGNAL_HOLD);
        destroyConnection();
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    }
}

const char* FXSChannel::stateName(int s)
{
    // Values outside 0 to 10 report "Unknown".
    return s >= 0 && s < 11 ? fxs_state_names[s] : "Unknown";
}

const char* FXSChannel::getStateName() const { return stateName(state); }

// Only the three bits matter, so a field value of 3 picks 350 ms.
int FXSChannel::flashLimit() const { return flash_limits_ms[(channelFlags >> FLAG_FLASH_LIMIT_SHIFT) & 7]; }

void FXSChannel::enter(int s)
{
    if (s == state)
        return;
    state = s;
    publishStatus();
    lineStatusChanged();
}

void FXSChannel::tone(int id, bool flag) { startTone(0, static_cast<MspToneId>(id), flag); }

// Busy tone plays for up to BUSY_TIMEOUT_MS before the timeout fires.
void FXSChannel::enterBusy(int toneId)
{
    enter(BUSY);
    tone(toneId);
    armTimeout(BUSY_TIMEOUT_MS);
}

// ---- settings and status ----

void FXSChannel::setSettings(const JsonValue& settings)
{
    // Kept so that a polarity change can be detected after the base reads the new flags.
    uint32_t oldFlags = channelFlags;
    SIPChannel::setSettings(settings);

    // These values are taken as given, without clamping.
    ringOnMs = int_key(settings, "ring-on", 1000);
    ringOffMs = int_key(settings, "ring-off", 4000);
    dialtoneMs = int_key(settings, "dialtone", 15000);
    dialingMs = int_key(settings, "dialing", 5000);
    callSeconds = int_key(settings, "call", 0);
    maxDigits = int_key(settings, "max-digits", 12);
    mgPrefix = string_key(settings, "mg-prefix", "8");
    hotline = string_key(settings, "hotline");
    intercept = string_key(settings, "intercept");
    if (!dialPlan.assign(string_key(settings, "dial-regexp")))
        LOG(LOGF_GENERAL, 4, "ts %d: dial-regexp \"%s\" does not compile: %s; numbers complete by length",
            timeslot, dialPlan.pattern().c_str(), dialPlan.error().c_str());
    std::string block = string_key(settings, "block-regexp");
    // The block pattern is rebuilt only when its text changes. An empty text builds an empty
    // pattern and logs nothing.
    if (block != blockText) {
        blockText = block;
        blockPattern = PcreRe(block);
        if (!block.empty() && !blockPattern.ok())
            LOG(LOGF_GENERAL, 4, "ts %d: block-regexp \"%s\" does not compile: %s; no number is blocked",
                timeslot, block.c_str(), blockPattern.error().c_str());
    }

    if ((oldFlags ^ channelFlags) & FLAG_INVERTED) {
        // The line is judged again with the new polarity, at once.
        unsigned received = (oldFlags & FLAG_INVERTED) ? debounce.value() ^ 0xF : debounce.value();
        // Goes through the event queue, like received CAS.
        raiseEvent(new CAS_event_t(timeslot, static_cast<int>(received), debounce.stamp()));
    }
}

void FXSChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    out["ring-on"] = json_int(ringOnMs);
    out["ring-off"] = json_int(ringOffMs);
    out["dialtone"] = json_int(dialtoneMs);
    out["dialing"] = json_int(dialingMs);
    out["call"] = json_int(callSeconds);
    out["max-digits"] = json_int(maxDigits);
    if (mgPrefix != "8")
        out["mg-prefix"] = json_string(mgPrefix);
    if (!dialPlan.text().empty())
        out["dial-regexp"] = json_string(dialPlan.text());
    if (!blockText.empty())
        out["block-regexp"] = json_string(blockText);
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (!intercept.empty())
        out["intercept"] = json_string(intercept);
}

void FXSChannel::getStatus(JsonValue& out) const
{
    SIPChannel::getStatus(out);
    // Reported when either flag is set.
    if (blin.get() || blout.get())
        out["blocked"] = json_bool(true);
}

// ---- the media connection ----

int FXSChannel::setRinging(bool on) { return setCAS(on != inverted() ? CAS_RINGING : CAS_IDLE); }

int FXSChannel::createConnection(int type, bool start)
{
    // Holds the line signal across the connection change, as FXOChannel does.
    sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = SIPChannel::createConnection(type, start);
    if (result == 0 && type == MSP_CONN_VOICE)
        setRinging(state == RINGING && ringOn);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    return result;
}

int FXSChannel::ensureConnection()
{
    // Stops CAS monitoring, since a voice connection reports the hook itself, creates the
    // connection if none exists, and clears the FPGA hook watch.
    monitorSignaling(false, 0);
    if (!hasVoiceConnection()) {
        int result = createConnection(MSP_CONN_VOICE, true);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
            return result;
        }
    }
    poller_clear_cas_activity_flag(timeslot);
    return 0;
}

void FXSChannel::releaseConnection()
{
    sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = destroyConnection();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConnection() failed (result=%d)", timeslot, result);
    // Without a connection, monitoring resumes against the idle code for the line's polarity.
    monitorSignaling(true, inverted() ? CAS_RINGING : CAS_IDLE);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
}

int FXSChannel::comcerto_set_rtp_params(rtp_event_t* params)
{
    int result = SIPChannel::comcerto_set_rtp_params(params);
    // A fax connection reports no CAS: the FPGA watches the hook meanwhile.
    if (connectionType == MSP_CONN_T38 && channelId >= 0)
        poller_set_cas_activity_flag(timeslot);
    return result;
}

int FXSChannel::stopStream()
{
    // Decided before the base call, which changes the connection.
    bool fax = connectionType == MSP_CONN_T38 && channelId >= 0;
    if (fax)
        sendLineSignal(0, LINE_SIGNAL_HOLD);   // the base gives the fax connection up for a voice one
    int result = SIPChannel::stopStream();
    // Restores the voice connection that reports the hook.
    if (fax)
        ensureConnection();
    return result;
}

// ---- the hook ----

void FXSChannel::onCasChange(channel_event_t* event)
{
    auto* cas = dynamic_cast<CAS_event_t*>(event);
    if (!cas)
        return;
    unsigned bits = static_cast<unsigned>(cas->data) & 0xF;
    // Inverted polarity flips all four bits, so the rest of the code always sees normal polarity.
    if (inverted())
        bits ^= 0xF;
    debounce.received(timeslot, bits, cas->timestamp);
}

void FXSChannel::hookSettled(void* self) { static_cast<FXSChannel*>(self)->onHookSignal(); }

void FXSChannel::onHookSignal()
{
    // How long the previous hook state lasted, in the debounce stamp's units, compared against
    // millisecond limits.
    uint32_t duration = debounce.stamp() - previousChange;   // how long the state before lasted
    previousChange = debounce.stamp();

    if (debounce.value() & HOOK_ON) {
        onhook.cancel();
        // On hook during a call only arms onhook for flashLimit + 50 ms. A return off hook before
        // it fires is a pulse or a flash, and cancels it.
        if (state != IDLE)
            arm<&FXSChannel::onhook, &FXSChannel::onHookTimeout>(flashLimit() + ONHOOK_GRACE_MS);
        else if (channelId >= 0)
            releaseConnection();
        return;
    }

    if (channelId < 0)
        ensureConnection();
    onhook.cancel();
    // Answering ringing ignores the duration.
    if (state == RINGING) {
        answerRinging();
        return;
    }
    if (duration <= BOUNCE_MS)
        return;
    pulse.cancel();
    bool longPulses = (channelFlags & FLAG_LONG_PULSES) != 0;
    // A break shorter than 65 ms (120 ms with long pulses) is a dial pulse, and it counts only
    // during dial tone or dialling. The digit ends when no pulse follows within 150 ms (250 ms
    // with long pulses).
    if (duration < (longPulses ? LONG_PULSE_BREAK_MS : PULSE_BREAK_MS)) {
        if (state == DIALTONE)
            stopTone(0);
        if (state != DIALTONE && state != DIALING)
            return;
        // The 11th pulse in one digit gives busy tone instead of a digit.
        if (++pulseCount < MAX_PULSES) {
            arm<&FXSChannel::pulse, &FXSChannel::onPulseTimeout>(longPulses ? LONG_PULSE_DIGIT_MS
                                                                            : PULSE_DIGIT_MS);
            return;
        }
        pulseCount = 0;
        enterBusy(MSP_TONE_BUSY);
        return;
    }
    // A break longer than a pulse and shorter than the flash limit is a flash.
    if (duration < static_cast<uint32_t>(flashLimit())) {
        LOG(LOGF_GENERAL, 6, "==> flash pressed");
        onFlash();
        return;
    }

    // A seizure.
    if (state == CONNECTED || state == CALLING)
        return;
    ensureConnection();
    timeout.cancel();
    pulseCount = 0;
    // With SIPFLAG_SEIZE_REGISTERED set, an unregistered line gives congestion tone.
    if ((sipFlags & SIPFLAG_SEIZE_REGISTERED) && !reged.get()) {
        enterBusy(MSP_TONE_CONGESTION);
        return;
    }
    if (hotline.empty()) {
        enter(DIALTONE);
        dialled.clear();
        tone(MSP_TONE_DIAL);
        armTimeout(dialtoneMs);
        return;
    }
    // A hotline is dialled at once, with no dial tone.
    dialled = hotline;
    finishDialing();
}

void FXSChannel::onPulseTimeout()
{
    // Ten pulses is digit 0, and n pulses otherwise is digit n.
    int digit = pulseCount == 10 ? 0 : pulseCount;
    pulseCount = 0;
    // Through the queue, as a DTMF digit arrives.
    raiseEvent(new Timestamped_event_t(timeslot, EV_DTMF_DETECTED, digit, 0));
}

// Only the active call's media, or the conference call's, reach the
// connection; the base's own filter would drop the conference call's.
void FXSChannel::onMedia(channel_event_t* event)
{
    int call = event->data;
    // call >= 0 keeps a conferenceCallId of -1 from matching.
    if (call >= 0 && (call == activeCall.callId || call == conferenceCallId))
        ComcertoChannel::processEvent(event);
}

void FXSChannel::onCasActivity(channel_event_t* event)
{
    // Matters only for a fax connection in a call, when CAS activity stands in for the hook.
    if (state != CONNECTED || connectionType != MSP_CONN_T38 || channelId < 0)
        return;
    // Under inverted polarity, activity data 0 means on hook.
    bool onHook = inverted() ? event->data == 0 : event->data != 0;
    // Back to a voice connection, which reports the hook again.
    if (onHook)
        stopStream();
}

// ---- events ----

void FXSChannel::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    handleEvent(event);
    // Runs after every event so that a subclass can refresh its LEDs or relay.
    lineStatusChanged();
}

void FXSChannel::handleEvent(channel_event_t* event)
{
    traceEvent(event, 6);
    // Unbound events: incoming calls are claimed, service records are handled, and everything else
    // goes to the base.
    if (event->channel < 0) {
        switch (event->code) {
        case EV_INCOMING_CALL:
            claimIncomingCall(event);
            break;
        case EV_DVO:
            onServiceRecord(event);
            return;
        default:
            // The base hands an event it binds here to processEvent itself.
            SIPChannel::processEvent(event);
            return;
        }
        // A claimed call comes back bound to this timeslot and falls through to takeIncomingCall;
        // otherwise handling stops here.
        if (event->channel != timeslot)
            return;
    }
    switch (event->code) {
    case EV_CAS: onCasChange(event); break;
    case EV_INCOMING_CALL: takeIncomingCall(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswer(event); break;
    case EV_CALL_DISCONNECTED:
    // Both the far end clearing and a hangup end the call the same way.
    case EV_HANGUP: onCallEnd(event); break;
    case EV_DTMF_DETECTED: onDigit(event); break;
    case EV_TONE_DETECTED: onTone(event); break;
    case EV_RTP_PARAMETERS: onMedia(event); break;
    case EV_CAS_A_ACTIVITY: onCasActivity(event); break;
    case EV_PLAY_FINISHED: onPlayFinished(event); break;
    case EV_MESSAGE_FAILED: onRequestFailed(event); break;
    case EV_NOTIFY_RECEIVED: onNotifyReceived(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
