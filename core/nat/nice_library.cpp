/*
 * Loads libnice at run time and hands out its functions as one table of pointers, so the core's
 * code calls it through quon_nice(). The table covers the agents, libnice's pseudo TCP sockets and
 * its STUN message functions. The first call to quon_nice() does the loading and later calls
 * return the same result, whether that is a table or null. Callers must therefore check for null
 * before the first use, as make_agent does; code that already holds an agent knows the table
 * exists.
 */
#include "core/nat/nice_library.h"

#include <memory>
#include <string>

#include "common/shared_library.h"
#include "core/base/hooks.h"

namespace quon {

namespace {

// The soname of Debian 12's libnice10, the package the core depends on.
constexpr const char* kSoname = "libnice.so.10";

// Gives a complete table or null, never a partly filled one, so callers need no check for single
// functions.
std::unique_ptr<quon_nice_library_t> load() {
  auto library = common::SharedLibrary::open(kSoname);
  if (!library) {
    quon_platform_log("quon_nice: %s", library.error().c_str());
    return nullptr;
  }
  auto t = std::make_unique<quon_nice_library_t>();
  common::SharedLibrary& l = *library;
  // The chain stops at the first name that cannot be resolved, and the pointers after it stay
  // unset. A function added to the table needs its line here, with the exact exported name.
  const bool all =
      l.resolve(t->debug_disable, "nice_debug_disable") && l.resolve(t->agent_new, "nice_agent_new") &&
      l.resolve(t->agent_add_stream, "nice_agent_add_stream") &&
      l.resolve(t->agent_add_local_address, "nice_agent_add_local_address") &&
      l.resolve(t->agent_set_stream_name, "nice_agent_set_stream_name") &&
      l.resolve(t->agent_attach_recv, "nice_agent_attach_recv") &&
      l.resolve(t->agent_gather_candidates, "nice_agent_gather_candidates") &&
      l.resolve(t->agent_generate_local_sdp, "nice_agent_generate_local_sdp") &&
      l.resolve(t->agent_generate_local_candidate_sdp, "nice_agent_generate_local_candidate_sdp") &&
      l.resolve(t->agent_parse_remote_sdp, "nice_agent_parse_remote_sdp") &&
      l.resolve(t->agent_get_selected_pair, "nice_agent_get_selected_pair") &&
      l.resolve(t->agent_send, "nice_agent_send") &&
      l.resolve(t->interfaces_get_local_ips, "nice_interfaces_get_local_ips") &&
      l.resolve(t->address_init, "nice_address_init") &&
      l.resolve(t->address_set_from_string, "nice_address_set_from_string") &&
      l.resolve(t->address_to_string, "nice_address_to_string") &&
      l.resolve(t->address_get_port, "nice_address_get_port") &&
      l.resolve(t->address_ip_version, "nice_address_ip_version") &&
      l.resolve(t->tcp_new, "pseudo_tcp_socket_new") && l.resolve(t->tcp_connect, "pseudo_tcp_socket_connect") &&
      l.resolve(t->tcp_recv, "pseudo_tcp_socket_recv") && l.resolve(t->tcp_send, "pseudo_tcp_socket_send") &&
      l.resolve(t->tcp_close, "pseudo_tcp_socket_close") &&
      l.resolve(t->tcp_get_error, "pseudo_tcp_socket_get_error") &&
      l.resolve(t->tcp_get_next_clock, "pseudo_tcp_socket_get_next_clock") &&
      l.resolve(t->tcp_notify_clock, "pseudo_tcp_socket_notify_clock") &&
      l.resolve(t->tcp_notify_mtu, "pseudo_tcp_socket_notify_mtu") &&
      l.resolve(t->tcp_notify_packet, "pseudo_tcp_socket_notify_packet") &&
      l.resolve(t->tcp_is_closed_remotely, "pseudo_tcp_socket_is_closed_remotely") &&
      l.resolve(t->stun_agent_init, "stun_agent_init") &&
      l.resolve(t->stun_agent_validate, "stun_agent_validate") &&
      l.resolve(t->stun_message_get_class, "stun_message_get_class") &&
      l.resolve(t->stun_message_get_method, "stun_message_get_method") &&
      l.resolve(t->stun_agent_build_unknown_attributes_error, "stun_agent_build_unknown_attributes_error") &&
      l.resolve(t->stun_message_has_attribute, "stun_message_has_attribute") &&
      l.resolve(t->stun_agent_init_response, "stun_agent_init_response") &&
      l.resolve(t->stun_message_append_addr, "stun_message_append_addr") &&
      l.resolve(t->stun_message_append_xor_addr, "stun_message_append_xor_addr") &&
      l.resolve(t->stun_agent_finish_message, "stun_agent_finish_message");
  // The half-filled table is freed on this return by its unique_ptr.
  if (!all) {
    quon_platform_log("quon_nice: %s", l.error().c_str());
    return nullptr;
  }
  // Only warnings and worse from libnice's own logging.
  t->debug_disable(TRUE);
  // The library stays loaded for the process (it is opened never to be
  // unloaded), so the handle itself may go.
  return t;
}

}  // namespace

// The static is initialised once, even if several threads arrive together. A failed load is kept
// as null and not tried again while the process runs. The static owns the table, so callers must
// not free the pointer.
const quon_nice_library_t* quon_nice() {
  static const std::unique_ptr<quon_nice_library_t> library = load();
  return library.get();
}

}  // namespace quon
