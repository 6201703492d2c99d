// The sync runner: document sync on top of an app's connection to the core.
//
// `start` makes the app-to-app hub, installs the sync methods and the
// controller on it and starts the event loop thread "{protocol}-sync-events",
// which alone owns the hub: it hands every app event to the hub, tells the
// controller of peers coming and going, sends queued frames after every
// event, and starts one "sync-peer-signals" thread per online peer. That
// thread follows the peer's "signals" stream and asks the controller for a
// pull on every "document.changed". A timer ("sync-retry") pulls stopped
// trees again every few minutes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document-store/store.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"
#include "sdk/signing.h"
#include "sdk/sync.h"
#include "sdk/sync_endpoints.h"

namespace sdk {

struct SyncOptions {
  std::optional<Spawner> runtime;  // none: a task pool of the runner's own
  std::vector<std::string> types;
  std::function<std::vector<Hash>(const Bytes& luid)> roots;  // required
  std::shared_ptr<SyncProgressStore> progress;                // null: in memory
  std::function<void(bool changed)> on_pulled;
  std::function<void(const StopReport&)> on_report;
  std::function<void(const std::vector<StopReport>&)> on_stopped_changed;
  std::function<void(const Peer&, const std::shared_ptr<Rpc>&)> on_peer_online;
  std::function<void(const Peer&)> on_peer_offline;
  // How often stopped trees are pulled again without a trigger, and the
  // clock that times it (the system's steady clock when null).
  Clock::duration retry_stopped_every = kStoppedRetryEvery;
  std::shared_ptr<const Clock> clock;
};

namespace sync_runner_detail {
struct LoopState;
}

struct SyncRunner {
  std::shared_ptr<SyncController> controller;
  std::shared_ptr<Server> server;  // the protocol's app-to-app server
  std::shared_ptr<SyncSessionTable> sessions;

  // Stops the controller, ends the event loop, and closes the calls and
  // signal streams still waiting on peers (quietly: nothing failed), then
  // waits for the signal threads. Sync otherwise runs for the life of the
  // process; this is for an orderly shutdown.
  void stop() const;

  std::shared_ptr<sync_runner_detail::LoopState> loop;
};

namespace sync_runner {

// Starts sync for `protocol` over the app's connection; returns once the
// event loop thread runs. A thread that cannot be started ends the program
// ("spawn sync event loop").
SyncRunner start(SharedApp app, const std::string& protocol,
                 std::shared_ptr<document_store::DocumentStore> store, SyncOptions options);

}  // namespace sync_runner

}  // namespace sdk
