// What the stream connections (TCP, TLS) of one stack may take together:
// descriptors, in all and per peer. One host on the network must not take
// the process's descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "sip/core/address.h"

namespace sipcore {

struct stream_limits_t {
    size_t connections = 256;  // of every stream transport of the stack together
    size_t per_peer = 32;      // to and from one IPv4 address or one IPv6 /64
    int64_t ready_ms = 10000;  // to connect and finish a TLS handshake
};

// Used by the stack thread only.
class StreamBudget {
public:
    explicit StreamBudget(const stream_limits_t& limits) : lim(limits) {}
    const stream_limits_t& limits() const { return lim; }

    enum class Admit { Yes, Full, PeerFull };
    // Counts one more connection with addr unless a limit is reached.
    Admit admit(const sock_addr_t& addr);
    void release(const sock_addr_t& addr);
    size_t connections() const { return total; }

private:
    static std::string peerKey(const sock_addr_t& addr);

    stream_limits_t lim;
    size_t total = 0;
    std::unordered_map<std::string, size_t> by_peer;
};

}  // namespace sipcore
