// Argument and reply helpers shared by the identity, contact and network
// operation families of the app-facing server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/cbor.h"
#include "core/base/rpc.h"

namespace quon {

struct quon_core_t;

// How an argument read in place turned out.
enum : int {
  QUON_ARG_OK = 0,
  QUON_ARG_WRONG_TYPE = 1,  // missing or of another type
  QUON_ARG_UNREADABLE = 2,  // a chunked string, which cannot be read in place
};

// The CBOR type of argument `index`, CBOR_TYPE_INVALID when it is missing.
std::uint8_t quon_op_arg_type(const rpc_server_req_t* request, int index);
// A byte string argument, pointing into the request's args.
const std::uint8_t* quon_op_arg_bytes(const rpc_server_req_t* request, int index, std::size_t* length, int* status);
// A text argument into `out` (NUL-terminated); false when missing, not a
// text, or not shorter than `size`.
bool quon_op_arg_text(const rpc_server_req_t* request, int index, char* out, std::size_t size,
                      std::size_t* length);

// A 32-byte id among the args, at `path` ("0", "0.luid": a path as
// cbor_reader_find takes it). When it is missing or not a byte string the
// request is answered `code` with `not_bytes`, when it is not exactly 32
// bytes read in place with `wrong_length`; false after answering.
bool quon_op_arg_id(rpc_server_req_t* request, const char* path, std::uint8_t out[32], int code,
                    const char* not_bytes, const char* wrong_length);

// The app id of the caller, or null for a request that did not come from a
// connected app.
const std::uint8_t* quon_op_caller_id(const rpc_server_req_t* request);
// Whether a non-admin caller may use `uid` (admins may use any).
bool quon_op_may_use(const rpc_server_req_t* request, const std::uint8_t* uid);

// Sends the writer's encoding. One that failed is a fault of ours: it is
// logged as "CBOR error in <what>" and answered 500 "Internal error".
int quon_op_reply_logged(rpc_server_req_t* request, cbor_writer_t* writer, const char* what);

// {"success": success} as the reply; a failed encoding answers `code` and
// `message`.
int quon_op_reply_success(rpc_server_req_t* request, bool success, int code, const char* message);

// A reply written into a heap buffer of `size` bytes: the writer opens one
// array (`array`) or one map. False when there is no memory for the buffer;
// the writer then fails every write, so quon_op_reply_end answers with its
// error.
bool quon_op_reply_begin(cbor_writer_t* writer, std::size_t size, bool array);
// Sends like quon_app_rpc_reply, then frees the buffer.
int quon_op_reply_end(rpc_server_req_t* request, cbor_writer_t* writer, int code, const char* message);

// One CBOR simple value as the reply: true, false or null.
int quon_op_reply_null(rpc_server_req_t* request);
// An acknowledgement without data.
int quon_op_reply_empty(rpc_server_req_t* request);

// Signals through the signals part.
void quon_op_signal_holders(quon_core_t* core, const char* name);
void quon_op_signal_admins(quon_core_t* core, const char* name);

}  // namespace quon
