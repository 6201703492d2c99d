// The connection side's tables and entry points that the identity, request
// and diagnostics parts of the core use: the local-discovery (nearby)
// table, the relay control clients, the ICE upgrade and uTP socket slots,
// the DHT, and the calls that open, close and feed pool connections.
//
// The tables live in the core instance and are filled by the connection
// side (peers/, discovery/, nat/). Its actions are reached through
// `core->net` links, which start-up installs; without a link a call does
// nothing and reports failure where it has a result. The pure table
// operations (nearby add and clear, relay list removal, the pool lookups,
// the state names) are real.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/ring_buffer.h"

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct rpc_server_req_t;
struct quon_ice_agent_t;

inline constexpr int kQuonNearbyEntries = 64;
inline constexpr int kQuonIceSlots = 8;
inline constexpr int kQuonUtpSlots = 32;

// Kinds of nearby entries.
enum : int {
  QUON_NEARBY_LOCAL = 1,            // learned from a LAN announcement
  QUON_NEARBY_CONTACT_REQUEST = 3,  // a device announced in a contact request
};

// A last-seen value that never ages out.
inline constexpr std::uint32_t kQuonNearbyForever = 0xFFFFFFFFu;

struct quon_nearby_entry_t {
  std::uint8_t in_use;
  int kind;
  std::uint8_t uid[32];
  std::uint8_t host_id[32];
  std::uint8_t rsid[32];
  std::uint8_t signer_id[32];
  std::uint8_t pubkey[32];
  char name[48];
  std::uint8_t claim;
  std::uint32_t last_seen;
  std::uint8_t ipv4[4];
  std::uint16_t port;
  char* class_text;          // owned, may be null
  std::uint8_t* meta;        // owned copy, may be null
  std::uint32_t meta_length;
  // LAN entries: the Unix time of the newest announcement taken (an older
  // one is a replay), and the seconds counter before which the host is
  // not dialled again.
  std::uint64_t announced;
  std::uint32_t next_dial;
};

// Relay control client states.
enum : std::uint8_t {
  QUON_RELAY_INITIAL = 0,
  QUON_RELAY_CONNECTING = 1,
  QUON_RELAY_OPEN = 2,
  QUON_RELAY_READ_SESSION_ID = 3,
  QUON_RELAY_CONNECTED = 4,
  QUON_RELAY_CLOSING = 5,
  QUON_RELAY_WAIT_RECONNECT = 6,
};

// Writes to a relay control socket: the count taken, or -1 (logged).
using quon_relay_send_fn = long (*)(int fd, const std::uint8_t* bytes, std::size_t length);

// One relay control connection for (relay server, local identity)
// (core/peers/relay.h).
struct quon_relay_client_t {
  int socket;                    // -1 while closed
  std::uint8_t uid[32];          // the local identity it serves
  std::uint8_t session_id[10];   // handed out by the relay server
  std::uint8_t state;            // QUON_RELAY_*
  quon_relay_send_fn send;
  ring_buffer_t rx;              // over rx_storage
  std::uint8_t rx_storage[64];
  std::uint8_t server_ip[4];
  std::uint16_t server_port;
  std::uint32_t activity;        // core seconds at the last change or received byte
  std::uint32_t failures;        // attempts in a row that ended before a session
  quon_relay_client_t* next;
};

// One record of the ICE upgrade table.
struct quon_ice_conn_t {
  std::uint8_t in_use;
  std::uint8_t state;            // 0 IDLE .. 7 CLOSED
  std::uint8_t upgrade_state;    // 0 none, 1 sent_upgrade, 2 sent_last, 3 complete
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  std::uint8_t initiator;
  std::uint8_t outgoing_swapped;
  std::uint8_t incoming_swapped;
  void* utp_socket;              // present or not
  quon_connection_t* relayed;    // present or not
  std::uint8_t awaiting_utp_accept;
  std::uint8_t pending_close;
  std::uint8_t retry_count;
  std::uint32_t started;         // core seconds
  std::uint32_t upgrade_started; // core seconds, 0 before the swap began
  std::uint32_t pending_utp_bytes;
  // The upgrade's own state (core/peers/ice_upgrade.h).
  quon_ice_agent_t* agent;
  quon_connection_t* upgraded;   // once its incoming side runs over the stream
  quon_connection_t* swap_target;
  rpc_server_req_t* pending_offer;  // the peer's offer, still to be answered
  std::uint8_t token[8];
  std::uint8_t request[11];      // the peer's upgrade request as it arrives
  std::uint8_t request_fill;
  // Set while the last-frame marker waits for the relayed connection's
  // earlier output to be written.
  std::uint8_t marker_due;
  std::uint8_t* pending_data;    // stream bytes that came before the incoming swap
  std::uint32_t pending_capacity;
  // Names the pair to the reply of this record's offer.
  struct {
    char tag[4];                 // "CECI"
    quon_core_t* core;
    std::uint8_t luid[32];
    std::uint8_t ruid[32];
  } offer_context;
};

// One uTP socket record (core/nat/utp.h drives them).
struct quon_utp_socket_t;
using quon_utp_connected_fn = void (*)(quon_core_t* core, quon_utp_socket_t* socket, void* user);
using quon_utp_read_fn = void (*)(quon_core_t* core, quon_utp_socket_t* socket, const std::uint8_t* bytes,
                                  std::size_t length, void* user);
using quon_utp_error_fn = void (*)(quon_core_t* core, quon_utp_socket_t* socket, int error, void* user);

struct quon_utp_socket_t {
  std::uint8_t in_use;
  int index;                     // 0 to 31
  std::uint8_t state;            // 0 new .. 5 error
  void* libutp;                  // the stream, present or not
  void* ice_agent;               // present or not
  std::uint8_t remote_address[128];  // the peer's address as the stream sees it
  std::uint32_t remote_address_length;
  quon_utp_connected_fn on_connected;
  quon_utp_read_fn on_read;
  quon_utp_connected_fn on_writable;
  quon_utp_error_fn on_error;
  quon_utp_connected_fn on_close;
  void* user;
  std::uint64_t bytes_sent;
  std::uint64_t bytes_recv;
  std::uint32_t created;         // core seconds
  std::uint8_t close_requested;
  std::uint32_t close_requested_at;  // core seconds
  std::uint8_t end_reported;     // the peer's end of stream was passed on
};

// DHT states.
enum : int {
  QUON_DHT_UNINIT = 0,
  QUON_DHT_STARTING = 1,
  QUON_DHT_BOOTSTRAPPING = 2,
  QUON_DHT_READY = 3,
  QUON_DHT_ERROR = 4,
};

using quon_dht_mutable_fn = void (*)(void* context, const std::uint8_t target[32], std::int64_t seq,
                                     const std::uint8_t* value, std::size_t length, std::int64_t time);

// The connection side's actions.
struct quon_net_links_t {
  quon_connection_t* (*connection_init)(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);
  int (*open_connection)(quon_core_t* core, quon_connection_t* connection, const std::uint8_t ip[4],
                         std::uint16_t port, int via_relay);
  void (*close_connection)(quon_core_t* core, quon_connection_t* connection);
  void (*close_all)(quon_core_t* core);
  int (*connect_to_host)(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                         const std::uint8_t* rhid);
  int (*send_message)(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                      std::size_t length);
  void (*nearby_announce)(quon_core_t* core, const std::uint8_t* uid);
  void (*nearby_announce_all)(quon_core_t* core);
  void (*relay_add_identity)(quon_core_t* core, const std::uint8_t* uid);
  void (*relay_add_all_identities)(quon_core_t* core, const char* address);
  void (*relay_client_open)(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* uid);
  void (*relay_client_close)(quon_core_t* core, quon_relay_client_t* client);
  // The DHT context is core->dht; it exists once dht_init made it.
  int (*dht_init)(quon_core_t* core, std::uint16_t port);
  int (*dht_bootstrap)(quon_core_t* core, const char* host, std::uint16_t port);
  int (*dht_get_state)(quon_core_t* core);
  void (*dht_get_stats)(quon_core_t* core, int* good, int* dubious, int* cached);
  int (*dht_search)(quon_core_t* core, const std::uint8_t target[32]);
  int (*dht_announce_presence_all)(quon_core_t* core);
  int (*dht_mutable_count)(quon_core_t* core);
  void (*dht_mutable_iterate)(quon_core_t* core, quon_dht_mutable_fn fn, void* context);
  // The loop's calls: a socket accepted on the core-to-core listener (the
  // link owns it from then on), a connection's buffered data, and a
  // finished handshake (false when it was closed as a duplicate).
  void (*accept_connection)(quon_core_t* core, int fd);
  // The ICE upgrade: a remote offer handed over with the request it
  // answers later (0 started), and closing an upgrade record. Without
  // them the core has no ICE.
  int (*ice_offer)(quon_core_t* core, quon_connection_t* connection, rpc_server_req_t* request, const char* sdp);
  void (*ice_close)(quon_core_t* core, quon_ice_conn_t* record);
  void (*process_connection)(quon_core_t* core, quon_connection_t* connection);
  bool (*connection_established)(quon_core_t* core, quon_connection_t* connection);
  void* context;  // for whoever installed the links
};

// ---- Pool connections ------------------------------------------------------

// A free pool connection claimed for (luid, ruid), or null.
quon_connection_t* quon_connection_init(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);
// Starts connecting a claimed connection; 0 started, -1 without a link.
int quon_open_connection(quon_core_t* core, quon_connection_t* connection, const std::uint8_t ip[4],
                         std::uint16_t port, int via_relay);
void quon_close_connection(quon_core_t* core, quon_connection_t* connection);
void quon_connections_close_all(quon_core_t* core);
// The number of connection attempts started.
int quon_connections_connect_to_host(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                     const std::uint8_t* rhid);
// The maintenance pass (the core's connections_check link).
void quon_connections_check(quon_core_t* core);
// Encrypts and sends one message (core/peers/handshake.h): 0 all written, -3
// partly with the rest buffered, -2 busy, -4 the transport failed, 1 any
// other failure. An installed send_message link takes the message instead.
int quon_core_send_message(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                           std::size_t length);
// Of the connected, ordinary (not contact-request) connections for the three
// ids, the one that received data most recently; null when none.
quon_connection_t* quon_core_lookup_connected_ctx_by_luid_ruid_rhid(quon_core_t* core, const std::uint8_t* luid,
                                                                  const std::uint8_t* ruid,
                                                                  const std::uint8_t* rhid);
// The first entry in pool order that is not free and joins the three ids (any host
// when `rhid` is null).
quon_connection_t* quon_core_lookup_ctx_by_luid_ruid_rhid(quon_core_t* core, const std::uint8_t* luid,
                                                         const std::uint8_t* ruid, const std::uint8_t* rhid);

// ---- Nearby table ------------------------------------------------------------

quon_nearby_entry_t* quon_nearby_get(quon_core_t* core);
// Copies the entry (taking over its owned class text and meta) into the
// first free slot; a full table drops it with a log line and frees them.
void quon_nearby_add(quon_core_t* core, quon_nearby_entry_t* entry);
void quon_nearby_clear(quon_core_t* core);
// Frees one entry's owned texts and marks it free.
void quon_nearby_entry_release(quon_nearby_entry_t* entry);
void quon_nearby_announce(quon_core_t* core, const std::uint8_t* uid);
void quon_nearby_announce_all(quon_core_t* core);

// ---- Relay clients -------------------------------------------------------------

void quon_relay_client_add_identity(quon_core_t* core, const std::uint8_t* uid);
void quon_relay_client_add_all_identities(quon_core_t* core, const char* address);
void quon_relay_client_open(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* uid);
void quon_relay_client_close(quon_core_t* core, quon_relay_client_t* client);
// Unlinks a (closed) client from the core's list and frees it.
void quon_relay_client_free(quon_core_t* core, quon_relay_client_t* client);
// Closes and frees every client serving `uid`; the number removed.
int quon_relay_client_remove_identity(quon_core_t* core, const std::uint8_t* uid);
const char* quon_relay_state_name(std::uint8_t state);

// ---- DHT, ICE, uTP ---------------------------------------------------------------

int quon_dht_init(quon_core_t* core, std::uint16_t port);
int quon_dht_bootstrap(quon_core_t* core, const char* host, std::uint16_t port);
int quon_dht_get_state(quon_core_t* core);
void quon_dht_get_stats(quon_core_t* core, int* good, int* dubious, int* cached);
int quon_dht_search(quon_core_t* core, const std::uint8_t target[32]);
int quon_dht_announce_presence_all(quon_core_t* core);
int quon_dht_mutable_count(quon_core_t* core);
void quon_dht_mutable_iterate(quon_core_t* core, quon_dht_mutable_fn fn, void* context);
const char* quon_dht_state_name(int state);

const char* quon_ice_conn_state_name(int state);
const char* quon_ice_upgrade_state_name(int state);
const char* quon_utp_state_name(int state);

// Frees what the tables own (nearby texts and meta, the relay list with its
// open control sockets).
void quon_network_free(quon_core_t* core);

}  // namespace quon
