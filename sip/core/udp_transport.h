// A UDP socket bound to one address and port.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/log.h"
#include "core/log_rate.h"
#include "sip/core/transport.h"

namespace sipcore {

class UdpTransport : public Transport {
public:
    // Returns null (after logging why) when the socket cannot be bound.
    static std::unique_ptr<UdpTransport> open(TransportHost* host, const std::string& ip, int port, int* error);
    ~UdpTransport() override;

    TransportType type() const override { return TransportType::UDP; }
    int send(const std::string& data, const sock_addr_t& dest, const local_ip_t& source, int connection_id,
             int* used_connection) override;
    int setReceiveBuffer(int bytes) override;
    void holdSends() override { holding = true; }
    void releaseSends() override;
    void housekeeping(int64_t now_ms) override { oversized_log.flush(now_ms); }

private:
    UdpTransport(TransportHost* h, int fd) : host(h), sock(fd) {}
    void readable();
    void flush();
    // The local address a datagram came to, from its control messages.
    static local_ip_t arrivedAt(const msghdr& h);
    // The control message that sends from source into ctl (source_space
    // bytes); its length, 0 for none.
    socklen_t sourceControl(const local_ip_t& source, char* ctl) const;
    static constexpr size_t source_space = CMSG_SPACE(sizeof(in6_pktinfo));
    TransportHost* host;
    int sock;
    // Bound to every address: each datagram says which one it came to, and
    // what answers it leaves from there.
    bool wildcard = false;
    // Datagrams are taken in batches; pages of a slot are touched only as
    // far as its datagram reaches. A datagram's first bytes go to a head of
    // its slot's among the others' (most datagrams fit: two slots a page,
    // not one each), the rest to the slot, where a longer one is made whole.
    static constexpr int batch = 32;
    static constexpr size_t head_size = 2048;
    // Asked for at open; RcvBufLen may set another.
    static constexpr int default_receive_buffer = 1 << 20;
    static constexpr size_t slot_size = 65536;
    std::unique_ptr<char[]> bufs;
    // recvmmsg's headers, set up once: per batch only what the kernel wrote
    // back into the entries it filled is set again.
    struct rx_t {
        mmsghdr msgs[batch];
        iovec iovs[batch][2];
        sockaddr_storage names[batch];
        alignas(cmsghdr) char ctl[batch][CMSG_SPACE(sizeof(timespec)) + source_space];
        int filled = 0;
    };
    std::unique_ptr<rx_t> rx;
    // While a batch of datagrams is handled (and, held by the host, what it
    // does next in the pass), what it sends (the answers, the forwarded
    // requests, a 100 Trying with its INVITE) waits here and leaves in one
    // sendmmsg; a failure reaches the transaction that sent it. Late ones
    // leave after the rest unless their transaction sends again.
    struct outgoing_t {
        std::string data;
        sock_addr_t dest;
        local_ip_t source;
        int tid = 0;
        bool late = false;
    };
    bool holding = false;
    size_t late_count = 0;
    std::vector<outgoing_t> out;
    LogRate oversized_log{"UDP transport: oversized datagrams", LOGF_GENERAL, 4};
    size_t out_count = 0;  // entries of out in use; the rest keep their buffers
    static constexpr size_t kept_sends = 64;  // entries kept past a flush, at most
};

}  // namespace sipcore
