/*
 * Connects a window's label to its RPC bridge and passes the page's commands on to app_base. The
 * two RPC commands look the bridge up first and return that error before the channel or the body
 * is used. The log command takes no label, so it works for a window without a bridge.
 */
#include "shell/bridge/bridge_commands.h"

#include <utility>

#include "app-base/webui_log.h"

namespace shell {
namespace {

// Returns shared ownership, so the bridge stays alive for the whole command even if the registry
// lets go of it meanwhile.
std::expected<std::shared_ptr<app_base::RpcBridge>, std::string> bridge_of(std::string_view label,
                                                                          const app_base::BridgeRegistry& registry) {
  auto bridge = registry.get(label);
  if (!bridge) return std::unexpected("no rpc bridge for window '" + std::string(label) + "'");
  return bridge;
}

}  // namespace

std::expected<void, std::string> rpc_init(std::string_view window_label, const app_base::BridgeRegistry& registry,
                                          std::shared_ptr<app_base::PageChannel> channel) {
  auto bridge = bridge_of(window_label, registry);
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  app_base::rpc_init_on(**bridge, std::move(channel));
  return {};
}

std::expected<void, std::string> rpc_send(std::string_view window_label, const app_base::BridgeRegistry& registry,
                                          const app_base::CommandBody& body) {
  auto bridge = bridge_of(window_label, registry);
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  return app_base::rpc_send_on(**bridge, body);
}

std::expected<void, std::string> webui_log(const app_base::CommandBody& body) {
  return app_base::webui_log_impl(body);
}

}  // namespace shell
