// The base of the trunk families that are one timeslot each (the CAS
// trunks and the in-band lines): the family's state, named by its table and
// published at each change, the trace line of each event, the split of the
// events between a call offered to every channel (claim) and those bound
// to this one (onEvent), and the steps every family takes alike with its
// settings and with a call from SIP.
//
// Main thread only, like every channel.
#pragma once

#include <string>

#include "channel/sip_channel.h"
#include "core/pattern_setting.h"

class TimeslotTrunk : public SIPChannel {
public:
    // Traces the event; an unbound EV_INCOMING_CALL goes to claim, any other
    // unbound event to the base, a bound one to onEvent.
    void processEvent(channel_event_t* event) override;
    // The state's name in the family's table, "Unknown" outside it.
    const char* getStateName() const override;

    int state;

protected:
    TimeslotTrunk(int timeslot, const char* const* stateNames, int stateCount, int initialState, int traceLevel);

    // Makes s the state and publishes it; nothing when it is the state already.
    void enter(int s);
    // A call offered to every channel, not bound to one yet.
    virtual void claim(channel_event_t* event) = 0;
    // An event bound to this channel.
    virtual void onEvent(channel_event_t* event) = 0;

    // ---- settings ----
    // The rule of the member name ("dial-regexp", "call-regexp"); one that
    // does not compile is logged and holds nothing.
    void readRule(PatternSetting& rule, const JsonValue& settings, const char* name);
    // The rule under name, when it has a text.
    static void writeRule(JsonValue& out, const char* name, const PatternSetting& rule);

    // ---- a call from SIP ----
    // A call refused for its codecs is logged at this level.
    static constexpr int CODEC_REFUSAL_LEVEL = 6;
    // The first pass's claim of a call to the own number: an insecure call is
    // refused (486) unmatched; otherwise it is matched, and refused 486 when
    // busy or 488 without a codec. True when the channel claims it (bound).
    bool claimOwnNumber(call_event_t* call, bool busy, const char* prefix);
    // The claim of a call in the second pass by the "call-regexp" rule:
    // nothing unless the pass is the second (or third) and the rule is in
    // force and matches the called user; busy or insecure writes 486 into the
    // event and leaves it for the next channel. accept (none: any number)
    // turns the rewritten called user into the number to send (false: 488);
    // then the codec check, logged with prefix (none: the channel claims the
    // call and its bound handling answers 488). True when the channel claims
    // it (bound); only then *number holds what accept made.
    bool claimByCallRule(channel_event_t* event, const PatternSetting& callRule, bool busy, const char* prefix,
                         bool (*accept)(std::string& number), std::string* number);
    // The call of an EV_INCOMING_CALL bound to this channel, when the channel
    // can take it: nullptr after answering 486 (busy, or insecure) or 488
    // (the codec check, logged).
    call_event_t* callToTake(channel_event_t* event, bool busy, const char* prefix);
    // A disconnect of the active call, or a hang-up (it ends every call).
    bool endsActiveCall(const channel_event_t* event) const;
    // The SIP party rings: media from the far end stops our tone, else a 180
    // gives the line ringback.
    void followRinging(channel_event_t* event);
    // A fax relay connection sends no CAS and carries no tones: it goes.
    void stopFaxRelay();
    // Stops the tone towards the line, logging a failure.
    void stopToneLogged();

private:
    const char* const* stateNames;
    int stateCount;
    int traceLevel;
};
