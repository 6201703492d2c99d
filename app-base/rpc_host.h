// The app's RPC server as the web UI and the application see it: built
// once at start-up with the host's own methods first, then the generic
// method groups, then the application's registration, which comes last so
// that a name it registers again replaces the generic handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app-base/kernel_signals.h"
#include "app-base/rpc_bridge.h"
#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace app_base {

struct RpcHost {
  std::filesystem::path state_dir;
  std::shared_ptr<Services> services;
  // The main window's bridge, with the web UI's session on the server.
  std::shared_ptr<RpcBridge> bridge;
  std::shared_ptr<SignalBus> bus;
  // The bus forwarder of the core's signals (runs for the life of the app).
  std::shared_ptr<CoreForwarder> forwarder;
};

// The application's own registration, called once with the server, the
// services and the bus.
using RegisterApp = std::function<void(const std::shared_ptr<sdk::Server>& server,
                                       const std::shared_ptr<Services>& services,
                                       const std::shared_ptr<SignalBus>& bus)>;

// Creates the server and the main bridge, then registers in this order:
// "core.signals", the bus's "signals" (the bus's target from now on, and
// the bus starts following the core), "core.status", document.* and trash.*, "sync.stopped",
// schema.*, debug.* (the plain export only in developer mode), and the
// application's methods.
RpcHost build_rpc_server(std::filesystem::path state_dir, std::shared_ptr<Services> services,
                         std::shared_ptr<SignalBus> bus, const RegisterApp& register_app);

// The answer of "core.status": {"connected": bool, "login": text,
// "reason": text only for a denial that carries one}.
common::cbor::Value core_status(const SignalBus& bus);

}  // namespace app_base
