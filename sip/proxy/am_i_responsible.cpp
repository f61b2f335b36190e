/*
 * After session accounting, a request for one of our URIs goes on down the chain, and any other is
 * relayed to its Request-URI, skipping the rest of this chain. Without always_allow_relaying, a
 * request with no To tag from an untrusted node is relayed only when its From host or URI is ours;
 * otherwise it gets 403.
 */
#include "sip/proxy/am_i_responsible.h"

#include "sip/proxy/proxy.h"

namespace sipproxy {

processor_action_t AmIResponsible::process(RequestContext& c)
{
    Proxy& proxy = c.getProxy();
    const sipcore::Message& req = c.getCurrentRequest();
    if (AccountingCollector* a = proxy.getAccountingCollector())
        a->doSessionAccounting(c.getOriginalRequest(), true, c);
    auto ruri = req.requestUriInPlace();
    if (proxy.isMyUri(ruri))
        return processor_action_t::Continue;
    if (!always_allow_relaying && req.toTag().empty() && !c.getKey(from_trusted_node_key)) {
        auto from_na = req.fromInPlace();
        auto from = from_na->uriInPlace();
        if (!proxy.isMyDomain(from->host()) && !proxy.isMyUri(from)) {
            c.respond(403, "Relaying Forbidden");
            return processor_action_t::SkipAllChains;
        }
    }
    c.getResponseContext().addTarget(std::make_unique<Target>(*ruri));
    return processor_action_t::SkipThisChain;
}

}  // namespace sipproxy
