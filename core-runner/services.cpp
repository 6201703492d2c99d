/*
 * Opens, in order, the vault, the connection to the core and the document store an app works with,
 * and tracks its login state. The vault from open_secrets goes into services::open, which
 * authenticates the connection with it, derives the database key from it and hands both connection
 * and key to open_document_store. A failing step ends the sequence and comes back as text in a
 * std::expected. LoginWatch is fed by the callback that login_state_callback builds, and one mutex
 * guards its state and its listeners.
 */
#include "core-runner/services.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/log.h"
#include "keyslots/master.h"
#include "keyslots/secret.h"

namespace core_runner {

namespace ds = document_store;
namespace secrets = keyslots::secrets;

// ---- Login state ---------------------------------------------------------

void LoginWatch::set(LoginStatus status) {
  std::lock_guard lock(mutex_);
  if (status == state_) return;
  // Stored before the calls, so listeners get the new state by reference. They must not call
  // state() either: the mutex is held and is not recursive.
  state_ = std::move(status);
  for (const Listener& listener : listeners_) listener(state_);
}

void LoginWatch::add_listener(Listener listener) {
  // Unlike follow, this does not report the current state; the listener first hears the next
  // change.
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void LoginWatch::follow(Listener listener) {
  std::lock_guard lock(mutex_);
  // The call comes before push_back, which moves the listener away.
  listener(state_);
  listeners_.push_back(std::move(listener));
}

LoginStatus LoginWatch::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const sdk::LoginCallback> login_state_callback(std::string app_name,
                                                               std::shared_ptr<LoginWatch> watch) {
  // The callback shares ownership of the watch, so the watch lives at least as long as the
  // callback does.
  return std::make_shared<const sdk::LoginCallback>(
      [app_name = std::move(app_name), watch = std::move(watch)](const sdk::LoginState& state) {
        using Kind = sdk::LoginState::Kind;
        switch (state.kind) {
          case Kind::Pending:
            // Logged before set compares states, so a repeated Pending writes the line again
            // although the listeners hear nothing.
            common::logf("[quon] {}: waiting for approval in the Quon dashboard", app_name);
            watch->set({LoginStatus::Kind::Pending, {}});
            break;
          case Kind::Approved: watch->set({LoginStatus::Kind::Approved, {}}); break;
          // Only Denied carries a text; the other kinds store an empty one, so two reports of the
          // same kind compare equal.
          case Kind::Denied: watch->set({LoginStatus::Kind::Denied, state.explanation}); break;
          case Kind::CoreKeyChanged: watch->set({LoginStatus::Kind::CoreKeyChanged, {}}); break;
        }
      });
}

// ---- Vault -----------------------------------------------------------------

std::expected<std::shared_ptr<secrets::AppSecrets>, std::string> open_secrets(const std::filesystem::path& dir,
                                                                              std::string_view app_name) {
  auto vault = sdk::open_or_create_vault(dir, app_name);
  if (!vault) return std::unexpected(fmt::format("app secrets for {}: {}", app_name, vault.error().message()));
  auto& [opened, via] = *vault;
  const sdk::Key32 app_id = sdk::Credential(opened).app_id();
  common::logf("[secrets] {}: app id {} unlocked via {}", app_name,
               common::hex_encode(std::span<const std::uint8_t>(app_id).first(6)), via);
  // A structured binding is not moved from implicitly on return, so the move is spelled out.
  return std::move(opened);
}

namespace services {

// ---- Document store ----------------------------------------------------------

std::expected<Services, std::string> open_document_store(const std::filesystem::path& state_dir,
                                                         std::shared_ptr<ds::RenderHandler> render, sdk::SharedApp app,
                                                         std::optional<std::span<const std::uint8_t, 32>> key) {
  // The directory holds the app's keys and databases: the user's alone.
  if (auto made = secrets::create_private_dir(state_dir); !made) {
    return std::unexpected(fmt::format("create state dir: {}", made.error().message()));
  }
  const std::filesystem::path path = state_dir / "ds.db";
  // Both branches give the same result type, so one check below covers the plain and the encrypted
  // open.
  auto opened = [&] {
    if (!key) return ds::sqlite::SqlitePersistence::open(path);
    ds::sqlite::DbKey db_key;
    std::copy(key->begin(), key->end(), db_key.begin());
    auto result = ds::sqlite::SqlitePersistence::open_encrypted(path, db_key);
    // Clears the local key copy whether or not the open succeeded; the caller's bytes are
    // untouched.
    common::crypto::wipe(db_key.data(), db_key.size());
    return result;
  }();
  if (!opened) return std::unexpected(fmt::format("open ds: {}", opened.error().message()));

  auto persistence = std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened));
  // The store gets a copy of the pointer, so it and Services::persistence share one database
  // connection.
  ds::DocumentStore store(persistence);
  if (render) store = std::move(store).with_render_handler(std::move(render));
  // With a null app the store has neither signer nor verifier, and local writes are logged
  // unsigned.
  if (app) {
    store = std::move(store)
                .with_signer(std::make_shared<sdk::QuonSigner>(app))
                .with_verifier(std::make_shared<sdk::QuonVerifier>(app));
  }
  Services services;
  services.state_dir = state_dir;
  services.store = std::make_shared<ds::DocumentStore>(std::move(store));
  services.login = std::make_shared<LoginWatch>();
  services.persistence = std::move(persistence);
  return services;
}

// ---- Services ------------------------------------------------------------------

std::expected<Services, ServicesError> open(int fd, std::string_view app_name,
                                            const std::vector<std::string>& protocols, bool admin,
                                            std::shared_ptr<secrets::AppSecrets> secrets,
                                            const std::filesystem::path& state_dir,
                                            std::shared_ptr<ds::RenderHandler> render) {
  sdk::ConnectOptions options;
  options.protocols = protocols;
  options.credential = sdk::Credential(secrets);
  options.admin = admin;
  // Connecting comes before the store is opened, so a failed connection leaves no ds.db behind.
  auto connected = sdk::App::connect_fd_with(fd, app_name, options);
  if (!connected) {
    return std::unexpected(ServicesError(fmt::format("connect to kernel via inproc: {}", connected.error().message())));
  }
  sdk::SharedApp app = sdk::share_app(std::move(*connected));

  keyslots::Key32 ds_key = secrets->master().subkey(keyslots::label::kDs);
  // The app is passed as a copy, because the signer and verifier share it with the Services that
  // receive it below.
  auto opened = open_document_store(state_dir, std::move(render), app, ds_key.span());
  if (!opened) return std::unexpected(ServicesError(std::move(opened.error())));
  opened->app = std::move(app);
  // Moved last: the credential and the subkey above were both made from this pointer.
  opened->secrets = std::move(secrets);
  return std::move(*opened);
}

}  // namespace services
}  // namespace core_runner
