// One role's one-shot timer on main_scheduler, as the trunk channels keep
// it: a role may go under several names ("_t1_timeout", "_dialing_timeout")
// but has at most one timer pending. Arming cancels the pending one; the
// handle cancels what is pending when it goes, so no timer runs for a
// channel that is gone. Main thread only.
#pragma once

#include <cstdint>

#include "core/scheduler.h"

class TrunkTimer {
public:
    TrunkTimer() = default;
    ~TrunkTimer() { cancel(); }
    TrunkTimer(const TrunkTimer&) = delete;
    TrunkTimer& operator=(const TrunkTimer&) = delete;

    // Cancels the pending timer and adds one under name; ms <= 0 (or no
    // schedule) leaves the role without a timer.
    void arm(const char* name_, int ms, sched_callback_t callback, void* argument)
    {
        cancel();
        name = name_;
        if (!main_scheduler || sched_add_timer(main_scheduler, name_, ms, callback, argument, &id) != 0)
            id = 0;
    }
    void cancel()
    {
        if (id != 0 && main_scheduler)
            sched_cancel_timer(main_scheduler, id);
        id = 0;
    }
    // The callback's first step: the timer has run and is no longer pending.
    void expired() { id = 0; }
    bool pending() const { return id != 0; }

    const char* name = "";   // of the last timer armed
    uint64_t id = 0;
};

// Arms channel's timer role so that its expiry clears the role and runs work
// on the channel.
template <class C, TrunkTimer C::*timer, void (C::*work)()>
void trunk_arm(C* channel, const char* name, int ms)
{
    (channel->*timer).arm(
        name, ms,
        [](void* argument) {
            auto* c = static_cast<C*>(argument);
            if (!c)
                return;
            (c->*timer).expired();
            (c->*work)();
        },
        channel);
}
