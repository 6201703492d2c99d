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

}  // namespace quon
