// The app permission database "quon_apps.db", the registry of connected
// apps and the apps' peer pins.
//
// Every app the core ever approved or denied has a permission entry: its
// admin and denied flags, protocols, the identities it was granted, which
// contacts it may see under each of them and the peers it wants kept
// connected. The entries live in one table keyed by app id (iterated in the
// order they were added) and the whole table is rewritten to the file after
// every change. Beside it the registry holds the apps connected right now;
// every app-facing operation reads the caller's rights from there.
// The database is in apps_db.cpp, the registry in app_registry.cpp, the
// pins in peer_pins.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/key_table.h"

namespace quon {

struct quon_core_t;

inline constexpr int kQuonAppRegistrySize = 10;
inline constexpr int kQuonAppMaxProtocols = 2;
inline constexpr int kQuonAppMaxIdentities = 8;
inline constexpr int kQuonAppMaxContacts = 32;
inline constexpr int kQuonAppMaxPins = 32;
inline constexpr std::size_t kQuonAppNameSize = 32;   // 31 bytes and a NUL
inline constexpr std::size_t kQuonProtocolSize = 11;  // 10 bytes and a NUL
inline constexpr std::size_t kQuonProtocolMax = 10;
inline constexpr char kQuonAppsDbFile[] = "quon_apps.db";

// Contact modes of a contact setting.
enum : std::int32_t {
  QUON_CONTACTS_NONE = 0,
  QUON_CONTACTS_ALL = 1,
  QUON_CONTACTS_ALLOW = 2,
  QUON_CONTACTS_DENY = 3,
};

// Pin policies; the smaller value wins when pins are merged.
enum : std::uint8_t {
  QUON_PIN_ALWAYS = 0,
  QUON_PIN_EAGER = 1,
};

struct quon_app_contact_setting_t {
  std::uint8_t uid[32];  // the granted identity it is for
  std::int32_t mode;     // QUON_CONTACTS_*
  std::uint8_t contacts[kQuonAppMaxContacts][32];
  std::uint8_t contact_count;
  quon_app_contact_setting_t* next;
};

struct quon_peer_pin_t {
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  std::uint8_t rhid[32];
  std::uint8_t policy;    // QUON_PIN_*
  std::uint8_t priority;  // lower is preferred
  quon_peer_pin_t* next;
};

// One pin of the merged list that the connection maintenance walks.
struct quon_effective_pin_t {
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  std::uint8_t rhid[32];
  std::uint8_t policy;
  std::uint8_t priority;
  quon_effective_pin_t* next;
};

struct quon_app_permission_t {
  quon_key_node_t node;     // first: its place in the table, keyed by app_id
  std::uint8_t app_id[32];  // SHA-256 of the app's public key
  char name[kQuonAppNameSize];
  std::uint8_t admin;
  std::uint8_t denied;
  char protocols[kQuonAppMaxProtocols][kQuonProtocolSize];
  std::uint8_t protocol_count;
  std::uint8_t identities[kQuonAppMaxIdentities][32];
  std::uint8_t identity_count;
  quon_app_contact_setting_t* contact_settings;  // newest first
  quon_peer_pin_t* pins;                         // newest first
};

using quon_app_table_t = quon_key_table_t;

// A connected app. In use while its name's first byte is not 0.
struct quon_app_entry_t {
  std::uint8_t app_id[32];
  char name[kQuonAppNameSize];
  char protocol1[kQuonProtocolSize];
  char protocol2[kQuonProtocolSize];
  std::uint8_t admin;
};

// Whether two protocol fields name the same protocol (at most 10 bytes).
bool quon_protocol_equal(const char* a, const char* b);

// ---- Permission database -------------------------------------------------

// Loads the file into an empty table: 0 (also without a file), -1 when it
// cannot be read. A file that does not parse is moved aside (logged); one
// that cannot be opened or read stays as it is, and saves are refused until
// a load succeeds, so that the file is never replaced by less.
int quon_app_db_init(quon_core_t* core);
// Frees every entry with its settings and pins (nothing is written).
void quon_app_db_destroy(quon_core_t* core);
// Rewrites the file from the table: 0 or -1.
int quon_app_db_save(quon_core_t* core);
// The encoding quon_app_db_save writes, into a buffer from
// quon_platform_malloc (the caller frees it); null on failure.
std::uint8_t* quon_app_db_encode(quon_core_t* core, std::size_t* length);

int quon_app_db_count(quon_core_t* core);
int quon_app_db_count_admin(quon_core_t* core);
quon_app_permission_t* quon_app_db_find(quon_core_t* core, const std::uint8_t* app_id);
quon_app_permission_t* quon_app_db_find_or_add(quon_core_t* core, const std::uint8_t* app_id);
// The entries in the order they were added: the first, and the one after.
quon_app_permission_t* quon_app_db_first(quon_core_t* core);
quon_app_permission_t* quon_app_db_next(const quon_app_permission_t* e);

quon_app_permission_t* quon_app_db_approve(quon_core_t* core, const std::uint8_t* app_id, const char* name,
                                           const char (*protocols)[kQuonProtocolSize], int protocol_count,
                                           std::uint8_t admin);
int quon_app_db_deny(quon_core_t* core, const std::uint8_t* app_id, const char* name);
// 0; -1 no entry; -2 limit reached.
int quon_app_db_grant_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid);
// 0; -1 no entry or not granted. The app's contact setting and pins under
// that identity go with it.
int quon_app_db_revoke_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid);
int quon_app_db_has_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid);
int quon_app_db_set_admin(quon_core_t* core, const std::uint8_t* app_id, std::uint8_t admin);
int quon_app_db_remove(quon_core_t* core, const std::uint8_t* app_id);
// 0; -1 no entry; -2 identity not granted; -3 out of memory.
int quon_app_db_set_contacts(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid,
                             std::int32_t mode, const std::uint8_t (*contacts)[32], int count);
quon_app_contact_setting_t* quon_app_db_get_contact_setting(quon_core_t* core, const std::uint8_t* app_id,
                                                            const std::uint8_t* uid);
int quon_app_db_can_see_contact(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                                const std::uint8_t* ruid);
int quon_app_can_communicate(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                             const std::uint8_t* ruid);

// ---- Registry of connected apps ----------------------------------------

quon_app_entry_t* quon_app_get_registry(quon_core_t* core);
bool quon_app_entry_is_valid(quon_core_t* core, const quon_app_entry_t* entry);
// The first in-use entry with that id, or none.
quon_app_entry_t* quon_app_get_entry(quon_core_t* core, const std::uint8_t* app_id);
// Whether the pointer is an in-use entry of the registry.
bool quon_app_exists(quon_core_t* core, const quon_app_entry_t* entry);
// Whether a free entry is left.
bool quon_app_registry_has_room(quon_core_t* core);
// 1 added, 0 refused (already registered, or the registry is full).
int quon_app_register_add(quon_core_t* core, const quon_app_permission_t* permission);

// ---- Peer pins -----------------------------------------------------------

// 0; -1 no entry; -2 limit; -3 out of memory.
int quon_peer_pin_add(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                      const std::uint8_t* ruid, const std::uint8_t* rhid, std::uint8_t policy,
                      std::uint8_t priority);
// 0; -1 no entry, no pins or no such pin.
int quon_peer_pin_remove(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                         const std::uint8_t* ruid, const std::uint8_t* rhid);
quon_peer_pin_t* quon_peer_pin_list(quon_core_t* core, const std::uint8_t* app_id);
// Every app's pins merged by (luid, ruid, rhid); free with
// quon_effective_pin_free.
quon_effective_pin_t* quon_peer_pin_build_effective(quon_core_t* core);
void quon_effective_pin_free(quon_effective_pin_t* list);
void quon_peer_pin_free(quon_peer_pin_t* list);

}  // namespace quon
