/*
 * Takes an app's request frame to the RPC server and gives handlers their shared helpers for
 * rights, arguments and replies. A frame is tied to the caller's registry entry, which the admin
 * check and the cleanup later read from the request. Handlers pull arguments by index from the
 * encoded args and answer through the reply helpers, which turn a failed encoding into an error
 * reply.
 */
#include "core/apps/app_rpc.h"

#include <cstring>

#include "core/state/apps_db.h"
#include "core/core.h"
#include "core/base/hooks.h"

namespace quon {

int quon_core_app_rpc_handle_req(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* frame,
                                 std::size_t length) {
  quon_app_entry_t* entry = quon_app_get_entry(core, app_id);
  if (entry == nullptr || core->app_server == nullptr) return 0;
  return rpc_server_receive(core->app_server, nullptr, entry, frame, length);
}

void quon_core_app_rpc_cleanup_requests(quon_core_t* core, quon_app_entry_t* entry) {
  if (core->app_server == nullptr) return;
  rpc_server_req_t* r = core->app_server->open;
  while (r != nullptr) {
    // Read before the delete, after which r must not be touched.
    rpc_server_req_t* next = r->next;
    if (r->app == entry) rpc_server_delete_req(r);
    r = next;
  }
}

// ---- Handler helpers -----------------------------------------------------

quon_core_t* quon_app_rpc_core(const rpc_server_req_t* request) { return request->server->context; }

bool quon_app_rpc_is_admin(const rpc_server_req_t* request) {
  quon_core_t* core = quon_app_rpc_core(request);
  // The registry is asked before the admin flag is read, so a request whose app has gone counts as
  // not admin.
  return request->app != nullptr && quon_app_exists(core, request->app) && request->app->admin != 0;
}

bool quon_app_rpc_require_admin(rpc_server_req_t* request) {
  if (quon_app_rpc_is_admin(request)) return true;
  rpc_server_error_msg(request, kQuonErrForbidden, kQuonAdminRequired);
  return false;
}

bool quon_app_rpc_arg(const rpc_server_req_t* request, int index, cbor_value_t* out) {
  cbor_reader_t reader;
  return cbor_reader_array_at(&reader, request->args, request->args_length, index, out) == 0;
}

bool quon_app_rpc_arg_bytes(const rpc_server_req_t* request, int index, std::uint8_t* out, std::size_t size) {
  cbor_value_t v;
  std::size_t n = 0;
  std::size_t declared = 0;
  if (!quon_app_rpc_arg(request, index, &v) || cbor_reader_type(&v) != CBOR_TYPE_BYTES) return false;
  // The length is checked before anything is copied.
  if (cbor_reader_get_binary_len(&v, &declared) == 0 && declared != size) return false;
  // The copied length is compared too, which covers a value whose length could not be read
  // beforehand.
  return cbor_reader_get_binary(&v, out, size, &n) == 0 && n == size;
}

int quon_app_rpc_reply(rpc_server_req_t* request, cbor_writer_t* writer, int code, const char* message) {
  std::size_t n = cbor_writer_finish(writer);
  // A length of 0 means that the encoding failed.
  if (n == 0) return rpc_server_error_msg(request, code, message);
  return rpc_server_send(request, cbor_writer_data(writer), n);
}

int quon_app_rpc_reply_bool(rpc_server_req_t* request, bool value) {
  // These are the one-byte CBOR encodings of true and false, so no writer is needed.
  std::uint8_t b = value ? 0xF5 : 0xF4;
  return rpc_server_send(request, &b, 1);
}

int quon_app_op_unavailable(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  return rpc_server_error_msg(request, kRpcErrNoSuchOp, "Command not found or permission denied.");
}

}  // namespace quon
