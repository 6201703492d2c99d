// Peer pins: the (local identity, remote identity, remote host) triples an
// app asks the core to keep connected, stored with the app's permissions,
// and the merged list the network part works from.
#include "core/state/apps_db.h"

#include <cstring>

#include "core/base/hooks.h"
#include "core/state/identity.h"

namespace quon {

namespace {

// Each id is a full 32-byte comparison, and all three must agree. Two pins that differ only in the
// remote host are therefore separate pins.
bool same_triple(const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* rhid,
                 const std::uint8_t* l2, const std::uint8_t* r2, const std::uint8_t* h2) {
  return std::memcmp(luid, l2, 32) == 0 && std::memcmp(ruid, r2, 32) == 0 && std::memcmp(rhid, h2, 32) == 0;
}

// A pin holds only while the app could still make it: a contact removed,
// or hidden from the app by its contact setting since, is not dialled on
// the app's behalf. The pin is kept, and holds again if the contact is
// shown again.
bool pin_in_effect(quon_core_t* core, const quon_app_permission_t* e, const quon_peer_pin_t* p) {
  // An identity paired with itself needs no contact entry, so such a pin holds without either
  // check below.
  if (std::memcmp(p->luid, p->ruid, 32) == 0) return true;
  // Only an answer of exactly 1 counts as visible; any other value leaves the pin out of effect.
  return quon_identity_is_contact(core, p->luid, p->ruid) && quon_app_db_can_see_contact(core, e->app_id, p->luid, p->ruid) == 1;
}

}  // namespace

// ---- Peer pins -----------------------------------------------------------

int quon_peer_pin_add(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                      const std::uint8_t* ruid, const std::uint8_t* rhid, std::uint8_t policy,
                      std::uint8_t priority) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  int count = 0;
  for (auto* p = e->pins; p != nullptr; p = p->next) {
    // Adding a known triple updates it in place. This comes before the limit check, so an app that
    // already holds the maximum can still change the policy or priority of its pins.
    if (same_triple(p->luid, p->ruid, p->rhid, luid, ruid, rhid)) {
      p->policy = policy;
      p->priority = priority;
      quon_app_db_save(core);
      return 0;
    }
    ++count;
  }
  if (count >= kQuonAppMaxPins) {
    quon_platform_log("App has reached max pins limit (%d)", kQuonAppMaxPins);
    return -2;
  }
  auto* p = static_cast<quon_peer_pin_t*>(quon_platform_malloc(sizeof(quon_peer_pin_t)));
  if (p == nullptr) return -3;
  std::memset(p, 0, sizeof *p);
  std::memcpy(p->luid, luid, 32);
  std::memcpy(p->ruid, ruid, 32);
  std::memcpy(p->rhid, rhid, 32);
  p->policy = policy;
  p->priority = priority;
  p->next = e->pins;
  e->pins = p;
  quon_app_db_save(core);
  return 0;
}

// Walks the links rather than the nodes, so the head and a later pin are unlinked the same way. An
// unknown app and an unknown triple both give -1, and neither saves.
int quon_peer_pin_remove(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                         const std::uint8_t* ruid, const std::uint8_t* rhid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  for (quon_peer_pin_t** p = &e->pins; *p != nullptr; p = &(*p)->next) {
    if (same_triple((*p)->luid, (*p)->ruid, (*p)->rhid, luid, ruid, rhid)) {
      quon_peer_pin_t* gone = *p;
      *p = gone->next;
      quon_platform_free(gone);
      quon_app_db_save(core);
      return 0;
    }
  }
  return -1;
}

// Hands out the app's own list, not a copy: a pin removed later is freed under the caller. It
// includes pins not currently in effect, and null means either no such app or no pins.
quon_peer_pin_t* quon_peer_pin_list(quon_core_t* core, const std::uint8_t* app_id) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  return e != nullptr ? e->pins : nullptr;
}

// Merges the pins of all apps into fresh nodes, one per triple, which the caller releases with
// quon_effective_pin_free. The stored pins are not changed.
quon_effective_pin_t* quon_peer_pin_build_effective(quon_core_t* core) {
  quon_effective_pin_t* merged = nullptr;
  for (auto* e = quon_app_db_first(core); e != nullptr; e = quon_app_db_next(e)) {
    for (auto* p = e->pins; p != nullptr; p = p->next) {
      // Skipped before merging, so a pin out of effect cannot influence the policy or priority of
      // another app's pin on the same triple.
      if (!pin_in_effect(core, e, p)) continue;
      quon_effective_pin_t* m = merged;
      while (m != nullptr && !same_triple(m->luid, m->ruid, m->rhid, p->luid, p->ruid, p->rhid)) m = m->next;
      if (m != nullptr) {
        // The lower number wins, separately for each field: pins with policy 2, priority 1 and
        // policy 1, priority 5 merge to policy 1, priority 1, a pair neither app asked for.
        if (p->policy < m->policy) m->policy = p->policy;
        if (p->priority < m->priority) m->priority = p->priority;
        continue;
      }
      m = static_cast<quon_effective_pin_t*>(quon_platform_malloc(sizeof(quon_effective_pin_t)));
      if (m == nullptr) {
        quon_platform_log("Failed to allocate an effective pin");
        // The caller gets the pins merged so far and still has to free them.
        return merged;
      }
      std::memset(m, 0, sizeof *m);
      std::memcpy(m->luid, p->luid, 32);
      std::memcpy(m->ruid, p->ruid, 32);
      std::memcpy(m->rhid, p->rhid, 32);
      m->policy = p->policy;
      m->priority = p->priority;
      m->next = merged;
      merged = m;
    }
  }
  return merged;
}

void quon_effective_pin_free(quon_effective_pin_t* list) {
  while (list != nullptr) {
    quon_effective_pin_t* next = list->next;
    quon_platform_free(list);
    list = next;
  }
}

// Frees the nodes only; whoever holds the head pointer must clear or drop it afterwards. A null
// list is fine.
void quon_peer_pin_free(quon_peer_pin_t* list) {
  while (list != nullptr) {
    quon_peer_pin_t* next = list->next;
    quon_platform_free(list);
    list = next;
  }
}

}  // namespace quon
