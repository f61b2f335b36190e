// One role's one-shot timer on main_scheduler, as a channel keeps it: the
// name it is added under, the id while it is pending. Arming cancels the
// pending one first; the handle cancels what is pending when it goes, so a
// timer never runs for an object that is gone. Main thread only.
#pragma once

#include <cstdint>

#include "core/scheduler.h"

class NamedTimer {
public:
    explicit NamedTimer(const char* name_) : name(name_) {}
    ~NamedTimer() { cancel(); }
    NamedTimer(const NamedTimer&) = delete;
    NamedTimer& operator=(const NamedTimer&) = delete;

    // Cancels the pending timer of the role and adds a new one; ms <= 0 (or
    // no schedule) leaves the role without a timer.
    void arm(int ms, sched_callback_t callback, void* argument)
    {
        cancel();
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

    const char* const name;
    uint64_t id = 0;
};
