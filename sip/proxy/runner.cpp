/*
 * Builds one proxy from a ConfigParse: stack timers, listening transports and their Record-Route
 * URI, domains, an optional registrar, the request, response and target processor chains, and an
 * optional registration sync; the stack is started last. run and restart both shut the previous
 * proxy down first and rebuild it through start. The location database, the stores, the TLS files
 * and the registrar handlers set on the runner outlive each rebuild. When the transports fail,
 * start drops the proxy and returns the reason; a sync that cannot start only costs the sync.
 */
#include "sip/proxy/runner.h"

#include <strings.h>
#include <syslog.h>

#include "core/log.h"
#include "sip/proxy/am_i_responsible.h"
#include "sip/proxy/digest_authenticator.h"
#include "sip/proxy/is_trusted_node.h"
#include "sip/proxy/location_server.h"
#include "sip/proxy/simple_target_handler.h"
#include "sip/proxy/static_route.h"
#include "sip/proxy/strict_route_fixup.h"

namespace sipproxy {

proxy_stores_t& proxy_stores()
{
    // Built on first use and shared by every runner made with the default argument.
    static proxy_stores_t stores;
    return stores;
}

ProxyRunner::ProxyRunner(proxy_stores_t& stores) : store(stores) {}

ProxyRunner::~ProxyRunner() { shutdown(); }

bool ProxyRunner::run(const ConfigParse& config, std::string* error)
{
    // Stops any proxy of an earlier run before the configuration is replaced.
    shutdown();
    cfg = config;
    // Contacts linger only when RegSyncPort is set; start raises the linger when a sync peer is
    // created.
    db.setLinger(cfg.getConfigInt("RegSyncPort", 0) ? sync_linger_s : 0);
    return start(error);
}

void ProxyRunner::shutdown()
{
    // The stack first: a registration it accepts meanwhile still reaches the
    // sync peer, which sends it on as it stops.
    if (proxy)
        proxy->stack().stop();
    reg_sync.reset();
    // The proxy holds the registrar as its request handler, so the proxy is destroyed before the
    // registrar.
    proxy.reset();
    registrar.reset();
}

bool ProxyRunner::restart(std::string* error)
{
    shutdown();
    // Rebuilds from the configuration of the last run.
    return start(error);
}

void ProxyRunner::setT1(int ms)
{
    // A zero or negative value is ignored, and the last T1 is kept.
    if (ms <= 0)
        return;
    t1_ms = ms;
    // Stored for later createProxy calls, and also applied to a running stack.
    if (proxy)
        proxy->stack().setT1(ms);
}

// Splits on commas, trims spaces and tabs, and drops empty items: " a, ,b ," gives "a" and "b",
// and an empty string gives nothing.
static std::vector<std::string> split_list(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The test is <= so that the text after the last comma, even when empty, is seen once; the
    // npos check below ends the loop.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
        if (a != std::string::npos)
            out.push_back(item.substr(a, b - a + 1));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

bool ProxyRunner::start(std::string* error)
{
    proxy = createProxy();
    std::string why;
    if (!addTransports(*proxy, &why)) {
        LOG(LOGF_GENERAL, LOG_ERR, "proxy: transports failed: %s", why.c_str());
        if (error)
            *error = why;
        // No proxy survives a transport failure. error may be null here.
        proxy.reset();
        return false;
    }
    addDomains(*proxy);
    if (!cfg.getConfigBool("DisableRegistrar", false))
        createRegistrar(*proxy);
    makeRequestProcessorChain(proxy->requestChain());
    makeResponseProcessorChain(proxy->responseChain());
    makeTargetProcessorChain(proxy->targetChain());
    // The sync peer refills the location database before the stack answers
    // anyone: a registered phone is never told it is unavailable because its
    // registration was still on its way back.
    reg_sync = createRegSync(db);
    // Synced by a peer of its own, whatever the configuration says: a removal
    // forgot at once would come back with the peer's older copy (sent at its
    // initial sync after an outage of the link).
    if (reg_sync)
        db.setLinger(sync_linger_s);
    if (reg_sync && !reg_sync->start(&why)) {
        LOG(LOGF_GENERAL, LOG_WARNING, "proxy: runs without registration sync: %s", why.c_str());
        reg_sync.reset();
    }
    // waitFirstSync returns false on timeout, and the stack then starts anyway.
    if (reg_sync && !reg_sync->waitFirstSync(first_sync_wait_ms))
        LOG(LOGF_GENERAL, LOG_WARNING, "proxy: no initial registration sync within %d ms; answering without it",
            first_sync_wait_ms);
    proxy->stack().start();
    return true;
}

std::unique_ptr<RegSyncPeer> ProxyRunner::createRegSync(LocationDb&) { return nullptr; }

std::unique_ptr<Proxy> ProxyRunner::createProxy()
{
    proxy_config_t pc;
    pc.server_text = cfg.getConfigData("ServerText", "");
    // TimerC is in seconds, so the default 180 becomes 180000 ms.
    pc.timer_c_ms = cfg.getConfigInt("TimerC", 180) * 1000;
    pc.record_route_uri = cfg.getConfigData("RecordRouteUri", "");
    sipcore::stack_config_t sc;
    // A T1 from setT1 wins over TimerT1. With 500 ms, T2 is 4000 and T4 is 5000. A non-positive T1
    // leaves the stack's own timers.
    int t1 = t1_ms.load() ? t1_ms.load() : cfg.getConfigInt("TimerT1", 500);
    if (t1 > 0) {
        sc.t1_ms = t1;
        sc.t2_ms = 8 * t1;
        sc.t4_ms = 10 * t1;
    }
    return std::make_unique<Proxy>(pc, sc);
}

bool ProxyRunner::addTransports(Proxy& p, std::string* error)
{
    // Each index key k is the prefix of that transport's settings, as in k + "Interface".
    std::vector<std::string> indexes = cfg.getConfigIndexKeys("Transport");
    if (indexes.empty())
        indexes.push_back("");  // one UDP transport from the defaults below
    std::string rr;
    for (const auto& k : indexes) {
        // Only the unindexed default has a default interface; an indexed transport without an
        // Interface setting fails below.
        std::string iface = cfg.getConfigData(k + "Interface", k.empty() ? "0.0.0.0:5060" : "");
        // rfind keeps the colons of an IPv6 address in the address: "[::1]:5060" gives address
        // "::1" and port 5060.
        size_t colon = iface.rfind(':');
        if (colon == std::string::npos || colon + 1 >= iface.size()) {
            *error = "Port not specified in " + k + "Interface setting: expected format is <IPAddress>:<Port>";
            return false;
        }
        std::string ip = iface.substr(0, colon);
        if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']')
            ip = ip.substr(1, ip.size() - 2);
        int port = atoi(iface.c_str() + colon + 1);
        sipcore::TransportType type;
        std::string tname = cfg.getConfigData(k + "Type", "UDP");
        if (!sipcore::transport_from_name(tname, &type)) {
            *error = "unsupported transport type \"" + tname + "\" in " + k + "Type";
            return false;
        }
        sipcore::tls_options_t tls;
        // A TLS transport fails here when no certificate and key were set.
        if (type == sipcore::TransportType::TLS && !tlsOptions(k, &tls, error))
            return false;
        int id = p.addTransport(type, ip, port, type == sipcore::TransportType::TLS ? &tls : nullptr);
        if (id <= 0) {
            *error = "cannot listen on " + iface + " (likely a port is already in use)";
            return false;
        }
        if (int rcv = cfg.getConfigInt(k + "RcvBufLen", 0); rcv > 0)
            p.stack().setReceiveBuffer(id, rcv);
        std::string r = cfg.getConfigData(k + "RecordRouteUri", "");
        // "auto" builds the URI from this transport. A wildcard address is replaced by a guessed
        // local address of the same family, an IPv6 host is bracketed, the transport name is
        // lowercased, and the port is the one the transport reports.
        if (strcasecmp(r.c_str(), "auto") == 0) {
            std::string host = ip == "0.0.0.0" || ip == "::" ? sipcore::guess_local_ip(ip == "::" ? AF_INET6 : AF_INET) : ip;
            if (host.find(':') != std::string::npos)
                host = "[" + host + "]";
            std::string tn = sipcore::transport_name(type);
            for (auto& c : tn)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            r = "sip:" + host + ":" + std::to_string(p.transportPort(id)) + ";transport=" + tn + ";lr";
        }
        // The first transport with a Record-Route URI decides it for the whole proxy.
        if (rr.empty() && !r.empty())
            rr = r;
    }
    if (!rr.empty())
        p.setRecordRouteUri(rr);
    // Whether the URI came from a transport or from the global RecordRouteUri, it must parse, and
    // it gets lr when it lacks it.
    if (!p.config().record_route_uri.empty()) {
        sipcore::Uri u = sipcore::Uri::parse(p.config().record_route_uri);
        if (!u) {
            *error = "Invalid uri provided in RecordRouteUri: " + p.config().record_route_uri;
            return false;
        }
        if (!u.hasParam("lr")) {
            u.setParam("lr", "");
            p.setRecordRouteUri(u.toString());
        }
    }
    return true;
}

void ProxyRunner::setTlsFiles(const std::string& cert, const std::string& key, const std::string& ca)
{
    tls_cert = cert;
    tls_key = key;
    tls_ca = ca;
}

bool ProxyRunner::tlsOptions(const std::string& k, sipcore::tls_options_t* tls, std::string* error)
{
    if (tls_cert.empty() || tls_key.empty()) {
        *error = "no certificate and key for the secure transport " + k;
        return false;
    }
    tls->cert_file = tls_cert;
    tls->key_file = tls_key;
    tls->ca_file = tls_ca;
    std::string v = cfg.getConfigData(k + "TlsClientVerification", "None");
    // Matched without regard to case. An unknown value is logged and leaves client_verify at the
    // options' default.
    if (strcasecmp(v.c_str(), "Optional") == 0)
        tls->client_verify = sipcore::tls_options_t::Verify::Optional;
    else if (strcasecmp(v.c_str(), "Mandatory") == 0)
        tls->client_verify = sipcore::tls_options_t::Verify::Mandatory;
    else if (strcasecmp(v.c_str(), "None") != 0)
        LOG(LOGF_GENERAL, LOG_WARNING, "proxy: unknown TLS client verification mode in %sTlsClientVerification: %s",
            k.c_str(), v.c_str());
    // Server certificates are checked only when a CA file was given.
    tls->verify_server = !tls_ca.empty();
    return true;
}

void ProxyRunner::addDomains(Proxy& p)
{
    // Suffixes and the domains of the stored configuration all go through the same addDomain as
    // plain domains.
    for (const auto& d : split_list(cfg.getConfigData("Domains", "")))
        p.addDomain(d);
    for (const auto& d : split_list(cfg.getConfigData("DomainSuffixes", "")))
        p.addDomain(d);
    for (const auto& [d, tls] : store.config.getDomains())
        p.addDomain(d);
}

void ProxyRunner::createRegistrar(Proxy& p)
{
    registrar_config_t rc;
    // DisableAuth turns off the registrar's challenge, and the same key also keeps
    // DigestAuthenticator out of the request chain.
    rc.challenge = !cfg.getConfigBool("DisableAuth", false);
    rc.static_realm = cfg.getConfigData("StaticRealm", "");
    registrar = std::make_unique<Registrar>(p, db, &store.users, &store.acls, rc);
    // Each start builds a new registrar, so the handlers are attached again every time.
    for (auto* h : registrar_handlers)
        registrar->addRegistrarHandler(h);
    p.setRequestHandler(registrar.get());
}

void ProxyRunner::addProcessor(ProcessorChain& chain, std::unique_ptr<Processor> processor)
{
    chain.add(std::move(processor));
}

void ProxyRunner::makeRequestProcessorChain(ProcessorChain& chain)
{
    // Processors enter the chain in this order. StrictRouteFixup comes first and returns
    // SkipThisChain once it has set a target of its own.
    addProcessor(chain, std::make_unique<StrictRouteFixup>());
    addProcessor(chain, std::make_unique<IsTrustedNode>(store.acls));
    if (!cfg.getConfigBool("DisableAuth", false))
        addProcessor(chain, std::make_unique<DigestAuthenticator>(store.users, cfg.getConfigData("StaticRealm", ""),
                                                                  !cfg.getConfigBool("DisableAuthInt", false)));
    addProcessor(chain, std::make_unique<AmIResponsible>(cfg.getConfigBool("AlwaysAllowRelaying", false)));
    addProcessor(chain, std::make_unique<StaticRoute>(store.routes));
    addProcessor(chain, std::make_unique<LocationServer>(db));
}

// No response processors by default.
void ProxyRunner::makeResponseProcessorChain(ProcessorChain&) {}

void ProxyRunner::makeTargetProcessorChain(ProcessorChain& chain)
{
    addProcessor(chain, std::make_unique<SimpleTargetHandler>());
}

}  // namespace sipproxy
