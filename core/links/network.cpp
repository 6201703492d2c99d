/*
 * Forwards calls to the connection side through function pointers in `core->net`, and works
 * directly on the tables the core holds: the connection pool, the nearby entries and the relay
 * client list. Each forwarder tests its pointer at the time of the call, so links may be installed
 * late or left out. Several DHT calls also depend on whether `core->dht` exists. Changes to the
 * nearby table are announced to admin apps through the upward link. The state-name functions turn
 * numeric states into text and need no core.
 */
#include "core/links/network.h"

#include <unistd.h>

#include <cstring>

#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"

namespace quon {

// ---- Pool connections ------------------------------------------------------

quon_connection_t* quon_connection_init(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  return core->net.connection_init != nullptr ? core->net.connection_init(core, luid, ruid) : nullptr;
}

int quon_open_connection(quon_core_t* core, quon_connection_t* connection, const std::uint8_t ip[4],
                         std::uint16_t port, int via_relay) {
  // The same -1 may come from the link itself, so a caller can't tell a missing link from a failed
  // start.
  if (core->net.open_connection == nullptr) return -1;
  return core->net.open_connection(core, connection, ip, port, via_relay);
}

void quon_close_connection(quon_core_t* core, quon_connection_t* connection) {
  if (core->net.close_connection != nullptr) core->net.close_connection(core, connection);
}

void quon_connections_close_all(quon_core_t* core) {
  if (core->net.close_all != nullptr) core->net.close_all(core);
}

int quon_connections_connect_to_host(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                     const std::uint8_t* rhid) {
  return core->net.connect_to_host != nullptr ? core->net.connect_to_host(core, luid, ruid, rhid) : 0;
}

// This pointer sits in `core->links`, not in `core->net` like its neighbours, so installing the
// net links alone doesn't enable it.
void quon_connections_check(quon_core_t* core) {
  if (core->links.connections_check != nullptr) core->links.connections_check(core);
}

// Scans the whole pool, since a later entry may beat the current best. Not being superseded counts
// before recent input: with A (superseded, input 50), B (input 20) and C (input 20) in that order,
// B replaces A, then C replaces B on the tie. All three ids are compared here, so `rhid` must not
// be null.
quon_connection_t* quon_core_lookup_connected_ctx_by_luid_ruid_rhid(quon_core_t* core, const std::uint8_t* luid,
                                                                  const std::uint8_t* ruid,
                                                                  const std::uint8_t* rhid) {
  quon_connection_t* best = nullptr;
  for (quon_connection_t& c : core->connections) {
    if (c.state != QUON_CONNECTION_CONNECTED || c.contact_request) continue;
    if (std::memcmp(c.luid, luid, 32) != 0 || std::memcmp(c.ruid, ruid, 32) != 0 ||
        std::memcmp(c.rhid, rhid, 32) != 0) {
      continue;
    }
    // The loser of a duplicate pair serves only while nothing else does; on
    // a tie the later entry wins.
    if (best == nullptr || (best->superseded && !c.superseded) ||
        ((best->superseded != 0) == (c.superseded != 0) && c.last_input >= best->last_input)) {
      best = &c;
    }
  }
  return best;
}

quon_connection_t* quon_core_lookup_ctx_by_luid_ruid_rhid(quon_core_t* core, const std::uint8_t* luid,
                                                         const std::uint8_t* ruid, const std::uint8_t* rhid) {
  for (quon_connection_t& c : core->connections) {
    // Any state but free matches, so the result may still be connecting or be a contact request.
    // Callers that need a usable connection want the connected lookup above.
    if (c.state != QUON_CONNECTION_FREE && std::memcmp(c.luid, luid, 32) == 0 && std::memcmp(c.ruid, ruid, 32) == 0 &&
        (rhid == nullptr || std::memcmp(c.rhid, rhid, 32) == 0)) {
      return &c;
    }
  }
  return nullptr;
}

// ---- Nearby table ------------------------------------------------------------

void quon_nearby_entry_release(quon_nearby_entry_t* e) {
  quon_platform_free(e->class_text);
  quon_platform_free(e->meta);
  // Clearing the whole record also nulls the two freed pointers, so a second release can't free
  // the same memory again.
  std::memset(e, 0, sizeof *e);
}

quon_nearby_entry_t* quon_nearby_get(quon_core_t* core) { return core->nearby; }

// Entries are not compared with those already stored: adding the same host twice takes two slots.
// Whether or not a slot is found, the caller's entry ends up owning nothing.
void quon_nearby_add(quon_core_t* core, quon_nearby_entry_t* entry) {
  for (quon_nearby_entry_t& slot : core->nearby) {
    if (slot.in_use) continue;
    // A shallow copy: until the caller's pointers are cleared below, both records point at the
    // same class text and meta.
    slot = *entry;
    slot.in_use = 1;
    // Guarantees a terminator whatever the caller filled in, which leaves at most 47 characters of
    // the 48-byte name.
    slot.name[sizeof slot.name - 1] = '\0';
    entry->class_text = nullptr;
    entry->meta = nullptr;
    entry->meta_length = 0;
    quon_link_emit_admin_only(core, "nearby");
    return;
  }
  // Reached only when every slot is in use. The table is unchanged, so no signal goes out.
  quon_platform_log("Dropped a nearby entry due to memory being full.");
  quon_platform_free(entry->class_text);
  quon_platform_free(entry->meta);
  entry->class_text = nullptr;
  entry->meta = nullptr;
  entry->meta_length = 0;
}

// The signal is sent even if the table was already empty.
void quon_nearby_clear(quon_core_t* core) {
  for (quon_nearby_entry_t& e : core->nearby) quon_nearby_entry_release(&e);
  quon_link_emit_admin_only(core, "nearby");
}

void quon_nearby_announce(quon_core_t* core, const std::uint8_t* uid) {
  if (core->net.nearby_announce != nullptr) core->net.nearby_announce(core, uid);
}

void quon_nearby_announce_all(quon_core_t* core) {
  if (core->net.nearby_announce_all != nullptr) core->net.nearby_announce_all(core);
}

// ---- Relay clients -------------------------------------------------------------

void quon_relay_client_add_identity(quon_core_t* core, const std::uint8_t* uid) {
  if (core->net.relay_add_identity != nullptr) core->net.relay_add_identity(core, uid);
}

void quon_relay_client_add_all_identities(quon_core_t* core, const char* address) {
  if (core->net.relay_add_all_identities != nullptr) core->net.relay_add_all_identities(core, address);
}

void quon_relay_client_open(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* uid) {
  if (core->net.relay_client_open != nullptr) core->net.relay_client_open(core, client, uid);
}

void quon_relay_client_close(quon_core_t* core, quon_relay_client_t* client) {
  if (core->net.relay_client_close != nullptr) core->net.relay_client_close(core, client);
}

void quon_relay_client_free(quon_core_t* core, quon_relay_client_t* client) {
  // Walks the links rather than the nodes, so removing the head needs no special case. A client
  // that is not on the list is left alone and not freed.
  for (quon_relay_client_t** p = &core->relay_clients; *p != nullptr; p = &(*p)->next) {
    if (*p == client) {
      *p = client->next;
      quon_platform_free(client);
      return;
    }
  }
}

int quon_relay_client_remove_identity(quon_core_t* core, const std::uint8_t* uid) {
  int removed = 0;
  quon_relay_client_t* c = core->relay_clients;
  while (c != nullptr) {
    // Read before the free below, which would take `c->next` with it.
    quon_relay_client_t* next = c->next;
    if (std::memcmp(c->uid, uid, 32) == 0) {
      quon_relay_client_close(core, c);
      quon_relay_client_free(core, c);
      ++removed;
    }
    c = next;
  }
  return removed;
}

const char* quon_relay_state_name(std::uint8_t state) {
  static const char* const kNames[] = {"initial", "connecting", "open",          "read_session_id",
                                       "connected", "closing",  "wait_reconnect"};
  // The state is unsigned, so one bound is enough: 6 gives "wait_reconnect", 7 gives "unknown".
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "unknown";
}

// ---- DHT, ICE, uTP ---------------------------------------------------------------

int quon_dht_init(quon_core_t* core, std::uint16_t port) {
  // A second start is refused while a DHT context exists.
  if (core->dht != nullptr || core->net.dht_init == nullptr) return -1;
  return core->net.dht_init(core, port);
}

int quon_dht_bootstrap(quon_core_t* core, const char* host, std::uint16_t port) {
  if (core->dht == nullptr || core->net.dht_bootstrap == nullptr) return -1;
  return core->net.dht_bootstrap(core, host, port);
}

int quon_dht_get_state(quon_core_t* core) {
  if (core->dht == nullptr || core->net.dht_get_state == nullptr) return QUON_DHT_UNINIT;
  return core->net.dht_get_state(core);
}

void quon_dht_get_stats(quon_core_t* core, int* good, int* dubious, int* cached) {
  *good = *dubious = *cached = 0;
  // The counts were zeroed first, so the caller reads defined values even when this call is
  // skipped.
  if (core->dht != nullptr && core->net.dht_get_stats != nullptr) core->net.dht_get_stats(core, good, dubious, cached);
}

int quon_dht_search(quon_core_t* core, const std::uint8_t target[32]) {
  if (core->dht == nullptr || core->net.dht_search == nullptr) return -1;
  return core->net.dht_search(core, target);
}

int quon_dht_announce_presence_all(quon_core_t* core) {
  // Asking for the state also covers a missing context, which reads as uninit and so is not ready.
  if (quon_dht_get_state(core) != QUON_DHT_READY || core->net.dht_announce_presence_all == nullptr) return -1;
  return core->net.dht_announce_presence_all(core);
}

int quon_dht_mutable_count(quon_core_t* core) {
  // Unlike the calls above, this one and the iteration below don't test `core->dht`, so their
  // links can be called before a context exists.
  return core->net.dht_mutable_count != nullptr ? core->net.dht_mutable_count(core) : 0;
}

void quon_dht_mutable_iterate(quon_core_t* core, quon_dht_mutable_fn fn, void* context) {
  if (core->net.dht_mutable_iterate != nullptr) core->net.dht_mutable_iterate(core, fn, context);
}

const char* quon_dht_state_name(int state) {
  static const char* const kNames[] = {"uninit", "starting", "bootstrapping", "ready", "error"};
  // The bound repeats the number of names and must change with the table: 4 gives "error", while 5
  // and -1 give "unknown".
  return state >= 0 && state < 5 ? kNames[state] : "unknown";
}

const char* quon_ice_conn_state_name(int state) {
  static const char* const kNames[] = {"IDLE",      "GATHERING", "POLLING_ANSWER", "CONNECTING",
                                       "CONNECTED", "READY",     "FAILED",         "CLOSED"};
  return state >= 0 && state < 8 ? kNames[state] : "UNKNOWN";
}

const char* quon_ice_upgrade_state_name(int state) {
  static const char* const kNames[] = {"none", "sent_upgrade", "sent_last", "complete"};
  return state >= 0 && state < 4 ? kNames[state] : "unknown";
}

const char* quon_utp_state_name(int state) {
  static const char* const kNames[] = {"new", "connecting", "connected", "closing", "closed", "error"};
  return state >= 0 && state < 6 ? kNames[state] : "unknown";
}

void quon_network_free(quon_core_t* core) {
  // Releases the entries directly instead of calling the clear function, so no signal is sent
  // during teardown.
  for (quon_nearby_entry_t& e : core->nearby) quon_nearby_entry_release(&e);
  quon_relay_client_t* c = core->relay_clients;
  while (c != nullptr) {
    quon_relay_client_t* next = c->next;
    // Closes the descriptor here without going through the close link. A socket of -1 is already
    // closed and is skipped.
    if (c->socket >= 0) ::close(c->socket);
    quon_platform_free(c);
    c = next;
  }
  // Leaves an empty list, so a repeated call finds no freed clients.
  core->relay_clients = nullptr;
}

quon_connection_t* quon_core_get_connection_pool(quon_core_t* core) { return core->connections; }

// Compares addresses as integers, because the pointer may belong to an unrelated object. The
// remainder test accepts only the start of an entry: with entry size S, first + 2S passes, but
// first + 2S + 1 fails, as do null and the end address.
bool quon_connection_is_from_pool(const quon_core_t* core, const void* pointer) {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  auto first = reinterpret_cast<std::uintptr_t>(&core->connections[0]);
  auto end = reinterpret_cast<std::uintptr_t>(&core->connections[kQuonConnections]);
  return p >= first && p < end && (p - first) % sizeof(quon_connection_t) == 0;
}

}  // namespace quon
