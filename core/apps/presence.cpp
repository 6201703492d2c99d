/*
 * Tells connected apps when peers come and go and when a connection can take data again. Remote
 * peers come from a connection's list of remote apps; local ones are the other entries of
 * core->apps, sent once per pair of identities the two apps may use. In both cases the receiving
 * app's access is checked before anything is sent. Writable waits are bits in a mask on the
 * connection, numbered by registry position, so a leaving app's bit has to be cleared before its
 * entry is used again.
 */
#include "core/apps/presence.h"

#include <cstring>

#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/apps/signals.h"
#include "core/base/text.h"

namespace quon {

namespace {

// {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}}
std::size_t remote_peer_message(const quon_connection_t* c, const quon_remote_app_t* ra, int online,
                                std::uint8_t* buf, std::size_t size) {
  char protocol[kQuonProtocolSize];
  quon_text_copy_field(protocol, sizeof protocol, ra->protocol, sizeof ra->protocol);
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  quon_peer_message_begin(&w, "peer", c->luid, c->ruid, c->rhid);
  cbor_append_binary(&w, "rsid", ra->rsid, 32);
  cbor_append_string(&w, "protocol", protocol);
  cbor_append_bool(&w, "online", online != 0);
  cbor_append_finish_object(&w);
  return cbor_writer_finish(&w);
}

// Either of the app's two protocols is enough to match a remote peer, whereas the pairing of two
// local apps further down compares protocol1 alone.
bool speaks(const quon_app_entry_t* e, const char* protocol) {
  return quon_protocol_equal(e->protocol1, protocol) || quon_protocol_equal(e->protocol2, protocol);
}

// Whether the app may hear of the connection's peer: it may use the local
// identity and see the remote one.
bool may_hear(quon_core_t* core, const quon_app_entry_t* e, const quon_connection_t* c) {
  return quon_core_signal_check_luid_access(core, e->app_id, c->luid) &&
         quon_app_db_can_see_contact(core, e->app_id, c->luid, c->ruid);
}

// The local identities (holding a private signer key), in index order.
int local_identities(quon_core_t* core, std::uint8_t (**out)[32]) {
  *out = nullptr;
  int n = quon_identity_local_count(core);
  if (n <= 0) return 0;
  // One block holds all ids, 32 bytes each: three identities take 96. The caller frees it. When
  // there is no memory, *out stays null and the count is 0, so the caller's loops do not run.
  auto* uids = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(static_cast<std::size_t>(n) * 32));
  if (uids == nullptr) return 0;
  *out = uids;
  return quon_identity_get_local_list(core, uids, n);
}

}  // namespace

void quon_peer_message_begin(cbor_writer_t* w, const char* type, const std::uint8_t* luid, const std::uint8_t* ruid,
                             const std::uint8_t* rhid) {
  cbor_append_string(w, "type", type);
  cbor_append_start_object(w, "peer");
  cbor_append_binary(w, "luid", luid, 32);
  cbor_append_binary(w, "ruid", ruid, 32);
  cbor_append_binary(w, "rhid", rhid, 32);
}

// Walks by the address of each link, so that a remote app can be unhooked in the middle of the
// list without tracking the one before it. Remote apps without a protocol are not announced, yet
// going offline removes them as well.
void quon_send_online_offline_signal_to_apps(quon_core_t* core, quon_connection_t* connection, int online) {
  quon_remote_app_t** at = &connection->remote_apps;
  while (*at != nullptr) {
    quon_remote_app_t* ra = *at;
    if (ra->protocol[0] != '\0') {
      std::uint8_t buf[288];
      std::size_t n = remote_peer_message(connection, ra, online, buf, sizeof buf);
      for (auto& e : core->apps) {
        if (n == 0) break;
        if (e.name[0] == '\0' || !speaks(&e, ra->protocol) || !may_hear(core, &e, connection)) continue;
        quon_link_send_to_app(core, e.app_id, buf, n);
      }
    }
    if (!online) {
      // Announced gone: the remote app is forgotten.
      *at = ra->next;
      quon_platform_free(ra);
    } else {
      // Moves on only when the node stays; after a removal *at already holds the next one.
      at = &ra->next;
    }
  }
}

void quon_send_online_offline_signal_to_app(quon_core_t* core, quon_connection_t* connection,
                                            quon_app_entry_t* entry, int online) {
  if (!quon_app_entry_is_valid(core, entry) || !may_hear(core, entry, connection)) return;
  for (quon_remote_app_t* ra = connection->remote_apps; ra != nullptr; ra = ra->next) {
    if (ra->protocol[0] == '\0' || !speaks(entry, ra->protocol)) continue;
    std::uint8_t buf[288];
    std::size_t n = remote_peer_message(connection, ra, online, buf, sizeof buf);
    if (n > 0) quon_link_send_to_app(core, entry->app_id, buf, n);
  }
}

void quon_send_peer_update_locals(quon_core_t* core, const std::uint8_t* target_app_id, quon_app_entry_t* other,
                                  int online) {
  if (std::memcmp(target_app_id, other->app_id, 32) == 0) return;
  std::uint8_t (*uids)[32] = nullptr;
  int count = local_identities(core, &uids);
  std::uint8_t host_id[32];
  // Both apps run on this host, so rhid is the host's own id.
  quon_link_host_id(core, host_id);
  char protocol[kQuonProtocolSize];
  quon_text_copy_field(protocol, sizeof protocol, other->protocol1, sizeof other->protocol1);
  // Each message pairs an identity the target may use (luid) with one the other app may use
  // (ruid). If the target may use A and B and the other app B and C, four go out: A-B, A-C, B-B
  // and B-C.
  for (int l = 0; l < count; ++l) {
    if (!quon_core_signal_check_luid_access(core, target_app_id, uids[l])) continue;
    for (int r = 0; r < count; ++r) {
      if (!quon_core_signal_check_luid_access(core, other->app_id, uids[r])) continue;
      std::uint8_t buf[338];
      cbor_writer_t w;
      cbor_writer_init(&w, buf, sizeof buf);
      cbor_append_string(&w, "type", "peer");
      cbor_append_start_object(&w, "peer");
      cbor_append_binary(&w, "luid", uids[l], 32);
      cbor_append_binary(&w, "ruid", uids[r], 32);
      cbor_append_binary(&w, "rsid", other->app_id, 32);
      cbor_append_binary(&w, "rhid", host_id, 32);
      cbor_append_string(&w, "protocol", protocol);
      cbor_append_string(&w, "type", "N");
      cbor_append_bool(&w, "online", online != 0);
      cbor_append_finish_object(&w);
      std::size_t n = cbor_writer_finish(&w);
      if (n > 0) quon_link_send_to_app(core, target_app_id, buf, n);
    }
  }
  quon_platform_free(uids);
}

void quon_send_peer_online_for_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  quon_app_entry_t* entry = quon_app_get_entry(core, app_id);
  if (entry == nullptr) return;
  for (auto& c : core->connections) {
    if (c.state == QUON_CONNECTION_CONNECTED && std::memcmp(c.luid, uid, 32) == 0) {
      quon_send_online_offline_signal_to_app(core, &c, entry, 1);
    }
  }
  // Local peers are matched by protocol1, so an app without one has none to hear of.
  if (entry->protocol1[0] == '\0') return;
  for (auto& other : core->apps) {
    if (other.name[0] == '\0' || &other == entry || !quon_protocol_equal(other.protocol1, entry->protocol1)) continue;
    // Both sides are told, since each is a peer of the other. These calls cover all identities the
    // two apps may use, not only uid, so pairs announced before are announced again.
    quon_send_peer_update_locals(core, entry->app_id, &other, 1);
    quon_send_peer_update_locals(core, other.app_id, entry, 1);
  }
}

void quon_connection_wait_writable(quon_core_t* core, quon_connection_t* connection, quon_app_entry_t* entry) {
  if (entry == nullptr) return;
  for (int i = 0; i < kQuonAppRegistrySize; ++i) {
    const quon_app_entry_t& e = core->apps[i];
    if (e.name[0] != '\0' && std::memcmp(e.app_id, entry->app_id, 32) == 0) {
      // The bit is the registry index: entry 3 sets 1 << 3, which is 8. The mask has 16 bits, so a
      // registry of more than 16 entries would need a wider field.
      connection->writable_waiters = static_cast<std::uint16_t>(connection->writable_waiters | (1u << i));
      return;
    }
  }
}

void quon_connection_notify_writable(quon_core_t* core, quon_connection_t* connection) {
  if (connection->writable_waiters == 0) return;
  std::uint16_t mask = connection->writable_waiters;
  // Cleared before sending, so that each wait gives one notice and a wait set from here on is kept
  // for the next.
  connection->writable_waiters = 0;
  std::uint8_t buf[160];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  quon_peer_message_begin(&w, "writable", connection->luid, connection->ruid, connection->rhid);
  cbor_append_finish_object(&w);
  std::size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    quon_platform_log("writable: cbor encode failed");
    return;
  }
  // Served in rotation, so that no app is always told first.
  int start = connection->writable_rotation % kQuonAppRegistrySize;
  // With start 2 in a registry of more than three entries the order is 2, 3 and on to the last,
  // then 0 and 1; the next notice starts at 3.
  for (int k = 0; k < kQuonAppRegistrySize; ++k) {
    int i = (start + k) % kQuonAppRegistrySize;
    const quon_app_entry_t& e = core->apps[i];
    if ((mask & (1u << i)) != 0 && e.name[0] != '\0') quon_link_send_to_app(core, e.app_id, buf, n);
  }
  connection->writable_rotation = static_cast<std::uint8_t>((start + 1) % kQuonAppRegistrySize);
}

void quon_app_register_remove(quon_core_t* core, const std::uint8_t* app_id) {
  quon_app_entry_t* entry = quon_app_get_entry(core, app_id);
  if (entry == nullptr) {
    quon_platform_log("Error: Could not find a service entry with the specified qsid");
    return;
  }
  quon_core_signals_emit_string_admin_only(core, "app");
  quon_link_send_peer_update(core, entry, 0);
  // The farewell messages need the entry intact: they read its app id and protocol, and the access
  // check for the leaving app looks it up by id. Clearing it first would make that check fail, and
  // its peers would not hear that it went offline.
  for (auto& other : core->apps) {
    if (other.name[0] == '\0' || !quon_protocol_equal(other.protocol1, entry->protocol1)) continue;
    quon_send_peer_update_locals(core, other.app_id, entry, 0);
  }
  // The waiting masks name registry entries: the next app in this entry
  // must not be told of connections of identities it may not use.
  auto bit = static_cast<std::uint16_t>(1u << (entry - core->apps));
  for (auto& c : core->connections) c.writable_waiters = static_cast<std::uint16_t>(c.writable_waiters & ~bit);
  std::memset(entry, 0, sizeof *entry);
  quon_core_app_rpc_cleanup_requests(core, entry);
}

}  // namespace quon
