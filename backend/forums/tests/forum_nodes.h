// Nodes of their own on loopback for forum sync across processes: each a
// quon-core process with a headless backend over it and one identity, the
// two made contacts through their cards. The backend can stop and start
// again over the same state while its core runs on.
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
#include "document-store/store.h"

namespace ostrel_backend::forums::testing {

namespace cb = common::cbor;

class ForumNode {
 public:
  ForumNode() = default;
  ~ForumNode() { stop(); }
  ForumNode(const ForumNode&) = delete;
  ForumNode& operator=(const ForumNode&) = delete;

  // The core in `dir`, then the backend, its identity `name` and its card.
  // Empty, or the text of the step that failed.
  std::string start(const std::filesystem::path& dir, std::string_view name);
  // The backend alone, stopped and started again over the same state (the
  // core runs on).
  void stop_backend();
  std::string start_backend();
  // Makes `other` a contact of this node's identity and connects to it.
  std::string connect(const ForumNode& other);
  // Ends the backend, then the core (by its pid).
  void stop();

  // A call on the backend's RPC server that must succeed.
  cb::Value ok(std::string_view op, cb::Map args);
  document_store::DocumentStore& store() { return *backend->services->store; }
  app_base::SignalBus& bus() { return *backend->bus; }

  std::filesystem::path dir;
  std::string name;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  cb::Bytes uid;

 private:
  std::unique_ptr<app_base::testing::Client> client_;
};

}  // namespace ostrel_backend::forums::testing
