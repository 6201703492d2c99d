/*
 * Starts the app's services over the kind of link the caller chose: a socket, an in-process core
 * or an already open descriptor. start_services first makes the state directory and insists on the
 * secrets, then hands over to the branch for the link. The socket branch sets up the connection
 * before it opens the document store, because the store is given the shared app. Failures come
 * back as text, mostly prefixed with the step that failed.
 */
#include "app-base/start.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/start_embedded.h"
#include "common/crypto.h"
#include "common/log.h"
#include "keyslots/master.h"
#include "sdk/app.h"
#include "sdk/signing.h"

namespace app_base {

namespace fs = std::filesystem;
namespace ds = document_store;
namespace secrets_ns = keyslots::secrets;
using core_runner::services::ServicesError;

std::expected<std::pair<std::shared_ptr<RenderedDb>, std::shared_ptr<SqliteRenderHandler>>, std::string>
open_rendered_db(const fs::path& path, std::span<const std::uint8_t, 32> key) {
  ds::sqlite::DbKey db_key;
  std::copy(key.begin(), key.end(), db_key.begin());
  auto opened = ds::render_sqlite::open_rendered_db(path, db_key);
  // Wiped before the result is checked, so this copy of the key is cleared whether or not the open
  // succeeded. The caller's own key is left untouched.
  common::crypto::wipe(db_key.data(), db_key.size());
  if (!opened) return std::unexpected(fmt::format("open rendered db: {}", opened.error().message()));
  // The handler must be built before the next line moves the database pointer out of the result.
  auto handler = std::make_shared<SqliteRenderHandler>(*opened);
  return std::pair{std::move(*opened), std::move(handler)};
}

namespace detail {

// Constant initialization puts the null in place before any dynamic initializer runs, so a hook
// installed during static initialization is not overwritten afterwards.
constinit EmbeddedStart embedded_start = nullptr;

std::expected<std::shared_ptr<Services>, std::string> open_store(const fs::path& state_dir,
                                                                 const std::shared_ptr<secrets_ns::AppSecrets>& secrets,
                                                                 std::shared_ptr<ds::RenderHandler> render,
                                                                 sdk::SharedApp app) {
  // The store's key is derived from the master under its own label on each call. The secrets must
  // not be null here; start_services checks that before it calls start_socket.
  keyslots::Key32 key = secrets->master().subkey(keyslots::label::kDs);
  // The app is passed as a copy because it is moved into the services below.
  auto opened = core_runner::services::open_document_store(state_dir, std::move(render), app, key.span());
  if (!opened) return std::unexpected(ServicesError(std::move(opened.error())).message());
  opened->app = std::move(app);
  opened->secrets = secrets;
  return std::make_shared<Services>(std::move(*opened));
}

}  // namespace detail

namespace {

std::expected<std::shared_ptr<Services>, std::string> start_socket(const SocketLink& link, const fs::path& state_dir,
                                                                   std::string_view app,
                                                                   const std::shared_ptr<secrets_ns::AppSecrets>& secrets,
                                                                   std::shared_ptr<ds::RenderHandler> render) {
  common::logf("quon-app-base: connecting to kernel at {} (admin={})", link.path.string(), link.admin);
  // Created before the connection so that the login callback has it from the start; the services
  // receive the same object once they exist.
  auto watch = std::make_shared<core_runner::LoginWatch>();
  sdk::ConnectOptions options;
  options.protocols = link.protocols;
  options.credential = sdk::Credential(secrets);
  options.on_login = core_runner::login_state_callback(std::string(app), watch);
  options.admin = link.admin;
  auto resolved = options.resolved(app);
  // A credential that cannot be resolved does not stop the start. Only the identity shown to the
  // core changes: the options are used with an ephemeral credential, while open_store below still
  // derives its key from the secrets.
  if (!resolved) {
    common::logf("[quon-sdk] {}: {}; using an in-memory credential this run", app, resolved.error().message());
    options.credential = sdk::Credential::ephemeral();
    resolved = options;
  }
  const sdk::Key32 app_id = resolved->credential->app_id();

  // The reader thread finds this placeholder already ended and dials the
  // socket itself, so start-up never waits for a core.
  int pair[2];
  // Both ends are close-on-exec, so a program started by this process does not inherit them.
  // Closing the second end is what makes the first read as ended.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(fmt::format("services init (unix): socketpair: {}", std::strerror(errno)));
  }
  ::close(pair[1]);
  // The reconnect data carries the resolved options, the socket path and the app name, which is
  // what dialing the real socket takes.
  auto spawned = sdk::App::spawn_with_streams(pair[0], sdk::ReconnectInfo{*resolved, link.path.string(), std::string(app)},
                                              app_id);
  if (!spawned) return std::unexpected(fmt::format("services init (unix): {}", spawned.error().message()));

  // Reached even when no core is listening, since the spawn above was given the placeholder and
  // not a live connection.
  auto services = detail::open_store(state_dir, secrets, std::move(render), sdk::share_app(std::move(*spawned)));
  if (!services) return std::unexpected(fmt::format("services init (unix): {}", services.error()));
  (*services)->login = std::move(watch);
  common::logf("quon-app-base: services initialised (socket-client)");
  return services;
}

}  // namespace

std::expected<std::shared_ptr<Services>, std::string> start_services(const KernelLink& link, const fs::path& state_dir,
                                                                     std::string_view app,
                                                                     std::shared_ptr<secrets_ns::AppSecrets> secrets,
                                                                     std::shared_ptr<ds::RenderHandler> render) {
  if (auto made = ensure_state_dir(state_dir); !made) return std::unexpected(made.error());
  common::logf("quon-app-base: state dir = {}", state_dir.string());
  // The store's key comes from the vault: there is no start without one.
  if (!secrets) return std::unexpected(ServicesError("no app vault").message());
  if (const auto* socket = std::get_if<SocketLink>(&link)) {
    return start_socket(*socket, state_dir, app, secrets, std::move(render));
  }
  if (const auto* embedded = std::get_if<EmbeddedLink>(&link)) {
    // Only a program that links the in-process core can run one.
    if (detail::embedded_start == nullptr) return std::unexpected("spawn kernel: this program has no in-process core");
    // The hook receives the secrets already checked for null and the state directory already made.
    return detail::embedded_start(*embedded, state_dir, app, secrets, std::move(render));
  }
  // std::get throws when the link holds another alternative, so a new kind of link needs its own
  // branch above this line.
  const auto& inproc = std::get<InprocLink>(link);
  auto opened = core_runner::services::open(inproc.fd, app, inproc.protocols, false, secrets, state_dir, std::move(render));
  if (!opened) return std::unexpected(opened.error().message());
  return std::make_shared<Services>(std::move(*opened));
}

}  // namespace app_base
