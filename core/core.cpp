#include "core/core.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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
  for (auto& c : core->connections) quon_connection_release(&c);
  sodium_memzero(core->host_seed, sizeof core->host_seed);
  sodium_memzero(core->host_privkey, sizeof core->host_privkey);
}

int quon_core_set_dir(quon_core_t* core, const char* dir) {
  std::size_t n = std::strlen(dir);
  if (n >= sizeof core->dir) return -1;
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    quon_platform_log("Cannot create the core directory %s", dir);
    return -1;
  }
  std::memcpy(core->dir, dir, n + 1);
  return 0;
}

int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size) {
  int n = core->dir[0] == '\0' ? std::snprintf(out, size, "%s", name)
                               : std::snprintf(out, size, "%s/%s", core->dir, name);
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

quon_connection_t* quon_core_get_connection_pool(quon_core_t* core) { return core->connections; }

bool quon_connection_is_from_pool(const quon_core_t* core, const void* pointer) {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  auto first = reinterpret_cast<std::uintptr_t>(&core->connections[0]);
  auto end = reinterpret_cast<std::uintptr_t>(&core->connections[kQuonConnections]);
  return p >= first && p < end && (p - first) % sizeof(quon_connection_t) == 0;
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
  quon_platform_free(connection->rx_storage);
  std::memset(connection, 0, sizeof *connection);
}

}  // namespace quon
