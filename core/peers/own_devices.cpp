#include "core/peers/own_devices.h"

#include <cstring>

#include "common/cbor.h"
#include "core/apps/app_rpc.h"
#include "core/apps/op_util.h"
#include "core/base/cbor.h"
#include "core/base/hooks.h"
#include "core/base/rpc.h"
#include "core/base/timer.h"
#include "core/core.h"
#include "core/links/connection.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/peers/contact_requests.h"
#include "core/state/identity.h"
#include "core/state/requests.h"
#include "core/state/signer.h"

namespace quon {

namespace cb = common::cbor;

namespace {

// The callback contexts of the requests this part sends: a connection has at
// most one of each kind out, and one given up is ended by its kind.
const char kAskTag = 0;
const char kTellTag = 0;
void* ask_tag() { return const_cast<char*>(&kAskTag); }
void* tell_tag() { return const_cast<char*>(&kTellTag); }

bool is_local(quon_core_t* core, const std::uint8_t* uid) {
  const quon_identity_t* id = quon_identity_find(core, uid);
  return id != nullptr && id->has_privkey;
}

// A finished handshake: the peer proved a signer of the connection's remote
// identity. (Its first requests may come before this side has taken the
// connection as established.)
bool running(quon_core_t* core, const quon_connection_t* c) {
  return c != nullptr && quon_connection_is_from_pool(core, c) &&
         (c->state == QUON_CONNECTION_CONNECTED || c->state == QUON_CONNECTION_MAKING) &&
         c->protocol_state == kQuonProtocolRunning && !c->contact_request;
}

// Another host of the same local identity.
bool own_device(quon_core_t* core, const quon_connection_t* c) {
  return running(core, c) && std::memcmp(c->luid, c->ruid, 32) == 0 && is_local(core, c->luid);
}

// A contact of a local identity, itself not one of this core's identities.
bool contact_of_local(quon_core_t* core, const quon_connection_t* c) {
  return running(core, c) && std::memcmp(c->luid, c->ruid, 32) != 0 && is_local(core, c->luid) &&
         quon_identity_exists(core, c->ruid) && !is_local(core, c->ruid) &&
         quon_identity_is_contact(core, c->luid, c->ruid);
}

bool busy(const quon_connection_t* c) { return c->out_data != nullptr || c->would_block; }

int error_code(const std::uint8_t* frame, std::size_t length) {
  cbor_reader_t r;
  cbor_value_t v;
  std::int32_t code = 0;
  if (cbor_reader_find(&r, frame, length, "data.code", &v) == 0) cbor_reader_get_int(&v, &code);
  return code;
}

// The peer's core answers so when it has no such operation: not asked
// again on this connection.
bool unknown_op(int code) { return code == kRpcErrDenied || code == kRpcErrNoSuchOp; }

// After a refusal (the peer does not take the connection for what this
// side does, yet) nothing is asked or told on it for a while.
void after_error(quon_core_t* core, quon_own_sync_t& s, int code) {
  if (unknown_op(code)) {
    s.unsupported = 1;
  } else if (code == kQuonOwnRefused || code == kQuonOwnTooSoon) {
    s.retry_at = core->seconds + (code == kQuonOwnRefused ? kQuonOwnAnswerTimeout : kQuonCertEvery);
  }
}

// [count] as the args of a request: its length in `out` (room for 16).
std::size_t count_args(std::uint64_t count, std::uint8_t out[16]) {
  out[0] = 0x81;  // an array of one
  return 1 + cb::encode_head(cb::kUnsigned, count, out + 1);
}

bool read_count(const cbor_value_t* v, std::uint64_t* out) {
  std::int64_t x = 0;
  if (cbor_reader_type(v) != CBOR_TYPE_INTEGER || (v->data[v->offset] >> 5) != 0 || cbor_reader_get_long(v, &x) != 0 ||
      x < 0) {
    return false;
  }
  *out = static_cast<std::uint64_t>(x);
  return true;
}

// ---- The answering side of ownSync ---------------------------------------------------

// This host's own record in the identity's list, or one made of its id and
// name when the list has none.
void write_own_host(quon_core_t* core, cbor_writer_t* w, const std::uint8_t* uid) {
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  const quon_host_t* h = quon_identity_find_host(core, uid, host_id);
  cbor_append_start_object(w, "host");
  cbor_append_binary(w, "host_id", host_id, 32);
  if (h != nullptr) {
    if (h->name[0] != '\0') cbor_append_string(w, "name", h->name);
    cbor_append_start_array(w, "transports");
    for (int t = 0; t < h->num_transports && t < kQuonMaxTransports; ++t) cbor_append_string_elem(w, h->transports[t]);
    cbor_append_finish_array(w);
  } else if (core->host_name[0] != '\0') {
    char name[kQuonNameSize];
    std::memcpy(name, core->host_name, sizeof name);
    name[sizeof name - 1] = '\0';
    cbor_append_string(w, "name", name);
  }
  cbor_append_finish_object(w);
}

int own_sync_op(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  if (!own_device(core, c)) {
    quon_platform_log("ownSync refused: not a device of the connection's identity");
    return rpc_server_error_msg(request, kQuonOwnRefused, "Not a device of this identity");
  }
  // A page that could not go out now would be built for nothing.
  if (busy(c)) return rpc_server_error_msg(request, kQuonOwnBusy, "Busy");
  std::uint64_t cursor = 0;
  cbor_value_t arg;
  if (quon_app_rpc_arg(request, 0, &arg)) read_count(&arg, &cursor);

  const std::size_t size = kQuonOwnPageBytes + 3 * kQuonOwnDocMax;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  auto* doc = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonOwnDocMax));
  if (buf == nullptr || doc == nullptr) {
    quon_platform_free(buf);
    quon_platform_free(doc);
    return rpc_server_error_msg(request, 500, "Out of memory");
  }
  const quon_identity_t* id = quon_identity_find(core, c->luid);
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  cbor_append_long(&w, "version", id->own_version);
  std::size_t n = 0;
  if (cursor == 0) {
    if (quon_identity_export_cbor(core, id->uid, doc, kQuonOwnDocMax, &n) == 0) {
      cbor_append_binary(&w, "identity", doc, n);
    }
    write_own_host(core, &w, id->uid);
  }
  // The change entries, then any contact that has none (of unknown time).
  cbor_append_start_array(&w, "contacts");
  std::uint64_t next = 0;
  const std::uint64_t changes = id->num_contact_changes;
  for (std::uint64_t i = cursor; i < changes + id->num_contacts; ++i) {
    if (w.used >= kQuonOwnPageBytes) {
      next = i;
      break;
    }
    quon_contact_change_t e{};
    if (i < changes) {
      e = id->contact_changes[i];
    } else {
      std::memcpy(e.uid, id->contacts[i - changes], 32);
      if (quon_identity_contact_change(id, e.uid) != nullptr) continue;
    }
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "uid", e.uid, 32);
    cbor_append_long(&w, "at", static_cast<std::int64_t>(e.at));
    if (e.removed) {
      cbor_append_bool(&w, "removed", true);
    } else if (quon_identity_export_cbor(core, e.uid, doc, kQuonOwnDocMax, &n) == 0) {
      cbor_append_binary(&w, "doc", doc, n);
    }
    cbor_append_finish_object(&w);
  }
  cbor_append_finish_array(&w);
  if (next != 0) cbor_append_long(&w, "next", static_cast<std::int64_t>(next));
  std::size_t length = cbor_writer_finish(&w);
  int rc = length != 0 ? rpc_server_send(request, buf, length) : rpc_server_error_msg(request, 500, "Internal error");
  quon_platform_free(buf);
  quon_platform_free(doc);
  return rc;
}

// ---- The asking side: a round of pages -----------------------------------------------

void own_sync_reply(rpc_client_req_t* pending, void* context, const std::uint8_t* frame, std::size_t length);

// Asks the own device on `c` for the page at `cursor`; when the connection
// cannot take it now the next pass asks again.
void ask(quon_core_t* core, quon_connection_t* c, std::uint64_t cursor) {
  quon_own_sync_t& s = c->own;
  if (busy(c)) {
    s.asking = 0;
    s.again = 1;
    return;
  }
  std::uint8_t args[16];
  std::size_t n = count_args(cursor, args);
  rpc_client_req_t* r = n != 0 ? rpc_client_request(&c->rpc, kQuonOwnSyncOp, args, n, own_sync_reply, ask_tag())
                               : nullptr;
  if (r == nullptr) {
    s.asking = 0;
    s.again = 1;
    return;
  }
  s.asking = 1;
  s.asked_at = core->seconds;
  s.sequence = static_cast<std::uint32_t>(r->id);
  if (cursor == 0) s.pages = 0;
  ++s.pages;
}

void start_round(quon_core_t* core, quon_connection_t* c) {
  c->own.again = 0;
  ask(core, c, 0);
}

// Nobody's contact any more and not one of this core's identities: the
// identity goes as identity.remove takes a remote identity, with its
// connections and requests. No write: the caller writes.
void forget_if_unused(quon_core_t* core, const std::uint8_t* uid) {
  if (!quon_identity_exists(core, uid) || is_local(core, uid) || quon_identity_is_anyones_contact(core, uid)) return;
  std::uint8_t gone[32];
  std::memcpy(gone, uid, 32);
  for (quon_connection_t& o : core->connections) {
    if ((o.state == QUON_CONNECTION_MAKING || o.state == QUON_CONNECTION_CONNECTED) && std::memcmp(o.ruid, gone, 32) == 0) {
      quon_close_connection(core, &o);
    }
  }
  quon_request_remove_identity(core, gone);
  quon_identity_index_drop(core, gone);
}

// Missing signers and hosts of a known remote identity from a document
// another device of the user holds (its hosts only where they are missing).
bool fill_known(quon_identity_t* known, const quon_identity_t* doc) {
  bool changed = quon_identity_merge_signers(known, doc->signers, quon_identity_signer_count(doc)) > 0;
  for (const quon_host_t* h = doc->hosts; h != nullptr; h = h->next) {
    if (quon_identity_merge_host(known, h, QUON_HOST_FILL) > 0) changed = true;
  }
  return changed;
}

struct merged_t {
  bool changed = false;
  bool contacts_made = false;
};

// One entry of the other device's list into the local identity `luid`.
void merge_entry(quon_core_t* core, const std::uint8_t* luid, const cbor_value_t* entry, merged_t* out) {
  std::uint8_t uid[32];
  std::uint64_t at = 0;
  std::uint8_t removed = 0;
  cbor_value_t v;
  if (!cbor_map_bytes_exact(entry, "uid", uid, 32)) return;
  if (cbor_reader_map_find(entry, "at", &v) != 0 || !read_count(&v, &at)) return;
  if (cbor_reader_map_find(entry, "removed", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BOOL) {
    cbor_reader_get_bool(&v, &removed);
  }
  if (std::memcmp(uid, luid, 32) == 0) return;
  quon_identity_t* local = quon_identity_find(core, luid);
  const quon_contact_change_t* mine = quon_identity_contact_change(local, uid);
  const bool live = quon_identity_is_contact(core, luid, uid);
  // The later change wins; of two at the same time the removal.
  bool adopt = mine == nullptr && !live;
  if (!adopt) {
    const std::uint64_t mine_at = mine != nullptr ? mine->at : 0;
    adopt = at > mine_at || (at == mine_at && removed && live);
  }

  if (removed) {
    if (!adopt) return;
    if (quon_identity_contact_set(local, uid, true, at) == 1) out->changed = true;
    if (live) forget_if_unused(core, uid);
    return;
  }
  // A contact that lasts: its document, checked to be of that identity.
  quon_identity_t doc{};
  std::size_t doc_len = 0;
  const std::uint8_t* bytes = cbor_map_bytes(entry, "doc", &doc_len);
  bool have_doc = bytes != nullptr && doc_len <= kQuonOwnDocMax &&
                  quon_identity_from_cert_inner(bytes, doc_len, &doc) == 0 && std::memcmp(doc.uid, uid, 32) == 0 &&
                  doc.num_signers > 0;
  quon_identity_t* known = quon_identity_find(core, uid);
  if (known == nullptr) {
    if (!adopt || !have_doc || core->identities.table.count >= kQuonOwnIdentitiesMax) {
      quon_identity_destroy(&doc);
      return;
    }
    if (quon_identity_index_put(core, &doc) != 0) {
      quon_identity_destroy(&doc);
      return;
    }
    out->changed = true;
  } else if (have_doc && !known->has_privkey && fill_known(known, &doc)) {
    out->changed = true;
  }
  quon_identity_destroy(&doc);
  if (!adopt) return;
  local = quon_identity_find(core, luid);
  if (quon_identity_contact_set(local, uid, false, at) == 1) {
    out->changed = true;
    if (!live) out->contacts_made = true;
  }
}

// The identity's own document and the answering host's record.
void merge_identity(quon_core_t* core, const quon_connection_t* c, const cbor_value_t* data, merged_t* out) {
  quon_identity_t* local = quon_identity_find(core, c->luid);
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  std::size_t doc_len = 0;
  const std::uint8_t* bytes = cbor_map_bytes(data, "identity", &doc_len);
  quon_identity_t doc{};
  if (bytes != nullptr && doc_len <= kQuonOwnDocMax && quon_identity_from_cert_inner(bytes, doc_len, &doc) == 0 &&
      std::memcmp(doc.uid, c->luid, 32) == 0) {
    if (quon_identity_merge_signers(local, doc.signers, quon_identity_signer_count(&doc)) > 0) out->changed = true;
    for (const quon_host_t* h = doc.hosts; h != nullptr; h = h->next) {
      // This host's record is this host's own.
      if (std::memcmp(h->host_id, host_id, 32) == 0) continue;
      if (quon_identity_merge_host(local, h, QUON_HOST_FILL) > 0) out->changed = true;
    }
  }
  quon_identity_destroy(&doc);
  cbor_value_t v;
  if (cbor_reader_map_find(data, "host", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_MAP) {
    static constexpr quon_host_dialect_t kPeer{"host_id", true, false};
    quon_host_t h;
    quon_host_read(&v, kPeer, &h);
    // Only the answering host speaks for itself.
    if (std::memcmp(h.host_id, c->rhid, 32) == 0 && std::memcmp(h.host_id, host_id, 32) != 0 &&
        quon_identity_merge_host(local, &h, QUON_HOST_OWN) > 0) {
      out->changed = true;
    }
  }
}

void finish_merge(quon_core_t* core, const std::uint8_t* luid, const merged_t& m) {
  if (!m.changed) return;
  quon_identity_db_write(core);
  quon_op_signal_holders(core, "identity");
  if (!m.contacts_made) return;
  // Requests of the new contacts are answered now, and the new contacts dialled.
  std::uint8_t uid[32];
  std::memcpy(uid, luid, 32);
  quon_request_state_changed(core, uid);
  quon_connections_check(core);
}

void own_sync_reply(rpc_client_req_t* pending, void* context, const std::uint8_t* frame, std::size_t length) {
  if (pending->sig || pending->fin) return;
  auto* c = static_cast<quon_connection_t*>(context);
  quon_core_t* core = c->core;
  quon_own_sync_t& s = c->own;
  if (!s.asking || static_cast<std::uint32_t>(pending->id) != s.sequence) return;  // one given up
  s.asking = 0;
  if (pending->err) {
    s.again = 1;  // a later pass asks again
    after_error(core, s, error_code(frame, length));
    return;
  }
  if (!own_device(core, c)) return;
  cbor_reader_t reader;
  cbor_value_t data;
  if (cbor_reader_find(&reader, frame, length, "data", &data) != 0 || cbor_reader_type(&data) != CBOR_TYPE_MAP) {
    quon_platform_log("ownSync: an answer without its map");
    return;
  }
  const bool first = s.pages == 1;
  cbor_value_t v;
  std::uint64_t version = 0;
  bool has_version = cbor_reader_map_find(&data, "version", &v) == 0 && read_count(&v, &version);
  merged_t m;
  std::uint8_t luid[32];
  std::memcpy(luid, c->luid, 32);
  if (first) merge_identity(core, c, &data, &m);
  cbor_value_t list;
  if (cbor_reader_map_find(&data, "contacts", &list) == 0) {
    int taken = 0;
    cbor_each_element(&list, [&](const cbor_value_t* e) {
      if (taken++ >= kQuonOwnEntriesPerPage) return false;
      if (cbor_reader_type(e) == CBOR_TYPE_MAP) merge_entry(core, luid, e, &m);
      return true;
    });
  }
  // The version the round began at: a change after it is told anew.
  if (first && has_version) {
    s.peer_version = static_cast<std::uint32_t>(version);
    s.has_peer_version = 1;
  }
  std::uint64_t next = 0;
  bool more = cbor_reader_map_find(&data, "next", &v) == 0 && read_count(&v, &next) && next > 0 &&
              s.pages < kQuonOwnPagesPerRound;
  finish_merge(core, luid, m);
  // The merge may have closed this very connection.
  if (!own_device(core, c)) return;
  if (more) {
    ask(core, c, next);
  } else if (s.again) {
    start_round(core, c);
  }
}

// ---- Notices and certificates ---------------------------------------------------------

void tell_reply(rpc_client_req_t* pending, void* context, const std::uint8_t* frame, std::size_t length) {
  if (pending->sig || pending->fin) return;
  auto* c = static_cast<quon_connection_t*>(context);
  quon_own_sync_t& s = c->own;
  if (!s.telling || static_cast<std::uint32_t>(pending->id) != s.tell_sequence) return;  // one given up
  s.telling = 0;
  if (!pending->err) {
    s.told = 1;
    s.told_version = s.telling_version;
  } else {
    after_error(c->core, s, error_code(frame, length));
  }
}

// One notice or certificate out; `version` is what the peer knows once it
// is answered.
void tell(quon_core_t* core, quon_connection_t* c, const char* op, const std::uint8_t* args, std::size_t n,
          std::uint32_t version) {
  quon_own_sync_t& s = c->own;
  s.told_at = core->seconds;
  rpc_client_req_t* r = rpc_client_request(&c->rpc, op, args, n, tell_reply, tell_tag());
  if (r == nullptr) return;
  s.telling = 1;
  s.telling_version = version;
  s.tell_sequence = static_cast<std::uint32_t>(r->id);
}

// [signed certificate] of the local identity `uid`: its document (up to
// kQuonOwnDocMax) signed by this device's signer. The length, or 0.
std::size_t certificate_args(quon_core_t* core, const std::uint8_t* uid, std::uint8_t* out, std::size_t size) {
  const quon_identity_signer_t* signer = quon_identity_get_local_signer(core, uid);
  if (signer == nullptr) return 0;
  auto* doc = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonOwnDocMax));
  std::size_t doc_len = 0;
  if (doc == nullptr || quon_identity_export_cbor(core, uid, doc, kQuonOwnDocMax, &doc_len) != 0) {
    quon_platform_free(doc);
    return 0;
  }
  cbor_writer_t w;
  cbor_writer_init_value(&w, out, size);
  cbor_write_array_begin(&w);
  cbor_append_start_object_elem(&w);
  quon_append_signed_cert(&w, signer, doc, doc_len, nullptr, 0);
  cbor_append_finish_object(&w);
  quon_platform_free(doc);
  return cbor_writer_finish(&w);
}

constexpr std::size_t kCertArgsMax = kQuonOwnDocMax + 512;

void send_certificate(quon_core_t* core, quon_connection_t* c) {
  const quon_identity_t* id = quon_identity_find(core, c->luid);
  if (id == nullptr) return;
  const std::uint32_t version = id->cert_version;
  auto* args = static_cast<std::uint8_t*>(quon_platform_malloc(kCertArgsMax));
  std::size_t n = args != nullptr ? certificate_args(core, c->luid, args, kCertArgsMax) : 0;
  if (n == 0) {
    quon_platform_log("identityCert: could not build the certificate");
    c->own.told_at = core->seconds;
  } else {
    tell(core, c, kQuonIdentityCertOp, args, n, version);
  }
  quon_platform_free(args);
}

void send_notice(quon_core_t* core, quon_connection_t* c) {
  const quon_identity_t* id = quon_identity_find(core, c->luid);
  if (id == nullptr) return;
  std::uint8_t args[16];
  tell(core, c, kQuonOwnChangedOp, args, count_args(id->own_version, args), id->own_version);
}

// ---- The operations that tell -------------------------------------------------------------

int own_changed_op(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  if (!own_device(core, c)) {
    quon_platform_log("ownChanged refused: not a device of the connection's identity");
    return rpc_server_error_msg(request, kQuonOwnRefused, "Not a device of this identity");
  }
  std::uint64_t version = 0;
  cbor_value_t arg;
  bool known = quon_app_rpc_arg(request, 0, &arg) && read_count(&arg, &version);
  quon_own_sync_t& s = c->own;
  int rc = rpc_server_send(request, nullptr, 0);
  if (s.unsupported || (known && s.has_peer_version && s.peer_version == static_cast<std::uint32_t>(version))) {
    return rc;
  }
  // One round at a time: a change told meanwhile makes one more after it.
  if (s.asking) {
    s.again = 1;
  } else {
    start_round(core, c);
  }
  return rc;
}

int identity_cert_op(rpc_server_req_t* request, const std::uint8_t* args, std::size_t args_len) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  if (!contact_of_local(core, c)) {
    quon_platform_log("identityCert refused: not from a contact");
    return rpc_server_error_msg(request, kQuonOwnRefused, "Not a contact");
  }
  quon_identity_t* known = quon_identity_find(core, c->ruid);
  if (known->cert_taken && core->seconds - known->cert_taken_at < kQuonCertEvery - 1) {
    return rpc_server_error_msg(request, kQuonOwnTooSoon, "Too soon");
  }
  cbor_reader_t reader;
  cbor_value_t arg;
  std::size_t cert_len = 0;
  const std::uint8_t* cert = nullptr;
  if (cbor_reader_find(&reader, args, args_len, "0", &arg) == 0 && cbor_reader_type(&arg) == CBOR_TYPE_MAP) {
    cert_len = cbor_data_size(arg.data + arg.offset, arg.length - arg.offset);
    cert = arg.data + arg.offset;
  }
  if (cert == nullptr || cert_len == 0 || cert_len > kCertArgsMax) {
    return rpc_server_error_msg(request, kQuonErrRequestCert, "Bad certificate");
  }
  known->cert_taken = 1;
  known->cert_taken_at = core->seconds;
  // Signed by a signer already known for the identity, and of that identity.
  int taken = quon_identity_take_certificate(core, c->ruid, cert, cert_len, QUON_HOST_FILL, c->rhid);
  if (taken < 0) {
    quon_platform_log("identityCert: not signed by a known signer of the identity; nothing taken");
    return rpc_server_error_msg(request, kQuonErrRequestCert, "Certificate not signed by a known signer");
  }
  const bool changed = taken == 1;
  int rc = rpc_server_send(request, nullptr, 0);
  if (!changed) return rc;
  std::uint8_t ruid[32];
  std::memcpy(ruid, c->ruid, 32);
  quon_platform_log("identityCert: new signers or hosts of a contact taken");
  quon_identity_db_write(core);
  quon_op_signal_holders(core, "identity");
  // A request its new device sent may be answered now, and the new hosts dialled.
  std::uint8_t locals[kQuonRegisterHostMax][32];
  int n = quon_identity_get_local_list(core, locals, kQuonRegisterHostMax);
  for (int i = 0; i < n; ++i) {
    if (quon_identity_is_contact(core, locals[i], ruid)) quon_request_state_changed(core, locals[i]);
  }
  quon_connections_check(core);
  return rc;
}

rpc_handler_t g_ops[] = {
    {kQuonOwnSyncOp, nullptr, nullptr, own_sync_op, nullptr},
    {kQuonOwnChangedOp, nullptr, nullptr, own_changed_op, nullptr},
    {kQuonIdentityCertOp, nullptr, nullptr, identity_cert_op, nullptr},
};

void tick_timer(quon_core_t* core, void*) { quon_own_devices_tick(core); }

// Gives up an answer that did not come, so that the next can go.
void give_up_late(quon_core_t* core, quon_connection_t* c) {
  quon_own_sync_t& s = c->own;
  const std::uint32_t now = core->seconds;
  if (s.asking && now - s.asked_at > kQuonOwnAnswerTimeout) {
    rpc_client_end_by_ctx(&c->rpc, ask_tag());
    s.asking = 0;
    s.again = 1;
  }
  if (s.telling && now - s.told_at > kQuonOwnAnswerTimeout) {
    rpc_client_end_by_ctx(&c->rpc, tell_tag());
    s.telling = 0;
  }
}

}  // namespace

int quon_identity_take_certificate(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* cert,
                                   std::size_t length, quon_host_merge_t how, const std::uint8_t* own_host) {
  quon_identity_t* known = quon_identity_find(core, uid);
  if (known == nullptr || known->has_privkey || cert == nullptr) return -1;
  cbor_reader_t reader;
  cbor_value_t top;
  std::size_t doc_len = 0;
  const std::uint8_t* doc = nullptr;
  if (cbor_reader_find(&reader, cert, length, "", &top) == 0 && cbor_reader_type(&top) == CBOR_TYPE_MAP) {
    doc = cbor_map_bytes(&top, "data", &doc_len);
  }
  std::uint8_t key[32];
  if (doc == nullptr || doc_len > kQuonOwnDocMax || quon_cert_verify(cert, length, key) != 0 ||
      !quon_identity_has_signer_key(core, uid, key)) {
    return -1;
  }
  quon_identity_t record{};
  if (quon_identity_from_cert_inner(doc, doc_len, &record) != 0 || std::memcmp(record.uid, uid, 32) != 0) {
    quon_identity_destroy(&record);
    return -1;
  }
  bool changed = quon_identity_merge_signers(known, record.signers, quon_identity_signer_count(&record)) > 0;
  for (const quon_host_t* h = record.hosts; h != nullptr; h = h->next) {
    bool own = own_host != nullptr && std::memcmp(h->host_id, own_host, 32) == 0;
    if (quon_identity_merge_host(known, h, own ? QUON_HOST_OWN : how) > 0) changed = true;
  }
  quon_identity_destroy(&record);
  return changed ? 1 : 0;
}

void quon_own_devices_register(rpc_server_t* server) {
  if (server == nullptr) return;
  for (rpc_handler_t& op : g_ops) {
    op.next = nullptr;
    rpc_server_register(server, &op);
  }
}

void quon_own_devices_init(quon_core_t* core) { quon_core_time_set_interval(core, tick_timer, nullptr, 1); }

void quon_own_devices_connected(quon_core_t* core, quon_connection_t* c) {
  if (own_device(core, c)) {
    // Catch up now; the other device asks this one itself.
    c->own.told = 1;
    c->own.told_version = quon_identity_find(core, c->luid)->own_version;
    start_round(core, c);
  } else if (contact_of_local(core, c)) {
    send_certificate(core, c);
  }
}

void quon_own_devices_tick(quon_core_t* core) {
  const std::uint32_t now = core->seconds;
  for (quon_connection_t& c : core->connections) {
    if (!running(core, &c) || c.superseded) continue;
    quon_own_sync_t& s = c.own;
    give_up_late(core, &c);
    if (s.unsupported || busy(&c) || now < s.retry_at) continue;
    if (own_device(core, &c)) {
      if (!s.asking && s.again) start_round(core, &c);
      const quon_identity_t* id = quon_identity_find(core, c.luid);
      if (!s.telling && (!s.told || s.told_version != id->own_version)) send_notice(core, &c);
    } else if (contact_of_local(core, &c)) {
      const quon_identity_t* id = quon_identity_find(core, c.luid);
      if (!s.telling && (!s.told || s.told_version != id->cert_version) && now - s.told_at >= kQuonCertEvery) {
        send_certificate(core, &c);
      }
    }
  }
}

}  // namespace quon
