// A caller's messages into the proxy as the daemon builds it: the
// framework's checks and registrar with the gateway's processors in its
// chains (contact fix-up with outgoing barring, the location server with
// incoming barring, call groups and the user agent for local numbers, static
// routes from the controller's table, dialog tracking in all three chains),
// the gateway's registrar handler and its accounting collector. Phones and
// the user agent (127.0.0.1:6060) answer what it forwards; the proxy listens
// on 5060, where call-group members of the gateway's own address lead back to
// it. See proxy_rig.h for the input and the oracles.
#include <cstdint>
#include <memory>
#include <string>

#include "board/var_store.h"
#include "fuzz_board.h"
#include "proxy/dialog_tracker.h"
#include "proxy/my_accounting.h"
#include "proxy/my_registrar_handler.h"
#include "proxy/proxy_tables.h"
#include "proxy/repro_api.h"
#include "proxy/repro_runner.h"
#include "proxy_rig.h"

using namespace sipproxy;

namespace {

// The daemon's runner, never run: it lends its chains, its location
// database and its dialog table to a proxy the harness drives.
class GatewayChains : public MyReproRunner {
public:
    void fill(Proxy& proxy)
    {
        makeRequestProcessorChain(proxy.requestChain());
        makeResponseProcessorChain(proxy.responseChain());
        makeTargetProcessorChain(proxy.targetChain());
    }
};

MyRegistrarHandler registrar_handler;
MyAccountingCollector collector;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("gateway_proxy_fuzz");
    fuzz::RecordingBoard::install();
    proxy_stores_t& s = proxy_stores();
    s.users.addUser("201", "127.0.0.1", "127.0.0.1", "secret", true, "", "");
    s.users.addUser("205", "127.0.0.1", "127.0.0.1", "secret", true, "", "");
    s.routes.addRoute("", "", "^sip:9([0-9]+)@", "", "sip:$1@127.0.0.1:9", 0);
    // the daemon trusts what comes from the gateway itself
    s.acls.addAcl("127.0.0.1", 0, sipcore::TransportType::UDP);
    MutexLock g(proxyMutex);
    proxyUserOptions["301"].blout = true;
    proxyUserOptions["301"].blex = "^20";
    proxyUserOptions["302"].blout = true;
    proxyUserOptions["202"].blin = true;
    proxyUserOptions["201"].bellDelay = 2;
    globalBlex = "^55";
    callGroups["500"] = {"201", "203", "202@127.0.0.1"};
    callGroups["501"] = {"555"};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    {
        GatewayChains runner;
        LocationDb& db = runner.getLocationDb();
        db.setClock([] { return fuzz::fake_ms() / 1000; });
        db.setLimits({.contacts_per_aor = 4, .records = 8});
        std::unique_ptr<Registrar> registrar;
        fuzz::ProxyRig rig(
            data[0], db,
            [&](Proxy& proxy, LocationDb& d) {
                proxy_stores_t& s = proxy_stores();
                registrar = std::make_unique<Registrar>(proxy, d, &s.users, &s.acls);
                registrar->addRegistrarHandler(&registrar_handler);
                proxy.setRequestHandler(registrar.get());
                proxy.setAccountingCollector(&collector);
                runner.fill(proxy);
            },
            5060);
        // the gateway's own address is its domain too
        rig.contact("sip:201@127.0.0.1", rig.a.port, "");
        rig.contact("sip:202@127.0.0.1", rig.b.port, "");
        rig.run(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        fuzz::check(db.recordCount() <= 8, "more records than the limit");
    }
    // what outlives a proxy run starts afresh for the next input
    {
        MutexLock g(accountingMutex);
        accountingSessions.clear();
    }
    {
        MutexLock g(userStatusMutex);
        UserStatusTable.clear();
    }
    {
        MutexLock g(varStore.mutex);
        varStore.reset();
    }
    fuzz::RecordingBoard::get().take();
    return 0;
}
