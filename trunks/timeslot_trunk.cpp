/*
 * Holds the shared timeslot-trunk logic: state names looked up within the table's bounds, state
 * changes published only when the state really changes, and event dispatch that traces each event
 * before routing it by its channel number.
 */
#include "trunks/timeslot_trunk.h"

#include "trunks/trunk_call.h"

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
    // Skipping an unchanged state keeps repeated enter calls from publishing duplicate status.
    if (s == state)
        return;
    state = s;
    publishStatus();
}

void TimeslotTrunk::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    trunk_trace(*this, event, traceLevel);
    if (event->channel >= 0)
        onEvent(event);
    else if (event->code == EV_INCOMING_CALL)
        claim(event);
    else
        SIPChannel::processEvent(event);
}
