// Transport addresses: "quon://" or "relay://" followed by a dotted IPv4
// address, a colon and a port, or the bare address and port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

// 0 parsed (four bytes in text order), 1 error.
int quon_parse_transport_ip(const char* text, std::size_t length, std::uint8_t out[4]);
// 0 parsed, 1 error (output unchanged). The port is the number after the
// last ":" and must lie in 1..65535.
int quon_parse_transport_port(const char* text, std::size_t length, std::uint16_t* out);
// The address parse's result; the port (when `port` is given) is stored by
// the port rule but a missing or invalid port is no error here.
int quon_parse_transport_ip_port(const char* text, std::size_t length, std::uint8_t ip[4],
                                 std::uint16_t* port);
bool quon_is_relay_url(const char* text, std::size_t length);

// The network a peer's address belongs to, as the core counts requesters:
// an IPv4 address's /24, an IPv6 address's /48 (a site: one host may hold
// a /64, and a /48 holds 65,536 of them), an IPv4-mapped IPv6 address as
// the IPv4 address it maps. Writes the network's prefix bytes into `out`
// (tagged by length: 3 for IPv4, 6 for IPv6, so the two never meet) and
// returns their count; 0 for an address of another length.
inline constexpr std::size_t kQuonNetworkMax = 6;
std::size_t quon_address_network(const std::uint8_t* address, std::size_t length,
                                 std::uint8_t out[kQuonNetworkMax]);

}  // namespace quon
