// Test support for two Quon cores talking to each other: each core a
// quon-core process on loopback with its own scratch state directory, an
// admin app (protocol "test") attached over its Unix socket, and one local
// identity; the two identities are each other's contacts, and each knows
// the other's host at 127.0.0.1 and its core-to-core port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cbor.h"
#include "core/tests/core_process.h"

namespace quon::testing {

class CoreNode {
 public:
  // Starts the core and admits the app; `key` seeds the app's key. The
  // core runs without outside services (-n) unless `options` say otherwise.
  bool start(const std::string& name, std::uint8_t key, std::string* why,
             const std::vector<std::string>& options = {"-n"});
  // Ends the core by pid (its app with it) and starts it again on the same
  // state directory and options, its app admitted again: the node keeps its
  // identity and host; its port is the one the options fix, if any.
  void stop();
  bool restart(std::string* why);

  // One request; frames that are not its reply are kept as events.
  cb::Value call(const std::string& op, cb::Array args);
  // The first event (kept or still to come) that `wanted` accepts, taken
  // out; a null value at the deadline.
  cb::Value wait_event(const std::function<bool(const cb::Value&)>& wanted, std::chrono::seconds limit = kWait);
  // Polls connection.list until `wanted` accepts it; false at the deadline.
  bool wait_connections(const std::function<bool(const cb::Value&)>& wanted, std::chrono::seconds limit = kWait);
  // The same for any listing operation (its answer's data).
  bool wait_list(const std::string& op, const std::function<bool(const cb::Value&)>& wanted,
                 std::chrono::seconds limit = kWait);
  // The same for any operation asked with `args`.
  bool wait_answer(const std::string& op, const cb::Array& args, const std::function<bool(const cb::Value&)>& wanted,
                   std::chrono::seconds limit = kWait);

  ScratchDir dir;
  std::unique_ptr<CoreProcess> process;
  std::unique_ptr<RawApp> app;
  std::vector<std::uint8_t> uid;  // the local identity
  std::vector<std::uint8_t> hid;  // this core's host id
  int port = 0;                   // core-to-core port
  std::vector<cb::Value> events;

 private:
  // The core and its app on the node's state; false with the reason.
  bool launch(const std::string& name, std::uint8_t key, std::string* why);

  int next_id_ = 100;
  std::string name_;
  std::uint8_t key_ = 0;
  std::vector<std::string> options_;
};

// Makes each node's identity a contact of the other's, with the other's
// host on loopback. False (with the reason) when a step fails.
bool make_mutual_contacts(CoreNode& a, CoreNode& b, std::string* why);

// A map's member by text key; null when absent or not a map.
const cb::Value* field(const cb::Value& v, const char* key);
// The payload bytes of a {type: "frame"} event, or null.
const cb::Value* frame_data(const cb::Value& event);
// Whether connection.list holds exactly one established connection.
bool one_running(const cb::Value& list);
// Whether the event is {type: "peer", peer: {online}} with that value.
bool is_peer_event(const cb::Value& event, bool online);

// The id of the admin apps' signal subscription: each signal comes as
// {sig: kSignalsId, data: [name, ...]}.
inline constexpr int kSignalsId = 9;
// Every admin signal from here on reaches the node's events.
void subscribe_signals(CoreNode& node);
// Whether the event is the admin signal `name`.
bool is_signal(const cb::Value& event, const std::string& name);
// Takes the admin signal `name` (kept or still to come); false at the deadline.
bool wait_signal(CoreNode& node, const std::string& name);
// Whether a reply acknowledges its request.
bool acked(const cb::Value& reply);
// Whether a list of maps holds one whose "uid" (or "ruid") is these bytes.
bool lists_uid(const cb::Value& list, const std::vector<std::uint8_t>& uid);
bool lists_ruid(const cb::Value& list, const std::vector<std::uint8_t>& ruid);

// The peer arguments of a call from `from`'s app to `to`'s (protocol "test").
cb::Map peer_of(const CoreNode& from, const CoreNode& to);

// A stranger's trickle: one byte a second on each of `fds` until the
// object goes (its destructor stops the thread at once; the fds stay the
// caller's).
class Trickle {
 public:
  explicit Trickle(std::vector<int> fds);
  ~Trickle();
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quon::testing
