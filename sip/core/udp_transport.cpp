#include "sip/core/udp_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "core/log.h"

namespace sipcore {

std::unique_ptr<UdpTransport> UdpTransport::open(TransportHost* host, const std::string& ip, int port, int* error)
{
    sock_addr_t a = make_addr(ip, port);
    if (!a.valid()) {
        LOG(LOGF_GENERAL, LOG_ERR, "UDP transport: \"%s\" is not a numeric address", ip.c_str());
        *error = -EINVAL;
        return nullptr;
    }
    int fd = socket(a.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = -errno;
        LOG(LOGF_GENERAL, LOG_ERR, "UDP transport: socket() failed: %s", strerror(errno));
        return nullptr;
    }
    // No SO_REUSEADDR: on UDP it would let a second socket share a port in use.
    int one = 1;
    // Arrival times show how long datagrams waited: the stack's overload measure.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    if (a.family() == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, a.sa(), a.len) != 0) {
        *error = -errno;
        LOG(LOGF_GENERAL, LOG_ERR, "UDP transport: bind to %s failed: %s", a.key().c_str(), strerror(errno));
        close(fd);
        return nullptr;
    }
    // Bound to every address, the kernel would pick the source of each answer
    // by its routes: the address each datagram came to is asked for instead.
    bool wildcard = a.family() == AF_INET6
                        ? IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr)
                        : reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (wildcard && (a.family() == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                                              : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one)) != 0) {
        LOG(LOGF_GENERAL, LOG_WARNING, "UDP transport: %s: answers leave from the routes' source (%s)",
            a.key().c_str(), strerror(errno));
        wildcard = false;
    }
    // A burst (every phone registering again after an outage) must wait in
    // the socket while the stack thread is busy, not be dropped by the
    // kernel: more room than its default (capped at net.core.rmem_max).
    int current = 0;
    socklen_t size = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size) == 0 && current / 2 < default_receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &default_receive_buffer, sizeof default_receive_buffer);
    std::unique_ptr<UdpTransport> t(new UdpTransport(host, fd));
    t->wildcard = wildcard;
    t->local_addr.len = sizeof t->local_addr.ss;
    getsockname(fd, t->local_addr.sa(), &t->local_addr.len);
    UdpTransport* self = t.get();
    host->watch(fd, POLLIN, [self](short) { self->readable(); });
    *error = 0;
    return t;
}

UdpTransport::~UdpTransport()
{
    host->unwatch(sock);
    close(sock);
}

void UdpTransport::readable()
{
    if (!bufs) {
        bufs.reset(new char[batch * head_size + batch * slot_size]);
        rx.reset(new rx_t);
        for (int i = 0; i < batch; ++i) {
            char* slot = bufs.get() + batch * head_size + i * slot_size;
            rx->iovs[i][0] = iovec{bufs.get() + i * head_size, head_size};
            rx->iovs[i][1] = iovec{slot + head_size, slot_size - head_size};
            rx->msgs[i].msg_hdr = msghdr{&rx->names[i], sizeof rx->names[i], rx->iovs[i], 2, rx->ctl[i],
                                         sizeof rx->ctl[i], 0};
            rx->msgs[i].msg_len = 0;
        }
    }
    mmsghdr* msgs = rx->msgs;
    bool host_holds = holding;  // for its whole pass: then it releases them
    // Bounded: a flood cannot keep the stack thread here for ever.
    for (int round = 0; round < 2; ++round) {
        // what the kernel wrote back into the entries it filled last
        for (int i = 0; i < rx->filled; ++i) {
            msgs[i].msg_hdr.msg_namelen = sizeof rx->names[i];
            msgs[i].msg_hdr.msg_controllen = sizeof rx->ctl[i];
            msgs[i].msg_hdr.msg_flags = 0;
            msgs[i].msg_len = 0;
        }
        int n = recvmmsg(sock, msgs, batch, MSG_DONTWAIT, nullptr);
        rx->filled = std::max(n, 0);
        if (n <= 0)
            return;
        // The oldest of the batch tells how far behind the stack is.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[0].msg_hdr); c; c = CMSG_NXTHDR(&msgs[0].msg_hdr, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec sent, now;
                memcpy(&sent, CMSG_DATA(c), sizeof sent);
                clock_gettime(CLOCK_REALTIME, &now);
                int64_t ms = (now.tv_sec - sent.tv_sec) * 1000LL + (now.tv_nsec - sent.tv_nsec) / 1000000;
                host->queueDelay(ms > 0 ? ms : 0);
            }
        holding = true;
        for (int i = 0; i < n; ++i) {
            const msghdr& h = msgs[i].msg_hdr;
            peer_t from;
            from.transport = TransportType::UDP;
            from.transport_id = id();
            from.addr.len = std::min<socklen_t>(h.msg_namelen, sizeof from.addr.ss);
            memcpy(&from.addr.ss, &rx->names[i], from.addr.len);
            if (wildcard)
                from.local = arrivedAt(h);
            if (h.msg_flags & MSG_TRUNC) {
                if (oversized_log.allow(host->nowMs()))
                    LOG(LOGF_GENERAL, LOG_WARNING, "UDP transport: dropped an oversized datagram from %s",
                        from.addr.key().c_str());
                continue;
            }
            const char* data = bufs.get() + i * head_size;
            if (msgs[i].msg_len > head_size) {
                char* slot = bufs.get() + batch * head_size + i * slot_size;
                memcpy(slot, data, head_size);
                data = slot;
            }
            host->received(data, msgs[i].msg_len, from);
        }
        if (!host_holds)
            releaseSends();
        if (n < batch)
            return;
    }
}

int UdpTransport::send(const std::string& data, const sock_addr_t& dest, const local_ip_t& source, int,
                       int* used_connection)
{
    if (used_connection)
        *used_connection = 0;
    if (!dest.valid() || dest.family() != local_addr.family())
        return -EAFNOSUPPORT;
    if (holding) {
        int tid = host->sendingFor();
        // A transaction's messages leave in their order.
        if (late_count && tid)
            for (size_t i = 0; i < out_count; ++i)
                if (out[i].late && out[i].tid == tid) {
                    out[i].late = false;
                    --late_count;
                }
        if (out_count == out.size())
            out.emplace_back();
        outgoing_t& o = out[out_count++];
        o.data.assign(data);
        o.dest = dest;
        o.source = source;
        o.tid = tid;
        o.late = host->sendingLate();
        late_count += o.late;
        return 0;
    }
    alignas(cmsghdr) char ctl[source_space];
    iovec iov{const_cast<char*>(data.data()), data.size()};
    socklen_t ctl_len = sourceControl(source, ctl);
    msghdr h{const_cast<sockaddr*>(dest.sa()), dest.len, &iov, 1, ctl_len ? ctl : nullptr, ctl_len, 0};
    ssize_t n = sendmsg(sock, &h, 0);
    if (n < 0) {
        int e = errno;
        LOG(LOGF_GENERAL, LOG_WARNING, "UDP transport: sendto %s failed: %s", dest.key().c_str(), strerror(e));
        return -e;
    }
    return 0;
}

local_ip_t UdpTransport::arrivedAt(const msghdr& h)
{
    local_ip_t l;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            // the local address of the interface for a broadcast, else the destination
            memcpy(l.addr, &pi.ipi_spec_dst, sizeof pi.ipi_spec_dst);
            l.ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
            l.family = AF_INET;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            if (IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr))
                continue;  // no source: the kernel picks one
            memcpy(l.addr, &pi.ipi6_addr, sizeof pi.ipi6_addr);
            l.ifindex = pi.ipi6_ifindex;
            l.family = AF_INET6;
        }
    }
    return l;
}

socklen_t UdpTransport::sourceControl(const local_ip_t& source, char* ctl) const
{
    if (!wildcard || source.family != static_cast<uint32_t>(local_addr.family()))
        return 0;
    msghdr h{};
    h.msg_control = ctl;
    h.msg_controllen = source_space;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    if (source.family == AF_INET) {
        // No interface: the routes choose it, as for any datagram.
        in_pktinfo pi{};
        memcpy(&pi.ipi_spec_dst, source.addr, sizeof pi.ipi_spec_dst);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof pi);
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
        return CMSG_SPACE(sizeof pi);
    }
    in6_pktinfo pi{};
    memcpy(&pi.ipi6_addr, source.addr, sizeof pi.ipi6_addr);
    // A link-local source exists only on its own interface.
    if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr))
        pi.ipi6_ifindex = source.ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
}

void UdpTransport::releaseSends()
{
    holding = false;
    flush();
}

void UdpTransport::flush()
{
    // The late ones go to the end, in their order.
    if (late_count)
        std::stable_partition(out.begin(), out.begin() + static_cast<ptrdiff_t>(out_count),
                              [](const outgoing_t& o) { return !o.late; });
    late_count = 0;
    constexpr size_t most = 64;
    mmsghdr msgs[most];
    iovec iovs[most];
    alignas(cmsghdr) char ctls[most][source_space];
    size_t done = 0;
    while (done < out_count) {
        size_t k = std::min(most, out_count - done);
        for (size_t i = 0; i < k; ++i) {
            outgoing_t& o = out[done + i];
            iovs[i] = iovec{o.data.data(), o.data.size()};
            socklen_t ctl_len = sourceControl(o.source, ctls[i]);
            msgs[i].msg_hdr = msghdr{o.dest.sa(), o.dest.len, &iovs[i], 1, ctl_len ? ctls[i] : nullptr, ctl_len, 0};
            msgs[i].msg_len = 0;
        }
        int n = sendmmsg(sock, msgs, static_cast<unsigned>(k), 0);
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            // The first datagram failed: as a send of its own would have.
            LOG(LOGF_GENERAL, LOG_WARNING, "UDP transport: sendto %s failed: %s", out[done].dest.key().c_str(),
                strerror(e));
            if (out[done].tid)
                host->heldSendFailed(out[done].tid, -e);
            n = 1;
        }
        done += static_cast<size_t>(n);
    }
    // The next batch reuses the buffers of this one's sends and no more:
    // kept for good, every slot a burst once filled would hold its buffer.
    for (size_t i = 0; i < out_count; ++i)
        if (out[i].data.capacity() > 16384)
            std::string().swap(out[i].data);
    out.resize(std::min(out_count, kept_sends));
    if (out.capacity() > kept_sends)
        out.shrink_to_fit();
    out_count = 0;
}

int UdpTransport::setReceiveBuffer(int bytes)
{
    // Accepted connections inherit the listener's size.
    if (bytes <= 0 || setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return bytes <= 0 ? -EINVAL : -errno;
    return 0;
}

}  // namespace sipcore
