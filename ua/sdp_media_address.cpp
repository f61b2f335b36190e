/*
 * Works out the remote media address of an offer's m= line and the local address of the same
 * family to answer from. altc attributes are tried first, lowest preference number first, taking
 * the first whose family the local side can use. Otherwise the line's own c= (or the session-level
 * c=) and its m= port are used. Addresses are resolved numerically only, and ports are stored in
 * network order inside sockaddr_storage.
 */
#include "ua/sdp_media_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include "core/log.h"
#include "ua/sdp_attributes.h"

namespace {

// Numeric resolution; family 0 when it fails (message already logged), -1 on
// a family other than the declared one.
int resolve(const char* address, int family, sockaddr_storage& out, bool altc)
{
    // AI_NUMERICHOST means no name lookup, so a host name fails here. Only the first result's
    // family is compared.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(address, nullptr, &hints, &result);
    if (rc != 0) {
        const char* why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        if (altc)
            LOG(LOGF_GENERAL, 4, "altc: getaddrinfo(%s): %s", log_safe_text(address).c_str(), why);
        else
            LOG(LOGF_GENERAL, 3, "getaddrinfo(%s): %s", log_safe_text(address).c_str(), why);
        return 0;
    }
    if (!result) {
        if (altc)
            LOG(LOGF_GENERAL, 4, "altc: getaddrinfo(%s): empty result", log_safe_text(address).c_str());
        else
            LOG(LOGF_GENERAL, 3, "getaddrinfo(%s): empty result", log_safe_text(address).c_str());
        return 0;
    }
    int got = result->ai_family;
    if (got == family)
        memcpy(&out, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof out));
    freeaddrinfo(result);
    return got == family ? family : -1;
}

// out.local is zeroed first, so its port stays 0. Fails when the configured text does not parse as
// an address of that family.
bool set_local(const sdp_local_t& local, bool ipv6, sdp_media_address_t& out)
{
    out.local = {};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.local);
        a->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, local.ipv6.c_str(), &a->sin6_addr) != 1)
            return false;
        out.type = "IP6";
        out.length = sizeof(sockaddr_in6);
        out.local_text = local.ipv6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.local);
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, local.ipv4.c_str(), &a->sin_addr) != 1)
            return false;
        out.type = "IP4";
        out.length = sizeof(sockaddr_in);
        out.local_text = local.ipv4;
    }
    return true;
}

struct altc_t {
    bool ipv6;
    sockaddr_storage address;
};

// "pref type address port"
void read_altc(const char* value, std::map<long, altc_t>& entries)
{
    // The preference must be a positive number followed by exactly one space, e.g. "1 IP4 addr
    // 5004" gives preference 1; otherwise the entry is ignored without logging.
    const char* v = value ? value : "";
    char* end = nullptr;
    errno = 0;
    long pref = strtol(v, &end, 10);
    if (end == v || pref <= 0 || errno == ERANGE || *end != ' ')
        return;
    std::string rest = end + 1;
    // Takes the next space-separated token and keeps the text after it in rest.
    auto next = [&rest](std::string& piece) {
        size_t b = rest.find_first_not_of(' ');
        if (b == std::string::npos)
            return false;
        size_t e = rest.find(' ', b);
        piece = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
        rest = e == std::string::npos ? "" : rest.substr(e);
        return true;
    };
    std::string type, address, port;
    if (!next(type)) {
        LOG(LOGF_GENERAL, 4, "altc:%s: no addrtype", log_safe_text(v).c_str());
        return;
    }
    if (!next(address)) {
        LOG(LOGF_GENERAL, 4, "altc:%s: no address", log_safe_text(v).c_str());
        return;
    }
    if (!next(port)) {
        LOG(LOGF_GENERAL, 4, "altc:%s: no port", log_safe_text(v).c_str());
        return;
    }
    long p;
    if (!sdp_parse_int(port, 0, 65535, p)) {
        LOG(LOGF_GENERAL, 4, "altc: invalid port: '%s'", log_safe_text(port).c_str());
        return;
    }
    bool ipv6;
    if (type == "IP4")
        ipv6 = false;
    else if (type == "IP6")
        ipv6 = true;
    else {
        LOG(LOGF_GENERAL, 4, "altc: unsupported address type '%s'", log_safe_text(type).c_str());
        return;
    }
    altc_t entry{ipv6, {}};
    if (resolve(address.c_str(), ipv6 ? AF_INET6 : AF_INET, entry.address, true) <= 0)
        return;
    sdp_address_set_port(entry.address, int(p));
    // A repeated preference replaces the earlier entry.
    entries[pref] = entry;
}

}  // namespace

// Families other than IPv4 and IPv6 read as port 0, and setting their port does nothing.
int sdp_address_port(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

void sdp_address_set_port(sockaddr_storage& a, int port)
{
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(uint16_t(port));
    else if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(uint16_t(port));
}

bool sdp_get_media_address(sdp_message_t* sdp, int m, const sdp_local_t& local, sdp_media_address_t& out)
{
    std::map<long, altc_t> entries;
    const char *field, *value;
    for (int i = 0; sdp_attribute_at(sdp, m, i, field, value); i++)
        if (strcasecmp(field, "altc") == 0)
            read_altc(value, entries);

    // std::map iterates in ascending key order, so the lowest preference is tried first. An entry
    // whose local address cannot be set is skipped.
    for (const auto& [pref, entry] : entries) {
        if (entry.ipv6 ? local.ipv6_usable() : local.ipv4_usable()) {
            if (!set_local(local, entry.ipv6, out))
                continue;
            out.remote = entry.address;
            return true;
        }
    }

    // c becomes -1 when the media line has no c=, so the address type below is read from the same
    // level as the address.
    int c = m;
    const char* address = sdp_message_c_addr_get(sdp, m, 0);
    if (!address) {
        c = -1;
        address = sdp_message_c_addr_get(sdp, -1, 0);
    }
    if (!address) {
        LOG(LOGF_GENERAL, 3, "no connection attribute");
        return false;
    }
    const char* type = sdp_message_c_addrtype_get(sdp, c, 0);
    type = type ? type : "";
    long port;
    if (!sdp_parse_int(sdp_media_port(sdp, m), 0, 65535, port)) {
        LOG(LOGF_GENERAL, 3, "invalid media port '%s'", log_safe_text(sdp_media_port(sdp, m)).c_str());
        return false;
    }
    bool ipv6;
    if (strcmp(type, "IP4") == 0) {
        if (!local.ipv4_usable())
            return false;
        ipv6 = false;
    } else if (strcmp(type, "IP6") == 0) {
        // IP6 is accepted whenever ipv6_prefix is not negative.
        if (local.ipv6_prefix < 0)
            return false;
        ipv6 = true;
    } else {
        LOG(LOGF_GENERAL, 3, "unsupported address type '%s'", log_safe_text(type).c_str());
        return false;
    }
    int family = ipv6 ? AF_INET6 : AF_INET;
    // -1 means the address parsed as the other family. 0 means resolution failed and was already
    // logged.
    int got = resolve(address, family, out.remote, false);
    if (got < 0)
        LOG(LOGF_GENERAL, 3, "getaddrinfo(%s): invalid address (probably doesn't correcpond declared address type)",
            log_safe_text(address).c_str());
    if (got <= 0)
        return false;
    // The port comes from the m= line, checked to be within 0..65535 above.
    sdp_address_set_port(out.remote, int(port));
    if (!set_local(local, ipv6, out)) {
        LOG(LOGF_GENERAL, 3, "no local %s address", ipv6 ? "IPv6" : "IPv4");
        return false;
    }
    return true;
}
