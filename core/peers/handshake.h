// The core-to-core connection protocol: what travels on one connection's
// byte stream, from the opener through the Diffie-Hellman exchange, the
// signed transcripts and the handshake message to the encrypted messages
// of an established connection ({req}, {res}, {ping}, {pong}).
//
// The pool (claiming, transports, liveliness) owns the connection record;
// these functions drive its protocol fields. Bytes read from the transport
// are handed to quon_core_feed and the receive machine runs over them with
// quon_core_process_data; a failure that ends the connection closes it
// through quon_close_connection. Everything runs on the core's thread.
//
// Wire: integers big-endian; frames are a 2-byte length before the
// handshake finished and a 5-byte header (0x20 with the flags in its low
// nibble, then a 32-bit length) afterwards; every frame after the DH exchange is AES-128-GCM
// ciphertext followed by its 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>

struct iovec;

namespace quon {

struct quon_core_t;
struct quon_connection_t;

// Transport states.
enum : std::uint8_t {
  QUON_TRANSPORT_STATE_INITIAL = 0,
  QUON_TRANSPORT_STATE_HEADER = 1,      // waiting for a frame header
  QUON_TRANSPORT_STATE_PAYLOAD = 2,     // waiting for a frame payload
  QUON_TRANSPORT_STATE_OPENER = 3,      // server: waiting for the opener
  QUON_TRANSPORT_STATE_RELAY_ACCEPT = 4,  // accepted through a relay: session message to send
  QUON_TRANSPORT_STATE_CONNECTING = 5,  // TCP connect in progress
};

// Protocol states (5 is kQuonProtocolRunning of core/links/connection.h).
enum : std::uint8_t {
  QUON_PROTO_INITIAL = 0,
  QUON_PROTO_CLIENT_WAIT_DH = 1,
  QUON_PROTO_CLIENT_WAIT_SIGNATURE = 2,
  QUON_PROTO_CLIENT_WAIT_HANDSHAKE = 4,
  QUON_PROTO_RUNNING = 5,
  QUON_PROTO_SERVER_WAIT_DH = 6,
  QUON_PROTO_SERVER_WAIT_SIGNATURE = 7,
  QUON_PROTO_SERVER_SEND_HANDSHAKE = 8,
  QUON_PROTO_SERVER_WAIT_HANDSHAKE = 9,
};

inline constexpr std::size_t kQuonOpenerSize = 131;
inline constexpr std::size_t kQuonRelaySessionSize = 13;
inline constexpr std::size_t kQuonRelaySessionIdSize = 10;
inline constexpr std::uint8_t kQuonOpenerNormal = 0x12;
inline constexpr std::uint8_t kQuonOpenerContactRequest = 0x13;
inline constexpr std::size_t kQuonShortHeaderSize = 2;
inline constexpr std::size_t kQuonLongHeaderSize = 5;
inline constexpr std::uint8_t kQuonLongHeaderByte = 0x20;
inline constexpr std::uint8_t kQuonFlagLastFrame = 0x01;
inline constexpr std::size_t kQuonTagSize = 16;
// The handshake message's largest encoding; both sides read up to it.
inline constexpr std::size_t kQuonHandshakeMax = 500;
inline constexpr std::int32_t kQuonMaxFrameKb = 4096;

// Results of quon_core_send_message.
enum : int {
  QUON_SEND_OK = 0,
  QUON_SEND_REFUSED = 1,   // logged: closing, not connected, no transport, crypto or memory failure
  QUON_SEND_BUSY = -2,     // unsent output pending (or an ICE upgrade): nothing sent
  QUON_SEND_PARTIAL = -3,  // part written, the rest kept as unsent output
  QUON_SEND_FAILED = -4,   // the transport's send function failed
};

// ---- Opening ------------------------------------------------------------------

// Client side, once the transport is up: sends the opener (0x12, or 0x13 on
// a contact-request connection), marks the connection outgoing and waits
// for the DH reply. 0, or -1 when the opener could not be sent.
int quon_core_send_opener(quon_core_t* core, quon_connection_t* connection);
// Server side: waits for the opener.
void quon_core_accept_as_server(quon_core_t* core, quon_connection_t* connection);
// Accepted through a relay: the session message to send on the next run of
// the receive machine, then the opener to wait for.
void quon_core_accept_via_relay(quon_core_t* core, quon_connection_t* connection,
                                const std::uint8_t session_id[kQuonRelaySessionIdSize]);

// ---- Receiving ----------------------------------------------------------------

// Appends received bytes to the connection's receive ring and renews its
// last input; bytes that do not fit close the connection. 0 or -1.
int quon_core_feed(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                   std::size_t length);
// Runs the receive state machine over the ring until it needs more bytes
// or the connection was closed.
void quon_core_process_data(quon_core_t* core, quon_connection_t* connection);
// Continues each connection whose key exchange the worker finished
// (core/peers/key_exchange.h) and reads what waited behind it.
void quon_core_key_exchanges_collect(quon_core_t* core);
// One frame's payload, by protocol state.
void quon_core_handle_payload(quon_core_t* core, quon_connection_t* connection, std::uint8_t* payload,
                              std::size_t length);
// Authenticated decryption with the receive key and nonce; `output` may be
// `ciphertext`. 0, or 1 (a bad tag also resets the protocol state to 0).
int quon_core_decrypt(quon_connection_t* connection, const std::uint8_t* ciphertext, std::size_t length,
                      const std::uint8_t tag[kQuonTagSize], std::uint8_t* output, std::size_t capacity);

// ---- Sending ------------------------------------------------------------------

// Encrypts and frames one message and hands the whole frame to the
// connection's send function: QUON_SEND_*.
int quon_core_send_message(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* plaintext,
                           std::size_t length);
// The same for a message whose plaintext is the pieces one after the
// other, sealed where they lie into the outgoing frame.
int quon_core_send_message_parts(quon_core_t* core, quon_connection_t* connection, const struct iovec* parts,
                                 int count);
// Writes more of the unsent output: -1 on a send error, 1 while some
// remains, 0 once all is written (the waiting apps are then told the
// connection is writable). Clears the write-blocked flag before trying.
int quon_connection_flush_out_buffer(quon_core_t* core, quon_connection_t* connection);
// A batch of work that may send many frames on a connection (the requests
// of one read from an app, the events of a pass): sealed frames wait and go
// to a direct TCP connection's socket in one write at the batch's end, or
// sooner once kQuonHeldFramesMax frames or kQuonHeldBytesMax bytes wait. A
// waiting frame counts as sent (QUON_SEND_OK). Batches nest; each end
// writes what waits.
void quon_connections_batch_begin(quon_core_t* core);
void quon_connections_batch_end(quon_core_t* core);
// Writes the frames the connection holds: what the transport does not take
// becomes its unsent output, as a partial write's rest does. -1 on a send
// error (the frames are dropped), else 0.
int quon_connection_send_held(quon_connection_t* connection);
// {"pong": true}.
void quon_core_send_pong(quon_core_t* core, quon_connection_t* connection);
// {"ping": true}: the quon_core_send_message result.
int quon_core_send_ping(quon_core_t* core, quon_connection_t* connection);

// ---- Handshake message and established messages ---------------------------------

// Writes this side's handshake message ({host, transports, max_frame_kb,
// relay?}, at most kQuonHandshakeMax bytes): its length, or 0 when it
// cannot be encoded.
std::size_t quon_core_create_handshake_msg(quon_core_t* core, quon_connection_t* connection, std::uint8_t* buffer,
                                           std::size_t capacity);
// Reads the server's handshake message on the client (the receive machine
// calls it in state 4).
void quon_core_process_handshake(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* plaintext,
                                 std::size_t length);
// Dispatches one message of an established connection.
void quon_core_process_message(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* plaintext,
                               std::size_t length);
// A request to this core's core-to-core RPC server (the "c2c insecure" one
// on a contact-request connection), and a reply to the connection's client.
void quon_core_feed_to_rpc_server(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                                  std::size_t length);
void quon_core_feed_to_rpc_client(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                                  std::size_t length);

// ---- Access and teardown ------------------------------------------------------

// Whether a connection between these identities may be admitted: the
// remote identity is the local one (another device) or one of its
// contacts; always true while the core runs with the check off (-i).
bool quon_connection_access_allowed(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);
// Frees the protocol's own state (a Diffie-Hellman context still held)
// and wipes the keys; the pool calls it when it releases the connection.
void quon_connection_protocol_free(quon_connection_t* connection);

// A hex dump, printed only at level 8 or more.
void quon_debug_print_array(int level, const char* label, const std::uint8_t* bytes, std::size_t length);

}  // namespace quon
