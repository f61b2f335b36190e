// What the stream connections (TCP, TLS) of one stack may take together:
// descriptors, in all and per peer, and the bytes their buffers hold. One
// host on the network must not take the process's descriptors or fill its
// memory, whatever it sends or leaves unread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "sip/core/address.h"

namespace sipcore {

struct stream_limits_t {
    size_t connections = 256;  // of every stream transport of the stack together
    size_t per_peer = 32;      // to and from one IPv4 address or one IPv6 /64
    // Bytes a connection's buffers (what it sent that is not handled yet,
    // what waits to leave on it) may hold without drawing on the pool, and
    // the pool all connections share beyond that.
    size_t allowance = 32 * 1024;
    size_t pool = 4 * 1024 * 1024;
    size_t pause_output = 64 * 1024;  // a connection is not read while this much waits to leave on it
    size_t max_output = 512 * 1024;   // sends beyond this are refused
    size_t max_message = 256 * 1024;
    size_t max_head = 64 * 1024;      // an unfinished head past this closes the connection
    int64_t ready_ms = 10000;         // to connect and finish a TLS handshake
    int64_t stalled_send_ms = 10000;  // a connection whose waiting output did not move for this long is dropped
    // Read in one pass of the stack, shared by the connections read in it:
    // a flood over them leaves each pass short, and datagrams waiting
    // behind it are not late.
    size_t pass_reads = 64 * 1024;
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

    // Whether a connection's buffers may go from holding before to after bytes.
    bool fits(size_t before, size_t after) const { return pooled - excess(before) + excess(after) <= lim.pool; }
    void hold(size_t before, size_t after) { pooled = pooled - excess(before) + excess(after); }
    size_t pooledBytes() const { return pooled; }

    // A pass of the stack handles events descriptors: what each connection
    // among them may read.
    void newPass(size_t events) { share = events > 1 ? std::max<size_t>(lim.pass_reads / events, 4096) : lim.pass_reads; }
    size_t passShare() const { return share; }

    // The host an address belongs to: an IPv4 address, an IPv6 /64.
    static std::string peerKey(const sock_addr_t& addr);

private:
    size_t excess(size_t held) const { return held > lim.allowance ? held - lim.allowance : 0; }

    stream_limits_t lim;
    size_t total = 0;
    size_t pooled = 0;
    size_t share = 0;
    std::unordered_map<std::string, size_t> by_peer;
};

}  // namespace sipcore
