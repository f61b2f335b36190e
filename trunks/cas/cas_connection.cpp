/*
 * Helpers shared by the CAS trunks: creating a connection while the FPGA holds bit A, comparing
 * the a and b bits (8 and 4) of a settled CAS value with those last acted on, and sending a CAS
 * value while logging its a and b bits.
 */
#include "trunks/cas/cas_connection.h"

#include "board/cas_activity.h"
#include "core/log.h"

int cas_create_connection(SIPChannel& channel, int type, bool start, bool reportsCas,
                          const std::function<void()>& restoreLine)
{
    channel.sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = channel.SIPChannel::createConnection(type, start);
    if (reportsCas) {
        poller_clear_cas_activity_flag(channel.timeslot);
        restoreLine();
        channel.sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    } else {
        poller_set_cas_activity_flag(channel.timeslot);
    }
    return result;
}

bool cas_ab_changed(const SIPChannel& channel, unsigned acted, unsigned settled, unsigned* ab)
{
    *ab = settled & 12;
    // Only bits 8 and 4 count: acted 13 and settled 5 give *ab 4 against 12, logged as 11 --> 01.
    if (*ab == (acted & 12))
        return false;
    LOG(LOGF_GENERAL, 6, "ts %d: (state=%s) receiving CAS changed %u%u --> %u%u", channel.timeslot,
        channel.getStateName(), acted >> 3 & 1, acted >> 2 & 1, *ab >> 3 & 1, *ab >> 2 & 1);
    return true;
}

int cas_send(ComcertoChannel& channel, unsigned* last, unsigned value, unsigned fixed, int level)
{
    if (value != *last)
        LOG(LOGF_GENERAL, level, "ts %d: sending CAS %u%u --> %u%u", channel.timeslot, *last >> 3 & 1, *last >> 2 & 1,
            value >> 3 & 1, value >> 2 & 1);
    *last = value;
    return channel.setCAS(value | fixed);
}
