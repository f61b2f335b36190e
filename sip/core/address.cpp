/*
 * Converts between socket addresses and numeric text, compares them, and works out which local IP
 * the host would send from. make_addr turns text and a port into a sock_addr_t; ip, port and key
 * turn it back into text, and key also serves as its identity for equality. guess_local_ip first
 * returns any override that was set, then asks the routing table, then scans the interfaces, and
 * falls back to loopback.
 */
#include "sip/core/address.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <unistd.h>

namespace sipcore {

namespace {

// "[::1]" becomes "::1"; text with only one of the two brackets is returned unchanged.
std::string strip_brackets(const std::string& h)
{
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        return h.substr(1, h.size() - 2);
    return h;
}

}  // namespace

std::string sock_addr_t::ip() const
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        // By hand: inet_ntop formats through sprintf, and every request
        // needs a few of these.
        const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
        char* p = buf;
        // Each octet is written without leading zeros, then a dot: 105 gives '1', 105/10%10 = '0',
        // '5', so "105."; 7 gives just "7.".
        for (int i = 0; i < 4; ++i) {
            unsigned v = b[i];
            if (v >= 100)
                *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10)
                *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
            *p++ = '.';
        }
        // p - 1 drops the dot written after the fourth octet.
        return std::string(buf, p - 1);
    }
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    // Any family other than IPv4 or IPv6 gives the empty string, because buf starts empty.
    return buf;
}

int sock_addr_t::port() const
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string sock_addr_t::key() const
{
    if (ss.ss_family == AF_INET6)
        return "[" + ip() + "]:" + std::to_string(port());
    return ip() + ":" + std::to_string(port());
}

bool needs_scope(const sock_addr_t& a)
{
    if (a.family() != AF_INET6)
        return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    // A scope id of zero means no interface has been attached yet.
    return IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && v6->sin6_scope_id == 0;
}

bool same_ip(const sock_addr_t& a, const sock_addr_t& b)
{
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b.ss)->sin_addr.s_addr;
    // Only the address bytes are compared, so ports and scope ids may differ; families other than
    // IPv4 and IPv6 are never equal.
    return a.family() == AF_INET6 && memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr,
                                            &reinterpret_cast<const sockaddr_in6*>(&b.ss)->sin6_addr,
                                            sizeof(in6_addr)) == 0;
}

sock_addr_t make_addr(const std::string& host, int port)
{
    sock_addr_t a;
    std::string ip = strip_brackets(host);
    // An out-of-range port gives an address with len 0, which valid() rejects.
    if (port < 0 || port > 65535)
        return a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    // IPv4 is tried first; text that neither family parses also leaves len 0.
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof(sockaddr_in6);
    }
    return a;
}


namespace {

std::mutex override_lock;  // guards local_override
std::string local_override;

}  // namespace

void set_local_ip_override(const std::string& ip)
{
    std::lock_guard<std::mutex> g(override_lock);
    local_override = ip;
}

std::string guess_local_ip(int family)
{
    {
        // The lock is held only to read the override, not across the socket calls below.
        std::lock_guard<std::mutex> g(override_lock);
        if (!local_override.empty())
            return local_override;
    }
    sock_addr_t probe = family == AF_INET6 ? make_addr("2001:db8::1", 11111) : make_addr("217.12.3.11", 11111);
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sock_addr_t src;
        src.len = sizeof src.ss;
        // Connecting a UDP socket sends nothing; it only makes the kernel pick a route, and
        // getsockname then reports that route's source address.
        bool ok = connect(fd, probe.sa(), probe.len) == 0 && getsockname(fd, src.sa(), &src.len) == 0;
        close(fd);
        // An unspecified source address means no route was chosen, so the interface scan is tried
        // instead.
        if (ok && src.ip() != "0.0.0.0" && src.ip() != "::")
            return src.ip();
    }
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) == 0) {
        // The loop stops at the first match, because found is then no longer empty.
        for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_RUNNING) ||
                (i->ifa_flags & IFF_LOOPBACK))
                continue;
            sock_addr_t a;
            a.len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            memcpy(&a.ss, i->ifa_addr, a.len);
            found = a.ip();
        }
        freeifaddrs(list);
    }
    if (!found.empty())
        return found;
    return family == AF_INET6 ? "::1" : "127.0.0.1";
}

}  // namespace sipcore
