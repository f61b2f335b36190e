/*
 * Debounces received ABCD bits under a mask: each change of the masked bits restarts a DEBOUNCE_MS
 * timer, and act runs on the owner when it expires.
 */
#include "trunks/cas_debounce.h"

#include "core/log.h"

CasDebounce::CasDebounce(const char* timerName_, unsigned mask_, Act act_, void* owner_)
    : timerName(timerName_), mask(mask_), act(act_), owner(owner_)
{
}

void CasDebounce::received(int timeslot, unsigned abcd, uint32_t stampMs)
{
    if ((abcd & mask) == (rx & mask))
        return;
    // Unsigned subtraction keeps the elapsed time right across a wrap of the millisecond stamp.
    uint32_t elapsed = stampMs - rxTime;
    bool waiting = timer.pending();
    timer.cancel();
    // A change that arrives more than 9 ms after a still-pending one acts on the previous bits
    // first.
    if (waiting && elapsed > 9) {
        LOG(LOGF_GENERAL, 6, "==> ts %d: manual CAS event processing (abcd=%u)", timeslot, rx);
        act(owner);
    }
    rx = abcd;
    rxTime = stampMs;
    timer.arm(timerName, DEBOUNCE_MS, expiry, this);
}

void CasDebounce::expiry(void* argument)
{
    auto* d = static_cast<CasDebounce*>(argument);
    d->timer.expired();
    d->act(d->owner);
}
