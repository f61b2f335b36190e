// Requests that carry a Route after our own entries were taken off go to
// their Request-URI by that Route. A request from a strict router (our
// Record-Route URI in the Request-URI) gets its real Request-URI back from
// the last Route first.
#pragma once

#include "sip/core/message.h"
#include "sip/proxy/processor.h"

namespace sipproxy {

// A next hop whose Route has no lr routes strictly (RFC 3261 16.6 step 6):
// it gets its own URI as the Request-URI and the Request-URI as the last
// Route. True when request was rewritten so; it then goes to its
// Request-URI, not to its first Route.
bool route_to_strict_router(sipcore::Message& request);

class StrictRouteFixup : public Processor {
public:
    StrictRouteFixup() : Processor("StrictRouteFixup") {}
    processor_action_t process(RequestContext& context) override;
};

}  // namespace sipproxy
