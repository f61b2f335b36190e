/*
 * Works out what one timeslot end shows on its CAS bits at a given time. lineSignal records a
 * pulse train or a hold. valueAt, nextEdgeAfter and state then derive bit A from that record and
 * the ABCD, scanning the v + 1 pulses for the asked instant instead of stepping a clock.
 */
#include "sim/line/line_cas.h"

namespace {

constexpr int BIT_A = 0x8;
constexpr int HOLD_VALUE = 15;

}  // namespace

void LineCasSender::lineSignal(int64_t t, int value, int units)
{
    if (units == 0) {
        // Either way a train in progress ends here.
        bool hold = value == HOLD_VALUE;
        // Sampled before pulses_ is reset, so a hold taken in the middle of a pulse keeps the
        // inverted bit A.
        int a = valueAt(t) & BIT_A;
        pulses_ = 0;
        hold_ = hold;
        heldA_ = a;
        return;
    }
    trainStart_ = t;
    // Example: units 3 gives pulses of 24000 us, and value 2 gives three of them, at trainStart_,
    // 100 ms and 200 ms later.
    pulseUs_ = static_cast<int64_t>(units) * 8000;
    pulses_ = value + 1;
}

bool LineCasSender::pulseAt(int64_t t) const
{
    for (int k = 0; k < pulses_; ++k) {
        int64_t start = trainStart_ + k * PULSE_PERIOD_US;
        if (t >= start && t < start + pulseUs_)
            return true;
    }
    return false;
}

int LineCasSender::valueAt(int64_t t) const
{
    int a = hold_ ? heldA_ : abcd_ & BIT_A;
    if (pulseAt(t))
        a ^= BIT_A;
    return (abcd_ & ~BIT_A) | a;
}

int64_t LineCasSender::nextEdgeAfter(int64_t t) const
{
    int64_t next = -1;
    for (int k = 0; k < pulses_; ++k) {
        int64_t start = trainStart_ + k * PULSE_PERIOD_US;
        for (int64_t edge : {start, start + pulseUs_})
            if (edge > t && (next < 0 || edge < next))
                next = edge;
    }
    return next;
}

nlohmann::json LineCasSender::state(int64_t now) const
{
    return {{"abcd", abcd_},
            {"line", valueAt(now)},
            {"hold", hold_},
            {"pulsing", nextEdgeAfter(now) >= 0}};
}
