/*
 * Keeps the list of trusted peers. Each addAcl checks the address, mask and port, reads the
 * address into its raw bytes once, and appends the entry under the lock. isTrusted compares a
 * sender's raw address with each entry by prefix, in the order the entries were added, and the
 * first match answers. eraseAcl and list work on the same vector under the same lock.
 */
#include "sip/proxy/acl_store.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sipproxy {

bool AclStore::addAcl(const std::string& name, int port, sipcore::TransportType transport)
{
    if (name == "localhost") {
        // The loopback only: fe80::/64 would trust every link-local neighbour.
        addAcl("", "127.0.0.1", 8, port, AF_INET, transport);
        addAcl("", "::1", 128, port, AF_INET6, transport);
        return true;
    }
    std::string addr = name;
    int mask = -1;
    if (size_t slash = name.find('/'); slash != std::string::npos) {
        addr = name.substr(0, slash);
        char* end = nullptr;
        long m = strtol(name.c_str() + slash + 1, &end, 10);
        if (*end || end == name.c_str() + slash + 1)
            return false;
        mask = static_cast<int>(m);
    }
    sipcore::sock_addr_t a = sipcore::make_addr(addr, 0);
    if (!a.valid())
        return false;
    int family = a.family();
    if (mask < 0)
        mask = family == AF_INET6 ? 128 : 32;
    // The parsed form's ip() is what gets stored, so the text kept is the numeric form that
    // eraseAcl compares with.
    return addAcl("", a.ip(), mask, port, family, transport);
}

bool AclStore::addAcl(const std::string& tls_name, const std::string& address, int mask, int port, int family,
                      sipcore::TransportType transport)
{
    sipcore::sock_addr_t a = sipcore::make_addr(address, 0);
    int max = family == AF_INET6 ? 128 : 32;
    // Port 0 is accepted and matches any port in isTrusted. A mask beyond the family's width, such
    // as 33 for IPv4, is refused.
    if (!a.valid() || a.family() != family || mask < 0 || mask > max || port < 0 || port > 65535)
        return false;
    entry_t e{{tls_name, a.ip(), mask, port, family, transport}, {}};
    // The raw bytes are read here, outside the lock, so that isTrusted only compares memory.
    if (inet_pton(family, e.acl.address.c_str(), e.bytes) != 1)
        return false;
    std::lock_guard<std::mutex> g(lock);
    acls.push_back(std::move(e));
    return true;
}

void AclStore::eraseAcl(const std::string& address, int mask, int port, sipcore::TransportType transport)
{
    sipcore::sock_addr_t a = sipcore::make_addr(address, 0);
    // The address is normalised the way addAcl stores it, so "::0001" removes an entry added as
    // "::1". Text that does not parse is compared as given. Family and tls_name are not compared.
    std::string ip = a.valid() ? a.ip() : address;
    std::lock_guard<std::mutex> g(lock);
    acls.erase(std::remove_if(acls.begin(), acls.end(),
                              [&](const entry_t& e) {
                                  const acl_t& x = e.acl;
                                  return x.address == ip && x.mask == mask && x.port == port &&
                                         x.transport == transport;
                              }),
               acls.end());
}

static bool in_prefix(const unsigned char* a, const unsigned char* b, int bits)
{
    // The first bits bits are compared: whole bytes with memcmp, then the top rest bits of the
    // next byte. Mask 20 compares two bytes, then the third under 0xf0.
    int whole = bits / 8, rest = bits % 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0)
        return false;
    if (!rest)
        return true;
    unsigned char m = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & m) == (b[whole] & m);
}

bool AclStore::isTrusted(const sipcore::sock_addr_t& from, sipcore::TransportType transport) const
{
    if (!from.valid())
        return false;
    int family = from.family();
    const unsigned char* bytes;
    // bytes points at the address inside the sockaddr, 4 bytes for IPv4 and 16 for IPv6, the same
    // layout inet_pton wrote into each entry.
    if (family == AF_INET)
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(from.sa())->sin_addr);
    else
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(from.sa())->sin6_addr);
    std::lock_guard<std::mutex> g(lock);
    for (const auto& e : acls) {
        const acl_t& acl = e.acl;
        if (acl.family != family || acl.transport != transport || (acl.port && acl.port != from.port()))
            continue;
        if (in_prefix(bytes, e.bytes, acl.mask))
            return true;
    }
    return false;
}

std::vector<acl_t> AclStore::list() const
{
    std::vector<acl_t> r;
    std::lock_guard<std::mutex> g(lock);
    r.reserve(acls.size());
    for (const auto& e : acls)
        r.push_back(e.acl);
    return r;
}

}  // namespace sipproxy
