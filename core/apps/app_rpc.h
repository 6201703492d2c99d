// apps/: the apps this core serves as every other part meets them: the
// app RPC engine, signals, presence notices and the verify bridge.
//
// The app-facing RPC server "core-from-app": the path of a logged-in app's
// request to its handler, and the helpers every handler shares (arguments,
// rights, replies). The table of its 70 operations is core/ops/ops.h.
//
// Each request carries the caller's registry entry as its app context;
// replies go back to that app through the app server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/cbor.h"
#include "core/base/rpc.h"

namespace quon {

struct quon_core_t;
struct quon_app_entry_t;

inline constexpr int kQuonAppOpCount = 72;

// The core's own error codes of the app-facing operations.
inline constexpr int kQuonErrBadArgument = 400;
inline constexpr int kQuonErrForbidden = 403;
inline constexpr int kQuonErrNotFound = 404;
// The thing decided about is no longer what the caller was shown.
inline constexpr int kQuonErrConflict = 409;
inline constexpr int kQuonErrInternal = 500;

inline constexpr char kQuonAdminRequired[] = "Admin permission required";
inline constexpr char kQuonIdentityNotGranted[] = "Identity not granted";

// One request frame of a logged-in app; dropped without a reply when the
// app is not in the registry.
int quon_core_app_rpc_handle_req(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* frame,
                                 std::size_t length);
// Deletes every open request of that app without a reply.
void quon_core_app_rpc_cleanup_requests(quon_core_t* core, quon_app_entry_t* entry);

// ---- Handler helpers -----------------------------------------------------

quon_core_t* quon_app_rpc_core(const rpc_server_req_t* request);
// Whether the caller is a connected admin app.
bool quon_app_rpc_is_admin(const rpc_server_req_t* request);
// Answers 403 "Admin permission required" and gives false when the caller
// is not admin.
bool quon_app_rpc_require_admin(rpc_server_req_t* request);

// Element `index` of the args array; false when it is missing.
bool quon_app_rpc_arg(const rpc_server_req_t* request, int index, cbor_value_t* out);
// Argument `index` as a byte string of exactly `size` bytes.
bool quon_app_rpc_arg_bytes(const rpc_server_req_t* request, int index, std::uint8_t* out, std::size_t size);

// Finishes the writer and acks with its encoding; when the encoding failed
// the request is answered with `code` and `message` instead.
int quon_app_rpc_reply(rpc_server_req_t* request, cbor_writer_t* writer, int code, const char* message);
int quon_app_rpc_reply_bool(rpc_server_req_t* request, bool value);

// The answer of an operation whose family is not served yet.
int quon_app_op_unavailable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon
