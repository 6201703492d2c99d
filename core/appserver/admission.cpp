/*
 * Decides whether a connecting app may use the core. In its slot, the app's hello is answered with
 * a fresh nonce, then its signed auth is checked and leads to approved, pending or denied. A
 * pending app waits in its slot until an admin app approves or denies it; what the admins were
 * shown is kept apart from the slots, so that an approval can be held against it. An approved app
 * must be taken by the registry before it is logged in. An app whose stored approval fits its
 * request skips the wait.
 */
#include "core/appserver/admission.h"

#include <sodium.h>

#include <cstring>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/apps/signals.h"
#include "core/base/text.h"

namespace quon {

namespace {

constexpr char kAlreadyConnected[] = "this app is already connected";
constexpr char kDeniedByUser[] = "denied by the user";
// An app the registry cannot take would be approved and then ignored;
// it is told why instead.
constexpr char kRegistryFull[] = "too many apps connected (app registry full)";

const char* display_name(const quon_app_auth_slot_t* s) { return s->name; }

// {auth: {status, appId, sig?, reason?}} to the slot.
void send_auth(quon_core_t* core, int slot, const char* status, const std::uint8_t* sig, const char* reason) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  // The largest reply carries 32 bytes of id, 64 of signature and a reason of 43 (the
  // full-registry text), 139 in all before keys and heads. One that outgrew the buffer would
  // encode to 0 bytes and not be sent.
  std::uint8_t buf[256];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_start_object(&w, "auth");
  cbor_append_string(&w, "status", status);
  cbor_append_binary(&w, "appId", s->app_id, 32);
  if (sig != nullptr) cbor_append_binary(&w, "sig", sig, 64);
  if (reason != nullptr) cbor_append_string(&w, "reason", reason);
  cbor_append_finish_object(&w);
  std::size_t n = cbor_writer_finish(&w);
  if (n > 0) quon_link_send_to_slot(core, slot, buf, n);
}

// Message 4, signed with the host key.
void send_status(quon_core_t* core, int slot, const char* status, const char* reason) {
  std::uint8_t digest[32];
  std::uint8_t sig[64];
  quon_app_auth_digest(core, slot, kQuonCoreAuthLabel, digest);
  quon_link_host_sign(core, digest, sizeof digest, sig);
  send_auth(core, slot, status, sig, reason);
}

// Message 5, a later decision on a quarantined app: no signature.
void send_decision(quon_core_t* core, int slot, const char* status, const char* reason) {
  send_auth(core, slot, status, nullptr, reason);
}

// Marks the slot logged in and tells the app it may start.
void log_in(quon_core_t* core, int slot) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  // The ready signal below is addressed by app id and not by slot, so the link has to learn first
  // which app this slot holds.
  quon_link_slot_logged_in(core, slot, s->app_id);
  s->state = QUON_AUTH_LOGGED_IN;
  std::uint8_t buf[64];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "type", "signal");
  cbor_append_string(&w, "signal", "ready");
  std::size_t n = cbor_writer_finish(&w);
  if (n > 0) quon_link_send_to_app(core, s->app_id, buf, n);
}

// Registers an approved app; false (logged) when the registry refused it.
bool register_app(quon_core_t* core, int slot, const quon_app_permission_t* permission) {
  if (quon_app_register_add(core, permission) == 1) return true;
  quon_platform_log("app auth: could not register %s", display_name(&core->auth_slots[slot]));
  return false;
}

int deny(quon_core_t* core, int slot, const char* reason) {
  core->auth_slots[slot].state = QUON_AUTH_DENIED;
  send_status(core, slot, "denied", reason);
  return 0;
}

int quarantine(quon_core_t* core, int slot) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  // Set before the signal goes out, because an admin app that asks for the list in response is
  // shown only slots in this state.
  s->state = QUON_AUTH_PENDING;
  quon_platform_log("app auth: %s is quarantined until an admin app approves it", display_name(s));
  send_status(core, slot, "pending", nullptr);
  quon_core_signals_emit_string_admin_only(core, "app.pending");
  return 0;
}

// Stores the approval, registers the app and logs it in.
int approve(quon_core_t* core, int slot, const char* note) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  quon_platform_log("app auth: %s approved: %s%s", display_name(s), note, s->admin ? " (admin)" : "");
  // Stored before registering, since the registry entry is made from the stored permission. When
  // the registry refuses it, the app is denied for this connection only; the stored approval lets
  // an unchanged request through next time.
  quon_app_permission_t* p = quon_app_db_approve(core, s->app_id, s->name, s->protocols, s->protocol_count, s->admin);
  if (p == nullptr) return 1;
  if (!register_app(core, slot, p)) return deny(core, slot, kRegistryFull);
  send_status(core, slot, "approved", nullptr);
  log_in(core, slot);
  return 0;
}

// A stored entry matches when it has the same protocols (in any order) and
// is admin whenever admin is asked for.
bool matches(const quon_app_permission_t* p, const quon_app_auth_slot_t* s) {
  // Equal counts plus each asked protocol found: stored a, b matches asked b, a, while asked a
  // alone fails at 1 against 2.
  if (p->protocol_count != s->protocol_count) return false;
  for (int i = 0; i < s->protocol_count; ++i) {
    bool found = false;
    for (int k = 0; k < p->protocol_count && k < kQuonAppMaxProtocols; ++k) {
      if (quon_protocol_equal(s->protocols[i], p->protocols[k])) found = true;
    }
    if (!found) return false;
  }
  // An app stored as admin that no longer asks for it still matches; one stored without it that
  // now asks does not.
  return !s->admin || p->admin;
}

// Quarantined apps are not in the registry yet, so a second connection of the same app shows only
// in the slots.
bool pending_elsewhere(quon_core_t* core, int slot, const std::uint8_t* app_id) {
  for (int i = 0; i < kQuonAuthSlots; ++i) {
    const quon_app_auth_slot_t& o = core->auth_slots[i];
    if (i != slot && o.state == QUON_AUTH_PENDING && std::memcmp(o.app_id, app_id, 32) == 0) return true;
  }
  return false;
}

int on_hello(quon_core_t* core, int slot, const std::uint8_t* message, std::size_t length) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  cbor_reader_t reader;
  cbor_value_t hello;
  cbor_value_t name;
  std::uint8_t pubkey[32];
  std::uint8_t nonce[32];
  // Everything is read into locals first, so a rejected hello leaves the slot as it was.
  if (cbor_reader_find(&reader, message, length, "hello", &hello) != 0 || cbor_reader_type(&hello) != CBOR_TYPE_MAP ||
      !cbor_map_bytes_exact(&hello, "pubkey", pubkey, 32) || !cbor_map_bytes_exact(&hello, "nonce", nonce, 32) ||
      cbor_reader_map_find(&hello, "name", &name) != 0 || cbor_reader_type(&name) != CBOR_TYPE_TEXT) {
    quon_platform_log("app auth: slot %d: expected hello { pubkey, nonce, name }", slot);
    return 1;
  }
  char text[kQuonAppNameSize];
  std::size_t n = 0;
  if (cbor_reader_get_string(&name, text, sizeof text, &n) != 0 || n == 0 || n > kQuonAuthNameMax) {
    quon_platform_log("app auth: slot %d: app name must be 1..%d bytes", slot, static_cast<int>(kQuonAuthNameMax));
    return 1;
  }
  std::memcpy(s->app_pubkey, pubkey, 32);
  std::memcpy(s->app_nonce, nonce, 32);
  // The tail is zeroed because the name field is later copied whole into the pending item and
  // compared byte for byte.
  std::memset(s->name, 0, sizeof s->name);
  std::memcpy(s->name, text, n);
  // A new nonce for each hello ties the app's signature to this handshake: one made over an
  // earlier digest does not verify here.
  quon_platform_fill_random(nullptr, s->core_nonce, sizeof s->core_nonce);

  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  std::uint8_t buf[128];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_start_object(&w, "hello");
  cbor_append_binary(&w, "pubkey", host_id, 32);
  cbor_append_binary(&w, "nonce", s->core_nonce, 32);
  cbor_append_finish_object(&w);
  std::size_t size = cbor_writer_finish(&w);
  if (size > 0) quon_link_send_to_slot(core, slot, buf, size);
  s->state = QUON_AUTH_AWAIT_AUTH;
  return 0;
}

// "protocols": at most two texts of 1..10 bytes; false when malformed.
// Anything but a non-empty array means no protocol.
bool read_protocols(const std::uint8_t* message, std::size_t length, quon_app_auth_slot_t* s) {
  std::memset(s->protocols, 0, sizeof s->protocols);
  s->protocol_count = 0;
  cbor_reader_t reader;
  cbor_value_t list;
  if (cbor_reader_find(&reader, message, length, "protocols", &list) != 0 ||
      cbor_reader_type(&list) != CBOR_TYPE_ARRAY) {
    return true;
  }
  cbor_value_t it;
  if (cbor_reader_enter_array(&list, &it) != 0) return false;
  while (!cbor_reader_at_end(&it)) {
    if (s->protocol_count >= kQuonAppMaxProtocols) return false;
    char* field = s->protocols[s->protocol_count];
    std::size_t n = 0;
    if (cbor_reader_type(&it) != CBOR_TYPE_TEXT || cbor_reader_get_string(&it, field, kQuonProtocolSize, &n) != 0 ||
        n == 0 || n > kQuonProtocolMax) {
      return false;
    }
    ++s->protocol_count;
    if (cbor_reader_advance(&it) != 0) return false;
  }
  return true;
}

std::uint8_t read_admin(const std::uint8_t* message, std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t permissions;
  cbor_value_t v;
  std::uint8_t admin = 0;
  if (cbor_reader_find(&reader, message, length, "permissions", &permissions) != 0 ||
      cbor_reader_type(&permissions) != CBOR_TYPE_MAP || cbor_reader_map_find(&permissions, "admin", &v) != 0 ||
      cbor_reader_get_bool(&v, &admin) != 0) {
    // A missing or mistyped permission is read as not asking for admin; the message itself still
    // goes on.
    return 0;
  }
  return admin;
}

int on_auth(quon_core_t* core, int slot, int from, const std::uint8_t* message, std::size_t length) {
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  cbor_reader_t reader;
  cbor_value_t auth;
  cbor_value_t sigv;
  std::uint8_t sig[64];
  std::size_t n = 0;
  if (cbor_reader_find(&reader, message, length, "auth", &auth) != 0 || cbor_reader_type(&auth) != CBOR_TYPE_MAP ||
      cbor_reader_map_find(&auth, "sig", &sigv) != 0 || cbor_reader_type(&sigv) != CBOR_TYPE_BYTES ||
      cbor_reader_get_binary(&sigv, sig, sizeof sig, &n) != 0 || n != sizeof sig) {
    quon_platform_log("app auth: slot %d: expected auth { sig }", slot);
    return 1;
  }
  std::uint8_t digest[32];
  quon_app_auth_digest(core, slot, kQuonAppAuthLabel, digest);
  // Checked before the id is derived: app_id is the SHA-256 of the public key, and the signature
  // shows that the app holds the matching private key. The lookups by id further down rely on
  // that.
  if (ed25519_verify(sig, digest, sizeof digest, s->app_pubkey) != 1) {
    quon_platform_log("app auth: slot %d (%s): bad signature", slot, display_name(s));
    return 1;
  }
  quon_sha256(s->app_pubkey, sizeof s->app_pubkey, s->app_id);
  if (!read_protocols(message, length, s)) {
    quon_platform_log("app auth: %s: at most %d protocols of 1..%d bytes", display_name(s), kQuonAppMaxProtocols,
                      static_cast<int>(kQuonProtocolMax));
    return 1;
  }
  s->admin = read_admin(message, length);

  // Refused before the store is consulted, so that an app id waits in one slot at most;
  // pending_slot relies on this when it returns the first match.
  if (quon_app_get_entry(core, s->app_id) != nullptr || pending_elsewhere(core, slot, s->app_id)) {
    return deny(core, slot, kAlreadyConnected);
  }
  quon_app_permission_t* stored = quon_app_db_find(core, s->app_id);
  // A stored denial comes before the shortcuts that follow: it holds for in-process apps and with
  // approve-all set too.
  if (stored != nullptr && stored->denied) return deny(core, slot, kDeniedByUser);
  if (from == QUON_APP_FROM_INPROC || core->approve_all_apps) {
    return approve(core, slot, core->approve_all_apps ? "approve-all (-Q)" : "in-process host");
  }
  if (stored != nullptr && matches(stored, s)) {
    // Known and unchanged: logged in as stored, nothing rewritten.
    if (!register_app(core, slot, stored)) return deny(core, slot, kRegistryFull);
    send_status(core, slot, "approved", nullptr);
    log_in(core, slot);
    return 0;
  }
  // Only the user's own processes reach a local transport; over TCP anyone
  // on the machine (or the network) could claim the core, so an admin
  // request there waits for an admin app like any other.
  if (s->admin && from != QUON_APP_FROM_NETWORK && quon_app_db_count_admin(core) == 0) {
    // With no admin stored, a local app asking for admin is approved here; the next unknown one
    // finds a count of 1 and falls through to quarantine.
    return approve(core, slot, "first admin app claims the core");
  }
  // Reached by unknown apps and by known ones whose request changed, for example one stored with
  // protocol a that now asks for a and b.
  return quarantine(core, slot);
}

// The request of a slot as the pending list shows it.
void describe(const quon_app_auth_slot_t& s, quon_app_pending_t* item) {
  // Zeroed as a whole so that padding and unused bytes do not differ in the memcmp of
  // quon_app_auth_approve.
  std::memset(item, 0, sizeof *item);
  std::memcpy(item->app_id, s.app_id, 32);
  std::memcpy(item->name, s.name, sizeof item->name);
  std::memcpy(item->protocols, s.protocols, sizeof item->protocols);
  item->protocol_count = s.protocol_count;
  item->admin = s.admin;
}

quon_app_auth_shown_t* shown_entry(quon_core_t* core, const std::uint8_t* app_id) {
  for (auto& e : core->auth_shown) {
    if (e.in_use && std::memcmp(e.request.app_id, app_id, 32) == 0) return &e;
  }
  return nullptr;
}

void remember_shown(quon_core_t* core, const quon_app_pending_t& item) {
  // An app listed again reuses its own entry, so repeated listing does not fill the table; next
  // comes a free entry, then the rotation below.
  quon_app_auth_shown_t* e = shown_entry(core, item.app_id);
  for (int i = 0; e == nullptr && i < kQuonAuthSlots; ++i) {
    if (!core->auth_shown[i].in_use) e = &core->auth_shown[i];
  }
  if (e == nullptr) {
    // Full of requests nobody decided: the oldest taken goes first.
    e = &core->auth_shown[core->auth_shown_next];
    core->auth_shown_next = static_cast<std::uint8_t>((core->auth_shown_next + 1) % kQuonAuthSlots);
  }
  e->request = item;
  e->in_use = 1;
}

void forget_shown(quon_core_t* core, const std::uint8_t* app_id) {
  quon_app_auth_shown_t* e = shown_entry(core, app_id);
  if (e != nullptr) std::memset(e, 0, sizeof *e);
}

int pending_slot(quon_core_t* core, const std::uint8_t* app_id) {
  for (int i = 0; i < kQuonAuthSlots; ++i) {
    const quon_app_auth_slot_t& s = core->auth_slots[i];
    if (s.state == QUON_AUTH_PENDING && std::memcmp(s.app_id, app_id, 32) == 0) return i;
  }
  return -1;
}

}  // namespace

// Both sides must hash the same bytes in the same order: label, core nonce, app nonce, host id,
// app key, name. The label sets the app's signature apart from the core's, as the other fields are
// the same for both.
void quon_app_auth_digest(quon_core_t* core, int slot, const char* label, std::uint8_t out[32]) {
  const quon_app_auth_slot_t* s = &core->auth_slots[slot];
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(label), std::strlen(label));
  crypto_hash_sha256_update(&st, s->core_nonce, sizeof s->core_nonce);
  crypto_hash_sha256_update(&st, s->app_nonce, sizeof s->app_nonce);
  crypto_hash_sha256_update(&st, host_id, sizeof host_id);
  crypto_hash_sha256_update(&st, s->app_pubkey, sizeof s->app_pubkey);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s->name),
                            quon_text_length(s->name, sizeof s->name));
  crypto_hash_sha256_final(&st, out);
}

int quon_app_auth_feed(quon_core_t* core, int slot, int from, const std::uint8_t* message,
                       std::size_t length) {
  if (slot < 0 || slot >= kQuonAuthSlots) return 1;
  switch (core->auth_slots[slot].state) {
    case QUON_AUTH_PENDING:
    case QUON_AUTH_DENIED:
      // Messages of a waiting or refused app are dropped with success, so they neither change its
      // state nor count as a failure.
      return 0;
    case QUON_AUTH_AWAIT_HELLO:
      return on_hello(core, slot, message, length);
    case QUON_AUTH_AWAIT_AUTH:
      return on_auth(core, slot, from, message, length);
    default:
      return 1;
  }
}

void quon_app_auth_slot_closed(quon_core_t* core, int slot) {
  if (slot < 0 || slot >= kQuonAuthSlots) return;
  // Read before the slot is wiped, since only a waiting app's departure changes the list the
  // admins see.
  bool was_pending = core->auth_slots[slot].state == QUON_AUTH_PENDING;
  // The record in auth_shown stays in place: if the app returns with another request, an approval
  // is still compared with the one the admins saw.
  std::memset(&core->auth_slots[slot], 0, sizeof core->auth_slots[slot]);
  if (was_pending) quon_core_signals_emit_string_admin_only(core, "app.pending");
}

int quon_app_auth_pending(quon_core_t* core, quon_app_pending_t* items, int capacity) {
  int n = 0;
  for (int i = 0; i < kQuonAuthSlots && n < capacity; ++i) {
    const quon_app_auth_slot_t& s = core->auth_slots[i];
    if (s.state != QUON_AUTH_PENDING) continue;
    describe(s, &items[n]);
    remember_shown(core, items[n++]);
  }
  return n;
}

int quon_app_auth_approve(quon_core_t* core, const std::uint8_t* app_id) {
  int slot = pending_slot(core, app_id);
  if (slot < 0) return -1;
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  // The admins saw another request of this app (it came back asking for
  // more, or under another name): theirs was not an approval of this one.
  quon_app_pending_t now;
  describe(*s, &now);
  const quon_app_auth_shown_t* shown = shown_entry(core, app_id);
  // If the listed request had admin 0 and the waiting one has 1, this gives -3 and the app keeps
  // waiting. Listing again records the new request, and an approval can then pass.
  if (shown != nullptr && std::memcmp(&shown->request, &now, sizeof now) != 0) return -3;
  quon_app_permission_t* p = quon_app_db_approve(core, s->app_id, s->name, s->protocols, s->protocol_count, s->admin);
  // This failure leaves both the slot and the shown record untouched, so the approval can be tried
  // again.
  if (p == nullptr) return -2;
  forget_shown(core, app_id);
  quon_platform_log("app auth: %s approved by an admin app%s", display_name(s), s->admin ? " (admin)" : "");
  if (register_app(core, slot, p)) {
    send_decision(core, slot, "approved", nullptr);
    log_in(core, slot);
  } else {
    // The approval stands for the next connection; this one is told why
    // it cannot go on instead of waiting for nothing.
    s->state = QUON_AUTH_DENIED;
    send_decision(core, slot, "denied", kRegistryFull);
  }
  // Sent in both outcomes, because the app has left the waiting list either way.
  quon_core_signals_emit_string_admin_only(core, "app.pending");
  return 0;
}

int quon_app_auth_deny(quon_core_t* core, const std::uint8_t* app_id) {
  int slot = pending_slot(core, app_id);
  if (slot < 0) return -1;
  quon_app_auth_slot_t* s = &core->auth_slots[slot];
  forget_shown(core, app_id);
  // The stored denial makes on_auth refuse this app at its next connection, before it could wait
  // again.
  quon_app_db_deny(core, s->app_id, s->name);
  s->state = QUON_AUTH_DENIED;
  send_decision(core, slot, "denied", kDeniedByUser);
  quon_core_signals_emit_string_admin_only(core, "app.pending");
  return 0;
}

}  // namespace quon
