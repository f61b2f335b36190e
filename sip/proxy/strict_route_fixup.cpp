/*
 * Handles requests that still carry Route headers. A Request-URI that names this proxy without a
 * user is replaced from the last Route. Any Route left then sends the request to its Request-URI
 * as the one target and skips the rest of the request chain. route_to_strict_router rewrites a
 * request for a next hop without lr.
 */
#include "sip/proxy/strict_route_fixup.h"

#include "sip/proxy/proxy.h"

namespace sipproxy {

bool route_to_strict_router(sipcore::Message& request)
{
    sipcore::Uri next;
    {
        auto route = request.nameAddrInPlace("Route");
        if (!route)
            return false;
        auto uri = route->uriInPlace();
        if (!uri || uri->hasParam("lr"))
            return false;
        // The URI is copied out of the in-place view before the message is edited.
        next = *uri;
    }
    // Example: Route <sip:a> with Request-URI sip:bob@x becomes Request-URI sip:a with Route
    // <sip:bob@x>.
    request.addHeader("Route", "<" + request.requestUriText() + ">");
    request.popRoute();
    request.setRequestUri(next);
    return true;
}

processor_action_t StrictRouteFixup::process(RequestContext& c)
{
    Proxy& proxy = c.getProxy();
    std::vector<std::string> routes = c.getCurrentRequest().headers("Route");
    if (routes.empty())
        return processor_action_t::Continue;
    sipcore::Uri ruri = c.getCurrentRequest().requestUri();
    if (ruri.user().empty() && proxy.isMyUri(ruri)) {
        sipcore::NameAddr last = sipcore::NameAddr::parse(routes.back());
        if (last) {
            sipcore::Message& req = c.getRequest();
            req.setRequestUri(last.uri());
            routes.pop_back();
            req.popLastRoute();
        }
    }
    if (routes.empty())
        return processor_action_t::Continue;
    if (AccountingCollector* a = proxy.getAccountingCollector())
        a->doSessionAccounting(c.getOriginalRequest(), true, c);
    c.getResponseContext().addTarget(std::make_unique<Target>(c.getCurrentRequest().requestUri()));
    return processor_action_t::SkipThisChain;
}

}  // namespace sipproxy
