// The client of the local gatekeeper daemon: a separate program that keeps
// sandbox rules, recordings of program runs and pending questions in which a
// program asks for a resource. The backend keeps none of its state; the
// gate.* methods forward one request each, and the ask listener forwards the
// daemon's pending question to the web UI as the signal "gate.ask".
//
// Wire: one connection per request over a Unix stream socket. The request is
// the compact JSON line {"args":...,"id":1,"op":"..."} and a newline; the
// reply is one JSON line, {"ok": result} or {"error": "text"}.
//
// Only a daemon run by this user or by root is spoken to, never one found
// through the current directory, and every exchange has time limits and a
// cap on the reply's length, so a stray or stuck listener can neither read
// our requests nor hold a request thread (or the poller) for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/cbor.h"

namespace app_base {
class SignalBus;
}
namespace sdk {
class Server;
}

namespace ostrel_backend::gatekeeper {

namespace cbor = common::cbor;

// The daemon's names: the variable that overrides its socket path, the
// socket's file name and run directory, and the command that starts it
// (which completes the "not reachable" message).
inline constexpr std::string_view kSocketEnv = "GATEKEEPER_SOCKET";
inline constexpr std::string_view kSocketFileName = "gatekeeper.sock";
inline constexpr std::string_view kRunDirName = "gatekeeper";
inline constexpr std::string_view kStartCommand = "gatekeeperd";

struct Limits {
  // Waiting for room in the daemon's accept queue.
  std::chrono::milliseconds connect{2000};
  // Writing the request and reading the whole reply line, together.
  std::chrono::milliseconds exchange{30000};
  // The reply line, its newline included.
  std::size_t max_reply = std::size_t{4} << 20;
};

struct Settings {
  // Empty: resolved from the environment at each request (socket_path).
  std::string socket_path;
  Limits limits;
  // Pause of the ask listener between two polls.
  std::chrono::milliseconds poll_interval{500};
};

// The value of an environment variable, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Where the daemon listens, first match wins: the override variable as it
// stands; $XDG_RUNTIME_DIR/gatekeeper.sock; $HOME/.config/gatekeeper/
// gatekeeper.sock. A variable that is empty or not UTF-8 counts as unset,
// and so do an XDG_RUNTIME_DIR or HOME that is not an absolute path. With
// none of them the answer is an error, never a path in the current directory.
std::expected<std::string, std::string> socket_path_from(const EnvLookup& env);
std::expected<std::string, std::string> socket_path();

// One request to the daemon at `path`: the daemon's result, or an error text.
// An array argument is sent as its first element ({} when empty); any other
// value whole. Blocking.
std::expected<nlohmann::json, std::string> call_at(const std::string& path, std::string_view op,
                                                   const cbor::Value& args, const Limits& limits);
// The same at `settings.socket_path`, or at socket_path() when that is empty.
std::expected<nlohmann::json, std::string> call(std::string_view op, const cbor::Value& args,
                                                const Settings& settings = {});

// The daemon's reply line (as read: up to its first newline): the result of
// {"ok": result}, the text of {"error": "text"}, or the error for a line that
// is not UTF-8, not JSON, nested deeper than the CBOR reader's limit, or
// neither of the two.
std::expected<nlohmann::json, std::string> parse_reply(std::string_view line);

// CBOR to JSON: integers outside the signed 64-bit range, non-finite floats,
// tags and simple values become null; byte strings lower-case hex text; map
// entries with a key other than text are dropped, and of two equal text
// keys the later wins.
nlohmann::json cbor_to_json(const cbor::Value& value);
// JSON to CBOR: integers from -2^63 to 2^63-1 stay integers, every other
// number becomes a float; object members in ascending byte order of the key.
cbor::Value json_to_cbor(const nlohmann::json& value);

// Registers, in this order, gate.ping, gate.rules.list, gate.rules.revoke,
// gate.records.list, gate.records.summary, gate.ask.answer and
// gate.survey.tree. Each call runs on a thread of its own, which answers the
// daemon's result or an error with code 1 and the error's text.
void register_gate_methods(sdk::Server& server, Settings settings = {});

// The poller that forwards the daemon's pending question ("ask.next") as
// "gate.ask" [question], once per new question id. It polls at once, then
// after every poll_interval, and swallows every failure.
class AskListener {
 public:
  struct State;
  explicit AskListener(std::shared_ptr<State> state);
  AskListener(const AskListener&) = delete;
  AskListener& operator=(const AskListener&) = delete;
  // Stops the poller.
  ~AskListener();

  // Ends the poller's pause or its exchange with the daemon at once (a
  // connect still waiting for room in the daemon's queue first runs out its
  // limit) and waits until the thread has ended. Idempotent.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts the poller on a thread of its own. It runs until stop() or until
// the handle is dropped, so keep the handle for as long as it should run.
[[nodiscard]] std::shared_ptr<AskListener> start_ask_listener(std::shared_ptr<app_base::SignalBus> bus,
                                                              Settings settings = {});

}  // namespace ostrel_backend::gatekeeper
