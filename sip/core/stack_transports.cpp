// Stack, its part of the transports: opening them, picking one for a
// destination, our address as a peer sees it, and a stream connection that
// failed under its transactions.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "core/log.h"
#include "sip/core/tcp_transport.h"
#include "sip/core/transaction.h"
#include "sip/core/udp_transport.h"

namespace sipcore {

// Returns the new transport's id, counted up from 1, or a negative error; an open that fails
// without an error code gives -EINVAL. Stream types share the stack's stream budget and idle
// limit.
int Stack::addTransport(TransportType type, const std::string& ip, int port, const tls_options_t* tls)
{
    return call([&] {
        int error = 0;
        std::unique_ptr<Transport> t;
        if (type == TransportType::UDP)
            t = UdpTransport::open(this, ip, port, &error);
        else
            t = TcpTransport::open(this, type, ip, port, tls, &stream_budget, &error, cfg.idle_connection_ms);
        if (!t)
            return error ? error : -EINVAL;
        t->transport_id = ++next_transport;
        transports.push_back(std::move(t));
        return next_transport;
    });
}

sock_addr_t Stack::localAddress(int transport_id)
{
    sock_addr_t r;
    // Runs on the stack's thread; an unknown id leaves the default-constructed address.
    call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                r = t->local();
        return 0;
    });
    return r;
}

size_t Stack::connectionCount(int transport_id)
{
    size_t n = 0;
    // An unknown id gives 0.
    call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                n = t->connectionCount();
        return 0;
    });
    return n;
}

int Stack::setReceiveBuffer(int transport_id, int bytes)
{
    return call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                return t->setReceiveBuffer(bytes);
        // Reached only when no transport has that id.
        return -6;
    });
}

Transport* Stack::pickTransport(TransportType type, int family)
{
    // The earliest-added transport of the right type and family wins, so a later one of the same
    // kind is never picked here.
    for (auto& t : transports)
        if (t->type() == type && t->local().family() == family)
            return t.get();
    return nullptr;
}

int Stack::transmit(const std::string& text, TransportType type, const sock_addr_t& dest, int connection_id,
                    int* used_connection, const local_ip_t& source)
{
    Transport* t = pickTransport(type, dest.family());
    if (!t) {
        LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: no %s transport for %s", transport_name(type), dest.key().c_str());
        return -ENETUNREACH;
    }
    return t->send(text, dest, source, connection_id, used_connection);
}

void Stack::learnScope(const sock_addr_t& from)
{
    if (from.family() != AF_INET6)
        return;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from.ss);
    // Only link-local IPv6 sources with a nonzero scope id are kept.
    if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || a->sin6_scope_id == 0)
        return;
    // A known address has its scope updated in place.
    for (link_scope_t& l : link_scopes)
        if (memcmp(&l.addr, &a->sin6_addr, sizeof l.addr) == 0) {
            l.scope = a->sin6_scope_id;
            return;
        }
    // At most 64 addresses are kept; once full, slots are overwritten in turn, starting from slot
    // 0.
    constexpr size_t most = 64;
    if (link_scopes.size() < most) {
        link_scopes.push_back({a->sin6_addr, a->sin6_scope_id});
        return;
    }
    link_scopes[next_link_scope] = {a->sin6_addr, a->sin6_scope_id};
    next_link_scope = (next_link_scope + 1) % most;
}

void Stack::scopeFor(sock_addr_t* dest, const sock_addr_t* came_from) const
{
    if (!needs_scope(*dest))
        return;
    auto* a = reinterpret_cast<sockaddr_in6*>(&dest->ss);
    // The scope of the address the request came from wins over the learned table; with neither,
    // dest is left as it was.
    if (came_from && same_ip(*dest, *came_from)) {
        a->sin6_scope_id = reinterpret_cast<const sockaddr_in6*>(&came_from->ss)->sin6_scope_id;
        return;
    }
    for (const link_scope_t& l : link_scopes)
        if (memcmp(&l.addr, &a->sin6_addr, sizeof l.addr) == 0) {
            a->sin6_scope_id = l.scope;
            return;
        }
}

std::string Stack::localHostFor(Transport* t, const sock_addr_t& dest)
{
    std::string ip = t->local().ip();
    // A transport bound to one address names it, with brackets for IPv6.
    if (ip != "0.0.0.0" && ip != "::")
        return t->local().family() == AF_INET6 ? "[" + ip + "]" : ip;
    // Bound to every address: the one the kernel would use for dest. Asking
    // costs a socket and a route lookup, and a proxy asks for every ACK it
    // passes on: the answer is kept for a second.
    std::string key = dest.ip();
    int64_t now = nowMs();
    auto [it, fresh] = local_for.try_emplace(key);
    if (fresh || now - it->second.at >= 1000) {
        // A new key that takes the cache past 256 entries clears it, and the key is added again on
        // its own.
        if (fresh && local_for.size() > 256) {
            local_for.clear();
            it = local_for.try_emplace(key).first;
        }
        int fd = socket(dest.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sock_addr_t src;
        src.len = sizeof src.ss;
        // Connecting a UDP socket sends nothing; it only makes the kernel pick a route and a
        // source. If any step fails, the wildcard address is kept and cached like any other
        // answer.
        if (fd >= 0 && connect(fd, dest.sa(), dest.len) == 0 && getsockname(fd, src.sa(), &src.len) == 0)
            ip = src.ip();
        if (fd >= 0)
            close(fd);
        it->second.at = now;
        it->second.host = dest.family() == AF_INET6 ? "[" + ip + "]" : ip;
    }
    return it->second.host;
}

void Stack::connectionFailed(int connection_id, int error)
{
    // Only transactions on the failed connection are touched.
    for (auto& [id, tx] : txs) {
        if (tx->gone || tx->peer.connection_id != connection_id)
            continue;
        if (tx->client) {
            // Client transactions are told of the error and killed.
            user->onTransportError(tx->id, error);
            killTransaction(*tx, true);
        } else {
            // The response may still go back by Via on a new connection.
            tx->peer.connection_id = 0;
        }
    }
}

}  // namespace sipcore
