#include "sdk/sync_runner.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sdk/rpc_app.h"

namespace sdk {

namespace sync_runner_detail {

// Identity id -> name, rebuilt from the core's identity list when a peer
// comes online; read by the controller's log lines.
struct NamesTable {
  std::shared_mutex mutex;
  std::map<Bytes, std::string> names;
};

// Wakes the event loop when there is work: an app event, a frame queued
// for a peer, or a stop. A wake given while the loop is busy is kept, so
// none is lost between its last look and its wait.
struct Wake {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    cv.notify_one();
  }
  // Until notified, or at most `limit` when given.
  void wait(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex);
    if (limit) {
      cv.wait_for(lock, *limit, [&] { return pending; });
    } else {
      cv.wait(lock, [&] { return pending; });
    }
    pending = false;
  }
};

// What the event loop and the signal threads share with `SyncRunner::stop`.
struct LoopState {
  std::atomic<bool> stop{false};
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  std::thread loop;
  // The task pool made when the options name no runtime; joined on stop.
  std::shared_ptr<asio::thread_pool> own_pool;
  // Pulls the stopped trees again now and then; ended on stop.
  std::unique_ptr<StoppedRetry> retry;

  // The signal threads still running, and the clients they and the pull
  // tasks call peers through, so that a stop can end their waits.
  std::mutex peers_mutex;
  std::condition_variable peers_done;
  int signal_threads = 0;
  std::vector<std::weak_ptr<Rpc>> clients;

  void track(const std::shared_ptr<Rpc>& client) {
    std::lock_guard lock(peers_mutex);
    std::erase_if(clients, [](const std::weak_ptr<Rpc>& c) { return c.expired(); });
    clients.push_back(client);
  }
  // Ends every call and stream still waiting on a peer. On a stop they end
  // as closed, not failed: the peers are still there, this side is leaving.
  void close_clients() {
    std::lock_guard lock(peers_mutex);
    for (const auto& weak : clients) {
      if (auto c = weak.lock()) c->shutdown();
    }
  }
};

}  // namespace sync_runner_detail

using sync_runner_detail::LoopState;
using sync_runner_detail::NamesTable;
using sync_runner_detail::Wake;

namespace {

// Linux keeps 15 characters of a thread's name.
void name_thread(std::thread& t, const std::string& name) {
  ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

void signal_thread(std::shared_ptr<SyncController> controller, std::shared_ptr<Rpc> client, std::string key) {
  auto subscription = client->subscribe("signals", cbor::Value(cbor::Array{}));
  if (!subscription) return;
  while (auto item = subscription->next()) {
    const cbor::Array* items = item->if_array();
    if (items == nullptr || items->empty()) continue;
    const cbor::Value& first = (*items)[0];
    if (first.is_text() && first.as_text() == "document.changed") controller->spawn_pull(key);
  }
}

void start_signal_thread(const std::shared_ptr<LoopState>& state, std::shared_ptr<SyncController> controller,
                         std::shared_ptr<Rpc> client, std::string key) {
  {
    std::lock_guard lock(state->peers_mutex);
    ++state->signal_threads;
  }
  auto finished = [state] {
    std::lock_guard lock(state->peers_mutex);
    --state->signal_threads;
    state->peers_done.notify_all();
  };
  try {
    std::thread t([finished, controller = std::move(controller), client = std::move(client),
                   key = std::move(key)]() mutable {
      signal_thread(std::move(controller), std::move(client), std::move(key));
      finished();
    });
    name_thread(t, "sync-peer-signals");
    t.detach();
  } catch (const std::system_error&) {
    // The peer stays connected to the controller; it is pulled on other triggers.
    finished();
  }
}

void refresh_names(LockedApp& app, NamesTable& names) {
  std::lock_guard app_lock(app.mutex);
  if (!app.app) return;
  if (!app.app->refresh_identities()) return;
  const auto* list = app.app->cached_identities();
  if (list == nullptr) return;
  std::unique_lock names_lock(names.mutex);
  names.names.clear();
  for (const auto& [uid, identity] : *list) {
    if (identity.name) names.names.emplace(uid, *identity.name);
  }
}

struct Loop {
  std::shared_ptr<LoopState> state;
  std::unique_ptr<RpcApp> hub;
  SharedApp app;
  std::shared_ptr<SyncController> controller;
  std::shared_ptr<SyncSessionTable> sessions;
  std::shared_ptr<NamesTable> names;
  std::function<void(const Peer&, const std::shared_ptr<Rpc>&)> on_peer_online;
  std::function<void(const Peer&)> on_peer_offline;

  // The connection whose events wake the loop.
  const App* watched = nullptr;

  // Wakes the loop; harmless once the loop's state is gone.
  std::function<void()> waker() const {
    return [wake = std::weak_ptr<Wake>(state->wake)] {
      if (auto w = wake.lock()) w->notify();
    };
  }

  // The next app event; `connected` says whether there is a connection.
  std::optional<AppEvent> take_event(bool& connected) {
    std::lock_guard lock(app->mutex);
    connected = app->app != nullptr;
    if (!app->app) {
      watched = nullptr;
      return std::nullopt;
    }
    if (watched != app->app.get()) {
      watched = app->app.get();
      app->app->events().notify_on_change(waker());
    }
    return app->app->events().try_recv();
  }

  void peer_offline(const Peer& peer) {
    const std::string key = peer.url();
    controller->peer_disconnected(key);
    sessions->remove_peer(peer);
    if (on_peer_offline) on_peer_offline(peer);
  }

  void peer_online(const Peer& peer) {
    refresh_names(*app, *names);
    std::shared_ptr<Rpc> client = hub->client(peer);
    if (!client) return;
    state->track(client);
    controller->peer_connected(peer.luid, QuonSyncPeer::create(client, peer));
    if (auto session = hub->session_for_peer(peer)) sessions->add(*session, peer);
    start_signal_thread(state, controller, client, peer.url());
    if (on_peer_online) on_peer_online(peer, client);
  }

  bool flush() {
    std::lock_guard lock(app->mutex);
    if (!app->app) return false;
    return hub->flush_outbound(*app->app);
  }

  void run() {
    hub->notify_on_queue(waker());
    while (!state->stop.load()) {
      bool connected = false;
      std::optional<AppEvent> event = take_event(connected);
      if (event) {
        hub->process_event(*event);
        if (event->kind == AppEvent::Kind::PeerOffline) peer_offline(event->peer);
        if (event->kind == AppEvent::Kind::PeerOnline) peer_online(event->peer);
      }
      const bool more = flush();
      if (!event && !more) {
        // Idle: sleep until work arrives. A held-back outbox is also let go
        // after a time, and a connection put in place later brings no wake
        // of its own, so those two still look again on their own.
        std::optional<std::chrono::milliseconds> limit;
        if (hub->any_held_back()) {
          limit = std::chrono::milliseconds(1);
        } else if (!connected) {
          limit = std::chrono::milliseconds(20);
        }
        state->wake->wait(limit);
      }
    }
    // Calls still waiting on peers end now rather than at their time limit:
    // with the hub gone nobody would carry their answers.
    hub.reset();
    state->close_clients();
  }
};

}  // namespace

void SyncRunner::stop() const {
  if (!loop) return;
  // Pulls cut short by the stop are no failures to report.
  if (controller) controller->stop();
  if (loop->retry) loop->retry->stop();
  loop->stop.store(true);
  loop->wake->notify();
  if (loop->loop.joinable() && loop->loop.get_id() != std::this_thread::get_id()) loop->loop.join();
  // The peers' signal streams end with their clients.
  loop->close_clients();
  {
    std::unique_lock lock(loop->peers_mutex);
    loop->peers_done.wait(lock, [&] { return loop->signal_threads == 0; });
  }
  if (loop->own_pool) loop->own_pool->join();
}

namespace sync_runner {

SyncRunner start(SharedApp app, const std::string& protocol, std::shared_ptr<document_store::DocumentStore> store,
                 SyncOptions options) {
  auto state = std::make_shared<LoopState>();
  auto sessions = std::make_shared<SyncSessionTable>();
  auto names = std::make_shared<NamesTable>();
  NameResolver resolver = [names](std::span<const std::uint8_t> uid) -> std::optional<std::string> {
    std::shared_lock lock(names->mutex);
    auto it = names->names.find(Bytes(uid.begin(), uid.end()));
    if (it == names->names.end()) return std::nullopt;
    return it->second;
  };
  auto hub = std::make_unique<RpcApp>();

  Spawner runtime;
  if (options.runtime) {
    runtime = std::move(*options.runtime);
  } else {
    state->own_pool = std::make_shared<asio::thread_pool>(4);
    runtime = [pool = std::weak_ptr<asio::thread_pool>(state->own_pool)](std::function<void()> task) {
      if (auto p = pool.lock()) asio::post(*p, std::move(task));
    };
  }
  SyncConfig config{std::move(runtime),         std::move(options.types),    std::move(options.roots),
                    std::move(options.progress), std::move(options.on_pulled), std::move(options.on_report),
                    std::move(options.on_stopped_changed), std::move(resolver)};
  auto controller = SyncController::create(store, std::move(config));
  state->retry = StoppedRetry::start(controller, options.clock ? options.clock : system_clock(),
                                     options.retry_stopped_every);
  std::shared_ptr<Server> server = hub->server(protocol);
  register_sync_endpoints(*server, SyncEndpointsConfig{std::move(store), sessions, controller->runtime()});

  auto loop = std::make_shared<Loop>(Loop{state, std::move(hub), std::move(app), controller, sessions, names,
                                          std::move(options.on_peer_online), std::move(options.on_peer_offline)});
  try {
    state->loop = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn sync event loop: %s\n", e.what());
    std::abort();
  }
  name_thread(state->loop, protocol + "-sync-events");
  return SyncRunner{controller, server, sessions, state};
}

}  // namespace sync_runner

}  // namespace sdk
