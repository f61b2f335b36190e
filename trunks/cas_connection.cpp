/*
 * Creates the channel's media connection with its line signal held, then either clears the
 * poller's CAS activity flag and lets the line follow again, or sets the flag.
 */
#include "trunks/cas_connection.h"

#include "board/cas_activity.h"

int cas_create_connection(SIPChannel& channel, int type, bool start, bool reportsCas,
                          const std::function<void()>& restoreLine)
{
    channel.sendLineSignal(0, LINE_SIGNAL_HOLD);
    int result = channel.SIPChannel::createConnection(type, start);
    // The branch is taken whatever createConnection returned.
    if (reportsCas) {
        poller_clear_cas_activity_flag(channel.timeslot);
        restoreLine();
        channel.sendLineSignal(0, LINE_SIGNAL_FOLLOW);
    } else {
        poller_set_cas_activity_flag(channel.timeslot);
    }
    return result;
}
