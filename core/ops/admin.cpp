/*
 * Carries out the requests by which admin apps manage other apps, and those by which an app asks
 * the admins for something. A handler typically checks the caller, decodes positional CBOR
 * arguments, changes the app database or the registry of connected apps, emits signals and writes
 * a reply. Stored permissions and connected entries are separate, so some operations have to touch
 * both. Admin requests live in a linked list on the core, oldest first: quon_api_admin_request
 * appends, quon_api_admin_requests lists, quon_api_admin_response answers and removes. The list is
 * in memory only and is released by quon_admin_requests_free.
 */
#include "core/ops/admin.h"

#include <cstring>
#include <span>

#include "common/cbor.h"
#include "core/appserver/admission.h"
#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/apps/op_util.h"
#include "core/apps/presence.h"
#include "core/apps/signals.h"
#include "core/base/text.h"

namespace quon {

namespace {

constexpr char kNeedQsid[] = "Argument 0 must be qsid Buffer(32)";
constexpr char kNeedUid[] = "Argument 1 must be uid Buffer(32)";
constexpr char kNeedAppId[] = "Argument 0 must be an app id Buffer(32)";
constexpr char kAppNotFound[] = "App not found";
constexpr char kNotGranted[] = "Identity not granted to app";
constexpr char kFailedWriting[] = "Failed writing response.";
constexpr int kErrWriting = 303;

constexpr std::size_t kAppListBase = 128;
// quon_api_app_list reserves kAppListBase plus this much for each stored app, 1406 bytes for
// three. A field added to its elements has to fit in here as well.
constexpr std::size_t kAppListPerEntry = 426;
constexpr std::size_t kPendingBuffer = 4608;
constexpr std::size_t kPeersBuffer = 16384;

// Room for an admin signal or list element beside its access map: id, app
// id, type, name and the keys, with margin.
constexpr std::size_t kAdminItemBase = 256;

// Indexed by the QUON_CONTACTS_* values, so the names must stay in the order of those constants.
// Clients send and receive these texts.
const char* const kModeNames[] = {"none", "all", "allow", "deny"};

// A stored value outside the known range reads as "none" instead of indexing past the table.
const char* mode_name(std::int32_t mode) {
  return mode >= QUON_CONTACTS_ALL && mode <= QUON_CONTACTS_DENY ? kModeNames[mode] : "none";
}

// The reverse of mode_name, with an exact, case-sensitive match. "none" itself is not compared: it
// falls through to the end together with unknown texts, so "Allow" gives QUON_CONTACTS_NONE too.
std::int32_t mode_value(const char* text) {
  for (std::int32_t m = QUON_CONTACTS_ALL; m <= QUON_CONTACTS_DENY; ++m) {
    if (std::strcmp(text, kModeNames[m]) == 0) return m;
  }
  return QUON_CONTACTS_NONE;
}

// Reads argument 0 (qsid) and, when wanted, argument 1 (uid), answering
// the first problem.
bool read_qsid_uid(rpc_server_req_t* request, std::uint8_t* qsid, std::uint8_t* uid) {
  // On false the error has already been sent, so callers just return 0 and must not answer again.
  if (!quon_app_rpc_arg_bytes(request, 0, qsid, 32)) {
    rpc_server_error_msg(request, kQuonErrBadArgument, kNeedQsid);
    return false;
  }
  // With a null uid argument 1 is left unread, free for another meaning: quon_api_app_set_admin
  // takes its boolean from there.
  if (uid != nullptr && !quon_app_rpc_arg_bytes(request, 1, uid, 32)) {
    rpc_server_error_msg(request, kQuonErrBadArgument, kNeedUid);
    return false;
  }
  return true;
}

// ---- Admin requests --------------------------------------------------------

std::int32_t next_request_id(quon_core_t* core) {
  // The counter holds the next id to hand out, and a value below 2 means none was given yet. From
  // 0 the first call returns 1 and stores 2, the second returns 2 and stores 3, so 0 is never an
  // id.
  std::int32_t id = core->admin_request_counter >= 2 ? core->admin_request_counter : 1;
  core->admin_request_counter = id + 1;
  return id;
}

// Counts by app id rather than by connection, so an app that reconnects does not get a fresh
// allowance.
int pending_of(quon_core_t* core, const std::uint8_t* app_id) {
  int n = 0;
  for (auto* r = core->admin_requests; r != nullptr; r = r->next) {
    if (std::memcmp(r->app_id, app_id, 32) == 0) ++n;
  }
  return n;
}

// The record's fields into the writer's innermost map.
void append_request_fields(cbor_writer_t* w, const quon_admin_request_t* r) {
  // Shared by the signal and the listing, so that admin apps find the same keys in both. The
  // caller must have opened the map.
  cbor_append_int(w, "id", r->id);
  cbor_append_binary(w, "appId", r->app_id, 32);
  cbor_append_string(w, "requestType", r->type);
  cbor_append_string(w, "appName", r->app_name);
  // Already encoded CBOR, copied in unchanged. It was decoded once as a check when the request
  // came in, because malformed bytes here would spoil the whole enclosing item. Without an access
  // map the key is left out.
  if (r->access != nullptr) cbor_append_raw(w, "access", r->access, r->access_length);
}

// ["admin.request", {...}] to every subscription of an admin app. The item
// is sized from the record, so a large access map still arrives whole.
void signal_request(quon_core_t* core, const quon_admin_request_t* r) {
  // A record with a 1000-byte access map gets 1256 bytes.
  std::size_t size = kAdminItemBase + r->access_length;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  if (buf == nullptr) {
    quon_platform_log("admin.request: no memory for the signal");
    return;
  }
  cbor_writer_t w;
  cbor_writer_init_value(&w, buf, size);
  cbor_write_array_begin(&w);
  cbor_append_string_elem(&w, "admin.request");
  cbor_append_start_object_elem(&w);
  append_request_fields(&w, r);
  std::size_t n = cbor_writer_finish(&w);
  // If the item could not be written nothing is emitted, but the request stays in the list, where
  // admin apps can still find it.
  if (n > 0) quon_core_signals_emit_item_admin_apps(core, buf, n);
  // The buffer goes as soon as the emit call returns, so the signal code must not hold on to the
  // pointer.
  quon_platform_free(buf);
}

}  // namespace

// One free per record is enough, since the access map lies in the same block. Clearing the head
// makes a second call harmless.
void quon_admin_requests_free(quon_core_t* core) {
  quon_admin_request_t* r = core->admin_requests;
  while (r != nullptr) {
    // Read before the record is freed, as the link is part of it.
    quon_admin_request_t* next = r->next;
    quon_platform_free(r);
    r = next;
  }
  core->admin_requests = nullptr;
}

// ---- app.* -------------------------------------------------------------------

int quon_api_app_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::size_t size = kAppListBase + kAppListPerEntry * static_cast<std::size_t>(quon_app_db_count(core));
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, size, true)) {
    return rpc_server_error_msg(request, kQuonErrInternal, "Memory allocation failed");
  }
  // The stored permissions drive the listing, so apps that are not connected appear too; the
  // registry adds only the online flag and the protocol.
  for (auto* e = quon_app_db_first(core); e != nullptr; e = quon_app_db_next(e)) {
    char name[kQuonAppNameSize];
    // The copy is bounded by the size of the stored field, not only by that of the target.
    quon_text_copy_field(name, sizeof name, e->name, sizeof e->name);
    quon_app_entry_t* online = quon_app_get_entry(core, e->app_id);
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "qsid", e->app_id, 32);
    cbor_append_string(&w, "name", name);
    cbor_append_bool(&w, "admin", e->admin != 0);
    cbor_append_bool(&w, "denied", e->denied != 0);
    cbor_append_bool(&w, "online", online != nullptr);
    // The key is left out for an app that is offline or has no first protocol, so clients must not
    // expect it in every element.
    if (online != nullptr && online->protocol1[0] != '\0') {
      char protocol[kQuonProtocolSize];
      quon_text_copy_field(protocol, sizeof protocol, online->protocol1, kQuonProtocolSize);
      cbor_append_string(&w, "protocol", protocol);
    }
    cbor_append_start_array(&w, "identities");
    // Bounded by the array as well as by the stored count, so a count that is too large cannot
    // read past the identities.
    for (int i = 0; i < e->identity_count && i < kQuonAppMaxIdentities; ++i) {
      cbor_append_binary_elem(&w, e->identities[i], 32);
    }
    cbor_append_finish_array(&w);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, kErrWriting, kFailedWriting);
}

int quon_api_app_pending(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  // Filled with at most kQuonAuthSlots entries, and all of them are written into one fixed buffer.
  // Raising the slots or the protocol limit calls for a new look at kPendingBuffer.
  quon_app_pending_t items[kQuonAuthSlots];
  int n = quon_app_auth_pending(core, items, kQuonAuthSlots);
  std::uint8_t buf[kPendingBuffer];
  cbor_writer_t w;
  cbor_writer_init_value(&w, buf, sizeof buf);
  cbor_write_array_begin(&w);
  for (int i = 0; i < n; ++i) {
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "appId", items[i].app_id, 32);
    cbor_append_string(&w, "name", items[i].name);
    cbor_append_start_array(&w, "protocols");
    for (int k = 0; k < items[i].protocol_count && k < kQuonAppMaxProtocols; ++k) {
      cbor_append_string_elem(&w, items[i].protocols[k]);
    }
    cbor_append_finish_array(&w);
    cbor_append_bool(&w, "admin", items[i].admin != 0);
    cbor_append_finish_object(&w);
  }
  return quon_app_rpc_reply(request, &w, kErrWriting, kFailedWriting);
}

namespace {

// The common body of approving and denying, which differ only in the function that settles the
// pending entry and share its result codes.
int decide(rpc_server_req_t* request, bool approve) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t app_id[32];
  if (!quon_app_rpc_arg_bytes(request, 0, app_id, 32)) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, kNeedAppId);
  }
  int rc = approve ? quon_app_auth_approve(core, app_id) : quon_app_auth_deny(core, app_id);
  // -1 means nothing is pending under this id, for example because it was settled before.
  if (rc == -1) return rpc_server_error_msg(request, kQuonErrNotFound, "No pending app with that id");
  // -3 means the pending entry is no longer the one the admin looked at, so the caller has to list
  // again before deciding.
  if (rc == -3) {
    return rpc_server_error_msg(request, kQuonErrConflict, "Pending request changed; list app.pending again");
  }
  // A failure to keep the decision is not a missing app.
  if (rc != 0) return rpc_server_error_msg(request, kQuonErrInternal, "Failed to store the approval");
  // Reached only when the decision was stored; a refused or failed one tells the other admin apps
  // nothing.
  quon_core_signals_emit_string_admin_only(core, "app");
  return quon_app_rpc_reply_bool(request, true);
}

}  // namespace

int quon_api_app_approve(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  return decide(request, true);
}

int quon_api_app_deny(rpc_server_req_t* request, const std::uint8_t*, std::size_t) { return decide(request, false); }

int quon_api_app_remove(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  if (!read_qsid_uid(request, qsid, nullptr)) return 0;
  // Since the caller must be an admin app, this also means a removal leaves at least that one in
  // place.
  if (std::memcmp(qsid, request->app->app_id, 32) == 0) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Cannot remove yourself");
  }
  // Looked up before the registry is touched, so an unknown id changes nothing.
  if (quon_app_db_find(core, qsid) == nullptr) return rpc_server_error_msg(request, kQuonErrNotFound, kAppNotFound);
  // A connected app leaves the registry: its later frames are dropped.
  if (quon_app_get_entry(core, qsid) != nullptr) quon_app_register_remove(core, qsid);
  int rc = quon_app_db_remove(core, qsid);
  // Emitted whatever rc says: the connected entry may already be gone even when the stored one
  // could not be removed. The reply carries the difference as true or false.
  quon_core_signals_emit_string_admin_only(core, "app");
  return quon_app_rpc_reply_bool(request, rc == 0);
}

int quon_api_app_grant_identity(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  std::uint8_t uid[32];
  if (!read_qsid_uid(request, qsid, uid)) return 0;
  // A failed grant is answered with false rather than an error, and no signal goes out.
  int rc = quon_app_db_grant_identity(core, qsid, uid);
  if (rc == 0) {
    quon_core_signals_emit_string_to_app(core, qsid, "identity");
    quon_core_signals_emit_string_admin_only(core, "app");
    // The app may have been connected long before it got this identity, so the peers it can now
    // see are announced to it here.
    quon_send_peer_online_for_identity(core, qsid, uid);
  }
  return quon_app_rpc_reply_bool(request, rc == 0);
}

int quon_api_app_revoke_identity(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  std::uint8_t uid[32];
  if (!read_qsid_uid(request, qsid, uid)) return 0;
  int rc = quon_app_db_revoke_identity(core, qsid, uid);
  // As with a grant, both the app and the admin apps are told, and only after the database took
  // the change.
  if (rc == 0) {
    quon_core_signals_emit_string_to_app(core, qsid, "identity");
    quon_core_signals_emit_string_admin_only(core, "app");
  }
  return quon_app_rpc_reply_bool(request, rc == 0);
}

int quon_api_app_set_admin(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  if (!read_qsid_uid(request, qsid, nullptr)) return 0;
  cbor_value_t v;
  std::uint8_t admin = 0;
  if (!quon_app_rpc_arg(request, 1, &v) || cbor_reader_get_bool(&v, &admin) != 0) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 1 must be boolean");
  }
  // May be null for an unknown app. The last-admin check is then skipped and the result of
  // quon_app_db_set_admin decides the answer.
  quon_app_permission_t* stored = quon_app_db_find(core, qsid);
  // With two admin apps one can be demoted; with one the call is refused. Demoting an app that is
  // not an admin passes, as it does not lower the count.
  if (!admin && stored != nullptr && stored->admin && quon_app_db_count_admin(core) < 2) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Cannot remove admin from the last admin app");
  }
  int rc = quon_app_db_set_admin(core, qsid, admin);
  if (rc == 0 && !admin) {
    // Taking admin away must not wait for the app's next login: its
    // connected entry loses the right now, and with it every admin-only
    // signal on its subscriptions, which are checked against this flag.
    for (int i = 0; i < kQuonAppRegistrySize; ++i) {
      quon_app_entry_t* e = &core->apps[i];
      // The scan covers the whole registry instead of stopping at the first match, so every entry
      // under this id loses the flag. Slots with an empty name are skipped.
      if (e->name[0] != '\0' && std::memcmp(e->app_id, qsid, 32) == 0) e->admin = 0;
    }
  }
  return quon_app_rpc_reply_bool(request, rc == 0);
}

int quon_api_app_peers(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  if (!read_qsid_uid(request, qsid, nullptr)) return 0;
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, kPeersBuffer, true)) return rpc_server_error_msg(request, kErrWriting, kFailedWriting);
  quon_app_entry_t* entry = quon_app_get_entry(core, qsid);
  // An app that is not connected, or has no first protocol, gets an empty list and not an error.
  if (entry != nullptr && entry->protocol1[0] != '\0') {
    for (auto& c : core->connections) {
      // Only connections whose protocol is running count as peers; one still being set up is left
      // out.
      if (c.state == QUON_CONNECTION_FREE || c.protocol_state != kQuonProtocolRunning) continue;
      for (quon_remote_app_t* ra = c.remote_apps; ra != nullptr; ra = ra->next) {
        // Only the app's first protocol is compared, so a remote app that shares just another one
        // does not match.
        if (std::strncmp(ra->protocol, entry->protocol1, kQuonProtocolSize) != 0) continue;
        cbor_append_start_object_elem(&w);
        cbor_append_binary(&w, "ruid", c.ruid, 32);
        cbor_append_binary(&w, "rhid", c.rhid, 32);
        // The byte counts belong to the connection as a whole, not to this app's share of it.
        cbor_append_long(&w, "bytesIn", static_cast<std::int64_t>(c.bytes_in));
        cbor_append_long(&w, "bytesOut", static_cast<std::int64_t>(c.bytes_out));
        cbor_append_string(&w, "transport", c.transport == QUON_TRANSPORT_UTP ? "utp" : "tcp");
        cbor_append_finish_object(&w);
        // One element per connection is enough: if three remote apps on it speak the protocol, it
        // is still listed once.
        break;
      }
    }
  }
  return quon_op_reply_end(request, &w, kErrWriting, kFailedWriting);
}

int quon_api_app_set_contacts(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  std::uint8_t uid[32];
  if (!read_qsid_uid(request, qsid, uid)) return 0;
  cbor_value_t settings;
  if (!quon_app_rpc_arg(request, 2, &settings) || cbor_reader_type(&settings) != CBOR_TYPE_MAP) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 2 must be settings object");
  }
  cbor_value_t v;
  if (cbor_reader_map_find(&settings, "mode", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "settings.mode must be string");
  }
  // Large enough for the longest mode name, "allow", with its terminator.
  char mode_text[16];
  std::size_t n = 0;
  // A text too long for any mode name counts as "none", like any other.
  std::int32_t mode = QUON_CONTACTS_NONE;
  if (cbor_reader_get_string(&v, mode_text, sizeof mode_text, &n) == 0 && n < sizeof mode_text) {
    mode = mode_value(mode_text);
  }
  std::uint8_t contacts[kQuonAppMaxContacts][32];
  int count = 0;
  cbor_value_t list;
  // A missing list, or one that is not an array, counts as empty; the mode is stored all the same.
  if (cbor_reader_map_find(&settings, "contacts", &list) == 0 && cbor_reader_type(&list) == CBOR_TYPE_ARRAY) {
    cbor_value_t it;
    if (cbor_reader_enter_array(&list, &it) == 0) {
      // Contacts past the limit are ignored without an error, and the first kQuonAppMaxContacts
      // valid ones are kept.
      while (!cbor_reader_at_end(&it) && count < kQuonAppMaxContacts) {
        std::size_t len = 0;
        // Elements that are not 32-byte strings are skipped and take no slot: a valid id, a text
        // and another valid id give a count of 2.
        if (cbor_reader_type(&it) == CBOR_TYPE_BYTES && cbor_reader_get_binary_len(&it, &len) == 0 && len == 32) {
          cbor_reader_get_binary(&it, contacts[count++], 32, nullptr);
        }
        // Runs for skipped elements too, otherwise the loop would stay on them. If it fails, the
        // contacts read so far are kept.
        if (cbor_reader_advance(&it) != 0) break;
      }
    }
  }
  // Replaces the settings for this app and identity as a pair of mode and list. Codes -2 and -1
  // have causes the caller can act on; other negative ones are internal.
  int rc = quon_app_db_set_contacts(core, qsid, uid, mode, contacts, count);
  if (rc == -2) return rpc_server_error_msg(request, kQuonErrBadArgument, kNotGranted);
  if (rc == -1) return rpc_server_error_msg(request, kQuonErrNotFound, kAppNotFound);
  if (rc < 0) return rpc_server_error_msg(request, kQuonErrInternal, "Failed to set contact settings");
  quon_core_signals_emit_string_to_app(core, qsid, "identity");
  // Sent after the new settings are stored, since a changed mode or list can change which peers
  // the app may see.
  quon_send_peer_online_for_identity(core, qsid, uid);
  quon_app_entry_t* entry = quon_app_get_entry(core, qsid);
  // Only a connected app has an entry that can be passed to the links; for any other the stored
  // settings are all there is to change.
  if (entry != nullptr) quon_link_send_peer_update(core, entry, 1);
  return quon_app_rpc_reply_bool(request, true);
}

int quon_api_app_get_contacts(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t qsid[32];
  std::uint8_t uid[32];
  if (!read_qsid_uid(request, qsid, uid)) return 0;
  // The grant is checked first; the lookup inside only tells an unknown app from one that lacks
  // the identity.
  if (!quon_app_db_has_identity(core, qsid, uid)) {
    if (quon_app_db_find(core, qsid) == nullptr) return rpc_server_error_msg(request, kQuonErrNotFound, kAppNotFound);
    return rpc_server_error_msg(request, kQuonErrBadArgument, kNotGranted);
  }
  // Null when the identity has no settings stored, which is reported as mode "none" with no
  // contacts.
  quon_app_contact_setting_t* s = quon_app_db_get_contact_setting(core, qsid, uid);
  // Room for the whole list at its limit.
  std::uint8_t buf[64 + kQuonAppMaxContacts * 34];
  // Each contact takes 34 bytes of the buffer above: a two-byte CBOR head and the 32 bytes of the
  // id. The other 64 hold the keys, the mode and the array head.
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "mode", s != nullptr ? mode_name(s->mode) : "none");
  cbor_append_start_array(&w, "contacts");
  // The null test belongs to the loop condition, so missing settings give an empty array without a
  // branch of their own.
  for (int i = 0; s != nullptr && i < s->contact_count && i < kQuonAppMaxContacts; ++i) {
    cbor_append_binary_elem(&w, s->contacts[i], 32);
  }
  cbor_append_finish_array(&w);
  return quon_app_rpc_reply(request, &w, kErrWriting, kFailedWriting);
}

// ---- admin.* -----------------------------------------------------------------

int quon_api_admin_request(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  // The one handler here that does not ask for admin rights. The caller must still be registered,
  // because its id and name are copied into the record.
  if (request->app == nullptr || !quon_app_exists(core, request->app)) {
    return rpc_server_error_msg(request, kQuonErrInternal, "App context not found");
  }
  cbor_value_t v;
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 0 (type) must be string");
  }
  // One byte more than the longest type, for the terminator set below.
  char type[kQuonAdminTypeMax + 1];
  std::size_t type_length = 0;
  if (cbor_reader_get_string(&v, type, sizeof type, &type_length) != 0 || type_length == 0 ||
      type_length > kQuonAdminTypeMax) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Invalid type length");
  }
  type[type_length] = '\0';
  // Checked before anything is allocated. An app at the limit has to wait until an admin app
  // answers one of its requests.
  if (pending_of(core, request->app->app_id) >= kQuonAdminMaxPendingPerApp) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Too many pending admin requests");
  }
  const std::uint8_t* access = nullptr;
  std::size_t access_length = 0;
  cbor_value_t a;
  // The access map is optional: if it is absent or of another type, the request goes ahead without
  // it.
  if (quon_app_rpc_arg(request, 1, &a) && cbor_reader_type(&a) == CBOR_TYPE_MAP) {
    // Points into the request's own bytes and is valid only while those are, which is why the
    // record gets a copy.
    access = a.data + a.offset;
    // Measures this one item, so that arguments following it are not taken along.
    access_length = cbor_data_size(access, a.length - a.offset);
    // It goes to the admin apps unchanged: only a map their decoder takes.
    if (access_length == 0 || !common::cbor::decode(std::span<const std::uint8_t>(access, access_length))) {
      access = nullptr;
      access_length = 0;
    }
  }
  // Record and access map share one block, with the map directly behind the struct, so a single
  // free releases both.
  auto* r = static_cast<quon_admin_request_t*>(quon_platform_malloc(sizeof(quon_admin_request_t) + access_length));
  if (r == nullptr) return rpc_server_error_msg(request, kQuonErrInternal, "Memory allocation failed");
  // Also clears the access pointer, its length and the link, so that a request without a map ends
  // the list correctly.
  std::memset(r, 0, sizeof *r);
  r->id = next_request_id(core);
  std::memcpy(r->app_id, request->app->app_id, 32);
  std::memcpy(r->type, type, type_length + 1);
  quon_text_copy_field(r->app_name, sizeof r->app_name, request->app->name, sizeof request->app->name);
  if (access != nullptr) {
    // Points into the record's own block: it must not be freed by itself, and a plain copy of the
    // struct would still refer to the old block.
    r->access = reinterpret_cast<std::uint8_t*>(r + 1);
    std::memcpy(r->access, access, access_length);
    r->access_length = access_length;
  }
  // Walks the links rather than the records, so an empty list needs no special case. Appending
  // keeps the oldest request first.
  quon_admin_request_t** tail = &core->admin_requests;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = r;

  // Comes after the linking, so an admin app that reacts to the signal finds the request. A signal
  // that fails does not undo it.
  signal_request(core, r);
  std::uint8_t buf[32];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  // The app needs this id to match the later "admin.response" signal to its request.
  cbor_append_int(&w, "id", r->id);
  return quon_app_rpc_reply(request, &w, kQuonErrInternal, "Memory allocation failed");
}

int quon_api_admin_response(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_value_t v;
  std::int32_t id = 0;
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_int(&v, &id) != 0) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 0 (id) must be int");
  }
  std::uint8_t success = 0;
  if (!quon_app_rpc_arg(request, 1, &v) || cbor_reader_get_bool(&v, &success) != 0) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 1 (success) must be bool");
  }
  // Optional like the access map: a message that is missing, not a text or too long becomes empty,
  // and the answer is delivered without it.
  char message[kQuonAdminMessageMax + 1] = {0};
  std::size_t message_length = 0;
  if (quon_app_rpc_arg(request, 2, &v) && cbor_reader_type(&v) == CBOR_TYPE_TEXT &&
      cbor_reader_get_string(&v, message, sizeof message, &message_length) == 0 &&
      message_length <= kQuonAdminMessageMax) {
    message[message_length] = '\0';
  } else {
    message[0] = '\0';
  }
  // Holds the link that leads to the record, not the record itself, so the first and any later one
  // are taken out in the same way.
  quon_admin_request_t** at = &core->admin_requests;
  while (*at != nullptr && (*at)->id != id) at = &(*at)->next;
  quon_admin_request_t* r = *at;
  if (r == nullptr) return rpc_server_error_msg(request, kQuonErrNotFound, "Request not found");

  // Sized for the longest type and message, so the answer always goes out whole.
  std::uint8_t buf[kAdminItemBase + kQuonAdminMessageMax + kQuonAdminTypeMax];
  cbor_writer_t w;
  cbor_writer_init_value(&w, buf, sizeof buf);
  cbor_write_array_begin(&w);
  cbor_append_string_elem(&w, "admin.response");
  cbor_append_start_object_elem(&w);
  cbor_append_int(&w, "id", r->id);
  cbor_append_string(&w, "requestType", r->type);
  cbor_append_bool(&w, "success", success != 0);
  if (message[0] != '\0') cbor_append_string(&w, "message", message);
  std::size_t n = cbor_writer_finish(&w);
  // Goes to the app that made the request, by the id kept in the record, and not to the admin app
  // that is answering.
  if (n > 0) quon_core_signals_emit_item_to_app(core, r->app_id, buf, n);

  *at = r->next;
  // Freed only now, because the signal was built from its fields. A second answer to the same id
  // finds nothing, so with several admin apps the first one counts.
  quon_platform_free(r);
  return quon_app_rpc_reply_bool(request, true);
}

int quon_api_admin_requests(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  // The listing grows with what is pending instead of dropping to an error.
  std::size_t size = 64;
  // Two requests, one of them with a 100-byte access map, give 64 + 256 + 356 = 676 bytes. A field
  // added to append_request_fields must fit within kAdminItemBase.
  for (auto* r = core->admin_requests; r != nullptr; r = r->next) size += kAdminItemBase + r->access_length;
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, size, true)) {
    return rpc_server_error_msg(request, kQuonErrInternal, "Memory allocation failed");
  }
  for (auto* r = core->admin_requests; r != nullptr; r = r->next) {
    cbor_append_start_object_elem(&w);
    append_request_fields(&w, r);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, kQuonErrInternal, "CBOR error in admin.requests");
}

}  // namespace quon
