// The Quon core instance: one per process, owned by the core's thread.
//
// Each part of the core keeps its state in a member of quon_core_t and
// exposes quon_<part>_<verb> functions that take the core first. The parts
// live in the sub-folders, lowest first: base, links, state, then apps,
// discovery and nat side by side, peers, appserver, ops. A part includes
// only its own folder, the folders below it and this header; it calls a
// higher part only through `links` and `net` (core/links/), which start-up
// installs, so a part can be tested alone with a double behind them. This
// header, the start-up (core_app.h) and the loop (loop.h) are the top.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ops/admin.h"
#include "core/appserver/admission.h"
#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/links/connection.h"
#include "core/state/identity.h"
#include "core/links/network.h"
#include "core/ops/ops.h"
#include "core/state/requests.h"
#include "core/base/rpc.h"
#include "core/base/timer.h"
#include "core/state/dir.h"
#include "core/apps/verify_bridge.h"

struct iovec;

namespace quon {

struct quon_ice_t;
struct quon_utp_t;
struct quon_stun_server_t;
struct quon_kx_worker_t;

inline constexpr std::uint16_t kQuonDefaultHostPort = 37009;
inline constexpr std::size_t kQuonDirSize = 1024;

// Calls from the base parts into the connection side and the signals part.
// An unset link does nothing (core/links/links.h says what each falls back to).
struct quon_core_links_t {
  // The connection maintenance pass (once a minute from the seconds tick).
  void (*connections_check)(quon_core_t* core);
  // [name] to admin apps and to remote cores subscribed to signals.
  void (*signals_emit_admin_only)(quon_core_t* core, const char* name);
  // The app server: one framed message to a slot; a slot's login; one
  // message to the connected app with that id.
  void (*app_server_send_to_slot)(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length);
  void (*app_server_slot_logged_in)(quon_core_t* core, int slot, const std::uint8_t* app_id);
  void (*send_core_to_app)(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* bytes,
                           std::size_t length);
  // The same message given as pieces, written without gathering them first.
  void (*send_core_to_app_parts)(quon_core_t* core, const std::uint8_t* app_id, const struct iovec* parts,
                                 int count);
  // Tells subscribed remote cores that a local app went online or offline.
  void (*send_peer_update)(quon_core_t* core, quon_app_entry_t* entry, int online);
  // Asks the remote core of a running connection for its apps again.
  void (*send_peers_rpc_req)(quon_core_t* core, quon_connection_t* connection);
  // The host key: its id (made on first use), a signature, the listening
  // port, and the rewrite of the configuration file.
  void (*get_host_id)(quon_core_t* core, std::uint8_t* out);
  void (*host_sign)(quon_core_t* core, const std::uint8_t* data, std::size_t length, std::uint8_t* signature);
  std::uint16_t (*get_host_port)(quon_core_t* core);
  int (*config_save)(quon_core_t* core);
  void* context;  // for whoever installed the links
};

struct quon_core_t {
  std::uint8_t skip_connection_acl;
  std::uint8_t bind_to_any;
  std::uint8_t approve_all_apps;
  std::uint8_t host_id[32];        // Ed25519 public key of the host key
  std::uint8_t host_seed[32];
  std::uint8_t host_privkey[64];   // seed || public key
  std::uint8_t has_host_key;
  char host_name[48];
  std::uint16_t host_port;
  quon_identity_index_t identities;
  rpc_server_t* c2c_server;
  rpc_server_t* app_server;
  rpc_server_t* c2c_insecure_server;
  std::uint32_t seconds;           // the seconds counter
  std::uint32_t last_connection_check;
  quon_timer_t* timers;
  quon_connection_t connections[kQuonConnections];
  int next_connection_id;
  // > 0 while sealed frames wait for the end of a batch of work
  // (quon_connections_batch_begin in core/peers/handshake.h).
  int connection_batch_depth;
  quon_knock_t knocks[kQuonKnockSlots];
  std::uint8_t no_outside_services;
  // Relay servers read from quon.conf; what is written back comes from the
  // running relay clients (core/state/config.h).
  char relay_servers[4][64];
  int relay_server_count;
  std::uint8_t advertise;
  // Where the core's files live; empty means the working directory.
  char dir[kQuonDirSize];
  quon_core_links_t links;
  // The connection side's tables and actions (core/links/network.h).
  quon_nearby_entry_t nearby[kQuonNearbyEntries];
  quon_relay_client_t* relay_clients;
  void* dht;  // absent until the DHT is created
  quon_ice_conn_t ice[kQuonIceSlots];
  quon_utp_socket_t utp[kQuonUtpSlots];
  // The ICE agents, the uTP streams' context and the STUN server
  // (core/nat/ice.h, utp.h, stun.h); absent until started.
  quon_ice_t* ice_ctx;
  quon_utp_t* utp_ctx;
  quon_stun_server_t* stun_server;
  // The thread that does the key exchanges' arithmetic while the loop runs
  // (core/peers/key_exchange.h); absent outside the loop.
  quon_kx_worker_t* kx_worker;
  quon_net_links_t net;
  quon_request_db_t requests;
  quon_verify_bridge_t verify_bridge;
  // The app side: the registry of connected apps, the permission table,
  // the admission state of each app slot with what admins were shown of
// the pending ones, pending admin requests and the
  // app-facing server's own copy of its operation records.
  quon_app_entry_t apps[kQuonAppRegistrySize];
  quon_app_table_t app_db;
  // Set when the last load of the app db failed and left the file in its
  // place: saves are refused so that the file is never replaced by less.
  std::uint8_t app_db_blocked;
  quon_app_auth_slot_t auth_slots[kQuonAuthSlots];
  quon_app_auth_shown_t auth_shown[kQuonAuthSlots];
  std::uint8_t auth_shown_next;  // the entry reused when all are taken
  quon_admin_request_t* admin_requests;
  std::int32_t admin_request_counter;
  rpc_handler_t app_ops[kQuonAppOpCount];
};

// Clears the instance and sets the defaults (host port 37009, first
// connection id 1).
void quon_core_base_init(quon_core_t* core);
// Frees what the base parts own: timers, the identity index, the RPC
// servers, every connection's buffers, the app permission table and the
// pending admin requests.
void quon_core_base_free(quon_core_t* core);
// Frees what a connection owns (its protocol state among it) and returns it
// to the free state.
void quon_connection_release(quon_connection_t* connection);

}  // namespace quon
