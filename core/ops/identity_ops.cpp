/*
 * Serves the identity requests of admin apps, of apps with granted identities and of other cores,
 * over the index of identities the core holds. Handlers that change something check for an admin
 * first, then read their arguments, then touch the index. The answers are put together by shared
 * writers, which take an app's id as the viewer whose contact settings apply, with null for no
 * filter. Create and update save first and signal the holders only when that worked. Pointers
 * found in the index are borrowed, while a loaded or locally built record has to be destroyed by
 * the handler.
 */
#include "core/ops/identity_ops.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/base/cbor.h"
#include "core/base/clock.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/network.h"
#include "core/apps/op_util.h"
#include "core/peers/relay.h"
#include "core/state/requests.h"
#include "core/state/signer.h"
#include "core/base/text.h"

namespace quon {

namespace {

// ---- Small helpers ---------------------------------------------------------------

int arg_error(rpc_server_req_t* request, int code, const char* message) {
  return rpc_server_error_msg(request, code, message);
}

// The signer entries can also hold private keys, so fields are picked one by one here and a new
// field must be too. The signer id is computed from the public key on each call, and an empty name
// is left out.
void write_signers(cbor_writer_t* w, const quon_identity_t* id) {
  cbor_append_start_array(w, "signers");
  for (int i = 0; i < quon_identity_signer_count(id); ++i) {
    const quon_identity_signer_t& s = id->signers[i];
    std::uint8_t sid[32];
    char fingerprint[10];
    quon_identity_compute_signer_id(s.pubkey, sid);
    // The fingerprint is cut from the same digest as the signer id.
    quon_fingerprint_from_digest(sid, fingerprint);
    cbor_append_start_object_elem(w);
    cbor_append_binary(w, "signerId", sid, 32);
    if (s.name[0] != '\0') cbor_append_string(w, "name", s.name);
    cbor_append_string(w, "fingerprint", fingerprint);
    cbor_append_finish_object(w);
  }
  cbor_append_finish_array(w);
}

// Whether contact `i` of `id` is shown to `viewer`: every one when there is
// no viewer (an admin app or a core), else as the app's contact setting for
// `id` says.
bool contact_shown(quon_core_t* core, const std::uint8_t* viewer, const quon_identity_t* id, std::uint16_t i) {
  return viewer == nullptr || quon_app_db_can_see_contact(core, viewer, id->uid, id->contacts[i]) == 1;
}

// Lets identity.list drop the whole contacts key when the viewer would see none. It stops at the
// first contact that is shown.
bool any_contact_shown(quon_core_t* core, const std::uint8_t* viewer, const quon_identity_t* id) {
  for (std::uint16_t i = 0; i < id->num_contacts; ++i) {
    if (contact_shown(core, viewer, id, i)) return true;
  }
  return false;
}

// Writes the array even when it ends up empty; a caller that wants no key in that case must ask
// any_contact_shown first.
void write_contacts(cbor_writer_t* w, quon_core_t* core, const std::uint8_t* viewer, const quon_identity_t* id) {
  cbor_append_start_array(w, "contacts");
  for (std::uint16_t i = 0; i < id->num_contacts; ++i) {
    if (contact_shown(core, viewer, id, i)) cbor_append_binary_elem(w, id->contacts[i], 32);
  }
  cbor_append_finish_array(w);
}

// Hosts as identity.list and identity.get show them; get also shows the
// transports.
void write_hosts(cbor_writer_t* w, const quon_identity_t* id, bool transports) {
  cbor_append_start_array(w, "hosts");
  for (const quon_host_t* h = id->hosts; h != nullptr; h = h->next) {
    cbor_append_start_object_elem(w);
    cbor_append_binary(w, "hostId", h->host_id, 32);
    if (h->name[0] != '\0') cbor_append_string(w, "name", h->name);
    if (h->role[0] != '\0') cbor_append_string(w, "role", h->role);
    if (transports && h->num_transports > 0) {
      cbor_append_start_array(w, "transports");
      // Bounded by kQuonMaxTransports as well as by the host's own count, so a count that is too
      // high cannot lead the loop past that limit.
      for (int t = 0; t < h->num_transports && t < kQuonMaxTransports; ++t) cbor_append_string_elem(w, h->transports[t]);
      cbor_append_finish_array(w);
    }
    // A time of 0 stands for none known and is left out. "public" is written only when true, so
    // its absence means false.
    if (h->last_seen != 0) cbor_append_long(w, "lastSeen", h->last_seen);
    if (h->is_public) cbor_append_bool(w, "public", true);
    cbor_append_finish_object(w);
  }
  cbor_append_finish_array(w);
}

// Room the identity.get answer can take at most, from what it shows.
std::size_t identity_get_bound(const quon_identity_t* id) {
  // The numbers are upper limits for what the writers put out, and a field added there needs room
  // here. With 2 signers, 10 contacts and one host with 3 transports the sum is 384 + 256 + 400 +
  // 192 + 216 = 1448 bytes.
  std::size_t n = 384 + 128 * static_cast<std::size_t>(quon_identity_signer_count(id)) + 40u * id->num_contacts;
  for (const quon_host_t* h = id->hosts; h != nullptr; h = h->next) n += 192 + 72u * h->num_transports;
  return n;
}

// The join window as its owner's admin app sees it: open (code, expiry),
// and what strangers tried against it since it was opened.
void write_join_window(cbor_writer_t* w, const quon_identity_t* id) {
  // An identity held without its private key belongs to someone else and has no join window to
  // show here.
  if (!id->has_privkey) return;
  if (id->join_enabled) {
    cbor_append_bool(w, "joinMode", true);
    cbor_append_string(w, "joinCode", id->join_code);
    cbor_append_long(w, "joinExpires", id->join_expires);
  }
  // The ledger is shown even when the window is closed again, so the owner still learns of tries
  // made while it was open.
  const quon_join_ledger_t& l = id->join_ledger;
  if (l.wrong == 0 && l.turned_away == 0) return;
  int networks = 0;
  // Counts the distinct networks by comparing each guess with those before it. Guesses from
  // networks A, B and A give 3 wrong codes but 2 networks. The entries are indexed by l.wrong, so
  // that count must stay within the guesses array.
  for (int i = 0; i < l.wrong; ++i) {
    bool seen = false;
    for (int k = 0; k < i && !seen; ++k) {
      // The lengths are compared first, so the bytes are compared only for prefixes of equal
      // length.
      seen = l.guesses[k].network_len == l.guesses[i].network_len &&
             std::memcmp(l.guesses[k].network, l.guesses[i].network, l.guesses[i].network_len) == 0;
    }
    if (!seen) ++networks;
  }
  cbor_append_int(w, "joinWrongCodes", l.wrong);
  cbor_append_int(w, "joinWrongNetworks", networks);
  cbor_append_long(w, "joinTurnedAway", l.turned_away);
  cbor_append_long(w, "joinLastWrong", l.last_at);
}

// One element of identity.list: full for an admin app (no viewer), short
// for an app, with only the contacts it may see.
void write_list_entry(cbor_writer_t* w, quon_core_t* core, const std::uint8_t* viewer, const quon_identity_t* id) {
  cbor_append_start_object_elem(w);
  cbor_append_binary(w, "uid", id->uid, 32);
  cbor_append_string(w, "name", id->name);
  cbor_append_bool(w, "privkey", id->has_privkey != 0);
  // Only an identity with its private key here has a contact list to show. The key is missing when
  // the viewer may see no contact, where identity.get gives an empty array.
  if (id->has_privkey && any_contact_shown(core, viewer, id)) write_contacts(w, core, viewer, id);
  // Signers and the join window, which includes the join code, are for admin apps; a set viewer
  // means the entry goes to an app.
  if (viewer == nullptr) {
    if (quon_identity_signer_count(id) > 0) write_signers(w, id);
    write_join_window(w, id);
  }
  if (id->hosts != nullptr) write_hosts(w, id, false);
  cbor_append_finish_object(w);
}

// Whether `uid` is a contact of one of the app's granted local identities
// that the app's contact setting lets it see.
bool visible_contact(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  // An app without a registry entry has no grants and so sees no contact.
  const quon_app_permission_t* p = quon_app_db_find(core, app_id);
  if (p == nullptr) return false;
  for (int i = 0; i < p->identity_count && i < kQuonAppMaxIdentities; ++i) {
    const quon_identity_t* g = quon_identity_find(core, p->identities[i]);
    // Both tests are needed: uid must really be a contact of the granted identity, and the app's
    // setting must allow it. Only the answer 1 counts as yes. A grant whose identity is not held,
    // or is held without its private key, is passed over.
    if (g != nullptr && g->has_privkey && quon_identity_is_contact(core, g->uid, uid) &&
        quon_app_db_can_see_contact(core, app_id, g->uid, uid) == 1) {
      return true;
    }
  }
  return false;
}

// A request that came from another core over an authenticated pool
// connection (finished handshake, not a contact-request connection).
bool trusted_core_connection(quon_core_t* core, const rpc_server_req_t* request) {
  // A request that did not come over a connection has a null pointer here and is answered false
  // before anything is read through it.
  const quon_connection_t* c = request->connection;
  return c != nullptr && quon_connection_is_from_pool(core, c) && c->state == QUON_CONNECTION_CONNECTED &&
         c->protocol_state == kQuonProtocolRunning && !c->contact_request;
}

// What an updated host leaves out is kept from the host it replaces.
void keep_unnamed(quon_host_t* h, quon_host_named_t named, void* context) {
  // The context is the identity as it stands in the index, still with its old hosts, because the
  // new list is put in place only after it has been read completely.
  const auto* id = static_cast<const quon_identity_t*>(context);
  for (const quon_host_t* old = id->hosts; old != nullptr; old = old->next) {
    if (std::memcmp(old->host_id, h->host_id, 32) != 0) continue;
    // An update without transports keeps the old ones, so sending a host with an empty list does
    // not clear them.
    if (h->num_transports == 0) {
      std::memcpy(h->transports, old->transports, sizeof h->transports);
      h->num_transports = old->num_transports;
    }
    if (!named.is_public) h->is_public = old->is_public;
    // Taken from the old host without asking what the update named. A host id that is new to the
    // identity matches nothing and keeps its values as read.
    h->last_seen = old->last_seen;
    if (!named.name) std::memcpy(h->name, old->name, sizeof h->name);
    if (!named.role) std::memcpy(h->role, old->role, sizeof h->role);
    return;
  }
}

}  // namespace

// ---- identity.create -------------------------------------------------------------

int quon_op_identity_create(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // The uid comes from the document itself, so the order is fixed: make the signer, build the
  // genesis, hash it, sign, save, and only then tell others. The signer holds a private key and is
  // destroyed on each way out once it exists.
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  if (quon_op_arg_type(request, 0) != CBOR_TYPE_TEXT) return arg_error(request, 400, "Argument 1 (name) must be string");
  char name[kQuonIdentityNameMax + 1];
  std::size_t name_len = 0;
  if (!quon_op_arg_text(request, 0, name, sizeof name, &name_len)) {
    return arg_error(request, 400, "Argument 1 (name) too long");
  }
  // Read once, so that the genesis and its claim carry the same time.
  std::uint64_t now_ms = quon_clock_now_ms();

  quon_local_signer_t signer;
  quon_create_local_signer(core, &signer, name);
  std::uint8_t genesis[kQuonGenesisMax];
  // The builder gives 0 when the document does not fit, which is answered as an error before
  // anything is stored.
  std::size_t genesis_len =
      quon_identity_genesis_build(name, name_len, now_ms, signer.pubkey, signer.signer_id, genesis, sizeof genesis);
  if (genesis_len == 0) {
    quon_signer_destroy(&signer);
    quon_platform_log("Failed to build identity document CBOR");
    return arg_error(request, 500, "Internal error: CBOR build failed");
  }
  std::uint8_t uid[32];
  // The uid is the SHA-256 of exactly these bytes. The reply returns the same buffer, so a
  // receiver can hash it and get the uid.
  quon_sha256(genesis, genesis_len, uid);
  std::uint8_t claim[64];
  std::size_t claim_len = quon_identity_genesis_claim(now_ms, claim, sizeof claim);
  std::uint8_t sign[64];
  // The signer is handed the 32-byte uid in place of the document, which its hash stands for,
  // together with the claim.
  quon_const_span_t data_span{uid, 32};
  quon_const_span_t claim_span{claim, static_cast<std::uint32_t>(claim_len)};
  quon_span_t sign_span{sign, 64};
  quon_signer_sign(core, &signer, &data_span, &claim_span, &sign_span);

  // Zeroed first, so the record starts with no hosts, contacts or join window and with null
  // pointers.
  quon_identity_t record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.uid, uid, 32);
  quon_text_copy(record.name, sizeof record.name, name, name_len);
  quon_identity_signer_t& s = record.signers[0];
  std::memcpy(s.pubkey, signer.pubkey, 32);
  std::memcpy(s.privkey, signer.privkey, 64);
  s.has_privkey = 1;
  quon_text_copy(s.name, sizeof s.name, name, name_len);
  record.num_signers = 1;
  // The flag on the identity is separate from the one on the signer. The list, get and contact
  // handlers read this one to decide whether contacts and the join window are shown.
  record.has_privkey = 1;
  record.genesis = static_cast<std::uint8_t*>(quon_platform_malloc(genesis_len));
  // Stays false when the allocation fails, so that case takes the same failure path as a save that
  // went wrong.
  bool saved = false;
  if (record.genesis != nullptr) {
    std::memcpy(record.genesis, genesis, genesis_len);
    record.genesis_len = static_cast<std::uint32_t>(genesis_len);
    saved = quon_identity_save(core, &record) == 0;
  }
  // The record is destroyed before it is wiped, since wiping first would lose the pointers to what
  // it owns. The wipe is there because the record holds the 64-byte private key.
  quon_identity_destroy(&record);
  sodium_memzero(&record, sizeof record);
  // The reply still needs the signer id, so it is copied out before the signer is destroyed.
  std::uint8_t signer_id[32];
  std::memcpy(signer_id, signer.signer_id, 32);
  quon_signer_destroy(&signer);
  if (!saved) {
    // Nothing of a failed create is kept, not even in memory.
    if (quon_identity_exists(core, uid)) quon_identity_remove(core, uid);
    quon_platform_log("Failed to save identity to index");
    return arg_error(request, 500, "Failed to save identity");
  }

  // Reached only after a successful save, so no other part of the core hears of an identity that
  // does not exist.
  quon_core_register_local_host(core);
  quon_nearby_announce(core, uid);
  quon_relay_client_add_identity(core, uid);
  quon_relay_give_new_signer_transports(core, uid);
  quon_op_signal_holders(core, "identity");

  // Besides the genesis the reply takes less than 300 bytes. If kQuonGenesisMax grows, this buffer
  // has to grow with it.
  std::uint8_t out[4352];
  cbor_writer_t w;
  cbor_writer_init(&w, out, sizeof out);
  cbor_append_binary(&w, "uid", uid, 32);
  cbor_append_binary(&w, "data", genesis, genesis_len);
  cbor_append_start_array(&w, "signed");
  cbor_append_start_object_elem(&w);
  cbor_append_binary(&w, "uid", uid, 32);
  cbor_append_binary(&w, "signerId", signer_id, 32);
  cbor_append_string(&w, "algo", "ed25519");
  cbor_append_binary(&w, "sign", sign, 64);
  cbor_append_binary(&w, "claim", claim, claim_len);
  cbor_append_finish_object(&w);
  cbor_append_finish_array(&w);
  return quon_op_reply_logged(request, &w, "identity_create response");
}

// ---- identity.list ---------------------------------------------------------------

int quon_op_identity_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // The limit applies to the answer for an app; an admin app gets each identity in the index.
  constexpr int kMaxEntries = 64;
  quon_core_t* core = quon_app_rpc_core(request);
  // Room for every identity the core holds, each with its join fields: the
  // answer lists some of them at most once.
  std::size_t size = 64;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    size += identity_get_bound(&e->identity) + 64;
  }
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, size, true)) return arg_error(request, 500, "Out of memory");
  const std::uint8_t* app_id = quon_op_caller_id(request);
  if (quon_app_rpc_is_admin(request)) {
    for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
      write_list_entry(&w, core, nullptr, &e->identity);
    }
  } else if (app_id != nullptr) {
    const quon_app_permission_t* p = quon_app_db_find(core, app_id);
    std::uint8_t listed[kMaxEntries][32];
    int count = 0;
    auto is_listed = [&](const std::uint8_t* uid) {
      for (int i = 0; i < count; ++i) {
        if (std::memcmp(listed[i], uid, 32) == 0) return true;
      }
      return false;
    };
    for (int g = 0; p != nullptr && g < p->identity_count && g < kQuonAppMaxIdentities && count < kMaxEntries; ++g) {
      const quon_identity_t* id = quon_identity_find(core, p->identities[g]);
      // A grant can name an identity that the core does not hold, and such a grant is skipped.
      if (id == nullptr) continue;
      write_list_entry(&w, core, app_id, id);
      std::memcpy(listed[count++], id->uid, 32);
      if (!id->has_privkey) continue;
      for (std::uint16_t c = 0; c < id->num_contacts && count < kMaxEntries; ++c) {
        const std::uint8_t* cuid = id->contacts[c];
        // A contact that two granted identities share is written once, under the first that shows
        // it.
        if (is_listed(cuid) || quon_app_db_can_see_contact(core, app_id, id->uid, cuid) != 1) continue;
        const quon_identity_t* contact = quon_identity_find(core, cuid);
        if (contact == nullptr) continue;
        write_list_entry(&w, core, app_id, contact);
        std::memcpy(listed[count++], cuid, 32);
      }
    }
  }
  // A caller that is neither an admin nor a registered app gets an empty array, not an error. The
  // buffer was allocated for this answer and is freed once the reply has been made.
  int rc = quon_op_reply_logged(request, &w, "identity_list_all");
  quon_platform_free(cbor_writer_data(&w));
  return rc;
}

// ---- identity.get ----------------------------------------------------------------

int quon_op_identity_get(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 must be Buffer", "Argument 1 must be Buffer(32)")) return 0;
  const std::uint8_t* app_id = quon_op_caller_id(request);
  // When set, the answer includes the signers and the contacts unfiltered. It stays false for a
  // registered app, which sees only what its settings allow.
  bool full = false;
  if (quon_app_rpc_is_admin(request)) {
    full = true;
  } else if (app_id == nullptr) {
    // Without a registry entry only an authenticated core may ask.
    if (!trusted_core_connection(core, request)) return arg_error(request, 403, kQuonIdentityNotGranted);
    full = true;
  } else if (quon_app_db_has_identity(core, app_id, uid) != 1 && !visible_contact(core, app_id, uid)) {
    return arg_error(request, 403, kQuonIdentityNotGranted);
  }
  // This is a loaded copy that the handler owns, so each return after a successful load has to
  // destroy it.
  quon_identity_t id;
  if (quon_identity_load(core, uid, &id) != 0) return arg_error(request, 404, "Identity not found");
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, identity_get_bound(&id), false)) {
    quon_identity_destroy(&id);
    return arg_error(request, 500, "Out of memory");
  }
  cbor_append_binary(&w, "uid", id.uid, 32);
  cbor_append_string(&w, "name", id.name);
  cbor_append_bool(&w, "privkey", id.has_privkey != 0);
  if (full) write_signers(&w, &id);
  if (id.has_privkey) {
    write_contacts(&w, core, full ? nullptr : app_id, &id);
  } else {
    // The key is present even for an identity that has no contact list, so a reader of this answer
    // can count on finding an array.
    cbor_append_start_array(&w, "contacts");
    cbor_append_finish_array(&w);
  }
  write_hosts(&w, &id, true);
  if (id.has_head_hash) cbor_append_binary(&w, "headHash", id.head_hash, 32);
  // The window lives in the index only (a loaded copy reads it closed),
  // and only the owner's admin app sees it, never another core.
  if (quon_app_rpc_is_admin(request)) {
    if (const quon_identity_t* indexed = quon_identity_find(core, uid)) write_join_window(&w, indexed);
  }
  quon_identity_destroy(&id);
  int rc = quon_op_reply_logged(request, &w, "identity_get_full");
  quon_platform_free(cbor_writer_data(&w));
  return rc;
}

// ---- identity.update -------------------------------------------------------------

int quon_op_identity_update(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 must be Buffer(32)", "Argument 1 must be Buffer(32)")) return 0;
  cbor_value_t changes;
  if (!quon_app_rpc_arg(request, 1, &changes) || cbor_reader_type(&changes) != CBOR_TYPE_MAP) {
    return arg_error(request, 400, "Argument 2 must be object");
  }
  // This points into the index itself, so a change made through it is seen by the whole core at
  // once. That is why new values are gathered in locals first.
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return arg_error(request, 404, "Identity not found");
  // The new values are built aside, put in place for the write, and taken
  // back when it fails: a change that is not on disk is not kept either.
  bool changed = false;
  cbor_value_t v;
  char name[kQuonNameSize];
  // The whole field is copied, terminator included, because the swap later exchanges the fields in
  // full.
  std::memcpy(name, id->name, sizeof name);
  // A write may drop old hosts to fit the file: an unchanged list stays
  // where it is and is never swapped.
  bool hosts_changed = false;
  quon_host_t* hosts = id->hosts;
  std::uint8_t num_hosts = id->num_hosts;
  std::uint8_t head_hash[32];
  std::memcpy(head_hash, id->head_hash, sizeof head_hash);
  std::uint8_t has_head_hash = id->has_head_hash;

  if (cbor_reader_map_find(&changes, "name", &v) == 0) {
    char given[kQuonNameSize];
    // A name equal to the present one is no change and by itself causes neither a write nor a
    // signal.
    if (cbor_read_text_cut(&v, given, sizeof given, kQuonNameSize) && std::strcmp(given, id->name) != 0) {
      std::memcpy(name, given, sizeof name);
      changed = true;
    }
  }

  if (cbor_reader_map_find(&changes, "hosts", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_ARRAY) {
    // The list is newest first: what is beyond the bound is the oldest.
    static constexpr quon_host_dialect_t kUpdate{"hostId", false, true};
    quon_host_t* head = nullptr;
    // The given list replaces the old one as a whole, so a host it leaves out is dropped. While
    // reading, keep_unnamed fills gaps from the old list through id, which is why id must not be
    // altered yet.
    int count = quon_host_list_read(&v, kUpdate, kQuonHostsKept, &head, keep_unnamed, id);
    // Nothing has been put into the entry at this point, not even a new name, so returning is
    // enough to leave it as it was.
    if (count < 0) return arg_error(request, 500, "Failed to save identity");
    hosts = head;
    num_hosts = static_cast<std::uint8_t>(count);
    hosts_changed = true;
    changed = true;
  }

  if (cbor_reader_map_find(&changes, "headHash", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BYTES) {
    std::size_t n = 0;
    // A head hash of another length is ignored without an error, and the other changes still go
    // through.
    if (cbor_reader_get_binary_len(&v, &n) == 0 && n == 32 && cbor_reader_get_binary(&v, head_hash, 32, nullptr) == 0) {
      has_head_hash = 1;
      changed = true;
    }
  }

  // Without a change the request still succeeds, but nothing is written and no holder is
  // signalled.
  if (changed) {
    // After the swap the locals hold the old values, ready to go back.
    auto swap_in = [&] {
      std::swap(id->name, name);
      if (hosts_changed) {
        std::swap(id->hosts, hosts);
        std::swap(id->num_hosts, num_hosts);
      }
      std::swap(id->head_hash, head_hash);
      std::swap(id->has_head_hash, has_head_hash);
    };
    swap_in();
    // No record is passed, so the new values have to be in the index entry before this call to be
    // written.
    bool saved = quon_identity_save(core, nullptr) == 0;
    // Swapping a second time puts the old values back and leaves the new ones in the locals.
    if (!saved) swap_in();
    // Whichever host list is not in the entry now is freed.
    if (hosts_changed) quon_host_list_free(hosts);
    if (!saved) return arg_error(request, 500, "Failed to save identity");
    quon_op_signal_holders(core, "identity");
  }
  return quon_op_reply_success(request, true, 500, "Internal error");
}

// ---- identity.remove -------------------------------------------------------------

int quon_op_identity_remove(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 (uid) must be Buffer(32)",
                      "Argument 1 (uid) must be 32 bytes")) {
    return 0;
  }
  if (!quon_identity_exists(core, uid)) return arg_error(request, 404, "Identity not found");
  // Connections whose local side is this identity are closed before it is removed, also those
  // still being made, so none is left open under a uid that is gone.
  for (quon_connection_t& c : core->connections) {
    if ((c.state == QUON_CONNECTION_MAKING || c.state == QUON_CONNECTION_CONNECTED) &&
        std::memcmp(c.luid, uid, 32) == 0) {
      quon_close_connection(core, &c);
    }
  }
  // The relay link and the stored requests are cleared while the identity still exists; the index
  // entry goes last.
  quon_relay_client_close_identity(core, uid);
  quon_request_remove_identity(core, uid);
  // A failed removal is answered with false, not with an error message.
  bool removed = quon_identity_remove(core, uid) == 0;
  int rc = quon_app_rpc_reply_bool(request, removed);
  quon_op_signal_holders(core, "identity");
  return rc;
}

// ---- identity.export -------------------------------------------------------------

int quon_op_identity_export(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) {
    quon_platform_log("Could not get argument[0]: uid, expecting Buffer(32)");
    return arg_error(request, 8, "Missing export uid argument, expecting Buffer(32)");
  }
  // The buffer is on the heap because of its size. An identity whose export does not fit in it is
  // answered with error 343; otherwise only the n bytes written are sent. Import accepts documents
  // up to the same size.
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(16384));
  std::size_t n = 0;
  if (buf == nullptr || quon_identity_export_cbor(core, uid, buf, 16384, &n) != 0) {
    quon_platform_free(buf);
    return arg_error(request, 343, "Failed to export identity.");
  }
  int rc = rpc_server_send(request, buf, n);
  quon_platform_free(buf);
  return rc;
}

// ---- identity.contact.import -------------------------------------------------------

int quon_op_identity_contact_import(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::size_t len = 0;
  int status = 0;
  const std::uint8_t* doc = quon_op_arg_bytes(request, 0, &len, &status);
  // An argument of the wrong type is told apart from one that is missing or unreadable, which also
  // gives no data but has its own message.
  if (status == QUON_ARG_WRONG_TYPE) {
    quon_platform_log("identity.contact.import: expected argument 1 to be Buffer");
    return arg_error(request, 76, "Expected argument 1 to be Buffer");
  }
  if (doc != nullptr && len > 16384) return arg_error(request, 76, "Import data too large");
  if (doc == nullptr) return arg_error(request, 76, "Failed to read import data");

  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t v;
  std::size_t n = 0;
  // The empty path selects the top value, which must be a map with at least a uid; signers and
  // name are checked further down.
  if (cbor_reader_find(&reader, doc, len, "", &top) != 0 || cbor_reader_type(&top) != CBOR_TYPE_MAP ||
      cbor_reader_map_find(&top, "uid", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    return arg_error(request, 76, "Invalid import format - expected { uid, name, signers }");
  }
  quon_identity_t record;
  // Fields that the document does not give must read as absent, so the record starts at zero. A
  // missing signer list, for example, leaves num_signers at 0 and is refused below.
  std::memset(&record, 0, sizeof record);
  if (cbor_reader_get_binary_len(&v, &n) != 0 || n != 32 || cbor_reader_get_binary(&v, record.uid, 32, nullptr) != 0) {
    return arg_error(request, 76, "Invalid uid field");
  }
  // A name must fit the field with its terminator (47 bytes).
  if (cbor_reader_map_find(&top, "name", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, record.name, sizeof record.name, &n) != 0 || n >= sizeof record.name) {
    return arg_error(request, 76, "Missing or invalid name field");
  }
  record.name[n] = '\0';
  cbor_value_t list;
  if (cbor_reader_map_find(&top, "signers", &list) == 0) {
    record.num_signers = quon_signers_read(&list, false, record.signers);
  }
  // The head hash is optional, and one that is not 32 bytes long is treated as not given.
  if (cbor_reader_map_find(&top, "headHash", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BYTES &&
      cbor_reader_get_binary_len(&v, &n) == 0 && n == 32) {
    cbor_reader_get_binary(&v, record.head_hash, 32, nullptr);
    record.has_head_hash = 1;
  }
  if (record.num_signers == 0) return arg_error(request, 76, "Identity has no signers");
  // An import does not replace an identity that is already held, whether it is a contact or a
  // local one.
  if (quon_identity_exists(core, record.uid)) return arg_error(request, 202, "Identity already exists.");
  std::uint8_t uid[32];
  char name[kQuonNameSize];
  // The record is destroyed before the hosts are added and the reply is written, and both still
  // need these values.
  std::memcpy(uid, record.uid, 32);
  std::memcpy(name, record.name, sizeof name);
  if (quon_identity_save(core, &record) != 0) {
    quon_identity_destroy(&record);
    return arg_error(request, 201, "Failed to save identity.");
  }
  quon_identity_destroy(&record);

  // Hosts come after the save because they are added by uid to an identity that the core must
  // already hold. A document without hosts is still a valid import.
  if (cbor_reader_map_find(&top, "hosts", &list) == 0) {
    static constexpr quon_host_dialect_t kImport{"host_id", false, false};
    cbor_each_element(&list, [&](const cbor_value_t* it) {
      // Returning true moves on to the next element, so one entry that is not a map does not end
      // the import.
      if (cbor_reader_type(it) != CBOR_TYPE_MAP) return true;
      quon_host_t h;
      quon_host_read(it, kImport, &h);
      // An import takes a host's id, role and transports, not its name.
      std::memset(h.name, 0, sizeof h.name);
      // A host without transports gives no way to reach it and is not added.
      if (h.num_transports > 0) quon_identity_add_host(core, uid, &h);
      return true;
    });
  }
  // At most 38 bytes for the uid entry and 54 for a 47-byte name, so the 92 bytes fit with the map
  // around them.
  std::uint8_t out[128];
  cbor_writer_t w;
  cbor_writer_init(&w, out, sizeof out);
  cbor_append_binary(&w, "uid", uid, 32);
  cbor_append_string(&w, "name", name);
  return quon_app_rpc_reply(request, &w, 500, "Internal error");
}

// ---- identity.contact.list ---------------------------------------------------------

int quon_op_identity_contact_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // Gives the contacts unfiltered, which is why it needs an admin; an app gets its filtered view
  // from identity.list and identity.get.
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) return arg_error(request, 400, "Argument 1 must be Buffer(32)");
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return arg_error(request, 404, "Identity not found");
  // An identity held without its private key is itself a contact. It is refused, so that it is not
  // mistaken for a local identity with an empty list.
  if (!id->has_privkey) return arg_error(request, 400, "Contact identity has no contacts list");
  // {"uid", "name"} takes at most 96 bytes a contact.
  cbor_writer_t w;
  // Per contact the uid entry takes 38 bytes and the name entry up to 54, which leaves 4 of the 96
  // for the map around them.
  if (!quon_op_reply_begin(&w, 16 + 96 * static_cast<std::size_t>(id->num_contacts), true)) {
    return arg_error(request, 500, "Out of memory");
  }
  for (std::uint16_t i = 0; i < id->num_contacts; ++i) {
    const quon_identity_t* c = quon_identity_find(core, id->contacts[i]);
    // A contact whose record is not held has no name to show and is left out, so the answer can
    // have fewer entries than num_contacts.
    if (c == nullptr) continue;
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "uid", c->uid, 32);
    cbor_append_string(&w, "name", c->name);
    cbor_append_finish_object(&w);
  }
  int rc = quon_op_reply_logged(request, &w, "identity_contact_list");
  quon_platform_free(cbor_writer_data(&w));
  return rc;
}

}  // namespace quon
