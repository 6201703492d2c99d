// Reliable, ordered byte streams over ICE paths: a pool of 32 stream
// records (core->utp) that a core-to-core connection can run over once ICE
// found a UDP path between two hosts.
//
// The functions keep uTP's names, but no uTP library is packaged for this
// system: each stream is carried by libnice's PseudoTCP, a TCP-like
// protocol over datagrams. Every segment a stream sends goes out through
// its ICE agent (quon_ice_send); every datagram an agent receives is fed to
// the stream by its owner. No datagram of a real UDP socket reaches a
// stream. A stream is named by a 32-bit conversation id that its opener
// chooses; the side that waits for the peer's stream takes the id from the
// peer's first segment.
//
// Records are released only on the loop's pass (quon_utp_periodic), never
// from inside a call that feeds a stream, so a record stays valid for the
// whole of any callback. Everything runs on the core's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/links/network.h"

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_ice_agent_t;

// Stream states (quon_utp_state_name gives their texts).
enum : std::uint8_t {
  QUON_UTP_NEW = 0,
  QUON_UTP_CONNECTING = 1,
  QUON_UTP_CONNECTED = 2,
  QUON_UTP_CLOSING = 3,
  QUON_UTP_CLOSED = 4,
  QUON_UTP_ERROR = 5,
};

// Error codes handed to the error callback.
enum : int {
  QUON_UTP_ECONNREFUSED = 0,
  QUON_UTP_ECONNRESET = 1,
  QUON_UTP_ETIMEDOUT = 2,
  QUON_UTP_EOTHER = 3,
};

// The largest datagram a stream sends.
inline constexpr std::uint16_t kQuonUtpMtu = 1200;
// Seconds a closing stream may take to end cleanly before it is dropped.
inline constexpr std::uint32_t kQuonUtpCloseLimit = 10;

// Makes the context once ("uTP already initialized" and -1 on a second call).
int quon_utp_init(quon_core_t* core);
// Drops every stream and frees the context.
void quon_utp_free(quon_core_t* core);
// The callback for a stream accepted without an ICE agent pending.
void quon_utp_set_accept_callback(quon_core_t* core, quon_utp_connected_fn callback, void* user);
void quon_utp_set_callbacks(quon_utp_socket_t* socket, quon_utp_connected_fn on_connected, quon_utp_read_fn on_read,
                            quon_utp_connected_fn on_writable, quon_utp_error_fn on_error,
                            quon_utp_connected_fn on_close, void* user);

// Opens a stream over the agent's path ("connecting" until the peer
// answers); null when the pool is full ("uTP: No free sockets in pool").
quon_utp_socket_t* quon_utp_connect_via_ice(quon_core_t* core, quon_ice_agent_t* agent);
// A datagram the socket's agent received.
void quon_utp_feed_ice_data(quon_core_t* core, quon_utp_socket_t* socket, const std::uint8_t* datagram,
                            std::size_t length);
// A datagram for the side waiting for the peer's stream on `agent`: the new
// stream ("connected") when the datagram opens one, else null.
quon_utp_socket_t* quon_utp_feed_ice_incoming(quon_core_t* core, quon_ice_agent_t* agent,
                                              const std::uint8_t* datagram, std::size_t length);
// Writes on a connected stream: the bytes taken (possibly fewer than
// offered, 0 when none fit now), or -1 when the stream is not connected.
long quon_utp_write(quon_utp_socket_t* socket, const std::uint8_t* bytes, std::size_t length);
// Asks the stream to end (once); anything but a live pool record is only
// logged.
void quon_utp_close(quon_utp_socket_t* socket);
// Closes every stream of the agent and unlinks them from it and from their
// owners' callbacks.
void quon_utp_close_by_agent(quon_core_t* core, quon_ice_agent_t* agent);
// The streams' timers, ends and releases; every pass of the loop.
void quon_utp_periodic(quon_core_t* core);
bool quon_utp_is_pool_socket(const void* pointer);

// The send function of a connection carried by a stream: its send argument
// is the stream's record.
long write_to_utp(quon_connection_t* connection, const std::uint8_t* bytes, std::size_t length);

}  // namespace quon
