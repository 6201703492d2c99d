/*
 * Delivers signals to in-process listeners and to open RPC calls, and decides when a login change
 * is told. Calls enter the list through the registered method and leave it when a delivery finds
 * them ended or when close_calls takes them all. Login changes and connection changes both end in
 * emit, called after the login lock is released so that a listener can read core_login.
 */
#include "app-base/signal_bus.h"

#include <utility>

namespace app_base {

std::string_view login_text(const CoreLogin& login) {
  switch (login.kind) {
    case CoreLogin::Kind::Normal:
      return "normal";
    case CoreLogin::Kind::Pending:
      return "pending";
    case CoreLogin::Kind::Denied:
      return "denied";
    case CoreLogin::Kind::CoreKeyChanged:
      return "coreKeyChanged";
  }
  return "normal";
}

std::shared_ptr<SignalBus> SignalBus::create() { return std::shared_ptr<SignalBus>(new SignalBus()); }

void SignalBus::register_on(std::shared_ptr<sdk::Server> server, std::string method) {
  // Held weakly, so this handler alone does not keep the bus alive.
  std::weak_ptr<SignalBus> weak = weak_from_this();
  server->register_method(std::move(method), [weak](cbor::Value, sdk::Reply reply) {
    auto call = std::make_shared<sdk::Reply>(std::move(reply));
    const cbor::Value ok(cbor::Array{cbor::Value("ok")});
    auto bus = weak.lock();
    if (!bus) {
      call->emit(ok);
      return;
    }
    std::lock_guard lock(bus->calls_mutex_);
    if (!call->emit(ok)) return;
    if (bus->calls_closed_) {
      call->close();
      return;
    }
    bus->calls_.push_back(std::move(call));
  });
}

void SignalBus::close_calls() {
  std::vector<std::shared_ptr<sdk::Reply>> calls;
  {
    std::lock_guard lock(calls_mutex_);
    // Set under the same lock as the swap: a call arriving at the same time is either taken by the
    // swap or sees the flag and is closed by its own handler.
    calls_closed_ = true;
    calls.swap(calls_);
  }
  // A call whose session went is only dropped: no frame goes to its channel.
  for (const auto& call : calls) {
    if (call->is_open()) call->close();
  }
}

void SignalBus::add_listener(SignalListener listener) {
  auto shared = std::make_shared<const SignalListener>(std::move(listener));
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(shared));
}

void SignalBus::emit(std::string_view name, cbor::Array args) {
  std::vector<std::shared_ptr<const SignalListener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // Working on a copy lets a listener add another one without deadlock; the new one first hears
    // a later signal.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) (*listener)(name, args);

  cbor::Array item;
  item.reserve(args.size() + 1);
  item.emplace_back(name);
  // The arguments are moved only now, since the listeners read them above.
  for (auto& arg : args) item.push_back(std::move(arg));
  const cbor::Value value(std::move(item));
  // A call that ended (or whose channel refuses) is dropped for good.
  std::lock_guard lock(calls_mutex_);
  std::erase_if(calls_, [&](const std::shared_ptr<sdk::Reply>& call) { return !call->is_open() || !call->emit(value); });
}

CoreLogin SignalBus::core_login() const {
  std::lock_guard lock(login_mutex_);
  return told_;
}

void SignalBus::login_changed(const CoreLogin& login) {
  {
    std::lock_guard lock(login_mutex_);
    login_ = login;
    // Example: told "pending", then approved while disconnected. login_ becomes normal, told_
    // stays pending and nothing is emitted; set_core_connected(true) later finds the two different
    // and emits "normal".
    const bool approval_waits = login.kind == CoreLogin::Kind::Normal && told_.kind == CoreLogin::Kind::Pending &&
                                !connected_.load();
    if (approval_waits) return;
    told_ = login;
  }
  emit("core.login", cbor::Array{cbor::Value(login_text(login))});
}

void SignalBus::set_core_connected(bool connected) {
  // Stored before the login is looked at: an approval arriving meanwhile
  // either sees the connection or is found waiting here.
  connected_.store(connected);
  if (!connected) return;
  CoreLogin approved;
  {
    std::lock_guard lock(login_mutex_);
    // Equal states mean that no approval was held back, so a plain reconnect emits nothing.
    if (told_ == login_) return;
    told_ = login_;
    approved = login_;
  }
  emit("core.login", cbor::Array{cbor::Value(login_text(approved))});
}

}  // namespace app_base
