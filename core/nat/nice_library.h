// libnice, loaded the first time the core makes an ICE agent rather than
// when the program starts: the library brings UPnP, HTTP and TLS libraries
// with it, and a core that never leaves loopback or the LAN never needs
// them, so its app socket answers without waiting for them to load.
//
// The functions the core calls are resolved once into pointers of their own
// types; the GObject calls on agents and streams (properties, signals,
// references) go through GLib, which the core links as usual. The embedded
// STUN server opens its socket at start-up and loads the library with the
// first request it answers.
#pragma once

#include <agent.h>
#include <interfaces.h>
#include <pseudotcp.h>
#include <stun/stunagent.h>

namespace quon {

struct quon_nice_library_t {
  decltype(&::nice_debug_disable) debug_disable;
  decltype(&::nice_agent_new) agent_new;
  decltype(&::nice_agent_add_stream) agent_add_stream;
  decltype(&::nice_agent_add_local_address) agent_add_local_address;
  decltype(&::nice_agent_set_stream_name) agent_set_stream_name;
  decltype(&::nice_agent_attach_recv) agent_attach_recv;
  decltype(&::nice_agent_gather_candidates) agent_gather_candidates;
  decltype(&::nice_agent_generate_local_sdp) agent_generate_local_sdp;
  decltype(&::nice_agent_generate_local_candidate_sdp) agent_generate_local_candidate_sdp;
  decltype(&::nice_agent_parse_remote_sdp) agent_parse_remote_sdp;
  decltype(&::nice_agent_get_selected_pair) agent_get_selected_pair;
  decltype(&::nice_agent_send) agent_send;
  decltype(&::nice_interfaces_get_local_ips) interfaces_get_local_ips;
  decltype(&::nice_address_init) address_init;
  decltype(&::nice_address_set_from_string) address_set_from_string;
  decltype(&::nice_address_to_string) address_to_string;
  decltype(&::nice_address_get_port) address_get_port;
  decltype(&::nice_address_ip_version) address_ip_version;
  decltype(&::pseudo_tcp_socket_new) tcp_new;
  decltype(&::pseudo_tcp_socket_connect) tcp_connect;
  decltype(&::pseudo_tcp_socket_recv) tcp_recv;
  decltype(&::pseudo_tcp_socket_send) tcp_send;
  decltype(&::pseudo_tcp_socket_close) tcp_close;
  decltype(&::pseudo_tcp_socket_get_error) tcp_get_error;
  decltype(&::pseudo_tcp_socket_get_next_clock) tcp_get_next_clock;
  decltype(&::pseudo_tcp_socket_notify_clock) tcp_notify_clock;
  decltype(&::pseudo_tcp_socket_notify_mtu) tcp_notify_mtu;
  decltype(&::pseudo_tcp_socket_notify_packet) tcp_notify_packet;
  decltype(&::pseudo_tcp_socket_is_closed_remotely) tcp_is_closed_remotely;
  decltype(&::stun_agent_init) stun_agent_init;
  decltype(&::stun_agent_validate) stun_agent_validate;
  decltype(&::stun_message_get_class) stun_message_get_class;
  decltype(&::stun_message_get_method) stun_message_get_method;
  decltype(&::stun_agent_build_unknown_attributes_error) stun_agent_build_unknown_attributes_error;
  decltype(&::stun_message_has_attribute) stun_message_has_attribute;
  decltype(&::stun_agent_init_response) stun_agent_init_response;
  decltype(&::stun_message_append_addr) stun_message_append_addr;
  decltype(&::stun_message_append_xor_addr) stun_message_append_xor_addr;
  decltype(&::stun_agent_finish_message) stun_agent_finish_message;
};

// libnice's functions, the library loaded (and its own debug output turned
// off) on the first call; the same table for the life of the process. Null
// when the library or one of its functions is missing: the first such call
// logs "quon_nice: cannot load libnice.so.10: {why}" (or "... has no {name}")
// and every ICE agent and stream then fails to start, as when libnice
// itself cannot make one, and the STUN server answers nothing.
const quon_nice_library_t* quon_nice();

}  // namespace quon
