/*
 * Answers requests about this host and changes two things on it, its display name and its
 * connection policy flag. Each handler takes the core from the request, works on the core's own
 * fields and writes a small map into a stack buffer for the reply. The handlers that require an
 * admin return 0 straight after a failed check, before they read or change anything. A new name
 * goes into memory first, then into the saved configuration, then into the registration of the
 * local host.
 */
#include "core/ops/host_ops.h"

#include <cstring>

#include "core/apps/app_rpc.h"
#include "core/base/cbor.h"
#include "core/state/config.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/apps/op_util.h"
#include "core/base/text.h"

namespace quon {

namespace {

constexpr std::size_t kHostNameMax = 48;  // longer names are refused

}  // namespace

int quon_api_host_config(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t hid[32];
  quon_link_host_id(core, hid);
  std::uint8_t buf[128];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "version", kQuonCoreVersion);
  cbor_append_binary(&w, "hid", hid, sizeof hid);
  return quon_app_rpc_reply(request, &w, kQuonErrInternal, "Failed writing response.");
}

// Makes no admin check, so the map is kept to the id, the port and the name.
int quon_api_host_get(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t hid[32];
  quon_link_host_id(core, hid);
  std::uint8_t buf[160];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_binary(&w, "hid", hid, sizeof hid);
  cbor_append_int(&w, "port", quon_link_host_port(core));
  // The key is left out while no name is set, so a reader must treat it as optional.
  if (core->host_name[0] != '\0') {
    char name[sizeof core->host_name];
    quon_text_copy_field(name, sizeof name, core->host_name, sizeof core->host_name);
    cbor_append_string(&w, "name", name);
  }
  return quon_app_rpc_reply(request, &w, kQuonErrInternal, "Failed writing response.");
}

int quon_api_host_set_name(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_value_t v;
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Argument 1 must be string");
  }
  // The extra byte is for the terminator. A 49-byte name is refused either way, by a failed read
  // or by n = 49 being over 48.
  char name[kHostNameMax + 1];
  std::size_t n = 0;
  if (cbor_reader_get_string(&v, name, sizeof name, &n) != 0 || n > kHostNameMax) {
    return rpc_server_error_msg(request, kQuonErrBadArgument, "Name too long");
  }
  // The name must be in the core before the save, because the save is given only the core to write
  // from.
  quon_text_copy(core->host_name, sizeof core->host_name, name, n);
  quon_link_config_save(core);
  quon_core_register_local_host(core);
  return quon_op_reply_success(request, true, kQuonErrInternal, "Failed writing response.");
}

int quon_api_host_skip_connection_acl(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_value_t v;
  std::uint8_t flag = 0;
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_get_bool(&v, &flag) != 0) {
    return rpc_server_error_msg(request, 306, "Argument must be bool");
  }
  // This sets the flag in memory only; unlike the name change, no configuration write follows
  // here.
  core->skip_connection_acl = flag;
  const char* msg =
      flag ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  quon_platform_log("%s", msg);
  // The longer of the two messages is 43 bytes, which with its key and length bytes takes 49, so
  // the buffer has room to spare.
  std::uint8_t buf[96];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "msg", msg);
  return quon_app_rpc_reply(request, &w, kQuonErrInternal, "Failed writing response.");
}

}  // namespace quon
