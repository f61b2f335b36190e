// A caller's messages into the framework's proxy (request checks, the
// registrar, the request chain of a runner-built proxy: trusted node, digest
// authenticator with its two-step lookup, relay check, static routes,
// location; forking, responses, CANCEL, Timer C), with phones that answer
// what it forwards. See proxy_rig.h for the input and the oracles.
#include <cstdint>
#include <memory>
#include <string>

#include "proxy_rig.h"
#include "sip/proxy/am_i_responsible.h"
#include "sip/proxy/digest_authenticator.h"
#include "sip/proxy/is_trusted_node.h"
#include "sip/proxy/location_server.h"
#include "sip/proxy/proxy_stores.h"
#include "sip/proxy/registrar.h"
#include "sip/proxy/simple_target_handler.h"
#include "sip/proxy/static_route.h"
#include "sip/proxy/strict_route_fixup.h"

using namespace sipproxy;

namespace {

proxy_stores_t& stores()
{
    static proxy_stores_t s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("proxy_fuzz");
    proxy_stores_t& s = stores();
    s.users.addUser("201", "example.com", "example.com", "secret", true, "", "");
    s.routes.addRoute("", "", "^sip:9([0-9]+)@", "", "sip:$1@127.0.0.1:9", 0);
    s.acls.addAcl("127.0.0.1", 0, sipcore::TransportType::UDP);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    LocationDb db([] { return fuzz::fake_ms() / 1000; });
    db.setLimits({.contacts_per_aor = 4, .records = 8});
    std::unique_ptr<Registrar> registrar;
    fuzz::ProxyRig rig(data[0], db, [&](Proxy& proxy, LocationDb& d) {
        proxy_stores_t& s = stores();
        registrar = std::make_unique<Registrar>(proxy, d, &s.users, &s.acls);
        proxy.setRequestHandler(registrar.get());
        ProcessorChain& c = proxy.requestChain();
        c.add(std::make_unique<StrictRouteFixup>());
        c.add(std::make_unique<IsTrustedNode>(s.acls));
        c.add(std::make_unique<DigestAuthenticator>(s.users));
        c.add(std::make_unique<AmIResponsible>());
        c.add(std::make_unique<StaticRoute>(s.routes));
        c.add(std::make_unique<LocationServer>(d));
        proxy.targetChain().add(std::make_unique<SimpleTargetHandler>());
    });
    rig.run(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    fuzz::check(db.recordCount() <= 8, "more records than the limit");
    return 0;
}
