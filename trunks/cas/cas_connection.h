// The media connection of a CAS trunk and the FPGA line signal around it
// (the line signal's convention is beside sendLineSignal).
#pragma once

#include <functional>

#include "channel/sip_channel.h"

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
