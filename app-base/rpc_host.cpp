/*
 * Puts together the RPC server, its main bridge and the core-signal forwarder, and computes the
 * answer of core.status. The server is created first, because the bridge opens a session on it and
 * the registrations below put their methods on it.
 */
#include "app-base/rpc_host.h"

#include <utility>

#include "app-base/debug_endpoints.h"
#include "app-base/ds_endpoints.h"
#include "app-base/schema_endpoints.h"
#include "app-base/sync.h"

namespace app_base {

namespace cbor = common::cbor;

cbor::Value core_status(const SignalBus& bus) {
  const CoreLogin login = bus.core_login();
  cbor::Map status{{"connected", bus.core_connected()}, {"login", login_text(login)}};
  // A denial with the text "expired" adds {"reason": "expired"}; a denial with empty text adds no
  // key, just like the other states.
  if (login.kind == CoreLogin::Kind::Denied && !login.reason.empty()) status.emplace_back("reason", login.reason);
  return cbor::Value(std::move(status));
}

RpcHost build_rpc_server(std::filesystem::path state_dir, std::shared_ptr<Services> services,
                         std::shared_ptr<SignalBus> bus, const RegisterApp& register_app) {
  auto server = sdk::Server::create();
  auto bridge = RpcBridge::create(server);

  forward_kernel_signals(*server, services, "core.signals");
  bus->register_on(server, "signals");
  auto forwarder = forward_core_to_bus(bus, services);
  server->register_method("core.status", [bus](cbor::Value, sdk::Reply reply) { reply.send(core_status(*bus)); });
  ds_endpoints::register_on(*server, services, bus);
  register_stopped_endpoint(*server, *bus);
  schema_endpoints::register_on(*server, services);
  debug_endpoints::register_on(*server, services, debug_endpoints::developer_mode());

  register_app(server, services, bus);
  // The moves wait until here because the registrations above still pass these same pointers.
  return RpcHost{std::move(state_dir), std::move(services), std::move(bridge), std::move(bus), std::move(forwarder)};
}

}  // namespace app_base
