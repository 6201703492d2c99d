// Two apps syncing through two real Quon cores on loopback: each node is a
// quon-core process with its own scratch state directory, an app connected
// over its Unix socket (the first admin app, so the core admits it), a
// document store over ds.db signed and verified through that core, and the
// app host's sync on protocol "ostrel". The two identities are each other's
// contacts, with the other's host at 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/sync.h"
#include "common/cbor.h"
#include "core-runner/services.h"
#include "core/tests/core_process.h"
#include "sdk/app.h"
#include "sdk/sync_runner.h"

namespace app_base::testing {

namespace cb = common::cbor;

class SyncNode {
 public:
  SyncNode() : credential_(sdk::Credential::ephemeral()) {}
  ~SyncNode();

  // Starts the core, connects the app and opens the store.
  bool start(const std::string& name, std::string* why);
  // Connects the app again with the same credential and reopens the store.
  bool connect(std::string* why);
  // Starts sync with `options` (roots default to none).
  void start_sync(sdk::SyncOptions options);
  // Ends sync, then the app's connection and the store; the core keeps running.
  void stop_app();

  sdk::RpcResult<cb::Value> call(const std::string& op, cb::Array args);
  // A note written here for `reader` to read, under `parent`
  // when given (then readable as its parent is), by `author` (another
  // identity this node's core holds) or else by this node's identity.
  document_store::Hash write(const cb::Bytes& reader, std::optional<document_store::Hash> parent = {},
                             std::size_t padding = 0, std::optional<cb::Bytes> author = {});
  bool has(const document_store::Hash& version) const;

  quon::testing::ScratchDir dir;
  std::unique_ptr<quon::testing::CoreProcess> core;
  core_runner::services::Services services;
  std::shared_ptr<SignalBus> bus = SignalBus::create();
  std::optional<sdk::SyncRunner> runner;
  cb::Bytes uid;
  cb::Bytes hid;
  int port = 0;

 private:
  sdk::Credential credential_;
  std::uint64_t next_time_ = 1'700'000'000'000;
};

// Each node's identity a contact of the other's, with its host on loopback;
// then a connects to b.
bool connect_nodes(SyncNode& a, SyncNode& b, std::string* why);

}  // namespace app_base::testing
