/*
 * Counts open stream connections, both in total and per host, and admits a new one only while both
 * counts are under their limits. Each admit that returns Yes must be matched by one release for
 * the same address, or the counts never fall back. peerKey is also the key the stack uses for a
 * host's share of transactions.
 */
#include "sip/core/stream_budget.h"

#include <cstring>

namespace sipcore {

// One host holds every address of its /64 (privacy addresses, any it
// picks); an IPv4 address written as IPv6 is that address.
std::string StreamBudget::peerKey(const sock_addr_t& addr)
{
    if (addr.family() == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr.ss);
        return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
    if (addr.family() != AF_INET6)
        return std::string();
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr.ss);
    const char* bytes = reinterpret_cast<const char*>(&a->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
        return std::string(bytes + 12, 4);
    // The first 8 bytes, the /64 prefix, make the key.
    std::string key(bytes, 8);
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr))
        key.append(reinterpret_cast<const char*>(&a->sin6_scope_id), sizeof a->sin6_scope_id);
    return key;
}

StreamBudget::Admit StreamBudget::admit(const sock_addr_t& addr)
{
    // The total limit is checked first; a refusal leaves both counts unchanged.
    if (total >= lim.connections)
        return Admit::Full;
    size_t& n = by_peer[peerKey(addr)];
    if (n >= lim.per_peer)
        return Admit::PeerFull;
    ++n;
    ++total;
    return Admit::Yes;
}

void StreamBudget::release(const sock_addr_t& addr)
{
    auto it = by_peer.find(peerKey(addr));
    // Releasing an address with no count is ignored, and the total is left untouched.
    if (it == by_peer.end())
        return;
    if (--it->second == 0)
        by_peer.erase(it);
    --total;
}

}  // namespace sipcore
