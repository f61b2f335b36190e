// Stand-ins for the line channels until their classes land (the RTP stream
// and the serial port have theirs). A line is a SIP channel, as the classes
// will be: it keeps its settings, so the ports' configuration reads back, but
// takes no calls and drives no line. A class that lands takes its
// constructor out of this file.
#include <string>

#include "channel/sip_channel.h"
#include "lines/line_channels.h"
#include "lines/rtp_stream.h"

namespace {

class LineStandIn : public SIPChannel {
public:
    LineStandIn(int ts, const char* type_) : SIPChannel(ts), type(type_) {}
    const char* getTypeName() const override { return type; }
    const char* getStateName() const override { return "Idle"; }

private:
    const char* type;
};

}  // namespace

AbstractChannel* new_FS01Channel(int ts) { return new LineStandIn(ts, "FS01"); }
AbstractChannel* new_RTPStream(int ts) { return new RTPStream(ts); }
