// The proxy's transports from the indexed "TransportN..." keys: the secure
// ones take their certificate and key from /tmp/ssl, with the proxy's own
// address as TLS domain, and each transport may carry its own record-route.
#include <arpa/inet.h>
#include <cstdio>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include "core/log.h"
#include "core/netif.h"
#include "core/rtnetlink.h"
#include "platform/paths.h"
#include "proxy/repro_api.h"
#include "proxy/repro_runner.h"
#include "sip/core/name_addr.h"

namespace {

// True whenever stat succeeds, whatever kind of entry the path is; tls_files_problem checks the
// kind.
bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Both paths pass through platform_path before use; error messages name these fixed paths, not the
// mapped ones.
const char* const CERT_FILE = "/tmp/ssl/sslcert";
const char* const KEY_FILE = "/tmp/ssl/sslkey";

// The first reason OpenSSL queued for a failure (the queue is emptied), and
// whether a key that does not belong to its certificate was among them.
std::string ssl_reason(bool* mismatch = nullptr)
{
    std::string reason = "unknown error";
    bool first = true;
    // ERR_get_error returns the oldest error first, so the reason kept is the earliest one queued;
    // the loop drains the whole queue.
    while (unsigned long e = ERR_get_error()) {
        if (mismatch && ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH)
            *mismatch = true;
        if (first) {
            char text[256];
            // ERR_error_string_n truncates to the 256-byte buffer and always terminates it.
            ERR_error_string_n(e, text, sizeof text);
            reason = text;
            first = false;
        }
    }
    return reason;
}

// Why the certificate and key cannot serve TLS, naming the file, or "" when
// they can. Loaded as the transport will load them: a damaged or mismatched
// pair then skips the secure transport alone, where the transport's failure
// would fail the whole set-up and the plain transports with it.
std::string tls_files_problem(const sipcore::tls_options_t& tls)
{
    // A missing file passes these checks; only a path that exists but is not a regular file fails
    // here.
    struct stat st;
    if (stat(tls.cert_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::string(CERT_FILE) + " is not a file";
    if (stat(tls.key_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::string(KEY_FILE) + " is not a file";
    // Clears the queue so ssl_reason reports only this check's errors.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return "cannot check " + std::string(CERT_FILE) + ": " + ssl_reason();
    std::string why;
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
        why = "cannot load certificate " + std::string(CERT_FILE) + ": " + ssl_reason();
    } else {
        // The pass phrase is the callback user data, which OpenSSL's default password callback
        // uses to decrypt an encrypted key.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(tls.key_password.c_str()));
        // A key of another pair fails as it is loaded beside the certificate.
        bool mismatch = false;
        // A mismatch raised during the load is reported as a mismatch rather than a load failure;
        // a key that loads but fails SSL_CTX_check_private_key is a mismatch too.
        if (SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::string reason = ssl_reason(&mismatch);
            if (!mismatch)
                why = "cannot load key " + std::string(KEY_FILE) + ": " + reason;
        } else if (SSL_CTX_check_private_key(ctx) != 1) {
            mismatch = true;
        }
        if (mismatch)
            why = "key " + std::string(KEY_FILE) + " does not belong to certificate " + CERT_FILE;
    }
    // The context is freed on every path and the queue is cleared, so no error is left behind for
    // the transport's own load.
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return why;
}

bool is_v6(const std::string& ip)
{
    in6_addr a;
    return inet_pton(AF_INET6, ip.c_str(), &a) == 1;
}

// The gateway's current address of the family of ip, as a URI host.
std::string current_host(const std::string& ip)
{
    char text[INET6_ADDRSTRLEN];
    // For IPv6, the source address that get_local_ipv6 reports towards a fixed destination is
    // used; any failure gives [::1].
    if (is_v6(ip)) {
        in6_addr dst{}, src{};
        inet_pton(AF_INET6, "2a01:101:101:101:101:101:101:101", &dst);
        char ifname[32] = "";
        if (get_local_ipv6(&dst, &src, ifname) != 0 || !inet_ntop(AF_INET6, &src, text, sizeof text))
            return "[::1]";
        return std::string("[") + text + "]";
    }
    in_addr a{};
    if (get_if_addr("eth0", &a) != 0 && get_if_addr("ppp0", &a) != 0)
        return "127.0.0.1";
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "127.0.0.1";
}

// A record-route URI that peers loose-route through: lr is added when missing.
std::string loose(sipcore::Uri uri)
{
    // An lr already present is kept with its value; otherwise a valueless lr is added.
    if (!uri.hasParam("lr"))
        uri.setParam("lr", "");
    return uri.toString();
}

sipcore::tls_options_t::Verify client_verification(const std::string& key, const std::string& mode)
{
    if (strcasecmp(mode.c_str(), "Optional") == 0)
        return sipcore::tls_options_t::Verify::Optional;
    if (strcasecmp(mode.c_str(), "Mandatory") == 0)
        return sipcore::tls_options_t::Verify::Mandatory;
    // The match is case-insensitive; an unknown mode is logged and treated as None.
    if (strcasecmp(mode.c_str(), "None") != 0)
        LOG(LOGF_GENERAL, LOG_CRIT, "Unknown TLS client verification mode found in %sTlsClientVerification setting: %s",
            key.c_str(), mode.c_str());
    return sipcore::tls_options_t::Verify::None;
}

}  // namespace

// Runs on each proxy set-up and resets the per-run record-route state first. With no TransportN
// keys, it returns true having added nothing.
bool MyReproRunner::addTransports(sipproxy::Proxy& p, std::string* error)
{
    all_record_route = false;
    record_routes.clear();
    const sipproxy::ConfigParse& cfg = config();
    // The global RecordRouteUri must parse: a bad one fails the whole set-up, while a bad
    // per-transport one is only skipped.
    std::string global_rr = p.config().record_route_uri;
    if (!global_rr.empty()) {
        sipcore::Uri u = sipcore::Uri::parse(global_rr);
        if (!u) {
            *error = "Invalid uri provided in RecordRouteUri setting: " + global_rr;
            return false;
        }
        p.setRecordRouteUri(loose(u));
    }

    std::vector<std::string> keys = cfg.getConfigIndexKeys("Transport");
    LOG(LOGF_GENERAL, LOG_DEBUG, "Found %zu interface(s) defined in the advanced format", keys.size());
    if (keys.empty())
        return true;
    // Starts true once transports exist and is cleared by any transport added without a usable
    // record-route; skipped secure transports leave it unchanged.
    all_record_route = true;
    // Used only when a transport fails to open; the stderr hint assumes a busy port.
    auto fail = [&](const std::string& why) {
        fprintf(stderr, "Likely a port is already in use\n");
        LOG(LOGF_GENERAL, LOG_ERR, "----> addTransports(): exception: %s", why.c_str());
        *error = why;
        return false;
    };
    for (const std::string& k : keys) {
        LOG(LOGF_GENERAL, LOG_DEBUG, "checking values for transport: %s", k.c_str());
        std::string iface = cfg.getConfigData(k + "Interface", "");
        // The last colon is taken, so [::1]:5061 splits into ip [::1] and port 5061.
        size_t colon = iface.rfind(':');
        if (colon == std::string::npos) {
            *error = "no port in " + k + "Interface setting: \"" + iface + "\"";
            LOG(LOGF_GENERAL, LOG_ERR, "----> addTransports(): exception: %s", error->c_str());
            return false;
        }
        if (colon + 1 == iface.size()) {
            *error = "Port not specified in " + k + "Interface setting: expected format is <IPAddress>:<Port>";
            LOG(LOGF_GENERAL, LOG_CRIT, "%s", error->c_str());
            return false;
        }
        std::string ip = iface.substr(0, colon);
        // Brackets are stripped, so [::1] becomes ::1 before the family test.
        if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']')
            ip = ip.substr(1, ip.size() - 2);
        in_addr a4;
        // A malformed address, like port 0 below, is logged but does not stop the set-up;
        // addTransport decides.
        if (!is_v6(ip) && inet_pton(AF_INET, ip.c_str(), &a4) != 1)
            LOG(LOGF_GENERAL, LOG_CRIT, "Malformed IP-address found in %sInterface setting: %s", k.c_str(),
                ip.c_str());
        // atoi reads leading digits: "5060x" gives 5060, and "x" gives 0.
        int port = atoi(iface.c_str() + colon + 1);
        if (port == 0)
            LOG(LOGF_GENERAL, LOG_CRIT, "Invalid port found in %sInterface setting: 0", k.c_str());
        std::string type_name = cfg.getConfigData(k + "Type", "UDP");
        sipcore::TransportType type;
        if (!sipcore::transport_from_name(type_name, &type)) {
            LOG(LOGF_GENERAL, LOG_CRIT, "Unknown transport type found in %sType setting: %s", k.c_str(),
                type_name.c_str());
            *error = "unknown transport type \"" + type_name + "\" in " + k + "Type";
            LOG(LOGF_GENERAL, LOG_ERR, "----> addTransports(): exception: %s", error->c_str());
            return false;
        }
        sipcore::tls_options_t tls;
        // The verification mode is read for every type, but only a secure transport is given tls.
        tls.client_verify = client_verification(k, cfg.getConfigData(k + "TlsClientVerification", "NONE"));
        bool secure = type == sipcore::TransportType::TLS;
        if (secure) {
            tls.cert_file = platform_path(CERT_FILE);
            tls.key_file = platform_path(KEY_FILE);
            tls.key_password = TLS_KEY_PASSPHRASE;
            // Checked in order, so the first missing piece names the reason; any of them skips
            // just this transport.
            const char* skip = proxyLocalAddress.empty()            ? "no IP address"
                               : !file_exists(tls.cert_file) ? "no cert file"
                               : !file_exists(tls.key_file)  ? "no key file"
                                                             : nullptr;
            if (skip) {
                LOG(LOGF_GENERAL, LOG_INFO, "--> skipping secure transport: %s", skip);
                continue;
            }
            if (std::string why = tls_files_problem(tls); !why.empty()) {
                LOG(LOGF_GENERAL, LOG_ERR, "--> skipping secure transport: %s", why.c_str());
                continue;
            }
        }
        // An id of 0 or less means the transport did not open, and the whole set-up fails.
        int id = p.addTransport(type, ip, port, secure ? &tls : nullptr);
        if (id <= 0)
            return fail("cannot open " + type_name + " transport on " + iface);
        // A positive RcvBufLen sets this transport's receive buffer; zero or less leaves the
        // default.
        if (int rcv = cfg.getConfigInt(k + "RcvBufLen", 0); rcv > 0)
            p.stack().setReceiveBuffer(id, rcv);

        std::string rr = cfg.getConfigData(k + "RecordRouteUri", "");
        if (rr.empty()) {
            all_record_route = false;
            continue;
        }
        std::string uri;
        // auto builds the URI from the gateway's current address of the configured ip's family,
        // the transport's actual port and the lowered transport name, ending in ;lr.
        if (strcasecmp(rr.c_str(), "auto") == 0) {
            std::string tn = sipcore::transport_name(type);
            for (auto& c : tn)
                c = char(tolower(static_cast<unsigned char>(c)));
            uri = "sip:" + current_host(ip) + ":" + std::to_string(p.transportPort(id)) + ";transport=" + tn + ";lr";
            LOG(LOGF_GENERAL, LOG_INFO, "Transport specific record-route enabled (generated): <%s>", uri.c_str());
        } else {
            // An unparsable value skips only the record-route: the transport stays open and
            // all_record_route is cleared.
            sipcore::NameAddr na = sipcore::NameAddr::parse(rr);
            sipcore::Uri u = na ? na.uri() : sipcore::Uri();
            if (!u) {
                LOG(LOGF_GENERAL, LOG_ERR, "Invalid uri provided in %sRecordRouteUri setting (ignoring): %s",
                    k.c_str(), rr.c_str());
                all_record_route = false;
                continue;
            }
            uri = loose(u);
            LOG(LOGF_GENERAL, LOG_INFO, "Transport specific record-route enabled: <%s>", uri.c_str());
        }
        // record_routes keeps the URI by transport id, beside the copy handed to the proxy.
        record_routes[id] = uri;
        p.addTransportRecordRoute(id, uri);
    }
    return true;
}
