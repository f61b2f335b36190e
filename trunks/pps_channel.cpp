/*
 * Connects one timeslot to a remote station whose line signals are DTMF digits, and bridges it to
 * SIP. When the line is idle, the station's A digit or its "rx-on" digit places a call to
 * "hotline" and the line moves to Calling. A SIP call claimed by the own number or by
 * "dial-regexp" moves the line to Connected and sends the "tx-on" digit, and the call is answered
 * once that tone completes. A D digit on a busy line returns it to Idle. A release from SIP also
 * returns it to Idle and sends D when the send-release flag is set.
 */
#include "trunks/pps_channel.h"

#include "core/log.h"
#include "trunks/trunk_call.h"
#include "ua/ua_events.h"

PPSChannel::PPSChannel(int timeslot_) : TimeslotTrunk(timeslot_, dtmf_line_state_names, 3, DTMF_LINE_IDLE, 6)
{
    applyToneControl(1);
    // The voice connection is made at construction, so every call finds it already in place.
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
}

PPSChannel::~PPSChannel() = default;

// ---- settings ----

void PPSChannel::setSettings(const JsonValue& settings)
{
    // Base settings are applied first, so the fixed t38Allowed value below overrides whatever they
    // set.
    SIPChannel::setSettings(settings);
    // The station's line carries no fax relay.
    t38Allowed = false;
    readRule(dialRule, settings, "dial-regexp");
    hotline = stringSetting(settings, "hotline");
    // A missing key falls back to DTMF_LINE_DEFAULT_CODE, which getSettings leaves out again.
    txOn = int_key(settings, "tx-on", DTMF_LINE_DEFAULT_CODE);
    rxOn = int_key(settings, "rx-on", DTMF_LINE_DEFAULT_CODE);
}

void PPSChannel::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (txOn != DTMF_LINE_DEFAULT_CODE)
        out["tx-on"] = json_int(txOn);
    if (rxOn != DTMF_LINE_DEFAULT_CODE)
        out["rx-on"] = json_int(rxOn);
}

// ---- the station ----

void PPSChannel::onDigit(channel_event_t* event)
{
    int code = event->data;
    // A request digit starts a call only on an idle line, and D ends a call only on a busy one;
    // any other digit or state is ignored.
    if (state == DTMF_LINE_IDLE && (code == DTMF_LINE_A || code == rxOn)) {
        dialOut();
    } else if (code == DTMF_LINE_D && state != DTMF_LINE_IDLE) {
        enter(DTMF_LINE_IDLE);
        hangup("");
    }
}

void PPSChannel::dialOut()
{
    // Calling is entered before the call is placed, so claim() already treats the line as busy; a
    // negative result drops back to Idle.
    enter(DTMF_LINE_CALLING);
    if (trunk_place_call(*this, hotline, trunk_fixed_to(*this, hotline), getLocalIdentity(), false) < 0)
        enter(DTMF_LINE_IDLE);
}

void PPSChannel::sendRelease()
{
    if (channelFlags & DTMF_LINE_SEND_RELEASE)
        dtmf_line_send(*this, DTMF_LINE_D, DTMF_LINE_DIGIT_MS);
}

// ---- the SIP side ----

void PPSChannel::claim(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    // Pass one takes calls to the channel's own number. Other calls are taken only in pass two,
    // and only when dial-regexp matches a copy of the called number. An insecure call, or any call
    // while the line is busy, gets 486.
    if (event->flags & EVF_PASS1) {
        if (!claimOwnNumber(call, state != DTMF_LINE_IDLE, "PPS"))
            return;
    } else {
        // The rewritten number is not used: the station has one number.
        std::string called = call->called;
        if (!(event->flags & EVF_PASS2) || !dialRule.apply(called))
            return;
        if (insecure(*call) || state != DTMF_LINE_IDLE) {
            call->status = 486;
            return;
        }
        call->channel = timeslot;
    }
    takeCall(event);
}

void PPSChannel::takeCall(channel_event_t* event)
{
    call_event_t* call = callToTake(event, state != DTMF_LINE_IDLE, "PPS");
    if (!call)
        return;
    // Connected is entered before the base processes the call. The answer itself comes later, from
    // onToneCompleted, after tx-on has played.
    enter(DTMF_LINE_CONNECTED);
    SIPChannel::processEvent(event);
    stopPlaybackIfActive();
    // An unknown tx-on code plays nothing: the call stays unanswered until
    // the caller gives up.
    dtmf_line_send(*this, txOn, DTMF_LINE_DIGIT_MS);
}

void PPSChannel::onToneCompleted()
{
    if (state != DTMF_LINE_CONNECTED)
        return;
    // A failed answer clears both sides: SIP hangs up, D goes to the station if configured, and
    // the line returns to Idle.
    if (answer() != 0) {
        hangup("");
        sendRelease();
        enter(DTMF_LINE_IDLE);
    }
}

void PPSChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state == DTMF_LINE_CALLING)
        enter(DTMF_LINE_CONNECTED);
}

void PPSChannel::onRelease(channel_event_t* event)
{
    // Only the release of the active call resets the line; every release still reaches the base.
    if (endsActiveCall(event)) {
        sendRelease();
        enter(DTMF_LINE_IDLE);
    }
    SIPChannel::processEvent(event);
}

// ---- events ----

void PPSChannel::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_DTMF_DETECTED: onDigit(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
