// The FXO line: settings, status, states, the connection, the caller-ID
// detector, the dispatch and the timers.
#include "lines/fxo_channel.h"

#include <algorithm>

#include "core/log.h"
#include "lines/line_channels.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_protocol.h"

namespace {

// Indexed by the State value; index 0 is for unknown states.
const char* const fxo_state_names[10] = {
    "Unknown", "Idle", "Ringing", "Calling", "Dialing", "Connected", "Drop Line", "Pause", "NoDialtone", "TestLine",
};

constexpr int FXO_COUNTRY = 9;
constexpr int FXO_TONE_CONTROL = 0x41;   // call progress tones and the default detectors

// The caller-ID detector's parameters, sent once per channel life.
constexpr uint8_t CNDDETSP_PARAMETERS[34] = {
    0x01, 0x02, 0x00, 0x00, 0x02, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x30, 0x00,
    0x20, 0x04, 0x02, 0x00, 0x20, 0x05, 0x06, 0x0D, 0x14, 0x3C, 0x00, 0x70, 0x00, 0x06, 0x02, 0x00, 0x00,
};

// Sends the command through PassThru and returns its result. The response is read into a local
// buffer whose size goes in as length, and it is then discarded.
int fxo_send(FXOChannel& channel, MspMessage& m)
{
    uint8_t response[256];
    int length = sizeof response;
    return channel.PassThru(m.data(), m.size(), response, &length);
}

}  // namespace

FXOChannel::FXOChannel(int timeslot_) : SIPChannel(timeslot_)
{
    // Country, signalling mode and tone control are set before the voice connection is created. A
    // failed connection is only logged: the line still goes on hook and publishes its status.
    applyCountryCode(FXO_COUNTRY);
    applySignalingMode(1);
    applyToneControl(FXO_TONE_CONTROL);
    int result = createConnection(MSP_CONN_VOICE, true);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
    // Sets the on-hook CAS. A subclass's override cannot run here, since its part of the object is
    // not built yet.
    FXOChannel::setOnHook(true);
    publishStatus();
}

FXOChannel::~FXOChannel()
{
    ringTimer.cancel();
    cancelState();
    // Holds the line signal while the connection is destroyed, after putting the line on hook, and
    // then lets it follow again.
    if (hasMspChannel()) {
        FXOChannel::setOnHook(true);
        sendLineSignal(0, LINE_SIGNAL_HOLD);
        destroyConnection();
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    }
}

// Values outside 1 to 9 report "Unknown".
const char* FXOChannel::stateName(int s) { return s >= 1 && s <= 9 ? fxo_state_names[s] : "Unknown"; }

void FXOChannel::enter(int s)
{
    // Re-entering the same state publishes nothing and does not call lineStatusChanged.
    if (s == state)
        return;
    state = s;
    publishStatus();
    lineStatusChanged();
}

void FXOChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // Timeouts are clamped to at least 1 ms and interdig to 100 ms. numRings and busyDisc are
    // taken as given.
    ringTimeoutMs = std::max(1, int_key(settings, "ring-timeout", 5000));
    dialtoneMs = std::max(1, int_key(settings, "dialtone-tm", 8000));
    numRings = int_key(settings, "numRings", 2);
    hotline = string_key(settings, "hotline");
    mgPrefix = string_key(settings, "mg-prefix", "8");
    mgPauseMs = std::max(1, int_key(settings, "mg-pause", 2000));
    busyDisc = int_key(settings, "busyDisc", 3);
    interdigMs = std::max(100, int_key(settings, "interdig", 500));
    // A pattern that does not compile is only logged.
    if (!dialPlan.assign(string_key(settings, "dial-regexp")))
        LOG(LOGF_GENERAL, 4, "ts %d: dial-regexp \"%s\" does not compile: %s; no SIP call is dialled out",
            timeslot, dialPlan.pattern().c_str(), dialPlan.error().c_str());

    // Blind dialling needs no dial tone: a line out of service is back.
    if ((channelFlags & FLAG_BLIND_DIALLING) && (state == NO_DIALTONE || state == TEST_LINE)) {
        // Reuses DROP_LINE's timeout path to go on hook in IDLE, with detection on.
        cancelState();
        enter(DROP_LINE);
        onTimeout();
    }
    // Costs nothing when detection is already on, since setCIDdetection compares with cidOn.
    if (state == IDLE || state == RINGING)
        setCIDdetection(true);
}

void FXOChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    out["ring-timeout"] = json_int(ringTimeoutMs);
    out["dialtone-tm"] = json_int(dialtoneMs);
    out["numRings"] = json_int(numRings);
    if (!dialPlan.text().empty())
        out["dial-regexp"] = json_string(dialPlan.text());
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (mgPrefix != "8")
        out["mg-prefix"] = json_string(mgPrefix);
    if (mgPauseMs != 2000)
        out["mg-pause"] = json_int(mgPauseMs);
    if (busyDisc != 3)
        out["busyDisc"] = json_int(busyDisc);
    if (interdigMs != 500)
        out["interdig"] = json_int(interdigMs);
}

int FXOChannel::createConnection(int type, bool start)
{
    // Holds the line signal across the base's connection change and lets it follow only after the
    // CAS has been set.
    sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = SIPChannel::createConnection(type, start);
    // A new connection sends the idle CAS: a seized line stays seized.
    if (result == 0 && type == MSP_CONN_VOICE && (state == CONNECTED || state == DROP_LINE))
        setOnHook(false);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    return result;
}

int FXOChannel::setVoiceOptions()
{
    // Detection is off while the base sets voice options, and it comes back only in IDLE.
    setCIDdetection(false);
    int result = SIPChannel::setVoiceOptions();
    if (state == IDLE)
        setCIDdetection(true);
    return result;
}

int FXOChannel::setOnHook(bool onHook) { return setCAS(onHook ? CAS_ON_HOOK : CAS_OFF_HOOK); }

int FXOChannel::setCIDdetection(bool on)
{
    // Sends nothing when the detector is already in the wanted state. cidOn changes only after the
    // command succeeds.
    if (on == cidOn)
        return 0;
    // The parameter block is sent once per channel. A failure leaves cidSetUp false, so the next
    // enable tries again.
    if (on && !cidSetUp) {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDDETSP, sizeof CNDDETSP_PARAMETERS);
        m.bytes(MSP_HEADER_SIZE, CNDDETSP_PARAMETERS, sizeof CNDDETSP_PARAMETERS);
        int result = fxo_send(*this, m);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "ts %d: CNDDETSP failed (result=%d)", timeslot, result);
            return result;
        }
        cidSetUp = true;
    }
    MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDDETCTL, 2);
    // 1 enables the detector and 0 disables it.
    m.u16(MSP_HEADER_SIZE, on ? 1 : 0);
    int result = fxo_send(*this, m);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: setCIDdetection() failed (result=%d)", timeslot, result);
        return result;
    }
    cidOn = on;
    return 0;
}

int FXOChannel::hangup(const std::string& reason)
{
    // Clears the line's call state before the base hangs up the SIP call.
    cancelState();
    ringCount = 0;
    dialString.clear();
    activeCall.callerNumber.set("");
    SIPChannel::hangup(reason);
    // Seizing the still-ringing line for 500 ms drops the caller; DROP_LINE's timeout then goes on
    // hook in IDLE.
    if (state == CALLING) {
        // The line still rings: answering it for a moment drops the caller.
        setOnHook(false);
        enter(DROP_LINE);
        armState(500);
    } else {
        setOnHook(true);
        enter(IDLE);
        setCIDdetection(true);
    }
    return 0;
}

void FXOChannel::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    traceEvent(event, 6);
    // Unbound events: incoming calls go to the claim passes, and anything else goes to the base.
    if (event->channel < 0) {
        // A call this line claims comes back here bound; the base does the
        // same with the events it binds.
        if (event->code == EV_INCOMING_CALL)
            claimIncomingCall(event);
        else
            SIPChannel::processEvent(event);
        return;
    }
    switch (event->code) {
    case EV_CAS: onCasChange(event); break;
    case EV_INCOMING_CALL: takeIncomingCall(event); break;
    case EV_CALL_ANSWERED:
        // The base handles the answer first, and only then is the line seized.
        SIPChannel::processEvent(event);
        onAnswered(event);
        break;
    case EV_CALL_DISCONNECTED:
        // onFarEndCleared runs before the base, comparing the event with activeCall.callId as it
        // stands beforehand.
        onFarEndCleared(event);
        SIPChannel::processEvent(event);
        break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_CALL_PROGRESS_DETECTED: onCallProgress(event); break;
    default: SIPChannel::processEvent(event); break;
    }
    // Runs after every bound event so that a subclass can refresh its LEDs or relay.
    lineStatusChanged();
}

void FXOChannel::armState(int ms, bool pulseDigit)
{
    // Only one timer runs at a time: arming cancels both first, so a pulse-digit wait and a state
    // wait never overlap. Either one leads to onTimeout.
    cancelState();
    (pulseDigit ? pulseTimer : stateTimer).arm(ms, state_timer_expired, this);
}

void FXOChannel::cancelState()
{
    stateTimer.cancel();
    pulseTimer.cancel();
}

void FXOChannel::state_timer_expired(void* argument)
{
    auto* channel = static_cast<FXOChannel*>(argument);
    // Both timers are marked expired before onTimeout runs, which may arm one again.
    channel->stateTimer.expired();
    channel->pulseTimer.expired();
    channel->onTimeout();
}

std::string FXOChannel::callerUser(const std::string& number)
{
    static const char hex[] = "0123456789ABCDEF";
    // "John#1" becomes "John%231", and "(555) 12-3" becomes "55512-3" without its dashes, that is
    // "555123".
    std::string out;
    for (unsigned char c : number) {
        if (c == ' ' || c == '(' || c == ')' || c == '-')
            continue;
        // Characters a user part holds as they are (RFC 3261 unreserved, and "+").
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '+' || c == '*' || c == '_' || c == '.' || c == '!' || c == '~' || c == '\'') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, in upper-case hex.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

AbstractChannel* new_FXOChannel(int ts) { return new FXOChannel(ts); }
