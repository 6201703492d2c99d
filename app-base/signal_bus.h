// The signal bus: the one place through which every part of the app says
// that something happened. A signal is a name and an array of CBOR values;
// the bus hands it first to the in-process listeners, in the order they
// were added, then to every open call of the RPC server's "signals" method
// as the item [name, args...].
//
// The bus also keeps what the core connection last reported: the app's
// login state and whether the core-signal forwarder holds a subscription,
// read by "core.status".
//
// No bus lock is held while listeners run or frames are sent, so a listener
// may emit or add a listener itself; an emit from inside a listener is
// delivered whole (listeners and web UI) before the outer signal reaches
// the web UI.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace app_base {

namespace cbor = common::cbor;

// The app's admission state at the core.
struct CoreLogin {
  enum class Kind { Normal, Pending, Denied, CoreKeyChanged };
  Kind kind = Kind::Normal;
  std::string reason;  // Denied: the core's refusal text

  bool operator==(const CoreLogin&) const = default;
};

// "normal", "pending", "denied" or "coreKeyChanged"; the refusal text is not
// part of it.
std::string_view login_text(const CoreLogin& login);

// Receives every signal (name, arguments) on the emitting thread; it picks
// the names it cares about itself and must tolerate concurrent calls.
using SignalListener = std::function<void(std::string_view name, std::span<const cbor::Value> args)>;

class SignalBus : public std::enable_shared_from_this<SignalBus> {
 public:
  // No target, no listeners, login normal, not connected.
  static std::shared_ptr<SignalBus> create();

  // Makes `method` of `server` the web UI's side of the bus and registers
  // that method there: each call is answered with the item ["ok"] and stays
  // open, receiving every later signal until the caller ends it or its
  // session closes. Its arguments are ignored.
  void register_on(std::shared_ptr<sdk::Server> server, std::string method);
  void add_listener(SignalListener listener);
  // Ends every open call of that method and answers later ones with ["ok"]
  // and their end: an open call's reply holds the server, whose handlers
  // hold this bus, so the app's stop must end them for either to be freed.
  // Listeners still receive signals.
  void close_calls();
  // Listeners first, in order, then the web UI. Signals emitted before
  // register_on reach the listeners only; nothing is replayed later.
  void emit(std::string_view name, cbor::Array args);

  // The login as the web UI is told it.
  CoreLogin core_login() const;
  // Caches the login state and emits "core.login" [its text]; called for
  // every change the core connection reports. An approval that ends a wait
  // is told once the core's signals flow (set_core_connected(true)): until
  // then the app can do nothing yet, and a web UI told "normal" without a
  // connection would take the core for lost.
  void login_changed(const CoreLogin& login);
  bool core_connected() const { return connected_.load(); }
  void set_core_connected(bool connected);

 private:
  SignalBus() = default;

  // The three locks are independent: no operation holds two at once.
  // The open signals calls, each added right after its ["ok"] under the
  // same lock that every delivery takes, so no signal can overtake it.
  std::mutex calls_mutex_;
  std::vector<std::shared_ptr<sdk::Reply>> calls_;
  bool calls_closed_ = false;

  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<const SignalListener>> listeners_;

  mutable std::mutex login_mutex_;
  CoreLogin login_;  // as the core connection last reported it
  CoreLogin told_;   // as the web UI was told it

  std::atomic<bool> connected_{false};
};

}  // namespace app_base
