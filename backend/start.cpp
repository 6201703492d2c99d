#include "backend/start.h"

#include "backend/invites/sweep.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/render_notifier.h"
#include "app-base/sync.h"
#include "app-base/sync_progress.h"
#include "backend/forums/sync.h"
#include "app-base/tasks.h"
#include "backend/gatekeeper.h"
#include "backend/lending/methods.h"
#include "backend/lending/store_methods.h"
#include "backend/notify.h"
#include "backend/render.h"
#include "backend/transfer/methods.h"
#include "backend/transfer/service.h"
#include "common/crypto.h"
#include "common/log.h"
#include "keyslots/master.h"

namespace ostrel_backend {

namespace fs = std::filesystem;
namespace ds = document_store;

// The render chain holds the signal bus, whose sync listener holds the
// store, which holds this link: letting go of the chain here is what ends
// that circle when the backend stops.
class RenderLink final : public ds::RenderHandler {
 public:
  explicit RenderLink(std::shared_ptr<ds::RenderHandler> chain) : chain_(std::move(chain)) {}

  std::expected<void, std::string> render(std::span<const ds::RenderChange> batch) override {
    std::shared_ptr<ds::RenderHandler> chain;
    {
      std::lock_guard lock(mutex_);
      chain = chain_;
    }
    if (!chain) return std::unexpected("render: the backend has stopped");
    return chain->render(batch);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    chain_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ds::RenderHandler> chain_;
};

namespace {

// Opens the sync progress store under the vault's "sync_progress" subkey.
std::expected<std::shared_ptr<sdk::SyncProgressStore>, std::string> open_progress(const app_base::Services& services,
                                                                                 const fs::path& state_dir) {
  if (!services.secrets) return std::unexpected("sync progress: services have no app secrets");
  keyslots::Key32 subkey = services.secrets->master().subkey(keyslots::label::kSyncProgress);
  ds::sqlite::DbKey key;
  std::copy(subkey.span().begin(), subkey.span().end(), key.begin());
  auto opened = app_base::open_sync_progress(state_dir, key);
  common::crypto::wipe(key.data(), key.size());
  return opened;
}

// Connects to the core as the link says and opens the document store
// rendering through `render`.
std::expected<std::shared_ptr<app_base::Services>, std::string> connect(const app_base::KernelLink& link,
                                                                        const fs::path& state_dir,
                                                                        std::string_view app,
                                                                        const std::shared_ptr<keyslots::secrets::AppSecrets>& secrets,
                                                                        std::shared_ptr<ds::RenderHandler> render) {
  const auto* inproc = std::get_if<app_base::InprocLink>(&link);
  if (inproc == nullptr) return app_base::start_services(link, state_dir, app, secrets, std::move(render));
  if (auto made = app_base::ensure_state_dir(state_dir); !made) return std::unexpected(made.error());
  auto opened = core_runner::services::open(inproc->fd, app, {"ostrel"}, false, secrets, state_dir, std::move(render));
  if (!opened) return std::unexpected(fmt::format("services init (inproc {}): {}", app, opened.error().message()));
  return std::make_shared<app_base::Services>(std::move(*opened));
}

}  // namespace

void HeadlessBackend::stop() {
  if (sync) sync->stop();
  if (transfer) transfer->stop();
  if (registration.ask_listener) registration.ask_listener->stop();
  if (forwarder) forwarder->stop();
  if (progress) progress->flush();
  // The connection's reader thread ends with the App: the core sees this
  // app leave now, not when the process exits.
  if (services && services->app) {
    std::lock_guard lock(services->app->mutex);
    services->app->app.reset();
  }
  if (render_link) render_link->detach();
  if (render_handler) render_handler->stop();
  if (bus) bus->close_calls();
  notify::release_notifier();
  // Last, so that a task blocked on the core or a peer has seen its
  // connection go and ends.
  if (tasks) tasks->wait();
}

std::expected<HeadlessBackend, std::string> setup_headless_named(const fs::path& state_dir,
                                                                 const app_base::KernelLink& link,
                                                                 std::string_view app) {
  // What the start-up spawns, and what that spawns, is the backend's work.
  auto tasks = app_base::TaskGroup::create();
  app_base::TaskGroup::Scope in_backend(tasks);
  // 1, 2: the private state directory and the vault in it.
  if (auto made = app_base::ensure_state_dir(state_dir); !made) return std::unexpected(made.error());
  auto secrets = app_base::open_app_secrets(state_dir, app);
  if (!secrets) return std::unexpected(secrets.error());

  // 4, 5: rendered.db and the render chain's inner two handlers.
  keyslots::Key32 rendered_key = (*secrets)->master().subkey(keyslots::label::kRendered);
  auto opened = app_base::open_rendered_db(state_dir / "rendered.db", rendered_key.span());
  if (!opened) return std::unexpected(opened.error());
  auto [rendered, table_renderer] = std::move(*opened);
  auto handler = std::make_shared<OstrelRenderHandler>(table_renderer, rendered);

  // The shared state's registry exists before the app reaches the core.
  auto app_states = shared_state::AppStates::create();
  // The one blob store, under the vault's "files" subkey.
  auto files = std::make_shared<backend::files::AppFiles>();
  {
    keyslots::Key32 files_key = (*secrets)->master().subkey(keyslots::label::kFiles);
    auto blobs = backend::files::BlobStore::create(state_dir / "files", files_key.span());
    if (!blobs) return std::unexpected(blobs.error());
    files->set_store(std::move(*blobs));
  }

  // 7: the core link and the document store behind the notifying handler.
  auto bus = app_base::SignalBus::create();
  auto render_link = std::make_shared<RenderLink>(std::make_shared<app_base::NotifyingRenderHandler>(handler, bus));
  auto services = connect(link, state_dir, app, *secrets, render_link);
  if (!services) return std::unexpected(services.error());

  // 8: the server with the generic methods, then the backend's own.
  std::optional<std::expected<Registration, std::string>> registered;
  auto host = app_base::build_rpc_server(
      state_dir, *services, bus,
      [&](const std::shared_ptr<sdk::Server>& server, const std::shared_ptr<app_base::Services>& s,
          const std::shared_ptr<app_base::SignalBus>& b) {
        registered = register_app_endpoints(server, s, b, rendered, app_states, files);
      });

  HeadlessBackend backend;
  backend.state_dir = std::move(host.state_dir);
  backend.services = std::move(host.services);
  backend.bridge = std::move(host.bridge);
  backend.bus = host.bus;
  backend.signals = std::move(host.bus);
  backend.rendered = rendered;
  backend.app_states = app_states;
  backend.files = files;
  backend.forwarder = std::move(host.forwarder);
  backend.render_link = std::move(render_link);
  backend.render_handler = handler;
  backend.tasks = tasks;
  if (!registered || !*registered) {
    backend.stop();
    return std::unexpected(registered ? registered->error() : std::string("backend registration did not run"));
  }
  backend.registration = std::move(**registered);

  // 9: with every type registered, the trees a crash or a failed render
  // left behind their rows are rendered again before anything is written.
  if (auto rendered_again = backend.services->store->render_unrendered(); !rendered_again) {
    common::logf("[render] rendering unrendered trees failed: {}", rendered_again.error().message());
  } else if (*rendered_again > 0) {
    common::logf("[render] rendered {} tree(s) left unrendered", *rendered_again);
  }

  // 10: pull progress, then document sync as the transfer service starts
  // it, pulling the identity's roots.
  auto progress = open_progress(*backend.services, backend.state_dir);
  if (!progress) {
    backend.stop();
    return std::unexpected(progress.error());
  }
  backend.progress = *progress;
  // The transfer service starts document sync, pulling the identity's
  // roots. Its change hook runs the inviter's sweep after a pull that
  // changed documents; the sweep scans for missing attachments only once
  // the transfer state is in its cell.
  auto cell = std::make_shared<transfer::TransferCell>();
  transfer::SpawnConfig config;
  config.services = backend.services;
  config.bus = backend.bus;
  config.store = files->find_store();
  config.roots = [rendered, app_states](const sdk::Bytes& luid) { return pull_roots(*rendered, *app_states, luid); };
  invites::SweepHandles sweep;
  sweep.services = backend.services;
  sweep.rendered = rendered;
  sweep.states = app_states;
  sweep.bus = backend.bus;
  sweep.transfer = cell;
  // The hook runs on sync's threads: the sweep it spawns is the backend's.
  config.change_hook = [tasks, sweep_after = invites::sweep_trigger(std::move(sweep))](bool changed) {
    app_base::TaskGroup::Scope in_backend(tasks);
    sweep_after(changed);
  };
  config.progress = backend.progress;
  config.rendered = rendered;
  config.bounds.limit = [app_states](const sdk::Peer& peer) {
    return shared_state::download_limit(*app_states, peer.luid);
  };
  // The identity's first ensure asks the core for the host id and writes
  // the shared state's documents (tens of milliseconds): done as a peer
  // comes online, on a task of the backend's, rather than by the first
  // download's limit.
  config.peer_online = [tasks, app_states](const sdk::Peer& peer) {
    app_base::TaskGroup::Scope in_backend(tasks);
    app_base::spawn_task([app_states, luid = peer.luid] { (void)app_states->ensure(luid); });
  };
  // Forum sync: one for the process, told of follows on the bus; the
  // transfer service registers its peer method and reports its peers.
  auto forum_sync = forums::ForumSync::create(backend.services->store, backend.progress);
  forum_sync->listen(*backend.bus);
  config.forum = forum_sync;
  // The lender's store, after the shared state and before the transfer
  // service registers its peer methods.
  auto lent = lending::Lending::open(backend.state_dir, app_states);
  backend.lending = lent;
  config.register_lender = [lent](sdk::Server& server, const transfer::PeerLookup& lookup) {
    lending::register_lender(server, lookup, lent);
  };
  auto spawned = transfer::spawn(std::move(config));
  if (!spawned) {
    backend.stop();
    return std::unexpected(spawned.error());
  }
  backend.sync = std::move(spawned->sync);
  backend.transfer = spawned->state;
  backend.transfer_cell = cell;
  transfer::register_transfer_endpoints(*backend.bridge->server(), spawned->state, backend.services);
  lending::register_endpoints(*backend.bridge->server(),
                              {backend.services, backend.bus, lent, spawned->state, files->find_store(), nullptr});
  cell->set(spawned->state);
  // The start-up scan.
  app_base::spawn_task([rendered, state = spawned->state] {
    transfer::enqueue_missing_attachments(*rendered, *state, /*keep_records=*/true);
  });
  return backend;
}

}  // namespace ostrel_backend
