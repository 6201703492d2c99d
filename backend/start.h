// The whole application backend without a user interface: the state
// directory, the vault, the rendered database with the backend's render
// chain, the link to the Quon core with the document store, the app RPC
// server with every method, schema and local table, and document sync.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-base/rpc_bridge.h"
#include "app-base/rpc_host.h"
#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "app-base/tasks.h"
#include "backend/app_state/shared_state.h"
#include "backend/files/ingest.h"
#include "backend/lending/lending.h"
#include "backend/register.h"
#include "backend/transfer/scan.h"
#include "backend/transfer/state.h"
#include "sdk/sync.h"
#include "sdk/sync_runner.h"

namespace ostrel_backend {

// The store's render handler, in front of the render chain until the
// backend stops.
class RenderLink;
class OstrelRenderHandler;

struct HeadlessBackend {
  std::filesystem::path state_dir;
  std::shared_ptr<app_base::Services> services;
  // The main window's bridge; its server carries every method.
  std::shared_ptr<app_base::RpcBridge> bridge;
  std::shared_ptr<app_base::SignalBus> bus;
  // A second handle of the same bus, as the desktop shell keeps it.
  std::shared_ptr<app_base::SignalBus> signals;
  // Document sync on protocol "ostrel"; none while the services hold no
  // core connection.
  std::optional<sdk::SyncRunner> sync;
  std::shared_ptr<app_base::RenderedDb> rendered;
  // The registry of the identities' shared state; its pull roots feed sync.
  std::shared_ptr<shared_state::AppStates> app_states;
  // The blob store under <state_dir>/files, as `files::store` finds it.
  std::shared_ptr<backend::files::AppFiles> files;
  // Files from peers: the transfer service's state, also in the cell that
  // the sweep after each changing pull reads.
  std::shared_ptr<transfer::TransferState> transfer;
  std::shared_ptr<transfer::TransferCell> transfer_cell;
  // The borrowers' files kept here and the uploads in progress.
  std::shared_ptr<lending::Lending> lending;

  // What an orderly stop needs besides the above.
  std::shared_ptr<app_base::CoreForwarder> forwarder;
  std::shared_ptr<sdk::SyncProgressStore> progress;
  Registration registration;
  std::shared_ptr<RenderLink> render_link;
  // The backend's own handler in that chain, whose notifier worker the
  // stop ends.
  std::shared_ptr<OstrelRenderHandler> render_handler;
  // The work the backend started on the shared pools and on threads of its
  // own, which the stop waits for.
  std::shared_ptr<app_base::TaskGroup> tasks;

  // Ends sync (its event loop and peer threads), the download worker (at
  // its next look at the queue), the ask poller and the core
  // signal forwarder, writes the sync progress kept in memory, closes the
  // connection to the core, lets go of the render chain and ends its
  // notifier worker (comments still queued are not notified), then waits
  // until the tasks and threads the backend started have ended: when it
  // returns, nothing but these handles holds the stores, so dropping them
  // closes the databases. A write after this is stored but rendered only at
  // the next start. Idempotent; the handles stay valid for reading
  // afterwards.
  void stop();
};

// Starts the backend for `app` in `state_dir`, reaching the core as `link`
// says. With the socket link nothing here waits for a core: the connection
// is made in the background. Fails with the text of the step that failed.
std::expected<HeadlessBackend, std::string> setup_headless_named(const std::filesystem::path& state_dir,
                                                                 const app_base::KernelLink& link,
                                                                 std::string_view app);

}  // namespace ostrel_backend
