// Start-up of a platform app's services: the rendered database with its
// table renderer, and the link to the Quon core with the document store
// whose versions the core signs and verifies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core-runner/services.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/render_sqlite.h"
#include "keyslots/app_secrets.h"

namespace app_base {

using Services = core_runner::services::Services;

// How the app reaches the core.
struct SocketLink {  // a core's app socket, dialled in the background
  std::filesystem::path path;
  std::vector<std::string> protocols;
  bool admin = false;
};
struct EmbeddedLink {  // the core on a thread of this process
  std::vector<std::string> protocols;
  std::optional<std::vector<std::string>> kernel_args;  // none: the defaults of build_argv
};
struct InprocLink {  // an in-process core's descriptor, opened by the caller
  int fd = -1;
  std::vector<std::string> protocols;
};
using KernelLink = std::variant<SocketLink, EmbeddedLink, InprocLink>;

using RenderedDb = document_store::render_sqlite::RenderedDb;
using SqliteRenderHandler = document_store::render_sqlite::SqliteRenderHandler;

// Opens (creating) rendered.db at `path` under `key` in WAL mode and builds
// the table renderer over the shared connection. Error: "open rendered db: {}".
std::expected<std::pair<std::shared_ptr<RenderedDb>, std::shared_ptr<SqliteRenderHandler>>, std::string>
open_rendered_db(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key);

// Ensures the state directory, attaches the app to the core as `link` says
// and opens ds.db there under the vault's "ds" subkey, with `render` as the
// store's render handler. Progress goes to standard error as lines
// beginning "quon-app-base: ".
//
// The socket link never waits for a core: the connection's reader thread
// dials the socket in the background (again and again, with back-off), and
// the admission outcome is kept in the services' login watch. The embedded
// link starts the core on the thread "quon-core-kernel" (its files in the
// state directory) and connects over its in-process descriptor as admin.
//
// Only a program that links `app_base_embedded` runs the embedded link
// (start_embedded.h); elsewhere it fails with "spawn kernel: this program
// has no in-process core".
//
// Errors: "create state dir {}: {}", "spawn kernel: {}", "kernel inproc fd 0
// never became available", "connect to kernel via inproc: {}",
// "services init: {}" (embedded, in-process), "services init (unix): {}".
std::expected<std::shared_ptr<Services>, std::string> start_services(
    const KernelLink& link, const std::filesystem::path& state_dir, std::string_view app,
    std::shared_ptr<keyslots::secrets::AppSecrets> secrets, std::shared_ptr<document_store::RenderHandler> render);

}  // namespace app_base
