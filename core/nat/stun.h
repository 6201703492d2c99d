// The embedded STUN server: answers STUN binding requests on a UDP port
// with the sender's address as seen here (XOR-MAPPED-ADDRESS), so that ICE
// agents of other hosts learn their server-reflexive address. It keeps no
// credentials and grants no TURN allocations; every other message is
// dropped.
//
// It runs inside the core's loop (quon_stun_server_socket goes into the
// poll set, quon_stun_server_read answers what arrived), on the core's
// thread like everything else.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;

// The server's context, one per core.
struct quon_stun_server_t;

// Starts the server on a UDP port (0: one the system chooses) once per
// core; a later call gives 0 and changes nothing. -1 when it cannot start.
int quon_stun_server_init(quon_core_t* core, std::uint16_t port);
// The bound port, 0 when no server runs.
std::uint16_t quon_stun_server_get_port(const quon_core_t* core);
// The server's socket for the loop's poll set, -1 when none.
int quon_stun_server_socket(const quon_core_t* core);
// Answers the datagrams waiting on the socket.
void quon_stun_server_read(quon_core_t* core);
void quon_stun_server_free(quon_core_t* core);

// The answer to one datagram from `from`: its length in `out`, or 0 when
// the datagram earns none (not a well-formed binding request).
std::size_t quon_stun_answer(const std::uint8_t* datagram, std::size_t length, const sockaddr* from,
                             socklen_t from_length, std::uint8_t* out, std::size_t capacity);

}  // namespace quon
