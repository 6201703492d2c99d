#include "core/base/rpc.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/cbor.h"
#include "core/base/cbor.h"
#include "core/base/hooks.h"

namespace quon {

namespace {

// The args of a frame that has no usable array: an empty array.
const std::uint8_t kEmptyArgs[1] = {0x80};

const char kNoSuchOp[] = "Command not found or permission denied.";

bool op_equals(const char* registered, const char* op, std::size_t op_length) {
  return std::strlen(registered) == op_length && std::memcmp(registered, op, op_length) == 0;
}

rpc_handler_t* find_handler(rpc_server_t* server, const char* op, std::size_t op_length) {
  for (rpc_handler_t* h = server->handlers; h != nullptr; h = h->next) {
    if (op_equals(h->op, op, op_length)) return h;
  }
  return nullptr;
}

bool is_open(rpc_server_t* server, rpc_server_req_t* request) {
  for (rpc_server_req_t* r = server->open; r != nullptr; r = r->next) {
    if (r == request) return true;
  }
  return false;
}

// The request of that sequence number, if still open: a request freed
// meanwhile may have left its memory to a newer one, which has another.
rpc_server_req_t* open_with_sequence(rpc_server_t* server, rpc_server_req_t* request, std::uint32_t sequence) {
  for (rpc_server_req_t* r = server->open; r != nullptr; r = r->next) {
    if (r == request && r->sequence == sequence) return r;
  }
  return nullptr;
}

void free_request(rpc_server_req_t* request) {
  if (request->args_owned) quon_platform_free(const_cast<std::uint8_t*>(request->args));
  quon_platform_free(request);
}

void unlink_open(rpc_server_t* server, rpc_server_req_t* request) {
  for (rpc_server_req_t** p = &server->open; *p != nullptr; p = &(*p)->next) {
    if (*p == request) {
      *p = request->next;
      return;
    }
  }
}

// Builds {data: <item>, <kind>: id} and sends it; false when it cannot be
// encoded or the buffer cannot be had.
bool send_keyed(rpc_server_req_t* request, const char* kind, const std::uint8_t* data, std::size_t length) {
  std::size_t size = length + 64;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  if (buf == nullptr) return false;
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  if (data != nullptr && length > 0) cbor_append_raw(&w, "data", data, length);
  cbor_append_int(&w, kind, request->id);
  std::size_t n = cbor_writer_finish(&w);
  if (n > 0 && request->server->send != nullptr) request->server->send(request, buf, n);
  quon_platform_free(buf);
  return n > 0;
}

// The err reply without finishing the request: for requests that were
// never put on the open list.
bool send_error(rpc_server_req_t* request, int code, const char* message) {
  std::uint8_t buf[384];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_start_object(&w, "data");
  cbor_append_int(&w, "code", code);
  cbor_append_string(&w, "msg", message);
  cbor_append_finish_object(&w);
  cbor_append_int(&w, "err", request->id);
  std::size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    quon_platform_log("CBOR error in rpc_server_error_msg");
    return false;
  }
  if (request->server->send != nullptr) request->server->send(request, buf, n);
  return true;
}

// The length of a text item's contents; SIZE_MAX when it is malformed.
std::size_t text_length(const cbor_value_t* v) {
  std::size_t n = cbor_data_size(v->data + v->offset, v->length - v->offset);
  if (n == 0) return SIZE_MAX;
  std::span<const std::uint8_t> item(v->data + v->offset, n);
  auto h = common::cbor::read_head(item);
  if (!h) return SIZE_MAX;
  if (!h->indefinite) return static_cast<std::size_t>(h->arg);
  // Chunks up to the break; the item is known to be well-formed.
  std::size_t total = 0;
  for (std::size_t at = h->size; at < n && item[at] != 0xFF;) {
    auto c = common::cbor::read_head(item.subspan(at));
    if (!c) return SIZE_MAX;
    total += static_cast<std::size_t>(c->arg);
    at += c->size + static_cast<std::size_t>(c->arg);
  }
  return total;
}

void call_handler(rpc_server_req_t* request) {
  rpc_handler_t* h = find_handler(request->server, request->op, std::strlen(request->op));
  if (h == nullptr) {
    rpc_server_error_msg(request, kRpcErrNoSuchOp, kNoSuchOp);
    return;
  }
  h->handler(request, request->args, request->args_length);
}

void acl_continue(rpc_server_req_t* request, int allowed) {
  // Only the one answer the check owes counts.
  if (!request->acl_waiting) return;
  request->acl_waiting = 0;
  if (!allowed) {
    rpc_server_error_msg(request, kRpcErrDenied, "Permission denied.");
    return;
  }
  call_handler(request);
}

// A request that ends while its access check is outstanding: the hook
// lets go of it before it is freed.
void cancel_acl(rpc_server_req_t* request) {
  if (!request->acl_waiting) return;
  request->acl_waiting = 0;
  if (request->server->acl_cancel != nullptr) request->server->acl_cancel(request);
}

// The first open request from the same sender (connection and app) with
// that id; {end: id} from one app cannot finish another's request.
rpc_server_req_t* find_open(rpc_server_t* server, quon_connection_t* connection, quon_app_entry_t* app,
                            std::int32_t id) {
  for (rpc_server_req_t* r = server->open; r != nullptr; r = r->next) {
    if (r->id == id && r->connection == connection && r->app == app) return r;
  }
  return nullptr;
}

void end_request(rpc_server_t* server, quon_connection_t* connection, quon_app_entry_t* app,
                 const std::uint8_t* frame, std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t v;
  std::int32_t id = 0;
  if (cbor_reader_find(&reader, frame, length, "end", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_int(&v, &id) != 0) {
    quon_platform_log("rpc_server_receive: %.16s (no op or end)", server->name);
    return;
  }
  rpc_server_req_t* request = find_open(server, connection, app, id);
  if (request == nullptr) return;
  if (id != 0) {
    rpc_server_fin(request);
  } else {
    rpc_server_delete_req(request);
  }
}

// A request still open after its frame was handled takes its own copy of
// the args it borrowed from the frame. Without memory it is ended with an
// error, as a request that could not be kept at all.
void keep_args(rpc_server_t* server, rpc_server_req_t* request, std::uint32_t sequence) {
  request = open_with_sequence(server, request, sequence);
  if (request == nullptr || request->args_owned) return;
  auto* copy = static_cast<std::uint8_t*>(quon_platform_malloc(request->args_length));
  if (copy == nullptr) {
    quon_platform_log("quon_rpc_server_receive: out of memory (%.16s)", server->name);
    char message[64];
    std::snprintf(message, sizeof message, "rpc-server request memory full: %.16s", server->name);
    rpc_server_error_msg(request, kRpcErrOpTooLong, message);
    return;
  }
  std::memcpy(copy, request->args, request->args_length);
  request->args = copy;
  request->args_owned = 1;
}

}  // namespace

// ---- Server --------------------------------------------------------------

rpc_server_t* rpc_server_init(quon_core_t* context, rpc_server_send_fn send) {
  auto* server = static_cast<rpc_server_t*>(quon_platform_malloc(sizeof(rpc_server_t)));
  if (server == nullptr) return nullptr;
  std::memset(server, 0, sizeof *server);
  server->context = context;
  server->send = send;
  return server;
}

rpc_server_t* rpc_server_init_size(quon_core_t* context, rpc_server_send_fn send, std::size_t /*unused*/) {
  return rpc_server_init(context, send);
}

void rpc_server_free(rpc_server_t* server) {
  if (server == nullptr) return;
  rpc_server_req_t* r = server->open;
  while (r != nullptr) {
    rpc_server_req_t* next = r->next;
    cancel_acl(r);
    free_request(r);
    r = next;
  }
  quon_platform_free(server);
}

void rpc_server_set_name(rpc_server_t* server, const char* name) {
  // Up to all 16 bytes, unterminated when full: a copy of the name's bytes.
  std::memset(server->name, 0, sizeof server->name);
  std::memcpy(server->name, name, ::strnlen(name, sizeof server->name));
}

void rpc_server_set_acl(rpc_server_t* server, rpc_acl_fn hook, rpc_acl_cancel_fn cancel) {
  server->acl = hook;
  server->acl_cancel = cancel;
}

void rpc_server_register(rpc_server_t* server, rpc_handler_t* record) {
  record->next = nullptr;
  rpc_handler_t** p = &server->handlers;
  while (*p != nullptr) p = &(*p)->next;
  *p = record;
}

int rpc_server_receive(rpc_server_t* server, quon_connection_t* connection, quon_app_entry_t* app,
                       const std::uint8_t* frame, std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t v;
  if (cbor_reader_find(&reader, frame, length, "op", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    end_request(server, connection, app, frame, length);
    return 0;
  }

  // The op, its args and its id. A stack request carries the id and the
  // sender for answers given before a request is kept.
  rpc_server_req_t probe{};
  probe.server = server;
  probe.connection = connection;
  probe.app = app;
  probe.reply_context = &probe;
  cbor_value_t idv;
  if (cbor_reader_find(&reader, frame, length, "id", &idv) == 0 && cbor_reader_type(&idv) == CBOR_TYPE_INTEGER) {
    cbor_reader_get_int(&idv, &probe.id);
  }

  char op[kRpcMaxOp];
  std::size_t op_length = 0;
  // An op that does not read although it is short (not UTF-8) names no
  // registered op: it is answered as unknown below, not as too long.
  bool unreadable = cbor_reader_get_string(&v, op, sizeof op, &op_length) != 0;
  if (unreadable ? text_length(&v) >= kRpcMaxOp : op_length >= kRpcMaxOp) {
    quon_platform_log("quon_rpc_server_receive(%.16s): too long op string.", server->name);
    send_error(&probe, kRpcErrOpTooLong, "Op string is too long.");
    return 0;
  }

  const std::uint8_t* args = kEmptyArgs;
  std::size_t args_length = sizeof kEmptyArgs;
  cbor_value_t av;
  if (cbor_reader_find(&reader, frame, length, "args", &av) == 0 && cbor_reader_type(&av) == CBOR_TYPE_ARRAY) {
    std::size_t n = cbor_data_size(av.data + av.offset, av.length - av.offset);
    if (n > 0) {
      args = av.data + av.offset;
      args_length = n;
    }
  }

  rpc_handler_t* handler = unreadable ? nullptr : find_handler(server, op, op_length);
  if (handler == nullptr) {
    // Answered at once and never kept: an unknown op must not leave a
    // request on the open list.
    probe.sequence = ++server->counter;
    send_error(&probe, kRpcErrNoSuchOp, kNoSuchOp);
    return 0;
  }

  // The handler reads the args where they lie in the frame (a payload of
  // several MiB is not copied); a request still open when this returns
  // (a deferred access check, a stream) then takes its own copy, since the
  // frame's buffer is gone after.
  auto* request = static_cast<rpc_server_req_t*>(quon_platform_malloc(sizeof(rpc_server_req_t)));
  if (request == nullptr) {
    quon_platform_log("quon_rpc_server_receive: out of memory (%.16s)", server->name);
    char message[64];
    std::snprintf(message, sizeof message, "rpc-server request memory full: %.16s", server->name);
    send_error(&probe, kRpcErrOpTooLong, message);
    return 0;
  }
  *request = probe;
  request->reply_context = request;
  request->args = args;
  request->args_length = args_length;
  request->op = handler->op;
  request->next = nullptr;
  rpc_server_req_t** tail = &server->open;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = request;
  const std::uint32_t sequence = request->sequence = ++server->counter;

  if (server->acl != nullptr) {
    request->acl_waiting = 1;
    server->acl(request, request->op, "call", nullptr, acl_continue);
  } else {
    handler->handler(request, request->args, request->args_length);
  }
  keep_args(server, request, sequence);
  return 0;
}

int rpc_server_send(rpc_server_req_t* request, const std::uint8_t* data, std::size_t length) {
  if (request->id != 0 && !send_keyed(request, "ack", data, length)) {
    quon_platform_log("CBOR error in rpc_server_send_raw");
    return -1;
  }
  rpc_server_delete_req(request);
  return 0;
}

int rpc_server_emit(rpc_server_req_t* request, const std::uint8_t* data, std::size_t length) {
  if (!send_keyed(request, "sig", data, length)) {
    quon_platform_log("CBOR error in rpc_server_send_raw");
    return -1;
  }
  return 0;
}

int rpc_server_error_msg(rpc_server_req_t* request, int code, const char* message) {
  if (message == nullptr) message = "";
  if (std::strlen(message) >= kRpcMaxErrorMessage) {
    quon_platform_log("Error message too long in quon_rpc_server_error");
    return -1;
  }
  if (!send_error(request, code, message)) return -1;
  rpc_server_delete_req(request);
  return 0;
}

int rpc_server_fin(rpc_server_req_t* request) {
  if (request->id != 0) {
    std::uint8_t buf[64];
    cbor_writer_t w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_append_int(&w, "fin", request->id);
    std::size_t n = cbor_writer_finish(&w);
    if (n == 0) {
      quon_platform_log("CBOR error in rpc_server_send");
      return -1;
    }
    if (request->server->send != nullptr) request->server->send(request, buf, n);
  }
  rpc_server_delete_req(request);
  return 0;
}

void rpc_server_delete_req(rpc_server_req_t* request) {
  if (request->op == nullptr) {
    quon_platform_log("delete null req, is not a good idea.");
    return;
  }
  rpc_server_t* server = request->server;
  if (!is_open(server, request)) return;
  cancel_acl(request);
  if (request->end != nullptr) request->end(request);
  unlink_open(server, request);
  free_request(request);
}

void rpc_server_emit_broadcast(rpc_server_t* server, const char* op, const std::uint8_t* data,
                               std::size_t length) {
  rpc_server_req_t* r = server->open;
  while (r != nullptr) {
    rpc_server_req_t* next = r->next;
    if (r->op != nullptr && std::strncmp(r->op, op, kRpcMaxOp) == 0) rpc_server_emit(r, data, length);
    r = next;
  }
}

// ---- Client --------------------------------------------------------------

void rpc_client_init(rpc_client_t* client, const char* name, rpc_client_send_fn send, void* owner) {
  std::memset(client, 0, sizeof *client);
  if (name != nullptr) std::memcpy(client->name, name, ::strnlen(name, sizeof client->name));
  client->send = send;
  client->owner = owner;
}

void rpc_client_free_all(rpc_client_t* client) {
  rpc_client_req_t* r = client->pending;
  while (r != nullptr) {
    rpc_client_req_t* next = r->next;
    quon_platform_free(r);
    r = next;
  }
  client->pending = nullptr;
}

namespace {

void unlink_pending(rpc_client_t* client, rpc_client_req_t* pending) {
  for (rpc_client_req_t** p = &client->pending; *p != nullptr; p = &(*p)->next) {
    if (*p == pending) {
      *p = pending->next;
      return;
    }
  }
}

}  // namespace

rpc_client_req_t* rpc_client_request(rpc_client_t* client, const char* op, const std::uint8_t* args,
                                     std::size_t args_length, rpc_client_cb callback, void* callback_context) {
  if (callback == nullptr) {
    quon_platform_log("rpc_client_request: cb == NULL");
    return nullptr;
  }
  if (op == nullptr) {
    quon_platform_log("rpc_client_request: op == NULL");
    return nullptr;
  }
  if (client->send == nullptr) {
    quon_platform_log("rpc_client_request: client->send == NULL");
    return nullptr;
  }
  auto* pending = static_cast<rpc_client_req_t*>(quon_platform_malloc(sizeof(rpc_client_req_t)));
  if (pending == nullptr) {
    quon_platform_log("malloc fail");
    return nullptr;
  }
  std::memset(pending, 0, sizeof *pending);
  std::uint32_t id = client->counter >= 2 ? client->counter : 1;
  client->counter = id + 1;
  pending->client = client;
  pending->id = static_cast<std::int32_t>(id);
  pending->callback = callback;
  pending->callback_context = callback_context;
  rpc_client_req_t** tail = &client->pending;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = pending;

  if (args == nullptr || args_length == 0) {
    args = kEmptyArgs;
    args_length = sizeof kEmptyArgs;
  }
  std::size_t size = args_length + std::strlen(op) + 64;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  std::size_t n = 0;
  if (buf != nullptr) {
    cbor_writer_t w;
    cbor_writer_init(&w, buf, size);
    cbor_append_string(&w, "op", op);
    cbor_append_raw(&w, "args", args, args_length);
    cbor_append_int(&w, "id", pending->id);
    n = cbor_writer_finish(&w);
  }
  if (n == 0) {
    quon_platform_log("rpc_client_request: failed to build request");
    quon_platform_free(buf);
    unlink_pending(client, pending);
    quon_platform_free(pending);
    return nullptr;
  }
  client->send(pending, buf, n);
  quon_platform_free(buf);
  return pending;
}

int rpc_client_receive(rpc_client_t* client, void* context, const std::uint8_t* frame, std::size_t length) {
  static const char* const kKinds[] = {"ack", "sig", "err", "fin"};
  int kind = -1;
  std::int32_t id = 0;
  for (int i = 0; i < 4 && kind < 0; ++i) {
    cbor_reader_t reader;
    cbor_value_t v;
    if (cbor_reader_find(&reader, frame, length, kKinds[i], &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_INTEGER &&
        cbor_reader_get_int(&v, &id) == 0) {
      kind = i;
    }
  }
  if (kind < 0) {
    quon_platform_log("RPC error: no ack, sig, err or fin");
    return 0;
  }
  rpc_client_req_t* pending = client->pending;
  while (pending != nullptr && pending->id != id) pending = pending->next;
  if (pending == nullptr) {
    if (kind != 3) quon_platform_log("No RPC entry for id %d %.16s", id, client->name);
    return 1;
  }
  pending->err = kind == 2 ? 1 : 0;
  pending->sig = kind == 1 ? 1 : 0;
  pending->fin = kind == 3 ? 1 : 0;
  bool final = kind != 1;
  // A finished request leaves the list before its callback runs, so a
  // callback that ends requests by context cannot free it under us.
  if (final) unlink_pending(client, pending);
  if (pending->callback != nullptr) {
    pending->callback(pending, context, frame, length);
  } else {
    quon_platform_log("RPC callback is null! (id %d)", id);
  }
  if (final) quon_platform_free(pending);
  return 0;
}

void rpc_client_end_by_ctx(rpc_client_t* client, void* callback_context) {
  rpc_client_req_t** p = &client->pending;
  while (*p != nullptr) {
    rpc_client_req_t* r = *p;
    if (r->callback_context == callback_context) {
      *p = r->next;
      quon_platform_free(r);
    } else {
      p = &r->next;
    }
  }
}

}  // namespace quon
