// The Quon core's signals seen by the app, and the app's login state at the
// core.
//
// The core announces events (peers, identities, admissions) on its
// "signals" stream. One forwarder per app re-emits them on the signal bus,
// together with "core.connected" [bool] while its subscription goes up and
// down; the RPC method "core.signals" gives each caller a forwarder and a
// core subscription of its own, streamed to that caller only, which end
// when the call ends. The login state follows the services' login watch
// and is re-emitted as "core.login" [text] on every change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app-base/signal_bus.h"
#include "core-runner/services.h"
#include "sdk/clock.h"
#include "sdk/rpc_server.h"

namespace app_base {

// The bus's form of a login state the core connection reported.
CoreLogin core_login_of(const core_runner::LoginStatus& status);

// Ends a forwarder from another thread: wakes it from its wait for the
// next core signal (through the subscription's interrupter) and from its
// pause between subscription attempts.
class ForwarderStop {
 public:
  void stop();
  bool stopped() const { return stopped_.load(); }
  const std::atomic<bool>& flag() const { return stopped_; }
  // Installs the wake-up of the current subscription; false (and nothing
  // installed) once stopped.
  bool arm(std::function<void()> interrupt);
  void disarm();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::function<void()> interrupt_;
};

// The bus forwarder runs for the life of the app; its handle can end it,
// which only tests need.
class CoreForwarder {
 public:
  // Ends the forwarder and waits until its thread has let go of the bus
  // and the services.
  void stop();

 private:
  friend std::shared_ptr<CoreForwarder> forward_core_to_bus(std::shared_ptr<SignalBus>,
                                                            std::shared_ptr<const core_runner::services::Services>,
                                                            std::shared_ptr<const sdk::Clock>);
  void done();

  ForwarderStop stop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = true;
};

// Makes the bus follow the services' login watch: the watch's current
// state is cached on the bus and emitted as "core.login" at once, and so is
// every later change (on the thread that sets the watch, under its lock).
// The watch holds the bus weakly: the bus reaches the services through the
// server's methods.
void follow_login(core_runner::LoginWatch& watch, const std::shared_ptr<SignalBus>& bus);

// What the bus does with the core (the bus's forward_kernel_signals):
// follow_login, then the bus forwarder, a detached thread that sets the
// bus's connected flag to false and emits "core.connected" [false],
// subscribes to the core's signals (again every second while that fails),
// sets the flag and emits "core.connected" [true], then emits every core
// signal under its own name, and starts over when the subscription ends.
// With no core connection it emits "core.error" ["kernel unavailable"] and
// ends.
std::shared_ptr<CoreForwarder> forward_core_to_bus(std::shared_ptr<SignalBus> bus,
                                                   std::shared_ptr<const core_runner::services::Services> services,
                                                   std::shared_ptr<const sdk::Clock> clock = nullptr);

// Registers `method` ("core.signals") on the server: each call gets a
// thread and a core subscription of its own and receives the bus
// forwarder's items as stream items [name, args...]; with no core
// connection it is answered with err 500 "kernel unavailable". The thread
// and its subscription end when the call ends: {end: id}, its session
// closed, or its channel refusing an item.
void forward_kernel_signals(sdk::Server& server, std::shared_ptr<const core_runner::services::Services> services,
                            std::string method, std::shared_ptr<const sdk::Clock> clock = nullptr);

}  // namespace app_base
