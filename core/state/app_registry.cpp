// The registry of connected apps: the fixed table of the apps logged in
// now, with the protocols each serves.
#include "core/state/apps_db.h"

#include <cstring>

#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/base/text.h"

namespace quon {

// ---- Registry of connected apps ----------------------------------------

quon_app_entry_t* quon_app_get_registry(quon_core_t* core) { return core->apps; }

// An empty name is what marks a table slot as free, here and in the searches below, so no separate
// in-use flag exists.
bool quon_app_entry_is_valid(quon_core_t* /*core*/, const quon_app_entry_t* entry) {
  return entry != nullptr && entry->name[0] != '\0';
}

// Free slots are skipped by name before the ids are compared, so an all-zero id cannot match an
// unused slot. A null id gives null.
quon_app_entry_t* quon_app_get_entry(quon_core_t* core, const std::uint8_t* app_id) {
  if (app_id == nullptr) return nullptr;
  for (auto& a : core->apps) {
    if (a.name[0] != '\0' && std::memcmp(a.app_id, app_id, 32) == 0) return &a;
  }
  return nullptr;
}

// Compares addresses before reading anything, so a pointer that is not into the table is never
// dereferenced. It answers false for such a pointer and for a slot that has been freed.
bool quon_app_exists(quon_core_t* core, const quon_app_entry_t* entry) {
  for (auto& a : core->apps) {
    if (&a == entry) return a.name[0] != '\0';
  }
  return false;
}

bool quon_app_registry_has_room(quon_core_t* core) {
  for (auto& a : core->apps) {
    if (a.name[0] == '\0') return true;
  }
  return false;
}

// Returns 1 once the app is in the table, 0 when its id is already there or no slot is free. The
// permission's data is copied into the slot, so the entry does not depend on the permission
// afterwards.
int quon_app_register_add(quon_core_t* core, const quon_app_permission_t* permission) {
  char name[kQuonAppNameSize];
  quon_text_copy_field(name, sizeof name, permission->name, sizeof permission->name);
  if (quon_app_get_entry(core, permission->app_id) != nullptr) {
    quon_platform_log("App %s was already registered", name);
    return 0;
  }
  quon_app_entry_t* slot = nullptr;
  for (auto& a : core->apps) {
    if (a.name[0] == '\0') {
      slot = &a;
      break;
    }
  }
  if (slot == nullptr) {
    quon_platform_log("App registry full; cannot register %s", name);
    return 0;
  }
  // Wipes what the slot's previous app left, so a protocol field not filled below stays empty.
  std::memset(slot, 0, sizeof *slot);
  std::memcpy(slot->app_id, permission->app_id, 32);
  std::memcpy(slot->name, name, sizeof name);
  if (permission->protocol_count >= 1) {
    quon_text_copy_field(slot->protocol1, kQuonProtocolSize, permission->protocols[0], kQuonProtocolSize);
  }
  if (permission->protocol_count >= 2) {
    quon_text_copy_field(slot->protocol2, kQuonProtocolSize, permission->protocols[1], kQuonProtocolSize);
  }
  slot->admin = permission->admin ? 1 : 0;
  // The new app learns of remote apps from fresh answers.
  for (auto& c : core->connections) {
    // Only connections whose protocol is running are asked.
    if (c.state != QUON_CONNECTION_FREE && c.protocol_state == kQuonProtocolRunning) {
      quon_link_send_peers_request(core, &c);
    }
  }
  return 1;
}

}  // namespace quon
