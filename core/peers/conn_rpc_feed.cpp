// Requests and replies carried by a connection's established messages, to
// the core's two core-to-core RPC servers and the connection's client.
#include "core/links/connection.h"
#include "core/core.h"
#include "core/peers/handshake.h"
#include "core/base/hooks.h"
#include "core/base/rpc.h"

namespace quon {

void quon_core_feed_to_rpc_server(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* bytes,
                                  std::size_t length) {
  // A contact-request connection's remote identity is not known yet: only
  // the insecure server's request operations are open to it.
  rpc_server_t* server = connection->contact_request ? core->c2c_insecure_server : core->c2c_server;
  if (server == nullptr) {
    quon_platform_log("No core-to-core RPC server for a request on connection %d", connection->id);
    return;
  }
  rpc_server_receive(server, connection, nullptr, bytes, length);
}

void quon_core_feed_to_rpc_client(quon_core_t*, quon_connection_t* connection, const std::uint8_t* bytes,
                                  std::size_t length) {
  rpc_client_receive(&connection->rpc, connection, bytes, length);
}

}  // namespace quon
