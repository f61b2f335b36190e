/*
 * Reduces a client address to the key under which the login throttle and connection limit count
 * it: an IPv4 address as text, or an IPv6 address as its /64 prefix.
 */
#include "web/host_key.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

std::string ipv4_key(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

std::string ipv6_key(const in6_addr& a)
{
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        memcpy(&v4, a.s6_addr + 12, sizeof v4);
        return ipv4_key(v4);
    }
    in6_addr prefix = a;
    // Zeroing the interface half keeps the /64: 2001:db8:1:2:a:b:c:d prints as 2001:db8:1:2::.
    memset(prefix.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &prefix, text, sizeof text))
        return "";
    return std::string(text) + "/64";
}

}  // namespace

std::string host_key(const sockaddr* address)
{
    if (!address)
        return "";
    if (address->sa_family == AF_INET)
        return ipv4_key(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family == AF_INET6)
        return ipv6_key(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return "";
}

std::string host_key_of_text(const std::string& text)
{
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
        return ipv6_key(v6);
    in_addr v4;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return ipv4_key(v4);
    return text;
}
