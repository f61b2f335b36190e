// Socket addresses of SIP peers, IPv4 and IPv6, numeric only.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

namespace sipcore {

struct sock_addr_t {
    sockaddr_storage ss{};
    socklen_t len = 0;

    bool valid() const { return len > 0; }
    int family() const { return ss.ss_family; }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
    std::string ip() const;  // numeric, IPv6 without brackets
    int port() const;
    std::string key() const;  // "ip:port", IPv6 in brackets
    bool operator==(const sock_addr_t& o) const { return key() == o.key(); }
};

// The local address a datagram came to, learnt on a socket bound to every
// address: what answers it leaves from there, as peers that connect their
// socket take answers only from the address they wrote to. Not known: the
// kernel picks the source.
struct local_ip_t {
    unsigned char addr[16] = {};  // an IPv4 one in its first four bytes
    uint32_t ifindex = 0;         // the interface it came in on
    uint32_t family = 0;          // AF_INET or AF_INET6; 0 when not known
    bool known() const { return family != 0; }
};

// An IPv6 link-local address names a host only with its interface (the
// scope id); one written in a message has none.
bool needs_scope(const sock_addr_t& a);
// True when a and b are the same IP address, whatever their ports and scopes.
bool same_ip(const sock_addr_t& a, const sock_addr_t& b);

// A numeric IPv4 or IPv6 address (brackets allowed); invalid otherwise.
sock_addr_t make_addr(const std::string& ip, int port);

// The source address of the default route for the family (a UDP connect,
// which sends nothing), else the first running non-loopback interface, else
// loopback. Needs no stack and no lock. Tests pin it with the override.
std::string guess_local_ip(int family = AF_INET);
void set_local_ip_override(const std::string& ip);  // "" clears it

}  // namespace sipcore
