// The media connection of a CAS trunk and the FPGA line signal around it.
//
// The FPGA's line signal (SIPChannel::sendLineSignal: 0x82, timeslot,
// value << 4 | (length + 4) / 8) drives the timeslot's CAS bit A over what
// the connection sends. The board's convention, which the simulator keeps:
// a length L > 0 with value v inverts bit A for L ms, v + 1 times, one pulse
// every 100 ms (a dial digit d is value d - 1; a new signal replaces a train
// still running); length 0 with value 15 holds bit A at what the line shows
// at that instant (kept across a connection change, and while a connection
// that cannot send CAS stands); length 0 with value 0 ends a train or a
// hold, and bit A follows the connection's ABCD again.
#pragma once

#include <functional>

#include "channel/sip_channel.h"

constexpr int LINE_SIGNAL_HOLD = 15;
constexpr int LINE_SIGNAL_FOLLOW = 0;

// Creates the channel's connection with bit A held meanwhile. A connection
// that reports the line's CAS ends the poller's watch of bit A, has
// restoreLine give the line its value again and lets bit A follow; one that
// cannot (T.38, the tone engine) leaves bit A held and has the poller watch
// it, so that its changes come as EV_CAS_A_ACTIVITY. The base's result.
int cas_create_connection(SIPChannel& channel, int type, bool start, bool reportsCas,
                          const std::function<void()>& restoreLine);

// Gives the trunk value | fixed (bits a and b of value at 8 and 4) and keeps
// value in *last; a value other than *last is logged at level as
// "ts <ts>: sending CAS ab --> ab". The media processor's result.
int cas_send(ComcertoChannel& channel, unsigned* last, unsigned value, unsigned fixed, int level);

// Whether bits a and b (at 8 and 4) of the settled value differ from those
// of the value last acted upon; a change is logged as "ts <ts>: (state=<s>)
// receiving CAS changed ab --> ab" and *ab holds the new bits.
bool cas_ab_changed(const SIPChannel& channel, unsigned acted, unsigned settled, unsigned* ab);
