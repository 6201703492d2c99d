/*
 * Subscribes to the core's signals and passes them on until stopped, refused by the receiver or
 * left without a core connection. The loop in forward is shared, and a Target decides whether
 * items go to the signal bus or to one RPC caller's stream. Each forwarder has a detached thread
 * and a ForwarderStop, through which another thread ends it. Login changes take a separate path, a
 * callback on the login watch that emits on the bus.
 */
#include "app-base/kernel_signals.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "sdk/ops.h"
#include "sdk/signing.h"

namespace app_base {

namespace cbor = common::cbor;
using core_runner::services::Services;

CoreLogin core_login_of(const core_runner::LoginStatus& status) {
  using Kind = core_runner::LoginStatus::Kind;
  switch (status.kind) {
    case Kind::Approved: return {CoreLogin::Kind::Normal, {}};
    case Kind::Pending: return {CoreLogin::Kind::Pending, {}};
    // The one state that carries text with it.
    case Kind::Denied: return {CoreLogin::Kind::Denied, status.explanation};
    case Kind::CoreKeyChanged: return {CoreLogin::Kind::CoreKeyChanged, {}};
  }
  return {};
}

// ---- Stopping a forwarder --------------------------------------------------

void ForwarderStop::stop() {
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that arm holds while it checks the flag. Either arm sees the stop and
    // refuses, or stop finds the installed wake-up and calls it, so no stop slips in between.
    stopped_.store(true);
    interrupt = std::move(interrupt_);
  }
  // Called after the lock is released, so the wake-up cannot hold up arm or disarm on the
  // forwarder's thread.
  if (interrupt) interrupt();
}

bool ForwarderStop::arm(std::function<void()> interrupt) {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void ForwarderStop::disarm() {
  std::lock_guard lock(mutex_);
  interrupt_ = nullptr;
}

// ---- The forwarding loop ---------------------------------------------------

namespace {

constexpr auto kResubscribePause = std::chrono::seconds(1);

// Where one forwarder's items go.
struct Target {
  // Sends one signal; false when nobody listens any more.
  std::function<bool(std::string name, cbor::Array args)> send;
  std::function<void(bool up)> set_connected;
  // There is no connection to the core.
  std::function<void()> unavailable;
};

// A subscription to the core's signals; none after calling `unavailable`
// (no connection) or when stopped while pausing between attempts.
std::optional<sdk::SignalSubscription> subscribe(const Services& services, const Target& target,
                                                 const ForwarderStop& stop, const sdk::Clock& clock) {
  for (;;) {
    if (stop.stopped()) return std::nullopt;
    // Empty means there is no app connection, which ends the forwarder. A value holding an error
    // means the core did not grant the subscription, which is tried again after the pause.
    std::optional<sdk::RpcResult<sdk::SignalSubscription>> opened;
    if (services.app) {
      // Held only for the request, never while waiting for signals.
      std::lock_guard lock(services.app->mutex);
      if (services.app->app) opened = sdk::SignalSubscription::open(services.app->app->rpc());
    }
    if (!opened) {
      target.unavailable();
      return std::nullopt;
    }
    if (*opened) return std::move(**opened);
    // Returns false when the flag is set during the pause, so a stop need not wait out the second.
    if (!clock.wait_unless_stopped(kResubscribePause, stop.flag())) return std::nullopt;
  }
}

// Each round reports down, subscribes, reports up and relays signals until the subscription ends.
// If it ends once, the receiver sees core.connected false, true, the signals, then false again
// before the next attempt.
void forward(const Services& services, const Target& target, ForwarderStop& stop, const sdk::Clock& clock) {
  while (!stop.stopped()) {
    target.set_connected(false);
    if (!target.send("core.connected", cbor::Array{false})) return;
    std::optional<sdk::SignalSubscription> subscription = subscribe(services, target, stop, clock);
    if (!subscription) return;
    // A stop that came while the subscription was being opened found no wake-up to call. arm then
    // returns false, and the thread leaves here instead of blocking in next.
    if (!stop.arm(subscription->interrupter())) return;
    target.set_connected(true);
    bool listening = target.send("core.connected", cbor::Array{true});
    while (listening) {
      // Empty when the subscription has ended, whether by itself or through the interrupter; the
      // stop flag tells the two apart below.
      std::optional<sdk::CoreSignal> signal = subscription->next();
      if (!signal) break;
      listening = target.send(std::move(signal->name), std::move(signal->args));
    }
    // Done while the subscription still exists, so that a later stop does not pick up the wake-up
    // of one that is gone.
    stop.disarm();
    if (!listening) return;
    if (!stop.stopped()) common::log_line("[core] the core's signals ended; subscribing again");
    // The subscription ends here, telling the core so.
  }
}

template <typename Body>
void spawn_detached(Body body) {
  try {
    // std::thread throws system_error when no thread can be started; the process is then ended
    // rather than left running without its forwarder.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    common::log_line("failed to spawn thread");
    std::abort();
  }
}

}  // namespace

// ---- The bus and the core ---------------------------------------------------

void CoreForwarder::stop() {
  stop_.stop();
  std::unique_lock lock(mutex_);
  // running_ turns false only on the forwarder's own thread, so calling stop from that thread
  // would wait forever. A second call returns at once.
  cv_.wait(lock, [&] { return !running_; });
}

void CoreForwarder::done() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
}

void follow_login(core_runner::LoginWatch& watch, const std::shared_ptr<SignalBus>& bus) {
  watch.follow([weak = std::weak_ptr<SignalBus>(bus)](const core_runner::LoginStatus& status) {
    if (auto bus = weak.lock()) bus->login_changed(core_login_of(status));
  });
}

std::shared_ptr<CoreForwarder> forward_core_to_bus(std::shared_ptr<SignalBus> bus, std::shared_ptr<const Services> services,
                                                   std::shared_ptr<const sdk::Clock> clock) {
  // Runs before bus is moved into the thread's closure below. Without a login watch this step is
  // skipped.
  if (services->login) follow_login(*services->login, bus);
  if (!clock) clock = sdk::system_clock();
  auto handle = std::shared_ptr<CoreForwarder>(new CoreForwarder());
  // The closure holds the handle too, so the mutex and condition variable used by done outlive a
  // caller that drops its own copy.
  spawn_detached([services = std::move(services), bus = std::move(bus), clock = std::move(clock), handle]() mutable {
    Target target{
        [&](std::string name, cbor::Array args) {
          bus->emit(name, std::move(args));
          return true;
        },
        [&](bool up) { bus->set_core_connected(up); },
        [&] { bus->emit("core.error", cbor::Array{"kernel unavailable"}); },
    };
    forward(*services, target, handle->stop_, *clock);
    // Let go of everything before telling a waiting stop().
    services.reset();
    bus.reset();
    clock.reset();
    handle->done();
  });
  return handle;
}

void forward_kernel_signals(sdk::Server& server, std::shared_ptr<const Services> services, std::string method,
                            std::shared_ptr<const sdk::Clock> clock) {
  if (!clock) clock = sdk::system_clock();
  server.register_method(std::move(method), [services = std::move(services), clock = std::move(clock)](
                                                cbor::Value, sdk::Reply reply) {
    // Shared by the end-of-call handler and the thread, since either may outlast the other. The
    // handler is set before the thread starts, so an early end is not missed.
    auto stop = std::make_shared<ForwarderStop>();
    reply.on_end([stop] { stop->stop(); });
    spawn_detached([services, clock, stop, reply = std::move(reply)]() mutable {
      Target target{
          [&](std::string name, cbor::Array args) {
            // The name becomes the first element: core.connected with [true] is streamed as
            // ["core.connected", true].
            cbor::Array item;
            item.reserve(args.size() + 1);
            item.emplace_back(std::move(name));
            for (cbor::Value& arg : args) item.push_back(std::move(arg));
            return reply.emit(cbor::Value(std::move(item)));
          },
          [](bool) {},
          [&] { reply.error_msg(500, "kernel unavailable"); },
      };
      forward(*services, target, *stop, *clock);
    });
  });
}

}  // namespace app_base
