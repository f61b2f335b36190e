// The base of the trunk families that are one timeslot each (the CAS
// trunks and the in-band lines): the family's state, named by its table and
// published at each change, the trace line of each event, and the split of
// the events between a call offered to every channel (claim) and those
// bound to this one (onEvent).
//
// Main thread only, like every channel.
#pragma once

#include "channel/sip_channel.h"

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

private:
    const char* const* stateNames;
    int stateCount;
    int traceLevel;
};
