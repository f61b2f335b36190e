/*
 * Connects a timeslot that reaches one station to SIP. The settings add a dial rule and a second
 * request code to DtmfLine's own. A request from the station enters Calling and places a call to
 * the hotline. From SIP, calls are claimed in two passes, an answer moves Calling to Connected,
 * and the release of the active call sends the release and goes back to Idle.
 */
#include "trunks/cas/pps_channel.h"

#include "core/log.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

PPSChannel::PPSChannel(int timeslot_) : DtmfLine(timeslot_, DTMF_LINE_DIGIT_MS) {}

// ---- settings ----

void PPSChannel::setSettings(const JsonValue& settings)
{
    DtmfLine::setSettings(settings);
    readRule(dialRule, settings, "dial-regexp");
    // The default is written back by getSettings only when changed, and isRequest takes this code
    // as well as A.
    rxOn = int_key(settings, "rx-on", DTMF_LINE_DEFAULT_CODE);
}

void PPSChannel::getSettings(JsonValue& out) const
{
    DtmfLine::getSettings(out);
    writeRule(out, "dial-regexp", dialRule);
    if (rxOn != DTMF_LINE_DEFAULT_CODE)
        out["rx-on"] = json_int(rxOn);
}

// ---- the station ----

void PPSChannel::dialOut()
{
    // Calling is entered before the call is placed, so that a negative result from
    // trunk_place_call can return the line to Idle.
    enter(DTMF_LINE_CALLING);
    if (trunk_place_call(*this, hotline, fixedCalleeUri(hotline), getLocalIdentity(), false) < 0)
        enter(DTMF_LINE_IDLE);
}

// ---- the SIP side ----

void PPSChannel::claim(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    if (event->flags & EVF_PASS1) {
        if (claimOwnNumber(call, state != DTMF_LINE_IDLE, "PPS"))
            takeCall(event);
        return;
    }
    // The rewritten number is not used: the station has one number.
    std::string called = call->called;
    if ((event->flags & EVF_PASS2) && dialRule.apply(called))
        claimMatched(event, call);
}

void PPSChannel::onAnswered(channel_event_t* event)
{
    // The base processes the answer before the state moves on.
    SIPChannel::processEvent(event);
    if (state == DTMF_LINE_CALLING)
        enter(DTMF_LINE_CONNECTED);
}

void PPSChannel::onRelease(channel_event_t* event)
{
    // Only the release of the active call touches the line; any other release goes just to the
    // base.
    if (endsActiveCall(event)) {
        sendRelease();
        enter(DTMF_LINE_IDLE);
    }
    SIPChannel::processEvent(event);
}
