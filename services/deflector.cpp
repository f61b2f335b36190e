/*
 * Implements the redirecting channel: setSettings adds the compiled call-regexp to the SIP
 * channel's settings, and processEvent inspects only claim-protocol incoming calls, writing a
 * status and redirect contact on the event without claiming it.
 */
#include "services/deflector.h"

#include "core/log.h"

DEFLECTOR::DEFLECTOR(int timeslot_) : SIPChannel(timeslot_) { publishStatus(); }

void DEFLECTOR::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // A pattern that fails to compile is logged, and the channel then redirects nothing.
    if (!callRegexp.assign(string_key(settings, "call-regexp")))
        LOG(LOGF_GENERAL, 4, "ts %d: call-regexp pattern \"%s\" does not compile: %s; no call is redirected", timeslot,
            callRegexp.pattern().c_str(), callRegexp.error().c_str());
}

void DEFLECTOR::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    if (!callRegexp.text().empty())
        out["call-regexp"] = json_string(callRegexp.text());
}

void DEFLECTOR::processEvent(channel_event_t* event)
{
    // Only an incoming call in the claim protocol (channel < 0) is handled here; everything else
    // goes to the SIP channel.
    auto* call = event->channel < 0 && event->code == EV_INCOMING_CALL ? dynamic_cast<call_event_t*>(event) : nullptr;
    if (!call) {
        SIPChannel::processEvent(event);
        return;
    }
    // Only a call nobody took or refused otherwise: so the first DEFLECTOR
    // in timeslot order that matches wins.
    if (!(call->flags & EVF_PASS2) || call->status != 404)
        return;
    std::string number = call->called;
    // apply both matches and rewrites number in place, so the redirect carries the rewritten
    // number.
    if (!callRegexp.apply(number))
        return;
    if (!insecure(*call)) {
        call->status = 302;
        call->redirect_contact = "sip:" + number;
    } else {
        call->status = 486;
    }
}
