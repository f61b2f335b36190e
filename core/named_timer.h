// One role's one-shot timer on main_scheduler, as a channel keeps it: the
// name it was last added under, the id while it is pending. A role may go
// under several names ("_t1_timeout", "_dialing_timeout") but has at most
// one timer pending. Arming cancels the pending one first; the handle
// cancels what is pending when it goes, so a timer never runs for an object
// that is gone. Main thread only.
#pragma once

#include <cstdint>

#include "core/scheduler.h"

class NamedTimer {
public:
    explicit NamedTimer(const char* name_ = "") : name(name_) {}
    ~NamedTimer() { cancel(); }
    NamedTimer(const NamedTimer&) = delete;
    NamedTimer& operator=(const NamedTimer&) = delete;

    // Cancels the pending timer of the role and adds a new one; ms <= 0 (or
    // no schedule) leaves the role without a timer.
    void arm(int ms, sched_callback_t callback, void* argument) { arm(name, ms, callback, argument); }
    // The same under another name, which the role keeps from then on.
    void arm(const char* name_, int ms, sched_callback_t callback, void* argument)
    {
        cancel();
        name = name_;
        if (main_scheduler && sched_add_timer(main_scheduler, name, ms, callback, argument, &id) != 0)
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

    const char* name;   // of the last timer armed
    uint64_t id = 0;
};

// Arms owner's timer role under name so that its expiry clears the role and
// runs work on the owner.
template <class C, NamedTimer C::*timer, void (C::*work)()>
void named_timer_arm(C* owner, const char* name, int ms)
{
    (owner->*timer).arm(
        name, ms,
        [](void* argument) {
            auto* c = static_cast<C*>(argument);
            if (!c)
                return;
            (c->*timer).expired();
            (c->*work)();
        },
        owner);
}

// The same under the role's own name.
template <class C, NamedTimer C::*timer, void (C::*work)()>
void named_timer_arm(C* owner, int ms)
{
    named_timer_arm<C, timer, work>(owner, (owner->*timer).name, ms);
}
