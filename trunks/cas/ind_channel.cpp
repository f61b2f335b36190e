#include "trunks/cas/ind_channel.h"

#include <cctype>

#include "board/cas_activity.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

const char* const ind_state_names[14] = {"Idle",      "Seizure", "Dialing",    "Dialed",       "Blocked",
                                         "NumRecv",   "Outgoing", "Answered",  "Connected",    "DiscWait",
                                         "AONrequest", "AONrequested", "AONreceived", "RBlocked"};

// Our pulses are FPGA line-signal trains over bit A (the convention is in
// cas_connection.h): from idle (A = 1) each pulse is A active for its
// length, a digit d is d pulses one every 100 ms.
constexpr int IND_LONG_PULSE_MS = 88;
constexpr int IND_SHORT_PULSE_MS = 20;
constexpr int IND_DIGIT_PULSE_MS = 48;
// Received pulse classes by length: short up to 34 ms, dial pulse up to
// 64, long up to 114, disconnect from 115.
constexpr uint32_t IND_SHORT_MAX_MS = 34;
constexpr uint32_t IND_PULSE_MAX_MS = 64;
constexpr uint32_t IND_LONG_MAX_MS = 114;
constexpr int IND_DIGIT_END_MS = 200;       // no pulse this long ends a digit
constexpr int IND_FIRST_DIGIT_MS = 20000;   // "_T02"
constexpr int IND_T1_MS = 600000;
constexpr int IND_RELEASE_MS = 400;         // our A active: the release
constexpr int IND_RELEASE_GUARD_MS = 100;
constexpr int IND_ANSWER_WAIT_MS = 600;     // for the far end's AON request after its answer
constexpr int IND_PULSE_GUARD_MS = 500;
constexpr int IND_AON_CONFIRM_MS = 180;   // after the long pulse that confirms an AON

bool ind_accept_number(std::string& number)
{
    for (char c : number)
        if (isdigit(static_cast<unsigned char>(c)))
            return true;
    return false;
}

}  // namespace

INDChannel::INDChannel(int timeslot_) : TimeslotTrunk(timeslot_, ind_state_names, 14, IDLE, 7)
{
    applyCountryCode(0);
    applySignalingMode(1);
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
}

INDChannel::~INDChannel()
{
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    debounce.cancel();
    mainTimer.cancel();
    pulseTimer.cancel();
    t1Timer.cancel();
    setA(false);
    applyToneControl(0);
}

// ---- settings ----

void INDChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    readRule(dialRule, settings, "dial-regexp");
    readRule(callRule, settings, "call-regexp");
    maxDigits = int_key(settings, "max-digits", 12);
    maxAonReq = int_key(settings, "max-aon-req", 1);
    aonTemplate = string_key(settings, "aon-tmp", "0000000");
    mgPrefix = string_key(settings, "mg-prefix", "8");
    mgPause = int_key(settings, "mg-pause", 2000);
    if (mgPause < 1)
        mgPause = 1;
    interdig = int_key(settings, "interdig", 500);
    if (interdig < 100)
        interdig = 100;
    defCategory = string_key(settings, "def-category", "1");
    dialing = int_key(settings, "dialing", 5000);
}

void INDChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    writeRule(out, "call-regexp", callRule);
    out["max-digits"] = json_int(maxDigits);
    if (maxAonReq != 1)
        out["max-aon-req"] = json_int(maxAonReq);
    if (aonTemplate != "0000000")
        out["aon-tmp"] = json_string(aonTemplate);
    if (mgPrefix != "8")
        out["mg-prefix"] = json_string(mgPrefix);
    if (mgPause != 2000)
        out["mg-pause"] = json_int(mgPause);
    if (interdig != 500)
        out["interdig"] = json_int(interdig);
    if (defCategory != "1")
        out["def-category"] = json_string(defCategory);
    out["dialing"] = json_int(dialing);
}

// ---- media ----

int INDChannel::createConnection(int type, bool start)
{
    // Neither T.38 nor the tone engine reports the line: the poller watches
    // bit A meanwhile, so that an answer while the AON goes out is not lost.
    bool reportsCas = type != MSP_CONN_T38 && type != MSP_CONN_TONE_ENGINE;
    // A signal across the AON's end is timed whole by the watch, both its
    // edges on one clock, whatever the offset to the media processor's: the
    // watch stays on (the connection made as one that cannot report the
    // line, which is then given back) until what it read has settled.
    watchOutlastsAon = reportsCas && (aonGoingOut() || watchOutlastsAon) && watchHasMore();
    int result =
        cas_create_connection(*this, type, start, reportsCas && !watchOutlastsAon, [this] { setA(false); });
    if (watchOutlastsAon) {
        setA(false);
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    }
    return result;
}

// ---- the line ----

void INDChannel::setA(bool on)
{
    if (setCAS(on != inverted() ? A_ACTIVE : A_IDLE) != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: setA(): cannot set CAS A!", timeslot);
}

void INDChannel::onCas(channel_event_t* event)
{
    auto* cas = dynamic_cast<CAS_event_t*>(event);
    if (!cas || watchOutlastsAon)   // the watch has the same changes, on its own clock
        return;
    unsigned abcd = static_cast<unsigned>(cas->data) & 0xF;
    if (inverted())
        abcd ^= 0xF;
    mspClockOffset = cas->timestamp - sched_get_time_ms();
    debounce.received(timeslot, abcd, cas->timestamp);
}

// Bit A as the poller read it while the connection reports no line
// signals. During the AON, and after it while the watch outlasts it, it is
// timed like a report of the media processor's (the stamps differ by what
// the last report showed); a signal timed by the watch alone is measured
// whole, however late that report was handled.
void INDChannel::onCasActivity(channel_event_t* event)
{
    if (!aonGoingOut() && !watchOutlastsAon) {
        if (state == CONNECTED)
            stopFaxRelay();
        return;
    }
    auto* read = dynamic_cast<Timestamped_event_t*>(event);
    uint32_t at = read ? read->timestamp : sched_get_time_ms();
    debounce.received(timeslot, watchedLine(event->data), at + mspClockOffset);
}

// The ABCD received, as far as the watch's bit A tells it.
unsigned INDChannel::watchedLine(int bit) const
{
    unsigned abcd = bit ? A_IDLE : A_ACTIVE;
    return inverted() ? abcd ^ 0xF : abcd;
}

// A signal being timed, a change settling, or one the poller has read
// (its last scan differs from what we have) whose event is still to come.
bool INDChannel::watchHasMore() const
{
    unsigned scanned = watchedLine(poller_get_cas_a(timeslot));
    return signalActive || debounce.pending() || ((scanned ^ debounce.value()) & BIT_A) != 0;
}

void INDChannel::settled(void* self)
{
    auto* c = static_cast<INDChannel*>(self);
    c->lastChange = c->debounce.stamp();
    if (c->debounce.value() & BIT_A)
        c->classifySignal();
    else
        c->onSignalStart();
    if (c->watchOutlastsAon && !c->watchHasMore()) {
        c->watchOutlastsAon = false;
        poller_clear_cas_activity_flag(c->timeslot);
    }
}

void INDChannel::onSignalStart()
{
    if (signalActive)
        return;
    if (state == SEIZURE) {
        // Both ends seized at once: the far end's call wins, ours goes back
        // to the claim protocol for another channel.
        LOG(LOGF_GENERAL, 6, "channel %d: seizure collision", timeslot);
        auto* call = new call_event_t(-1, activeCall.callId);
        call->caller_number = activeCall.callerNumber.get();
        call->called = calledUser;
        call->caller_name = activeCall.callerName.get();
        call->cpc = activeCall.cpc;
        call->secure = activeCall.secureTransport;
        call->status = 404;
        mainTimer.cancel();
        t1Timer.cancel();
        dialString.clear();
        mgCall = false;
        activeCall.reset();
        enter(IDLE);
        postChannelEvent(call);
    }
    pulseTimer.cancel();
    signalActive = true;
    signalStart = lastChange;
    if (state == IDLE)
        enter(RBLOCKED);
}

void INDChannel::classifySignal()
{
    if (!signalActive)
        return;
    if (state == RBLOCKED)
        enter(IDLE);
    signalActive = false;
    uint32_t length = lastChange - signalStart;
    signalStart = lastChange;
    if (aonGoingOut()) {
        heldSignals.push_back(length);
        return;
    }
    onSignal(length);
}

void INDChannel::onSignal(uint32_t length)
{
    if (length <= IND_SHORT_MAX_MS) {
        LOG(LOGF_GENERAL, 6, "channel %d (%s): short signal received (%u ms)", timeslot, getStateName(), length);
        onShortSignal();
    } else if (length <= IND_PULSE_MAX_MS) {
        pulseCount++;
        named_timer_arm<INDChannel, &INDChannel::pulseTimer, &INDChannel::onDigit>(this, "_pulse", IND_DIGIT_END_MS);
    } else if (length <= IND_LONG_MAX_MS) {
        LOG(LOGF_GENERAL, 6, "channel %d (%s): long signal received (%u ms)", timeslot, getStateName(), length);
        if (state != BLOCKED)
            onLongSignal();
    } else {
        LOG(LOGF_GENERAL, 6, "channel %d (%s): disconnect received (%u ms)", timeslot, getStateName(), length);
        onDisconnect();
    }
}

void INDChannel::onShortSignal()
{
    switch (state) {
    case IDLE:
    case SEIZURE:
    case RBLOCKED:
        seizedShort = true;
        onLongSignal();
        return;
    case DIALING:
    case DIALED:
        answerBusy(activeCall.callId);
        release();
        return;
    default:
        return;
    }
}

void INDChannel::onLongSignal()
{
    // A pulse that changes nothing leaves the timers alone: in Answered the
    // far end's second pulse (ringing, then answer) must not stop the one
    // that connects the call.
    bool ignored = state == OUTGOING ||
                   ((state == ANSWERED || state == CONNECTED) && !(channelFlags & FLAG_ALT_TIMING));
    if (ignored)
        return;
    t1Timer.cancel();
    mainTimer.cancel();
    switch (state) {
    case DIALING:
    case DIALED:
        // The far end answered; its AON request may follow.
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
        enter(ANSWERED);
        armMain("_timeout1", IND_ANSWER_WAIT_MS);
        if (!(channelFlags & FLAG_WAIT_AON) && !aonSent)
            raiseEvent(new channel_event_t(timeslot, EV_TONE_DETECTED, TONE_AON_REQUEST));
        else if (channelFlags & FLAG_ALT_TIMING)
            applyToneControl(2048);
        return;
    case ANSWERED:
    case CONNECTED:
        enter(DIALING);
        armMain("_timeout2", interdig);
        return;
    default:
        // A new call from the trunk.
        activeCall.reset();
        pulseCount = 0;
        receivedNumber.clear();
        aonSent = false;
        requestsLeft = maxAonReq;
        setA(false);
        enter(NUMRECV);
        armMain("_T02", IND_FIRST_DIGIT_MS);
        return;
    }
}

void INDChannel::onDigit()
{
    if (pulseCount > 10) {
        pulseCount = 0;
        release();
        return;
    }
    if (state != NUMRECV) {
        pulseCount = 0;
        return;
    }
    mainTimer.cancel();
    char digit = static_cast<char>('0' + pulseCount % 10);
    pulseCount = 0;
    LOG(LOGF_GENERAL, 6, "ts %d: digit '%c' received", timeslot, digit);
    receivedNumber += digit;
    if (isNumberComplete()) {
        if (requestsLeft > 0)
            requestAON();
        else
            dialOut();
        return;
    }
    armMain("_dialing_timeout", dialing);
}

bool INDChannel::isNumberComplete() { return dialRule.numberComplete(receivedNumber, maxDigits); }

void INDChannel::onDisconnect()
{
    t1Timer.cancel();
    mainTimer.cancel();
    seizedShort = false;
    switch (state) {
    case DIALING:
    case DIALED:
        if (!sipAnswered)
            answerBusy(activeCall.callId);
        release();
        return;
    case NUMRECV:
        release();
        return;
    case OUTGOING:
    case CONNECTED:
        sipAnswered = false;
        hangup("");
        release();
        return;
    default:
        // The far end answers our release, or clears first.
        setA(false);
        hangup("");
        SIPChannel::stopTone(0);
        enterFree();
        mgCall = false;
        return;
    }
}

// The release is our A active for 400 ms, then 100 ms before the line is free.
void INDChannel::release()
{
    mainTimer.cancel();
    enter(BLOCKED);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    setA(true);
    armMain("_timeout_off1", IND_RELEASE_MS);
}

void INDChannel::onT1Timeout()
{
    LOG(LOGF_GENERAL, 6, "channel %d (%s): T1 timeout", timeslot, getStateName());
    release();
}

void INDChannel::onTimer()
{
    switch (state) {
    case SEIZURE:
        enter(DIALING);
        armMain("_timeout2", interdig);
        return;
    case DIALING:
        sendNextDigit();
        return;
    case BLOCKED:
        if (std::string(mainTimer.name) == "_timeout_off1") {
            setA(false);
            armMain("_timeout4", IND_RELEASE_GUARD_MS);
            return;
        }
        SIPChannel::stopTone(0);
        if (!((sipFlags & SIPFLAG_REGISTERED_ONLY) && !reged.get()))
            enterFree();
        seizedShort = false;
        mgCall = false;
        return;
    case NUMRECV:
        if (receivedNumber.empty())
            release();
        else if (requestsLeft > 0)
            requestAON();
        else
            dialOut();
        return;
    case ANSWERED:
        enter(CONNECTED);
        if (!sipAnswered) {
            sipAnswered = true;
            if (answer() != 0) {
                release();
                return;
            }
        }
        applyToneControl(0);
        return;
    case AONREQUESTED:
        if (channelFlags & FLAG_ALT_TIMING) {
            sendLineSignal(IND_LONG_PULSE_MS, 0);
            enter(AONRECEIVED);
            armMain("_timeout9", IND_AON_CONFIRM_MS);
            return;
        }
        decodeAon();
        return;
    case AONRECEIVED:
        decodeAon();
        return;
    case CONNECTED:
        if (std::string(mainTimer.name) == "_timeout_off7")
            sendAnswerPulse();   // the answer that came during the ringing pulse
        return;
    default:
        return;
    }
}

void INDChannel::sendNextDigit()
{
    while (!dialString.empty()) {
        char c = dialString[0];
        dialString.erase(0, 1);
        if (c == 'p') {
            armMain("_timeout3", mgPause);
            return;
        }
        if (!isdigit(static_cast<unsigned char>(c)))
            continue;
        int d = c - '0';
        sendLineSignal(IND_DIGIT_PULSE_MS, d == 0 ? 9 : d - 1);
        armMain("_timeout3", (d == 0 ? 1000 : d * 100) + interdig);
        return;
    }
    enter(DIALED);
    sip_channel_ua().session_progress(activeCall.callId);
}

void INDChannel::dialOut()
{
    enter(OUTGOING);
    int id = trunk_place_call(*this, receivedNumber, calleeUri(receivedNumber), trunk_from(*this), true);
    if (id < 0)
        raiseEvent(new disconnect_event_t(timeslot, id));
}

// ---- the SIP side ----

void INDChannel::claim(channel_event_t* event)
{
    if (claimByCallRule(event, callRule, state != IDLE || signalActive, "1IND", ind_accept_number, &dialString))
        takeCall(event);
}

void INDChannel::takeCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    if (state != IDLE || signalActive || dialString == mgPrefix) {
        answerBusy(call->data);
        return;
    }
    mgCall = !mgPrefix.empty() && dialString.compare(0, mgPrefix.size(), mgPrefix) == 0;
    if (mgCall)
        dialString.insert(mgPrefix.size(), "p");
    if (!callToTake(event, false, "1IND"))
        return;
    calledUser = call->called;
    aonSent = false;
    heldSignals.clear();
    sipAnswered = false;
    hangupDeferred = false;
    SIPChannel::processEvent(event);
    enter(SEIZURE);
    armT1();
    int seizure = mgCall ? IND_SHORT_PULSE_MS : IND_LONG_PULSE_MS;
    sendLineSignal(seizure, 0);
    armMain("_timeout_off6", seizure);
}

void INDChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || state != OUTGOING)
        return;
    if (seizedShort) {
        mainTimer.cancel();
        sendLineSignal(IND_LONG_PULSE_MS, 0);
        armMain("_timeout_off7", IND_PULSE_GUARD_MS);
    }
    followRinging(event);
}

void INDChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state != OUTGOING)
        return;
    SIPChannel::stopTone(0);
    enter(CONNECTED);
    // An answer pulse over our ringing pulse would restart it: the far end
    // would see one pulse of 88 ms plus the time between the two, a
    // disconnect from 27 ms on. The answer waits for the ringing's guard.
    if (mainTimer.pending() && std::string(mainTimer.name) == "_timeout_off7")
        return;
    sendAnswerPulse();
}

void INDChannel::sendAnswerPulse()
{
    mainTimer.cancel();
    sendLineSignal(IND_LONG_PULSE_MS, 0);
    armMain("_timeout_off9", IND_PULSE_GUARD_MS);
}

void INDChannel::onRelease(channel_event_t* event)
{
    // A failed dialOut posts its negative result: it ends the call it could not place.
    bool failedDial = event->data < 0 && activeCall.callId < 0 && state == OUTGOING;
    bool matching = event->data >= 0 && event->data == activeCall.callId;
    if (event->code != EV_HANGUP && !matching && !failedDial) {
        SIPChannel::processEvent(event);
        return;
    }
    if (aonGoingOut()) {
        // The AON is going out: the hang-up waits for its end.
        hangupDeferred = true;
        return;
    }
    stopStream();
    dialString.clear();
    sipAnswered = false;
    t1Timer.cancel();
    if (seizedShort && state == CONNECTED) {
        enter(DISCWAIT);
        sendLineSignal(IND_LONG_PULSE_MS, 0);   // clear-back
        mainTimer.cancel();
        armT1();
    } else {
        release();
    }
    SIPChannel::processEvent(event);
}

void INDChannel::onToneDetected(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state == ANSWERED && mainTimer.pending() && event->data == TONE_AON_REQUEST)
        sendAon();
}

void INDChannel::onToneCompleted(channel_event_t* event)
{
    if (aonGoingOut()) {
        SIPChannel::processEvent(event);
        if (connectionType != MSP_CONN_VOICE && !streamRunning)
            createConnection(MSP_CONN_VOICE, true);
        onAonSent();
        return;
    }
    if (state == AONREQUEST) {
        enter(AONREQUESTED);
        // Nothing came, or what came has stopped coming: decode now.
        if (aon.raw.empty() || !mainTimer.pending())
            onTimer();
        return;
    }
    SIPChannel::processEvent(event);
}

void INDChannel::onRegistered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state == BLOCKED && !mainTimer.pending() && (sipFlags & SIPFLAG_REGISTERED_ONLY))
        enterFree();
}

void INDChannel::onRegistrationFailed(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state == IDLE && (sipFlags & SIPFLAG_REGISTERED_ONLY)) {
        mainTimer.cancel();
        enter(BLOCKED);
    }
}

// ---- timers ----

void INDChannel::armMain(const char* name, int ms)
{
    named_timer_arm<INDChannel, &INDChannel::mainTimer, &INDChannel::onTimer>(this, name, ms);
}

void INDChannel::armT1()
{
    named_timer_arm<INDChannel, &INDChannel::t1Timer, &INDChannel::onT1Timeout>(this, "_t1_timeout", IND_T1_MS);
}

// ---- events ----

void INDChannel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_CAS: onCas(event); break;
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_DTMF_DETECTED:
        if (state == AONREQUEST || state == AONREQUESTED)
            onAonSignal(event);
        else
            SIPChannel::processEvent(event);
        break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    case EV_ENDPOINT_REGISTERED: onRegistered(event); break;
    case EV_REGISTRATION_FAILED: onRegistrationFailed(event); break;
    case EV_CAS_A_ACTIVITY: onCasActivity(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
