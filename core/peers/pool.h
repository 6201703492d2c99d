// peers/: connections to other cores: the pool with its TCP transport, the
// handshake and its crypto, core-to-core RPC, contact and join requests
// between cores, own devices and contacts kept in step, the relay clients
// and the ICE upgrade of relayed connections.
//
// The pool of core-to-core connections: claiming and releasing its 100
// entries, the TCP transport beneath them, the connection events that start
// and end the protocol, the choice between duplicate connections, the
// once-a-second liveliness check, and the maintenance that keeps the user's
// own devices, contacts and pinned peers connected.
//
// Every timing rule runs on the core's seconds counter (core->seconds), so
// a test drives it by setting the counter and calling the check.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_host_t;
struct quon_pollset_t;
struct quon_effective_pin_t;
struct quon_presence_host_t;
struct quon_utp_socket_t;

// Seconds of silence before a ping, and before an entry is given up.
inline constexpr std::uint32_t kQuonPingAfter = 10;
inline constexpr std::uint32_t kQuonConnectionTimeout = 40;
// The loser of a duplicate pair is closed by the host that accepted the
// survivor once nothing arrived on it for more than these seconds (a
// loaded peer may pause between the pieces of a large frame), and at the
// latest the ping interval after the choice.
inline constexpr std::uint32_t kQuonSupersededSilence = 3;
// Limits for strangers on the node port. An accepted connection is
// unfinished until it is established; one address may hold only a few
// unfinished entries, all of them together leave a share of the pool to
// established ones and to this core's own, and an unfinished handshake ends
// a fixed time after the accept whatever bytes come.
inline constexpr int kQuonUnfinishedPerAddress = 4;
inline constexpr int kQuonPoolReserved = 20;
inline constexpr std::uint32_t kQuonHandshakeDeadline = 10;
// Key exchanges one source address may ask for: a burst, then so many a
// second.
inline constexpr std::uint32_t kQuonKeyExchangeBurst = 16;
inline constexpr std::uint32_t kQuonKeyExchangePerSecond = 4;
// Seconds between two throttled presence lookups of one identity.
inline constexpr std::uint32_t kQuonPresenceThrottle = 120;

// Connection events (quon_core_signal_tcp_event).
enum : int {
  QUON_TCP_CONNECTED = 0,     // connected as client: the opener goes out
  QUON_TCP_DISCONNECTED = 1,  // release
  QUON_TCP_ACCEPTED = 2,      // accepted as server: wait for the opener
  QUON_TCP_CLOSED = 3,        // release (as 1)
  QUON_TCP_RELAY_ACCEPT = 4,  // connected to a relay to accept a stream waiting there
};

// The descriptor a TCP entry's send argument points at.
struct quon_tcp_holder_t {
  int fd;
};

// The acceptor of direct uTP streams (those that arrive without an ICE
// agent), which start-up installs: each becomes an entry accepted as
// server, with zero uids, waiting for the peer's opener; the stream's bytes
// go to the entry and its end ends the entry. Without a free entry the
// stream is refused ("uTP: No free connection slots, rejecting").
void quon_connections_accept_direct_utp(quon_core_t* core, quon_utp_socket_t* socket, void* user);

// Sets up the pool (first id 1), installs the pool's actions and the
// protocol's receive machine in core->net and core->links, and adds the liveliness timer (every second) and the
// pin timer (every 30 seconds).
void quon_connections_init(quon_core_t* core);

void quon_core_register_send(quon_core_t* core, quon_connection_t* connection,
                             long (*send)(quon_connection_t*, const std::uint8_t*, std::size_t), void* argument);
std::uint32_t quon_core_get_rx_buffer_free(quon_core_t* core, quon_connection_t* connection);
void quon_core_signal_tcp_event(quon_core_t* core, quon_connection_t* connection, int kind);

// Whether an ordinary connection between the two identities is there or
// being made.
bool quon_core_is_connected_luid_ruid(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);

// Claims an entry and opens TCP to the address; rhid may be null.
void quon_connections_connect_tcp(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                  const std::uint8_t* rhid, const std::uint8_t ip[4], std::uint16_t port);

// The choice between duplicates when `connection` finished its handshake:
// false when it was the one closed.
bool quon_connection_established(quon_core_t* core, quon_connection_t* connection);

// The checks of the timers and the maintenance pass.
void check_connection_liveliness(quon_core_t* core);
void connect_to_known_host(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                           const quon_host_t* host);
void connect_pinned_peer(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                         const std::uint8_t* rhid, int policy);
void pin_connect_timer(quon_core_t* core);

// The DHT's answer to a presence lookup: the hosts of `uid` and the relay
// each can be reached through (`quon_presence_host_t`, dht_presence.h).
void dht_presence_found(quon_core_t* core, const std::uint8_t* uid, const quon_presence_host_t* hosts, int count);

// The loop's share: the descriptors of TCP entries to watch, and the work on
// those that were ready (connect outcomes, reads, pending output).
void quon_connections_poll_add(quon_core_t* core, quon_pollset_t* set);
void quon_connections_poll_handle(quon_core_t* core, const quon_pollset_t* set);

// Takes one key exchange from the bucket of the connection's source
// address: false when that address has none left, logged at the first
// refusal after it last had one. Connections without an address (not
// from the network) are not counted.
bool quon_pool_take_key_exchange(quon_core_t* core, const quon_connection_t* connection);

// Writes to an entry's socket: the count taken (0 when it would block), -1
// on an error.
long write_to_socket(quon_connection_t* connection, const std::uint8_t* bytes, std::size_t length);
// The same for several pieces in one call.
long write_parts_to_socket(quon_connection_t* connection, const struct iovec* parts, int count);

}  // namespace quon
