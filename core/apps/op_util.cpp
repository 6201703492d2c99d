/*
 * Helpers for operation handlers, built on the app RPC helpers: they read typed arguments, decide
 * what the caller may use, and build and send replies. Argument readers leave the error reply to
 * the handler, except quon_op_arg_id, which answers the request itself. A reply opened with
 * quon_op_reply_begin owns a heap buffer that quon_op_reply_end sends and frees.
 */
#include "core/apps/op_util.h"

#include <cstring>

#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/apps/signals.h"

namespace quon {

std::uint8_t quon_op_arg_type(const rpc_server_req_t* request, int index) {
  cbor_value_t v;
  // A missing argument reads as the invalid type, so callers need one check only.
  if (!quon_app_rpc_arg(request, index, &v)) return CBOR_TYPE_INVALID;
  return cbor_reader_type(&v);
}

const std::uint8_t* quon_op_arg_bytes(const rpc_server_req_t* request, int index, std::size_t* length, int* status) {
  cbor_value_t v;
  *length = 0;
  if (!quon_app_rpc_arg(request, index, &v) || cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    *status = QUON_ARG_WRONG_TYPE;
    return nullptr;
  }
  // The result points at the encoded bytes and is not a copy, so it must not outlive the request's
  // args.
  const std::uint8_t* p = cbor_reader_get_binary_ptr(&v, length);
  *status = p != nullptr ? QUON_ARG_OK : QUON_ARG_UNREADABLE;
  return p;
}

bool quon_op_arg_text(const rpc_server_req_t* request, int index, char* out, std::size_t size, std::size_t* length) {
  cbor_value_t v;
  std::size_t n = 0;
  // The length must stay below size to leave room for the terminator: a buffer of 8 takes at most
  // 7 bytes of text.
  if (!quon_app_rpc_arg(request, index, &v) || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, out, size, &n) != 0 || n >= size) {
    return false;
  }
  out[n] = '\0';
  if (length != nullptr) *length = n;
  return true;
}

// Looks the value up by path, not index. On false the request is already answered, so the handler
// must not reply again.
bool quon_op_arg_id(rpc_server_req_t* request, const char* path, std::uint8_t out[32], int code,
                    const char* not_bytes, const char* wrong_length) {
  cbor_reader_t reader;
  cbor_value_t v;
  std::size_t n = 0;
  if (cbor_reader_find(&reader, request->args, request->args_length, path, &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    rpc_server_error_msg(request, code, not_bytes);
    return false;
  }
  // The length is checked before the copy, so out is not written for an id of another size.
  if (cbor_reader_get_binary_len(&v, &n) != 0 || n != 32 || cbor_reader_get_binary(&v, out, 32, nullptr) != 0) {
    rpc_server_error_msg(request, code, wrong_length);
    return false;
  }
  return true;
}

const std::uint8_t* quon_op_caller_id(const rpc_server_req_t* request) {
  quon_core_t* core = quon_app_rpc_core(request);
  // Null when the app is no longer registered; otherwise the pointer leads into its registry
  // entry.
  return request->app != nullptr && quon_app_exists(core, request->app) ? request->app->app_id : nullptr;
}

bool quon_op_may_use(const rpc_server_req_t* request, const std::uint8_t* uid) {
  if (quon_app_rpc_is_admin(request)) return true;
  const std::uint8_t* app = quon_op_caller_id(request);
  // Only a result of exactly 1 grants use; every other value refuses.
  return app != nullptr && quon_app_db_has_identity(quon_app_rpc_core(request), app, uid) == 1;
}

bool quon_op_reply_begin(cbor_writer_t* writer, std::size_t size, bool array) {
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  if (array) {
    // After a failed allocation the writer gets size 0, so it has no room to write through the
    // null pointer.
    cbor_writer_init_value(writer, buf, buf != nullptr ? size : 0);
    cbor_write_array_begin(writer);
  } else {
    cbor_writer_init(writer, buf, buf != nullptr ? size : 0);
  }
  return buf != nullptr;
}

int quon_op_reply_end(rpc_server_req_t* request, cbor_writer_t* writer, int code, const char* message) {
  int rc = quon_app_rpc_reply(request, writer, code, message);
  // Freed only after the reply was sent or refused, since sending reads from this buffer.
  quon_platform_free(cbor_writer_data(writer));
  return rc;
}

// Unlike quon_op_reply_end, this does not free the writer's buffer; that stays with the caller.
int quon_op_reply_logged(rpc_server_req_t* request, cbor_writer_t* writer, const char* what) {
  std::size_t n = cbor_writer_finish(writer);
  if (n == 0) {
    quon_platform_log("CBOR error in %s", what);
    return rpc_server_error_msg(request, kQuonErrInternal, "Internal error");
  }
  return rpc_server_send(request, cbor_writer_data(writer), n);
}

int quon_op_reply_success(rpc_server_req_t* request, bool success, int code, const char* message) {
  // The key takes 8 bytes encoded and the bool 1, so the small stack buffer is enough.
  std::uint8_t buf[32];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_bool(&w, "success", success);
  return quon_app_rpc_reply(request, &w, code, message);
}

int quon_op_reply_null(rpc_server_req_t* request) {
  // The one-byte CBOR null; quon_op_reply_empty sends no bytes at all.
  const std::uint8_t null_value = 0xF6;
  return rpc_server_send(request, &null_value, 1);
}

int quon_op_reply_empty(rpc_server_req_t* request) { return rpc_server_send(request, nullptr, 0); }

void quon_op_signal_holders(quon_core_t* core, const char* name) {
  quon_core_signals_emit_string_identity_holders(core, name);
}

void quon_op_signal_admins(quon_core_t* core, const char* name) {
  // The same route the base parts take, so whoever stands in for the
  // signals part sees every admin signal.
  if (core->links.signals_emit_admin_only != nullptr) {
    core->links.signals_emit_admin_only(core, name);
    // Returning here keeps the signal from going out a second time by the direct route.
    return;
  }
  quon_core_signals_emit_string_admin_only(core, name);
}

}  // namespace quon
