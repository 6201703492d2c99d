/*
 * Sets up and tears down the core instance. Init clears it and fills in the few defaults that are
 * not zero. Free follows a fixed order, because ending one part can still read another, and it
 * passes each connection slot to quon_connection_release, which leaves the slot zeroed.
 */
#include "core/core.h"

#include <sodium.h>

#include <cstring>

#include "core/peers/handshake.h"
#include "core/base/hooks.h"

namespace quon {

void quon_core_base_init(quon_core_t* core) {
  std::memset(core, 0, sizeof *core);
  core->host_port = kQuonDefaultHostPort;
  core->next_connection_id = 1;
  core->advertise = 1;
}

void quon_core_base_free(quon_core_t* core) {
  quon_time_free_all(core);
  quon_identity_index_destroy(core);
  quon_app_db_destroy(core);
  quon_admin_requests_free(core);
  // Before the servers go: a pending verification's end hook reads it.
  quon_verify_bridge_free(core);
  quon_request_db_free(core);
  quon_network_free(core);
  rpc_server_free(core->c2c_server);
  rpc_server_free(core->app_server);
  rpc_server_free(core->c2c_insecure_server);
  core->c2c_server = core->app_server = core->c2c_insecure_server = nullptr;
  // Connections outlast the servers because open requests point at them, and freeing a server runs
  // those requests' end hooks.
  for (auto& c : core->connections) quon_connection_release(&c);
  // A compiler may drop a plain memset whose result is not read again; sodium_memzero is made to
  // stay.
  sodium_memzero(core->host_seed, sizeof core->host_seed);
  sodium_memzero(core->host_privkey, sizeof core->host_privkey);
}

void quon_connection_release(quon_connection_t* connection) {
  rpc_client_free_all(&connection->rpc);
  quon_remote_app_t* app = connection->remote_apps;
  while (app != nullptr) {
    quon_remote_app_t* next = app->next;
    quon_platform_free(app);
    app = next;
  }
  quon_connection_protocol_free(connection);
  quon_platform_free(connection->request_meta);
  quon_platform_free(connection->out_data);
  ring_buffer_release(&connection->rx);
  quon_platform_free(connection->rx_storage);
  // Must come last, since it erases the pointers freed above.
  std::memset(connection, 0, sizeof *connection);
}

}  // namespace quon
