/*
 * Each change in the masked ABCD bits restarts the named timer. act(owner) runs when that timer
 * expires, or earlier when a newer change finds that the pending value already stood debounceMs by
 * the stamps.
 */
#include "channel/cas_debounce.h"

#include "core/log.h"

CasDebounce::CasDebounce(const char* timerName_, unsigned mask_, Act act_, void* owner_)
    : timerName(timerName_), mask(mask_), act(act_), owner(owner_)
{
}

void CasDebounce::received(int timeslot, unsigned abcd, uint32_t stampMs, int debounceMs)
{
    if ((abcd & mask) == (rx & mask))
        return;
    // Unsigned subtraction keeps elapsed right across a wraparound of the stamp.
    uint32_t elapsed = stampMs - rxTime;
    bool waiting = timer.pending();
    timer.cancel();
    if (waiting && static_cast<int64_t>(elapsed) >= debounceMs) {
        LOG(LOGF_GENERAL, 6, "==> ts %d: manual CAS event processing (abcd=%u)", timeslot, rx);
        act(owner);
    }
    // rx is replaced only after act has seen the old, settled value.
    rx = abcd;
    rxTime = stampMs;
    timer.arm(timerName, debounceMs, expiry, this);
}

void CasDebounce::received(int timeslot, const channel_event_t* event)
{
    if (auto* cas = dynamic_cast<const CAS_event_t*>(event))
        received(timeslot, static_cast<unsigned>(cas->data), cas->timestamp);
}

void CasDebounce::expiry(void* argument)
{
    auto* d = static_cast<CasDebounce*>(argument);
    d->timer.expired();
    d->act(d->owner);
}
