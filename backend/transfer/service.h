// The transfer service's start: the shared TransferState, document sync for
// cards and workspaces' public faces with the service's peer events, the
// file, lending and forum peer methods on the app-to-app server that sync
// returns, the peer change notifier, and the download worker.
//
// Peer events keep the transfer peer table current, queue again every
// download that waits when a peer comes online, keep forum sync informed
// and tell the web UI ("peer.online", "peer.offline"). The notifier turns
// "peer.notify" on the bus into "document.changed" to the subscribed peers:
// at once after a quiet time, then at most once per 250 ms while more come.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backend/files/blob_store.h"
#include "backend/transfer/serve.h"
#include "backend/transfer/state.h"
#include "backend/transfer/worker.h"
#include "sdk/clock.h"
#include "sdk/rpc_server.h"
#include "sdk/sync.h"
#include "sdk/sync_runner.h"

namespace ostrel_backend::transfer {

// Forum sync as the transfer service meets it: told of peers coming and
// going, and registering its peer method `forum.sync`.
class ForumLink {
 public:
  virtual ~ForumLink() = default;
  virtual void peer_online(const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>& client) = 0;
  virtual void peer_offline(const sdk::Peer& peer) = 0;
  virtual void register_peer_endpoint(sdk::Server& server, const PeerLookup& lookup) = 0;
};

// What stands for forum sync while the backend has none: it does nothing.
std::shared_ptr<ForumLink> idle_forum_link();

// Registers the lender's peer methods on the app-to-app server.
using LenderRegistration = std::function<void(sdk::Server& server, const PeerLookup& lookup)>;

struct SpawnConfig {
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<const backend::files::BlobStore> store;
  // The document roots sync pulls, handed through.
  decltype(sdk::SyncOptions::roots) roots;
  // The backend's change hook: called with every pull's changed flag.
  // Sync keeps it, and the bus keeps sync: it must not hold the bus.
  std::function<void(bool changed)> change_hook;
  // Where sync keeps its pull progress (null: in memory), handed through.
  std::shared_ptr<sdk::SyncProgressStore> progress;
  LenderRegistration register_lender;  // null: no lending
  std::shared_ptr<ForumLink> forum;    // null: idle_forum_link()
  // The file index: who may have a file, and the size documents give for
  // it. Null: files go to the owner's own devices only, and downloads are
  // bounded by the settings' limit alone.
  std::shared_ptr<app_base::RenderedDb> rendered;
  WorkerTimes worker;
  // The worker's bounds; a missing `named_size` is read from the file index,
  // and a missing `stored` records the download there.
  DownloadBounds bounds;
  // Told of each peer that comes online, on sync's thread: what a download
  // from it reads first (the local identity's settings) is readied here,
  // so that the first download does not wait for it. Null: nothing.
  std::function<void(const sdk::Peer& peer)> peer_online;
  std::shared_ptr<const sdk::Clock> clock;  // the notifier's; null: the steady clock
};

struct Spawned {
  std::shared_ptr<TransferState> state;
  sdk::SyncRunner sync;
};

// "transfer.spawn: kernel attached" when the services hold no core
// connection; "spawn transfer worker" when its thread cannot be made.
std::expected<Spawned, std::string> spawn(SpawnConfig config);

// The peer events, as spawn hands them to document sync.
void on_sync_change(app_base::SignalBus& bus, const std::function<void(bool)>& hook, bool changed);
void on_peer_online(TransferState& state, ForumLink& forum, app_base::SignalBus& bus, const sdk::Peer& peer,
                    const std::shared_ptr<sdk::Rpc>& client);
void on_peer_offline(TransferState& state, ForumLink& forum, app_base::SignalBus& bus, const sdk::Peer& peer);

// The fold of "peer.notify" signals into "document.changed" sends. Trail
// threads ("ostrel-peer-notify-trail") sleep 250 ms on the clock.
class NotifyTrail : public std::enable_shared_from_this<NotifyTrail> {
 public:
  static constexpr std::chrono::milliseconds kQuiet{250};

  static std::shared_ptr<NotifyTrail> create(std::shared_ptr<const sdk::Clock> clock,
                                             std::function<void()> emit_document_changed);

  // The bus listener: only "peer.notify" counts.
  void notify_peers(std::string_view name);

  NotifyTrail(std::shared_ptr<const sdk::Clock> clock, std::function<void()> emit)
      : clock_(std::move(clock)), emit_(std::move(emit)) {}

 private:
  void start_trail();
  void trail();

  std::shared_ptr<const sdk::Clock> clock_;
  std::function<void()> emit_;
  std::mutex mutex_;
  std::optional<sdk::Clock::time_point> last_;
  bool dirty_ = false;
};

}  // namespace ostrel_backend::transfer
