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

#include "common/cbor.h"
#include "core-runner/services.h"
#include "sdk/clock.h"
#include "sdk/rpc_server.h"

namespace app_base {

// The app's admission state at the core: normal (admitted, or nothing heard
// yet), pending, denied (with the core's reason), coreKeyChanged.
using CoreLogin = core_runner::LoginStatus;

// The state's signal text: "normal", "pending", "denied", "coreKeyChanged".
std::string_view login_text(const CoreLogin& login);

// Where a forwarder's items go: a signal name with its arguments.
using EmitSignal = std::function<void(std::string name, common::cbor::Array args)>;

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

// What the signal bus keeps of the core: the last login state seen and
// whether the bus forwarder holds a core subscription.
class CoreState {
 public:
  CoreLogin login() const;
  void set_login(CoreLogin login);
  bool connected() const { return connected_.load(); }
  void set_connected(bool up) { connected_.store(up); }

  // Ends the bus forwarder (the program never needs to: it runs for the
  // life of the app) and waits until its thread has let go of everything.
  void stop_forwarder();

 private:
  friend void start_core_forwarder(std::shared_ptr<const core_runner::services::Services>, std::shared_ptr<CoreState>,
                                   EmitSignal, std::shared_ptr<const sdk::Clock>);
  void forwarder_done();

  mutable std::mutex mutex_;
  CoreLogin login_;
  std::atomic<bool> connected_{false};
  ForwarderStop stop_;
  std::condition_variable done_cv_;
  bool running_ = false;
};

// Caches the watch's current state in `state` and emits "core.login" with
// its text at once, then does the same on every change the watch reports
// (on the thread that sets the watch, under the watch's lock).
void follow_login(core_runner::LoginWatch& watch, std::shared_ptr<CoreState> state, EmitSignal emit);

// Starts the bus forwarder, a detached thread that emits "core.connected"
// [false], subscribes to the core's signals (again every second while that
// fails), emits "core.connected" [true] and then every core signal under
// its own name, and starts over when the subscription ends. With no core
// connection it emits "core.error" ["kernel unavailable"] and ends.
void start_core_forwarder(std::shared_ptr<const core_runner::services::Services> services,
                          std::shared_ptr<CoreState> state, EmitSignal emit,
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
