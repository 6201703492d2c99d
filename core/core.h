// The Quon core instance: one per process, owned by the core's thread.
//
// Each part of the core keeps its state in a member of quon_core_t and
// exposes quon_<part>_<verb> functions that take the core first. Parts
// that are not part of this library yet are reached through `links`, so the
// connection side can be a test double until it is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/connection.h"
#include "core/identity.h"
#include "core/rpc.h"
#include "core/timer.h"

namespace quon {

inline constexpr std::uint16_t kQuonDefaultHostPort = 37009;
inline constexpr std::size_t kQuonDirSize = 1024;

// Calls from the base parts into the connection side and the signals part.
// An unset link does nothing.
struct quon_core_links_t {
  // The connection maintenance pass (once a minute from the seconds tick).
  void (*connections_check)(quon_core_t* core);
  // [name] to admin apps and to remote cores subscribed to signals.
  void (*signals_emit_admin_only)(quon_core_t* core, const char* name);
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
  std::uint8_t no_outside_services;
  std::uint8_t advertise;
  // Where the core's files live; empty means the working directory.
  char dir[kQuonDirSize];
  quon_core_links_t links;
};

// Clears the instance and sets the defaults (host port 37009, first
// connection id 1).
void quon_core_base_init(quon_core_t* core);
// Frees what the base parts own: timers, the identity index, the RPC
// servers and every connection's buffers.
void quon_core_base_free(quon_core_t* core);

// Sets the directory of the core's files, creating it with mode 0700 when
// missing. -1 for a path that is too long or a directory that cannot be made.
int quon_core_set_dir(quon_core_t* core, const char* dir);
// "<dir>/<name>", or the bare name without a directory. -1 when too long.
int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size);

}  // namespace quon
