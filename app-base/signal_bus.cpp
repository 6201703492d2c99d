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
  {
    std::lock_guard lock(target_mutex_);
    server_ = server;
    method_ = method;
  }
  // Dropping the reply unanswered keeps the call open: from then on the
  // server's emit reaches it.
  server->register_method(std::move(method), [](cbor::Value, sdk::Reply reply) {
    reply.emit(cbor::Value(cbor::Array{cbor::Value("ok")}));
  });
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
    listeners = listeners_;
  }
  for (const auto& listener : listeners) (*listener)(name, args);

  std::shared_ptr<sdk::Server> server;
  std::string method;
  {
    std::lock_guard lock(target_mutex_);
    if (!server_) return;
    server = server_;
    method = method_;
  }
  cbor::Array item;
  item.reserve(args.size() + 1);
  item.emplace_back(name);
  for (auto& arg : args) item.push_back(std::move(arg));
  server->emit(method, cbor::Value(std::move(item)));
}

CoreLogin SignalBus::core_login() const {
  std::lock_guard lock(login_mutex_);
  return login_;
}

void SignalBus::login_changed(const CoreLogin& login) {
  {
    std::lock_guard lock(login_mutex_);
    login_ = login;
  }
  emit("core.login", cbor::Array{cbor::Value(login_text(login))});
}

}  // namespace app_base
