// links/: the one way up: the calls a part makes into a higher one through
// the instance's link tables, with what each does when nothing is linked, and
// the records those calls pass (the pool connection, the nearby, relay, ICE
// and uTP tables).
//
// The lower parts' calls into the app server, the connection side and the
// signals part, through the core's links. Each call goes to its link when
// one is installed; without one it does what is said here.
#pragma once

#include <cstddef>
#include <cstdint>

struct iovec;

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_app_entry_t;

// Nothing without a link.
void quon_link_send_to_slot(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length);
void quon_link_slot_logged_in(quon_core_t* core, int slot, const std::uint8_t* app_id);
void quon_link_send_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* bytes,
                           std::size_t length);
// One message made of pieces; gathered for send_core_to_app when no link
// takes pieces.
void quon_link_send_to_app_parts(quon_core_t* core, const std::uint8_t* app_id, const struct iovec* parts,
                                 int count);
void quon_link_send_peer_update(quon_core_t* core, quon_app_entry_t* entry, int online);
void quon_link_send_peers_request(quon_core_t* core, quon_connection_t* connection);
// [name] to admin apps and to remote cores subscribed to signals; nothing
// without a link.
void quon_link_emit_admin_only(quon_core_t* core, const char* name);
// -1 without a link: nothing was saved.
int quon_link_config_save(quon_core_t* core);

// Without a link these use the host key the core instance holds: the
// stored host id, a signature with the stored key (zeros when the core has
// none) and the configured port.
void quon_link_host_id(quon_core_t* core, std::uint8_t out[32]);
void quon_link_host_sign(quon_core_t* core, const std::uint8_t* data, std::size_t length,
                         std::uint8_t signature[64]);
std::uint16_t quon_link_host_port(quon_core_t* core);

}  // namespace quon
