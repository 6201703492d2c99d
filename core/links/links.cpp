/*
 * Passes calls from the core to whichever functions are installed in core->links, testing each
 * pointer before the call so that a core with only some of them set still runs. Without a
 * function, the sends and notices do nothing, a config save reports failure, and the host's id,
 * signature and port come from the core's own fields. The pointers are read anew on each call, so
 * one installed later takes effect from the next call.
 */
#include "core/links/links.h"

#include <sys/uio.h>

#include <cstring>

#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/base/iov.h"

namespace quon {

void quon_link_send_to_slot(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length) {
  if (core->links.app_server_send_to_slot != nullptr) core->links.app_server_send_to_slot(core, slot, bytes, length);
}

void quon_link_slot_logged_in(quon_core_t* core, int slot, const std::uint8_t* app_id) {
  if (core->links.app_server_slot_logged_in != nullptr) core->links.app_server_slot_logged_in(core, slot, app_id);
}

void quon_link_send_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* bytes,
                           std::size_t length) {
  if (core->links.send_core_to_app != nullptr) core->links.send_core_to_app(core, app_id, bytes, length);
}

void quon_link_send_to_app_parts(quon_core_t* core, const std::uint8_t* app_id, const iovec* parts, int count) {
  if (core->links.send_core_to_app_parts != nullptr) {
    core->links.send_core_to_app_parts(core, app_id, parts, count);
    return;
  }
  // Tested before the pieces are joined, so a message with no receiver costs no allocation or
  // copy.
  if (core->links.send_core_to_app == nullptr) return;
  const std::size_t length = quon_iov_length(parts, count);
  // A request for zero bytes may return null, which the next test would take for a failed
  // allocation; an empty message therefore asks for one byte and is still sent with length 0.
  auto* whole = static_cast<std::uint8_t*>(quon_platform_malloc(length > 0 ? length : 1));
  if (whole == nullptr) {
    quon_platform_log("Failed to allocate %zu bytes for a message to an app", length);
    return;
  }
  // Pieces of 3 and 5 bytes become one run of 8, in their order.
  quon_iov_copy(parts, count, 0, whole);
  core->links.send_core_to_app(core, app_id, whole, length);
  // The joined copy lives only for the call above, so a receiver that needs the bytes later must
  // copy them.
  quon_platform_free(whole);
}

void quon_link_send_peer_update(quon_core_t* core, quon_app_entry_t* entry, int online) {
  if (core->links.send_peer_update != nullptr) core->links.send_peer_update(core, entry, online);
}

void quon_link_send_peers_request(quon_core_t* core, quon_connection_t* connection) {
  if (core->links.send_peers_rpc_req != nullptr) core->links.send_peers_rpc_req(core, connection);
}

void quon_link_emit_admin_only(quon_core_t* core, const char* name) {
  if (core->links.signals_emit_admin_only != nullptr) core->links.signals_emit_admin_only(core, name);
}

int quon_link_config_save(quon_core_t* core) {
  // With no function installed the result is -1, so a caller can tell that nothing was saved.
  return core->links.config_save != nullptr ? core->links.config_save(core) : -1;
}

void quon_link_host_id(quon_core_t* core, std::uint8_t out[32]) {
  if (core->links.get_host_id != nullptr) {
    core->links.get_host_id(core, out);
    return;
  }
  std::memcpy(out, core->host_id, 32);
}

void quon_link_host_sign(quon_core_t* core, const std::uint8_t* data, std::size_t length,
                         std::uint8_t signature[64]) {
  if (core->links.host_sign != nullptr) {
    core->links.host_sign(core, data, length, signature);
    return;
  }
  if (core->has_host_key) {
    ed25519_sign(signature, data, length, core->host_privkey);
  } else {
    std::memset(signature, 0, 64);
  }
}

std::uint16_t quon_link_host_port(quon_core_t* core) {
  return core->links.get_host_port != nullptr ? core->links.get_host_port(core) : core->host_port;
}

}  // namespace quon
