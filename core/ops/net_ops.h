// The app-facing operations on the core's network side: peer messaging,
// peer pins and the caller's permissions (any app; net_ops.cpp), and the
// admin tools over connections, the DHT, ICE and uTP slots, local discovery
// and relays (net_admin_ops.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"

namespace quon {

// Replies of the network diagnostics are built in buffers of this size.
inline constexpr std::size_t kQuonNetReplySize = 16384;

// These declarations share the handler signature stored in the operation table in ops.cpp. The
// handlers in net_ops.cpp leave args and length unnamed and read their arguments through the
// request. Their return value is not the outcome for the app: 0 is also returned after a refused
// argument, when the error has gone out as the reply.
int quon_op_permissions(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
// Code 507 asks the app to wait until the connection is writable and then send the same payload
// again.
int quon_op_peer_send(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
// Takes luid, ruid, rhid, a policy of "always" or "eager", and an optional priority from 0 to 255.
int quon_op_peer_pin(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_peer_unpin(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_peer_pins(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

// The table offers these as nearby.* and relay.*; a changed argument list also needs its signature
// text there changed.
int quon_op_nearby_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_nearby_clear(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_nearby_announce(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_nearby_contact_request(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_relay_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_relay_add(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_relay_remove(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

// Offered as connection.*, ice.*, utp.* and dht.*. Adding or dropping one also changes the table
// and its kQuonAppOpCount.
int quon_op_connection_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_pool(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_apps(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_disconnect(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_connect(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_disconnect_all(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_connection_check(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_ice_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_utp_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_dht_bootstrap(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_dht_status(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_dht_announce(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_dht_search(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_dht_mutable_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon
