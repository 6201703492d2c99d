// App presence and writable notices: the peer messages (outside the RPC
// server) that tell an app when a peer app, remote or on this host, comes
// online or goes offline, and when a connection it waited for can take data
// again. An app hears only of identities it may use and of contacts its
// settings let it see.
//
//   {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}}
//   {type: "peer", peer: {luid, ruid, rsid, rhid, protocol, type: "N", online}}
//   {type: "writable", peer: {luid, ruid, rhid}}
#pragma once

#include <cstdint>

namespace quon {

struct cbor_writer_t;
struct quon_core_t;
struct quon_connection_t;
struct quon_app_entry_t;

// Starts a message to an app: {type, peer: {luid, ruid, rhid ...}, with the
// peer map left open for the fields that follow.
void quon_peer_message_begin(cbor_writer_t* w, const char* type, const std::uint8_t* luid, const std::uint8_t* ruid,
                             const std::uint8_t* rhid);

// The connection's remote apps to every app that may see them; going
// offline also forgets them.
void quon_send_online_offline_signal_to_apps(quon_core_t* core, quon_connection_t* connection, int online);
// The same for one app; forgets nothing.
void quon_send_online_offline_signal_to_app(quon_core_t* core, quon_connection_t* connection,
                                            quon_app_entry_t* entry, int online);
// Tells the target app about another app of this host as a peer.
void quon_send_peer_update_locals(quon_core_t* core, const std::uint8_t* target_app_id, quon_app_entry_t* other,
                                  int online);
// Online peers of one identity to one app.
void quon_send_peer_online_for_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid);

void quon_connection_wait_writable(quon_core_t* core, quon_connection_t* connection, quon_app_entry_t* entry);
void quon_connection_notify_writable(quon_core_t* core, quon_connection_t* connection);

// Takes a leaving app out of the registry, with its notices and requests.
void quon_app_register_remove(quon_core_t* core, const std::uint8_t* app_id);

}  // namespace quon
