// The pool connection record shared by the core's parts. The connection
// machinery (handshake, transports, maintenance) fills and drives these;
// the identity, app and request parts read and set the fields below.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "core/base/ring_buffer.h"
#include "core/base/rpc.h"

// The Diffie-Hellman context a connection holds during its handshake.
struct mbedtls_dhm_context;

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_key_exchange_t;
struct quon_gcm_t;

inline constexpr int kQuonConnections = 100;
// Each pool connection's own receive ring.
inline constexpr std::uint32_t kQuonConnectionRxSize = 4u * 1024 * 1024;

enum : std::uint8_t {
  QUON_CONNECTION_FREE = 0,
  QUON_CONNECTION_MAKING = 1,
  QUON_CONNECTION_CONNECTED = 2,
  QUON_CONNECTION_CLOSING = 3,
};

// Protocol state of a finished handshake ("quon_running").
inline constexpr std::uint8_t kQuonProtocolRunning = 5;

// Who ends the loser of a duplicate pair: the host that accepted the
// surviving connection establishes it last, so only it knows that both
// hosts have the survivor.
enum : std::uint8_t {
  QUON_SUPERSEDED_NO = 0,
  QUON_SUPERSEDED_REMOTE_CLOSES = 1,  // this host opened the survivor
  QUON_SUPERSEDED_CLOSE_WHEN_SILENT = 2,  // this host accepted it
};

enum : std::uint8_t {
  QUON_TRANSPORT_TCP = 0,
  QUON_TRANSPORT_UTP = 1,
};

// A remote app the peer core announced in its "peers" answer.
struct quon_remote_app_t {
  char name[32];
  std::uint8_t rsid[32];
  char protocol[11];  // at most 10 characters
  quon_remote_app_t* next;
};

// Writes framed bytes to the connection's transport; the result follows
// the system's write (bytes taken, or negative).
using quon_connection_send_fn = long (*)(quon_connection_t* connection, const std::uint8_t* bytes,
                                         std::size_t length);
// The same for several pieces in one write, where the transport can.
using quon_connection_send_parts_fn = long (*)(quon_connection_t* connection, const struct iovec* parts, int count);

// Sealed frames a connection holds back during a batch of work: at most
// this many, and of at most kQuonHeldBytesMax together.
inline constexpr int kQuonHeldFramesMax = 16;
inline constexpr std::uint32_t kQuonHeldBytesMax = 1024 * 1024;

// What a connection carries of the keeping in step of own devices and
// contacts (core/peers/own_devices.h); zero on a new connection.
struct quon_own_sync_t {
  // The requester's round of ownSync pages: one request out at a time.
  std::uint8_t asking;
  std::uint8_t again;          // the peer changed meanwhile: one more round after this one
  std::uint8_t unsupported;    // the peer's core has no such operation
  std::uint16_t pages;         // of the round out
  std::uint32_t asked_at;      // core seconds
  std::uint32_t sequence;      // of the request out; answers to older ones are dropped
  std::uint32_t peer_version;  // the peer's version its last whole round gave
  std::uint8_t has_peer_version;
  // This side's notices to an own device, and certificates to a contact.
  std::uint8_t telling;
  std::uint32_t tell_sequence;  // of the notice or certificate out
  std::uint32_t told_at;        // core seconds of the last one sent
  std::uint32_t retry_at;       // core seconds before which nothing is asked or told after a refusal
  std::uint32_t telling_version;
  std::uint32_t told_version;
  std::uint8_t told;
};

struct quon_connection_t {
  quon_core_t* core;             // set when the entry is claimed
  int id;
  std::uint8_t state;            // QUON_CONNECTION_*
  std::uint8_t transport_state;  // 0..5
  std::uint8_t protocol_state;   // 0..9; kQuonProtocolRunning after the handshake
  std::uint8_t luid[32];         // the local identity
  std::uint8_t ruid[32];         // the remote identity
  std::uint8_t rhid[32];         // the remote host
  std::uint8_t local_signer_id[32];
  std::uint8_t outgoing;
  std::uint8_t accepted;         // taken from the node port (not through a relay)
  std::uint8_t via_relay;
  std::uint8_t transport;        // QUON_TRANSPORT_*
  std::uint8_t ipv4[4];
  std::uint16_t port;
  std::uint32_t created;         // core seconds
  std::uint32_t last_input;
  std::uint32_t last_ping;       // 0 when none
  std::uint64_t bytes_in;
  std::uint64_t bytes_out;
  std::uint8_t would_block;      // write-blocked: set by a partial write, cleared by a flush that drains
  std::uint8_t* out_data;        // unsent output
  std::uint32_t out_length;
  std::uint32_t out_written;
  quon_connection_send_fn send;
  void* send_arg;
  // Set beside `send` by a transport that writes pieces in one call (a
  // direct TCP socket); frames then wait in `held` during a batch.
  quon_connection_send_parts_fn send_parts;
  std::uint8_t* held[kQuonHeldFramesMax];
  std::uint32_t held_length[kQuonHeldFramesMax];
  std::uint32_t held_bytes;
  std::uint8_t held_count;
  // The stream an ICE upgrade moved the connection onto (a uTP record);
  // it carries the output from the outgoing swap on.
  void* ice_utp;
  // Set on a connection made to carry a contact or join request; such
  // connections carry no ordinary traffic.
  std::uint8_t contact_request;
  // Set on the loser of a duplicate pair (QUON_SUPERSEDED_*): nothing new is
  // sent on it, but it is read until one host closes it, so that what was
  // already on its way still arrives and the peer never looks offline.
  std::uint8_t superseded;
  std::uint32_t superseded_at;   // core seconds
  std::uint8_t* request_meta;    // owned copy of the request's meta
  std::uint32_t request_meta_length;
  rpc_client_t rpc;              // requests to the remote core
  quon_remote_app_t* remote_apps;
  std::uint16_t writable_waiters;  // registry entries waiting for writable
  std::uint8_t writable_rotation;
  ring_buffer_t rx;
  std::uint8_t* rx_storage;
  // The protocol's own fields (core/peers/handshake.h).
  std::uint32_t expected_length;   // of the frame being received
  std::uint8_t last_frame;         // the flags nibble of that frame
  std::uint8_t remote_signer_id[32];
  std::uint8_t rx_key[16];
  std::uint8_t tx_key[16];
  std::uint8_t rx_nonce[12];
  std::uint8_t tx_nonce[12];
  // The key schedules of the two directions, made from the keys at the
  // first frame each way and dropped with the keys.
  quon_gcm_t* rx_gcm;
  quon_gcm_t* tx_gcm;
  std::uint8_t client_hash[32];    // transcript hashes
  std::uint8_t server_hash[32];
  // On a contact-request connection the peer's transcript signature is
  // kept unchecked until its certificate names the key that must verify it.
  std::uint8_t remote_proof[64];
  std::uint8_t has_remote_proof;
  std::uint8_t relay_session[10];  // sent first on a stream accepted through a relay
  mbedtls_dhm_context* dh;         // between the DH reply and the peer's public value
  // A key exchange on the core's worker: the receive machine waits for it.
  quon_key_exchange_t* key_exchange;
  quon_own_sync_t own;
};

// What one source address has left of the key exchanges it may ask for: a
// token bucket refilled on the core's seconds (core/peers/pool.h).
inline constexpr int kQuonKnockSlots = 64;
struct quon_knock_t {
  std::uint8_t ipv4[4];
  std::uint8_t in_use;
  std::uint32_t tokens;
  std::uint32_t at;  // core seconds of the last refill
  std::uint8_t refusal_logged;  // its refusals since it last had one are said once
};

// The array of the pool's connections, in pool order.
quon_connection_t* quon_core_get_connection_pool(quon_core_t* core);
// Whether `pointer` is one of the pool's connections.
bool quon_connection_is_from_pool(const quon_core_t* core, const void* pointer);

}  // namespace quon
