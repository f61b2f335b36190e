/*
 * Builds and drives the gateway's proxy runner. repro_start shuts down and deletes any running
 * runner, then runs a new one from the configuration file at args[1]. repro_ip_changed moves users
 * to the new address before a stop and a fresh start. MyReproRunner customises the base runner: it
 * adds an accounting collector, uses fixed registration-sync ports, puts its own location server
 * and static route in place of the stock ones, inserts a contact fixup, and adds a dialog tracker
 * to the request, response and target chains. reproRunner and proxyLocalAddress are read and
 * replaced under proxyMutex, and proxyLifecycleMutex is taken first.
 */
#include "proxy/repro_runner.h"

#include <arpa/inet.h>
#include <syslog.h>

#include "core/log.h"
#include "core/netif.h"
#include "platform/paths.h"
#include "proxy/contact_fixup.h"
#include "proxy/my_accounting.h"
#include "proxy/my_location_server.h"
#include "proxy/repro_api.h"
#include "proxy/repro_static_route.h"

// The runner in use, or null between unlinking the old one and publishing the new one.
MyReproRunner* reproRunner = nullptr;
// The gateway's IPv4 address as the proxy uses it; when it is empty, addTransports skips secure
// transports.
std::string proxyLocalAddress;

namespace {

// Tries eth0 first and then ppp0; when neither yields an address, or formatting fails, it returns
// 127.0.0.1.
std::string own_ipv4()
{
    in_addr a{};
    if (get_if_addr("eth0", &a) != 0 && get_if_addr("ppp0", &a) != 0)
        return "127.0.0.1";
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "127.0.0.1";
}

// The users of old_address move to new_address, their digest hashes made
// again for the new realm: a hash of the old realm could never match a
// phone's answer to a challenge of the new one. proxyMutex held.
void move_users(sipproxy::UserStore& users, const std::string& old_address, const std::string& new_address)
{
    // Walks the store key by key; an empty key ends the walk.
    for (std::string key = users.getFirstKey(); !key.empty(); key = users.getNextKey(key)) {
        sipproxy::user_record_t r;
        if (!users.getUserInfo(key, &r) || r.domain != old_address)
            continue;
        // An empty stored password means only the hash is known, so the old hash is passed as it
        // is (false); with a password, the true argument has it hashed again for the new realm.
        std::string password = users.getUserPassword(key);
        bool moved = password.empty()
                         ? users.updateUser(key, r.user, new_address, new_address, r.passwordHash, false, r.name,
                                            r.email)
                         : users.updateUser(key, r.user, new_address, new_address, password, true, r.name, r.email);
        // The update fails when the key already exists under new_address; that user then stays at
        // the old address.
        if (!moved) {
            LOG(LOGF_GENERAL, LOG_WARNING, "proxy: user %s not moved to %s: the user exists there", key.c_str(),
                new_address.c_str());
            continue;
        }
        if (password.empty())
            LOG(LOGF_GENERAL, LOG_WARNING, "proxy: user %s moved to %s without its password: it cannot log in",
                key.c_str(), new_address.c_str());
    }
}

}  // namespace

MyReproRunner::MyReproRunner()
{
    // The address is looked up before proxyMutex is taken, so interface queries never run with the
    // lock held.
    std::string address = own_ipv4();
    MutexLock g(proxyMutex);
    proxyLocalAddress = address;
}

MyReproRunner::~MyReproRunner() = default;

// Parses the configuration file at args[1], applies T1 and runs the base runner; either failure is
// logged and returns false.
bool MyReproRunner::run()
{
    sipproxy::ConfigParse config;
    std::string why;
    if (config.parseFile(platform_path(args[1]), &why) != 0) {
        LOG(LOGF_GENERAL, LOG_ERR, "proxy: %s", why.c_str());
        return false;
    }
    // Set before the base run, so this start uses the T1 configured now.
    setT1(repro_t1());
    if (!ProxyRunner::run(config, &why)) {
        LOG(LOGF_GENERAL, LOG_ERR, "proxy: %s", why.c_str());
        return false;
    }
    return true;
}

// The old runner is unlinked under proxyMutex but shut down outside it, so its threads can still
// take proxyMutex while the shutdown waits for them. The new runner is published before run().
bool repro_start()
{
    MutexLock life(proxyLifecycleMutex);
    MyReproRunner* old;
    {
        MutexLock g(proxyMutex);
        old = reproRunner;
        reproRunner = nullptr;
    }
    if (old) {   // a second start: the first runner's ports are needed
        old->shutdown();
        delete old;
    }
    auto* runner = new MyReproRunner();
    {
        MutexLock g(proxyMutex);
        reproRunner = runner;
    }
    // On success, UDP from localhost is admitted by the ACL; a failed run leaves the runner in
    // reproRunner.
    bool ok = runner->run();
    if (ok)
        runner->stores().acls.addAcl("localhost", 0, sipcore::TransportType::UDP);
    else
        LOG(LOGF_GENERAL, LOG_ERR, "****> repro_start(): rr->run()  returned false");
    return ok;
}

void repro_ip_changed(const std::string& old_address, const std::string& new_address)
{
    // Nobody starts or stops the proxy between the rewrite and the new start;
    // proxyMutex is not held across the stop, which waits for threads that take it.
    MutexLock life(proxyLifecycleMutex);
    {
        MutexLock g(proxyMutex);
        // With no runner, nothing is moved and proxyLocalAddress is left as it is; the next
        // runner's constructor looks the address up again anyway.
        if (reproRunner) {
            move_users(reproRunner->stores().users, old_address, new_address);
            proxyLocalAddress = new_address;
        }
    }
    repro_stop();
    repro_start();
}

std::unique_ptr<sipproxy::Proxy> MyReproRunner::createProxy()
{
    // Stateless; its sessions outlive every proxy, so one collector serves all.
    static MyAccountingCollector collector;
    // Accounting is attached when either session or registration accounting is enabled; with both
    // off, the proxy has no collector.
    std::unique_ptr<sipproxy::Proxy> p = ProxyRunner::createProxy();
    if (config().getConfigBool("SessionAccountingEnabled", false) ||
        config().getConfigBool("RegistrationAccountingEnabled", false))
        p->setAccountingCollector(&collector);
    return p;
}

std::unique_ptr<sipproxy::RegSyncPeer> MyReproRunner::createRegSync(sipproxy::LocationDb& db)
{
    // Registration sync uses client port 9071 and server port 9070, whatever the configuration
    // holds.
    sipproxy::reg_sync_options_t o;
    o.client_port = 9071;
    o.server_port = 9070;
    return std::make_unique<sipproxy::RegSyncPeer>(db, o);
}

// Intercepts the base runner's processors by name: ContactFixup goes in just ahead of
// AmIResponsible, and the stock LocationServer and StaticRoute are dropped for the gateway's
// versions. Replacements pass through this method again; MyStaticRoute's name matches no case, so
// it reaches the base.
void MyReproRunner::addProcessor(sipproxy::ProcessorChain& chain, std::unique_ptr<sipproxy::Processor> processor)
{
    const std::string& name = processor->getName();
    if (name == "AmIResponsible") {
        addProcessor(chain, std::make_unique<ContactFixup>());
        ProxyRunner::addProcessor(chain, std::move(processor));
    } else if (name == "LocationServer") {
        addProcessor(chain, std::make_unique<MyLocationServer>(getLocationDb(), &stores().users));
    } else if (name == "StaticRoute") {
        addProcessor(chain, std::make_unique<repro::MyStaticRoute>(config(), stores().routes));
    } else {
        ProxyRunner::addProcessor(chain, std::move(processor));
    }
}

void MyReproRunner::makeRequestProcessorChain(sipproxy::ProcessorChain& chain)
{
    // The tracker follows the base request processors. The registrar handler is hooked only after
    // the base chain is built; a missing registrar is only logged.
    ProxyRunner::makeRequestProcessorChain(chain);
    addProcessor(chain, std::make_unique<DialogTracker>(&dialogs));
    addRegistrarHandler();
}

void MyReproRunner::makeResponseProcessorChain(sipproxy::ProcessorChain& chain)
{
    // In the response and target chains the tracker runs before the base processors.
    addProcessor(chain, std::make_unique<DialogTracker>(&dialogs));
    ProxyRunner::makeResponseProcessorChain(chain);
}

void MyReproRunner::makeTargetProcessorChain(sipproxy::ProcessorChain& chain)
{
    addProcessor(chain, std::make_unique<DialogTracker>(&dialogs));
    ProxyRunner::makeTargetProcessorChain(chain);
}

void MyReproRunner::addRegistrarHandler()
{
    if (sipproxy::Registrar* r = getRegistrar())
        r->addRegistrarHandler(&registrar_handler);
    else
        LOG(LOGF_GENERAL, LOG_ERR, "MyReproRunner::addRegistrarHandler(): no Registrar object");
}
