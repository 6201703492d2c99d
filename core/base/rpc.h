// The core's RPC engine: one server half (requests in, ack/sig/err/fin out)
// and one client half (requests out with increasing ids, replies routed to
// their callbacks). Frames are CBOR maps: request {op, args, id}, cancel
// {end: id}; replies {data, ack: id}, {data, sig: id}, {data: {code, msg},
// err: id}, {fin: id}. How frames travel is the owner's business: each
// server and each client is given one send function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_app_entry_t;
struct rpc_server_t;
struct rpc_server_req_t;

// Limits: an op name has at most 47 bytes, an error message at most 255.
inline constexpr std::size_t kRpcMaxOp = 48;
inline constexpr std::size_t kRpcMaxErrorMessage = 256;

// Error codes the engine itself answers with.
inline constexpr int kRpcErrNoSuchOp = 8;
inline constexpr int kRpcErrOpTooLong = 63;
inline constexpr int kRpcErrDenied = 200;

using rpc_server_send_fn = int (*)(rpc_server_req_t* reply_context, const std::uint8_t* bytes,
                                   std::size_t length);
// `args` is the encoded CBOR array of arguments.
using rpc_handler_fn = int (*)(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
using rpc_end_fn = void (*)(rpc_server_req_t* request);
using rpc_acl_continue_fn = void (*)(rpc_server_req_t* request, int allowed);
using rpc_acl_fn = void (*)(rpc_server_req_t* request, const char* op, const char* permission, void* extra,
                            rpc_acl_continue_fn next);
// Told that a request whose access check is still outstanding has ended:
// the hook must forget the request and never call its continuation.
using rpc_acl_cancel_fn = void (*)(rpc_server_req_t* request);

// A registered operation. Records are static tables owned by the part that
// registers them; the server only links them.
struct rpc_handler_t {
  const char* op;
  const char* doc;        // may be null
  const char* signature;  // may be null
  rpc_handler_fn handler;
  rpc_handler_t* next;
};

struct rpc_server_req_t {
  rpc_server_t* server;
  const char* op;             // the registered record's name once a handler is found
  const std::uint8_t* args;   // the encoded args array: in the frame while the handler first runs, then the
                              // request's own copy if it stays open
  std::size_t args_length;
  std::int32_t id;            // 0 when the frame had none
  std::uint32_t sequence;     // the server's counter after increment
  quon_connection_t* connection;  // the core-to-core connection it came from, or null
  quon_app_entry_t* app;          // the calling app's registry entry, or null
  void* reply_context;        // handed to the send function: the request itself
  rpc_end_fn end;             // called when the request is deleted; may be null
  std::uint8_t acl_waiting;   // handed to the access check, not yet answered
  std::uint8_t args_owned;    // args were copied and are freed with the request
  rpc_server_req_t* next;
};

struct rpc_server_t {
  char name[16];              // not terminated when all 16 bytes are used
  rpc_handler_t* handlers;
  std::uint32_t counter;
  quon_core_t* context;
  rpc_server_send_fn send;
  rpc_server_req_t* open;     // open requests in arrival order
  rpc_acl_fn acl;             // may be null
  rpc_acl_cancel_fn acl_cancel;  // may be null
};

rpc_server_t* rpc_server_init(quon_core_t* context, rpc_server_send_fn send);
rpc_server_t* rpc_server_init_size(quon_core_t* context, rpc_server_send_fn send, std::size_t unused);
// Deletes every open request without a reply and frees the server.
void rpc_server_free(rpc_server_t* server);
void rpc_server_set_name(rpc_server_t* server, const char* name);
// A hook that may answer after it returns must give `cancel`, which is
// called for every request it still holds when that request ends (an end
// frame, its sender leaving, the server freed).
void rpc_server_set_acl(rpc_server_t* server, rpc_acl_fn hook, rpc_acl_cancel_fn cancel = nullptr);
void rpc_server_register(rpc_server_t* server, rpc_handler_t* record);

// Parses and dispatches one frame from a connection or an app.
int rpc_server_receive(rpc_server_t* server, quon_connection_t* connection, quon_app_entry_t* app,
                       const std::uint8_t* frame, std::size_t length);

// Final reply {data, ack: id} ("data" left out without data); not sent for
// id 0. Finishes the request.
int rpc_server_send(rpc_server_req_t* request, const std::uint8_t* data, std::size_t length);
// Stream item {data, sig: id}, sent whatever the id; the request stays open.
int rpc_server_emit(rpc_server_req_t* request, const std::uint8_t* data, std::size_t length);
// {data: {code, msg}, err: id}, sent whatever the id; finishes the request.
int rpc_server_error_msg(rpc_server_req_t* request, int code, const char* message);
// {fin: id} unless the id is 0; finishes the request.
int rpc_server_fin(rpc_server_req_t* request);
// Deletes an open request without a reply (its end hook runs).
void rpc_server_delete_req(rpc_server_req_t* request);
// A sig item to every open request of that op.
void rpc_server_emit_broadcast(rpc_server_t* server, const char* op, const std::uint8_t* data,
                               std::size_t length);

// ---- Client --------------------------------------------------------------

struct rpc_client_t;
struct rpc_client_req_t;

using rpc_client_send_fn = int (*)(rpc_client_req_t* pending, const std::uint8_t* bytes, std::size_t length);
// Called with the pending request, the context given to rpc_client_receive
// and the whole reply frame; its err/sig/fin flags tell the kind.
using rpc_client_cb = void (*)(rpc_client_req_t* pending, void* context, const std::uint8_t* frame,
                               std::size_t length);

struct rpc_client_req_t {
  rpc_client_t* client;
  std::int32_t id;
  rpc_client_cb callback;
  void* callback_context;
  std::uint8_t err;
  std::uint8_t sig;
  std::uint8_t fin;
  rpc_client_req_t* next;
};

struct rpc_client_t {
  char name[16];
  rpc_client_send_fn send;
  std::uint32_t counter;
  rpc_client_req_t* pending;
  void* owner;  // for the send function: the connection that carries it
};

// Clears the client and sets its name, send function and owner.
void rpc_client_init(rpc_client_t* client, const char* name, rpc_client_send_fn send, void* owner);
// Frees every pending request without calling callbacks.
void rpc_client_free_all(rpc_client_t* client);

rpc_client_req_t* rpc_client_request(rpc_client_t* client, const char* op, const std::uint8_t* args,
                                     std::size_t args_length, rpc_client_cb callback, void* callback_context);
// 0 handled, 1 no pending request for it.
int rpc_client_receive(rpc_client_t* client, void* context, const std::uint8_t* frame, std::size_t length);
void rpc_client_end_by_ctx(rpc_client_t* client, void* callback_context);

}  // namespace quon
