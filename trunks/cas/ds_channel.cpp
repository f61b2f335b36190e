#include "trunks/cas/ds_channel.h"

#include <strings.h>

#include "core/log.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

DSChannel::DSChannel(int timeslot_) : DtmfLine(timeslot_, RELEASE_MS) {}

// ---- settings ----

void DSChannel::setSettings(const JsonValue& settings)
{
    DtmfLine::setSettings(settings);
    directNumber = string_key(settings, "dial-regexp");
}

void DSChannel::getSettings(JsonValue& out) const
{
    DtmfLine::getSettings(out);
    if (!directNumber.empty())
        out["dial-regexp"] = json_string(directNumber);
}

// ---- the station ----

void DSChannel::dialOut(bool companion)
{
    if (companion) {
        int id = trunk_place_call(*this, directNumber, fixedCalleeUri(directNumber), getLocalIdentity(),
                                  false, "inactive");
        heldCall.callId = id < 0 ? -1 : id;
        return;
    }
    enter(DTMF_LINE_CALLING);
    std::string from = "<sip:" + directNumber + "@" + uriHost + ">";
    if (trunk_place_call(*this, hotline, fixedCalleeUri(hotline), from, false) < 0)
        enter(DTMF_LINE_IDLE);
}

void DSChannel::endCompanion()
{
    if (heldCall.callId < 0)
        return;
    int result = sip_channel_ua().hangup(heldCall.callId, "");
    if (result < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
    // The record stays until the user agent reports the end: that report
    // releases the station.
    heldCall.disconnectSide = 1;
}

// ---- the SIP side ----

// Only "hotline" calling the direct number, in the second pass.
void DSChannel::claim(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call || !(event->flags & EVF_PASS2) || directNumber.empty())
        return;
    if (strcasecmp(call->called.c_str(), directNumber.c_str()) != 0 ||
        strcasecmp(call->from.c_str(), hotline.c_str()) != 0)
        return;
    claimMatched(event, call);
}

void DSChannel::takeCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    if (!(event->flags & (EVF_PASS1 | EVF_PASS2))) {
        // Addressed to the timeslot's own line: the station is reached
        // through "hotline" only.
        if (insecure(*call))
            answerBusy(call->data);
        else
            sip_channel_ua().response_status(call->data, 302, 0, false, "sip:" + hotline, "");
        return;
    }
    DtmfLine::takeCall(event);
}

void DSChannel::onAnswered(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (state != DTMF_LINE_CALLING || event->data != activeCall.callId)
        return;
    enter(DTMF_LINE_CONNECTED);
    dialOut(true);
}

// The end of either SIP call ends the other and the connection.
void DSChannel::onRelease(channel_event_t* event)
{
    bool all = event->code == EV_HANGUP;
    if (all || (event->data >= 0 && event->data == activeCall.callId)) {
        enter(DTMF_LINE_IDLE);
        // No companion (the call ended before its answer): no end of one
        // will clear the station, so it is cleared now.
        if (!all && heldCall.callId < 0)
            sendRelease();
        endCompanion();
    }
    if (all || (event->data >= 0 && event->data == heldCall.callId)) {
        sendRelease();
        heldCall.reset();
        hangup("");
        enter(DTMF_LINE_IDLE);
    }
    SIPChannel::processEvent(event);
}
