/*
 * Holds the state, state names and trace level shared by the timeslot trunk channels, and routes
 * their events. Reports with a channel go to onEvent, unassigned incoming calls go to claim, and
 * the rest go to SIPChannel. enter publishes status only on a real change. The call helpers refuse
 * calls with SIP statuses (486 for busy or insecure, 488 for a refused number) or with a busy
 * answer, check codecs, and mark a claimed call with the timeslot.
 */
#include "trunks/cas/timeslot_trunk.h"

#include "core/log.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

TimeslotTrunk::TimeslotTrunk(int timeslot_, const char* const* stateNames_, int stateCount_, int initialState,
                             int traceLevel_)
    : SIPChannel(timeslot_), state(initialState), stateNames(stateNames_), stateCount(stateCount_),
      traceLevel(traceLevel_)
{
}

const char* TimeslotTrunk::getStateName() const
{
    return state >= 0 && state < stateCount ? stateNames[state] : "Unknown";
}

void TimeslotTrunk::enter(int s)
{
    if (s == state)
        return;
    state = s;
    publishStatus();
}

void TimeslotTrunk::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    traceEvent(event, traceLevel);
    // An incoming call with no channel yet goes to claim, whose helpers give it this timeslot.
    if (event->channel >= 0)
        onEvent(event);
    else if (event->code == EV_INCOMING_CALL)
        claim(event);
    else
        SIPChannel::processEvent(event);
}

// ---- settings ----

void TimeslotTrunk::readRule(PatternSetting& rule, const JsonValue& settings, const char* name)
{
    if (!rule.assign(string_key(settings, name)))
        LOG(LOGF_GENERAL, 4, "ts %d: %s \"%s\" does not compile: %s", timeslot, name, rule.pattern().c_str(),
            rule.error().c_str());
}

void TimeslotTrunk::writeRule(JsonValue& out, const char* name, const PatternSetting& rule)
{
    if (!rule.text().empty())
        out[name] = json_string(rule.text());
}

// ---- a call from SIP ----

bool TimeslotTrunk::claimOwnNumber(call_event_t* call, bool busy, const char* prefix)
{
    if (!ownNumber(call->called))
        return false;
    // An insecure call to this number is refused with 486 before it is marked matched; a busy one
    // is marked first and then refused.
    if (insecure(*call)) {
        call->status = 486;
        return false;
    }
    call->flags |= EVF_MATCHED;
    if (busy) {
        call->status = 486;
        return false;
    }
    if (!codecsOffered(call, prefix, CODEC_REFUSAL_LEVEL))
        return false;
    call->channel = timeslot;
    return true;
}

bool TimeslotTrunk::claimByCallRule(channel_event_t* event, const PatternSetting& callRule, bool busy,
                                    const char* prefix, bool (*accept)(std::string& number), std::string* number)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    // Only second-pass incoming calls are claimed, and only when the rule is in force.
    if (!call || !(event->flags & EVF_PASS2) || !callRule.inForce())
        return false;
    // The rule works on a copy, and *number receives that copy as apply and accept leave it.
    std::string called = call->called;
    if (!callRule.apply(called))
        return false;
    if (busy || insecure(*call)) {
        call->status = 486;
        return false;
    }
    if (accept && !accept(called)) {
        call->status = 488;
        return false;
    }
    // A null prefix skips the codec check at claim time.
    if (prefix && !codecsOffered(call, prefix, CODEC_REFUSAL_LEVEL))
        return false;
    *number = called;
    call->channel = timeslot;
    return true;
}

call_event_t* TimeslotTrunk::callToTake(channel_event_t* event, bool busy, const char* prefix)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return nullptr;
    // A refusal here answers the call busy rather than setting a status.
    if (busy || insecure(*call)) {
        answerBusy(call->data);
        return nullptr;
    }
    if (!codecsAccepted(call->data, prefix, CODEC_REFUSAL_LEVEL))
        return nullptr;
    return call;
}

bool TimeslotTrunk::endsActiveCall(const channel_event_t* event) const
{
    // A hangup always ends the call; otherwise the event's call id must match, and a negative id
    // never does.
    return event->code == EV_HANGUP || (event->data >= 0 && event->data == activeCall.callId);
}

void TimeslotTrunk::followRinging(channel_event_t* event)
{
    auto* ringing = dynamic_cast<ringing_event_t*>(event);
    // While a stream runs, the local tone is stopped; without one, only a 180 starts ringback, and
    // other statuses change nothing.
    if (streamRunning)
        SIPChannel::stopTone(0);
    else if (ringing && ringing->status == 180)
        startTone(0, MSP_TONE_RINGBACK, false);
}

void TimeslotTrunk::stopFaxRelay()
{
    if (connectionType == MSP_CONN_T38 && channelId >= 0)
        stopStream();
}

void TimeslotTrunk::stopToneLogged()
{
    if (SIPChannel::stopTone(0) != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: stopTone() failed", timeslot);
}
