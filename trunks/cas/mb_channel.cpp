/*
 * Runs the ringing-signalled line as a three-state machine that onEvent drives. The line's request
 * goes from onToneDetected through dialOut to a SIP call. A SIP call reaches takeCall through
 * claim or EV_INCOMING_CALL, rings the line, and is answered from onToneCompleted. A release that
 * ends the active call sends busy tone to the line and returns to Idle. Codes without a handler go
 * to SIPChannel::processEvent.
 */
#include "trunks/cas/mb_channel.h"

#include "core/log.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

const char* const mb_state_names[3] = {"Idle", "Calling", "Connected"};

constexpr int MB_RING_FREQ = 2100;
constexpr int MB_TX_LEVEL_OFFSET = 62;
// Busy: five bursts of 425 Hz, 250 ms on and off. The control word holds
// the repeat count only: the channel's media flags have no place in it.
constexpr int MB_BUSY_CONTROL = 0x400;
constexpr int MB_BUSY_FREQ = 425;
constexpr int MB_BUSY_LEVEL = 161;
constexpr int MB_BUSY_MS = 250;

}  // namespace

// Starts in Idle, with the three names following the State values in order.
MBChannel::MBChannel(int timeslot_) : TimeslotTrunk(timeslot_, mb_state_names, 3, IDLE, 6)
{
    applyToneControl(4);
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
}

MBChannel::~MBChannel() = default;

// ---- settings ----

void MBChannel::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // The ringing line carries no fax relay.
    t38Allowed = false;
    // An empty hotline leaves the line's requests unanswered, because onToneDetected then places
    // no call.
    hotline = string_key(settings, "hotline");
    sigTx = signal_level_setting(settings, timeslot);
    ringOn = int_key(settings, "ring-on", DEFAULT_RING_MS);
}

void MBChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    // Only values that differ from their defaults are written out.
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (sigTx != SIGNAL_LEVEL_DEFAULT)
        out["sig-tx"] = json_string(signal_level_text(sigTx));
    if (ringOn != DEFAULT_RING_MS)
        out["ring-on"] = json_int(ringOn);
}

// ---- tones ----

int MBChannel::ring() { return send_TONEGEN(0, ringOn, 0, MB_RING_FREQ, sigTx + MB_TX_LEVEL_OFFSET, 0, 0); }

// Uses the fixed busy level, not sigTx, so "sig-tx" affects only the ring burst.
int MBChannel::busy()
{
    return send_TONEGEN(MB_BUSY_CONTROL, MB_BUSY_MS, MB_BUSY_MS, MB_BUSY_FREQ, MB_BUSY_LEVEL, 0, 0);
}

// ---- the line ----

void MBChannel::onToneDetected(channel_event_t* event)
{
    // The line has no release signal: a request outside Idle means nothing.
    if (event->data != CALL_REQUEST || state != IDLE)
        return;
    // With registered-only set and no registration, the request gets busy tone instead of a call,
    // and the state stays Idle.
    if ((sipFlags & SIPFLAG_REGISTERED_ONLY) && !reged.get()) {
        busy();
        return;
    }
    if (!hotline.empty())
        dialOut();
}

void MBChannel::dialOut()
{
    enter(CALLING);
    // A negative result returns to Idle, so the next request from the line is taken again.
    if (trunk_place_call(*this, hotline, fixedCalleeUri(hotline), getLocalIdentity(), false) < 0)
        enter(IDLE);
}

void MBChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || (state != CALLING && state != CONNECTED))
        return;
    auto* ringing = dynamic_cast<ringing_event_t*>(event);
    // With a media stream running, the local tone is stopped instead; only a 180 without a stream
    // starts ringback, and an event that is not a ringing_event_t starts nothing.
    if (streamRunning)
        stopToneLogged();
    else if (ringing && ringing->status == 180)
        startTone(0, MSP_TONE_RINGBACK, false);
}

void MBChannel::onAnswered(channel_event_t* event)
{
    // Base processing runs for every answer; only the line's own call, still Calling, stops
    // ringback and becomes Connected.
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId || state != CALLING)
        return;
    stopToneLogged();
    enter(CONNECTED);
}

// ---- the SIP side ----

void MBChannel::claim(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call || !(event->flags & EVF_PASS1))
        return;
    if (!ownNumber(call->called))
        return;
    // Matched even when it is refused as not secure.
    event->flags |= EVF_MATCHED;
    // A busy channel or an insecure call is refused with 486.
    if (insecure(*call) || state != IDLE) {
        call->status = 486;
        return;
    }
    if (!codecsOffered(call, "MB", CODEC_REFUSAL_LEVEL))
        return;
    call->channel = timeslot;
    takeCall(event);
}

void MBChannel::takeCall(channel_event_t* event)
{
    if (!callToTake(event, state != IDLE, "MB"))
        return;
    // Connected is entered before the ring, because onToneCompleted answers only in Connected.
    enter(CONNECTED);
    SIPChannel::processEvent(event);
    stopPlaybackIfActive();
    ring();
}

void MBChannel::onToneCompleted()
{
    if (state != CONNECTED)
        return;
    // If the answer fails, the SIP side is hung up and the line hears busy tone.
    if (answer() != 0) {
        hangup("");
        busy();
        enter(IDLE);
    }
}

void MBChannel::onRelease(channel_event_t* event)
{
    if (endsActiveCall(event)) {
        busy();
        enter(IDLE);
    }
    SIPChannel::processEvent(event);
}

// ---- events ----

void MBChannel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    // This skips claim's number, security and codec checks; callToTake still refuses the call
    // outside Idle.
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_REMOTE_RINGING: onRemoteRinging(event); break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
