// What one host on the network is held to by the login throttle and the
// connection limit. A host may take any address of its IPv6 /64 (privacy
// addresses, or simply more of them), so an IPv6 client counts by its /64;
// an IPv4 client, also seen as an IPv4-mapped IPv6 address on the
// dual-stack sockets, counts by its address.
#pragma once

#include <string>
#include <sys/socket.h>

// "10.0.0.3", "2001:db8:1:2::/64"; "" for a family that is neither.
std::string host_key(const sockaddr* address);

// The same for an address as client_address_text shows it ("[::ffff:10.0.0.3]",
// brackets optional); a text that is no address is its own key.
std::string host_key_of_text(const std::string& text);
