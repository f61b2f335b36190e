// The 10 ms debounce of received CAS bits that every CAS trunk, and the FXS
// line for its hook, runs before its line-signal state machine sees a
// change. Only the bits of the mask count. A change replaces the one still
// pending; when the pending one had already lasted the debounce time (by the
// media processor's stamps) but its timer has not yet run, it is acted upon
// first ("manual processing"), so a busy main loop loses no line signal.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/channel_event.h"
#include "core/named_timer.h"

class CasDebounce {
public:
    // act(owner) runs when a value has settled; value() and stamp() then
    // tell it, and nothing is pending any more.
    using Act = void (*)(void* owner);
    CasDebounce(const char* timerName, unsigned mask, Act act, void* owner);

    // A received ABCD with its time stamp in ms; timeslot names the log line.
    // A family may ask a change to stand longer than DEBOUNCE_MS.
    void received(int timeslot, unsigned abcd, uint32_t stampMs, int debounceMs = DEBOUNCE_MS);
    // The ABCD of an EV_CAS event as it came, with its stamp.
    void received(int timeslot, const channel_event_t* event);
    // Makes value the last received one without timing it (start-up).
    void reset(unsigned value) { rx = value; }

    unsigned value() const { return rx; }
    uint32_t stamp() const { return rxTime; }
    bool pending() const { return timer.pending(); }
    void cancel() { timer.cancel(); }

    static constexpr int DEBOUNCE_MS = 10;

private:
    static void expiry(void* argument);

    const char* timerName;
    unsigned mask;
    Act act;
    void* owner;
    NamedTimer timer;
    unsigned rx = 13;
    uint32_t rxTime = 0;
};
