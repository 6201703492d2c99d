// Nodes of their own on loopback for tests and benchmarks across
// processes: each a quon-core process with a headless backend over it, one
// identity and the contact card of it. A pair is made contacts of each
// other through their cards and waited for until each sees the other
// online. The backend can stop and start again over the same state while
// its core runs on; a fresh node can join another's identity.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-base/tests/rpc_client.h"
#include "backend/start.h"
#include "common/cbor.h"
#include "core/tests/core_process.h"

namespace ostrel_backend::testing {

namespace cb = common::cbor;

class LoopbackNode {
 public:
  explicit LoopbackNode(std::string app) : app(std::move(app)) {}
  ~LoopbackNode() { stop(); }
  LoopbackNode(const LoopbackNode&) = delete;
  LoopbackNode& operator=(const LoopbackNode&) = delete;

  // The core in `dir` (unless it runs already), then the backend, the
  // identity (the first this host holds, else a new one named `name`) and
  // its card. Empty, or the text of the step that failed.
  std::string start(const std::filesystem::path& dir, std::string_view name);
  // The backend alone, stopped and started again over the same state (the
  // core runs on); a start writes the card anew.
  void stop_backend();
  std::string start_backend();
  // Makes `other` a contact of this node's identity and connects to it.
  std::string connect(const LoopbackNode& other);
  // Waits until the backend sees `other`'s identity online.
  bool sees_online(const LoopbackNode& other);
  // Ends the backend, then the core (by its pid).
  void stop();

  std::filesystem::path socket() const { return dir / "core.sock"; }
  std::filesystem::path state_dir() const { return dir / "state"; }
  // A session on the backend's RPC server (made on first use, ended with
  // the backend).
  app_base::testing::Client& client();

  std::string app;
  std::filesystem::path dir;
  std::string name;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  cb::Bytes uid;

 private:
  std::unique_ptr<app_base::testing::Client> client_;
};

// The signed certificate of the identity `uid` kept in a core's state
// directory, as its owner hands it to a device that joins it; empty when
// it cannot be built.
cb::Bytes signed_cert(const std::filesystem::path& core_dir, const cb::Bytes& uid);

// Starts `a` in root/`a_name` and `b` in root/`b_name`, makes each a
// contact of the other and waits until each sees the other online. Empty,
// or the text of the step that failed.
std::string start_pair(LoopbackNode& a, LoopbackNode& b, const std::filesystem::path& root,
                       std::string_view a_name = "alice", std::string_view b_name = "bob");

// A fresh node started in `dir` joins `owner`'s identity through its join
// window, and its backend starts again acting as that identity. Empty, or
// the text of the step that failed.
std::string join_identity(LoopbackNode& owner, LoopbackNode& fresh, const std::filesystem::path& dir);

}  // namespace ostrel_backend::testing
