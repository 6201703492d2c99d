/*
 * Starts the transfer side of the program and folds bursts of change signals into few sends to
 * peers. spawn builds the state, starts sync with callbacks that reach the bus and the state
 * through weak pointers, then registers the peer methods on sync's server, hooks the notifier to
 * the bus and starts the worker last. A pull that changed something puts peer.notify on the bus,
 * where NotifyTrail hears it and sends document.changed.
 */
#include "backend/transfer/service.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "app-base/sync.h"
#include "app-base/tasks.h"
#include "backend/transfer/file_refs.h"

namespace ostrel_backend::transfer {

namespace {

// Lets spawn and the peer events call a forum link without testing for null.
class IdleForumLink final : public ForumLink {
 public:
  void peer_online(const sdk::Peer&, const std::shared_ptr<sdk::Rpc>&) override {}
  void peer_offline(const sdk::Peer&) override {}
  void register_peer_endpoint(sdk::Server&, const PeerLookup&) override {}
};

}  // namespace

std::shared_ptr<ForumLink> idle_forum_link() { return std::make_shared<IdleForumLink>(); }

void on_sync_change(app_base::SignalBus& bus, const std::function<void(bool)>& hook, bool changed) {
  // Only a pull that changed something is announced, while the hook, when set, hears of both
  // kinds.
  if (changed) bus.emit("peer.notify", {});
  if (hook) hook(changed);
}

void on_peer_online(TransferState& state, ForumLink& forum, app_base::SignalBus& bus, const sdk::Peer& peer,
                    const std::shared_ptr<sdk::Rpc>& client) {
  // The peer must be in the table before the waiting hashes are queued again, or the worker could
  // take one and still find no peer.
  state.peer_online(peer, client);
  state.requeue_waiting();
  forum.peer_online(peer, client);
  bus.emit("peer.online", peer_value(peer, true));
}

void on_peer_offline(TransferState& state, ForumLink& forum, app_base::SignalBus& bus, const sdk::Peer& peer) {
  state.peer_offline(peer);
  forum.peer_offline(peer);
  bus.emit("peer.offline", peer_value(peer, false));
}

// ---- NotifyTrail -----------------------------------------------------------

std::shared_ptr<NotifyTrail> NotifyTrail::create(std::shared_ptr<const sdk::Clock> clock,
                                                 std::function<void()> emit_document_changed) {
  if (!clock) clock = sdk::system_clock();
  return std::make_shared<NotifyTrail>(std::move(clock), std::move(emit_document_changed));
}

// The first notify sends at once and those within the next 250 ms only set dirty_. Notifies at 0
// and 100 ms give sends at 0 and 250 ms; if nothing more comes by 500 ms the trail clears last_,
// and a later notify again sends at once.
void NotifyTrail::notify_peers(std::string_view name) {
  if (name != "peer.notify") return;
  const sdk::Clock::time_point now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    if (last_ && (now < *last_ || now - *last_ < kQuiet)) {
      dirty_ = true;
      return;
    }
    last_ = now;
    dirty_ = false;
  }
  // Sent outside the lock, so a notify on another thread is not held up by the send and can mark
  // itself in dirty_.
  emit_();
  start_trail();
}

void NotifyTrail::start_trail() {
  try {
    // The thread is detached, so it holds its own reference to keep the object alive through the
    // wait.
    std::thread t([self = shared_from_this()] { self->trail(); });
    // Linux keeps 15 characters of "ostrel-peer-notify-trail".
    ::pthread_setname_np(t.native_handle(), "ostrel-ntfy-trl");
    t.detach();
  } catch (const std::system_error&) {
    // The send already made stands; the next notify starts a trail again
    // once `last` is old enough.
  }
}

void NotifyTrail::trail() {
  static const std::atomic<bool> never{false};
  clock_->wait_unless_stopped(kQuiet, never);
  bool dirty = false;
  {
    std::lock_guard lock(mutex_);
    dirty = dirty_;
    dirty_ = false;
    if (dirty) {
      // Set before the send, so notifies that arrive during it are left to the next trail.
      last_ = clock_->now();
    } else {
      last_.reset();
    }
  }
  if (!dirty) return;
  emit_();
  start_trail();
}

// ---- spawn -------------------------------------------------------------------

std::expected<Spawned, std::string> spawn(SpawnConfig config) {
  auto state = TransferState::create(config.bus, config.store);
  std::shared_ptr<ForumLink> forum = config.forum ? config.forum : idle_forum_link();

  // Sync keeps these callbacks for its life, and the bus keeps sync's
  // controller: neither the bus nor the state (which holds the bus) is
  // held strongly here.
  std::weak_ptr<app_base::SignalBus> weak_bus = config.bus;
  std::weak_ptr<TransferState> weak_state = state;
  sdk::SyncOptions options;
  options.types = {"card", "workspacePublic"};
  options.roots = std::move(config.roots);
  options.progress = std::move(config.progress);
  options.on_pulled = [weak_bus, hook = std::move(config.change_hook)](bool changed) {
    if (auto bus = weak_bus.lock()) on_sync_change(*bus, hook, changed);
  };
  options.on_peer_online = [weak_state, forum, weak_bus, ready = std::move(config.peer_online)](
                               const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>& client) {
    auto bus = weak_bus.lock();
    auto state = weak_state.lock();
    if (bus && state) on_peer_online(*state, *forum, *bus, peer, client);
    // Called even when the bus or the state is already gone.
    if (ready) ready(peer);
  };
  options.on_peer_offline = [weak_state, forum, weak_bus](const sdk::Peer& peer) {
    auto bus = weak_bus.lock();
    auto state = weak_state.lock();
    if (bus && state) on_peer_offline(*state, *forum, *bus, peer);
  };
  std::optional<sdk::SyncRunner> sync = app_base::start_sync(*config.services, config.bus, "ostrel", std::move(options));
  if (!sync) return std::unexpected("transfer.spawn: kernel attached");

  PeerLookup lookup = [sessions = sync->sessions](std::uint64_t session) { return sessions->find(session); };
  ServeContext serving;
  serving.store = config.store;
  serving.bus = config.bus;
  serving.lookup = lookup;
  if (config.rendered) {
    // This store is the one the services hold, not the blob store in serving.store.
    serving.may_fetch = [store = config.services->store, rendered = config.rendered](const sdk::Peer& peer,
                                                                                     const std::string& hash) {
      return may_read_naming_document(*store, *rendered, peer, hash);
    };
    // A callback set by the caller wins; the file index only fills the gap.
    if (!config.bounds.stored) {
      config.bounds.stored = [rendered = config.rendered](const std::string& hash) {
        record_downloaded(*rendered, hash);
      };
    }
    if (!config.bounds.named_size) {
      config.bounds.named_size = [rendered = config.rendered](const std::string& hash) {
        return named_size(*rendered, hash);
      };
    }
  }
  // The access check reads the store and the index: not on the thread that
  // dispatches every peer's requests.
  serving.spawn = [](std::function<void()> task) { app_base::spawn_task(std::move(task)); };
  register_file_peer_methods(*sync->server, std::move(serving));
  if (config.register_lender) config.register_lender(*sync->server, lookup);
  forum->register_peer_endpoint(*sync->server, lookup);

  auto trail = NotifyTrail::create(config.clock, [server = std::weak_ptr<sdk::Server>(sync->server)] {
    if (auto s = server.lock()) s->emit("signals", cbor::Value(cbor::Array{cbor::Value("document.changed")}));
  });
  // The bus keeps the trail alive, and the trail holds the server weakly, so the bus does not keep
  // the server alive through it.
  config.bus->add_listener([trail](std::string_view name, std::span<const cbor::Value>) { trail->notify_peers(name); });

  // The worker comes last; if it cannot start, sync is already running and has to be stopped
  // before the error is returned.
  if (!start_download_worker(state, std::move(config.worker), std::move(config.bounds))) {
    sync->stop();
    return std::unexpected("spawn transfer worker");
  }
  return Spawned{std::move(state), std::move(*sync)};
}

}  // namespace ostrel_backend::transfer
