// What the app opens once at start-up on top of its in-process core: the
// vault, the connection to the core, the document store over ds.db whose
// versions the core signs and verifies, and the app's login state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-runner/runner.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "keyslots/app_secrets.h"
#include "sdk/app.h"
#include "sdk/signing.h"

namespace core_runner {

// The app's login state as the core last reported it: the connection's
// LoginState without the app id.
struct LoginStatus {
  enum class Kind { Approved, Pending, Denied, CoreKeyChanged };
  Kind kind = Kind::Approved;
  std::string explanation;  // Denied

  bool operator==(const LoginStatus&) const = default;
};

// The last known login state, shared by the app. A new watch says Approved:
// an app the core admits at once never hears anything else.
class LoginWatch {
 public:
  using Listener = std::function<void(const LoginStatus&)>;

  // Records `status`; when it differs from the current one (another kind,
  // or Denied with another text) the listeners are called in order, under
  // the watch's lock, so a listener must not call set again.
  void set(LoginStatus status);
  void add_listener(Listener listener);
  // Calls `listener` with the current state and adds it, both under the
  // lock, so that it misses no change and hears none twice.
  void follow(Listener listener);
  LoginStatus state() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  LoginStatus state_;
};

// The on_login callback that keeps `watch` up to date; a Pending report
// also writes "[quon] {app}: waiting for approval in the Quon dashboard".
std::shared_ptr<const sdk::LoginCallback> login_state_callback(std::string app_name,
                                                               std::shared_ptr<LoginWatch> watch);

// Opens (or creates) the app's vault in `dir` and logs
// "[secrets] {app}: app id {12 hex digits} unlocked via {kind}". Fails with
// "app secrets for {app}: {error}".
std::expected<std::shared_ptr<keyslots::secrets::AppSecrets>, std::string> open_secrets(
    const std::filesystem::path& dir, std::string_view app_name);

namespace services {

// "services: {text}"
class ServicesError {
 public:
  explicit ServicesError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string message() const { return "services: " + text_; }

 private:
  std::string text_;
};

struct Services {
  // The core running on a thread of this process when the app embeds it;
  // it stops once the last holder of the services lets go. Declared first
  // so that it outlives the connection to it.
  std::shared_ptr<Kernel> kernel;
  std::filesystem::path state_dir;
  std::shared_ptr<document_store::DocumentStore> store;
  std::shared_ptr<LoginWatch> login;
  // The same ds.db connection the store holds, for the plaintext export.
  std::shared_ptr<document_store::sqlite::SqlitePersistence> persistence;
  // The connection to the core; always set by open().
  sdk::SharedApp app;
  // The vault the connection authenticated with; always set by open().
  std::shared_ptr<keyslots::secrets::AppSecrets> secrets;
};

// Opens ds.db in `state_dir` (made 0700 when missing) under `key`, or
// plain without one, and builds the store over it: with `render` as its
// render handler, and with a QuonSigner and QuonVerifier over `app` when an
// app is given. `app` and `secrets` are left for the caller. Errors:
// "create state dir: {}", "open ds: {}".
std::expected<Services, std::string> open_document_store(
    const std::filesystem::path& state_dir, std::shared_ptr<document_store::RenderHandler> render,
    sdk::SharedApp app, std::optional<std::span<const std::uint8_t, 32>> key);

// Connects the app to the in-process core over a duplicate of `fd` (which
// stays the caller's), with the vault's credential, then opens the document
// store under the vault's "ds" subkey with the core as its signer and
// verifier. Errors: "connect to kernel via inproc: {}", or the store
// opener's text.
std::expected<Services, ServicesError> open(int fd, std::string_view app_name,
                                            const std::vector<std::string>& protocols, bool admin,
                                            std::shared_ptr<keyslots::secrets::AppSecrets> secrets,
                                            const std::filesystem::path& state_dir,
                                            std::shared_ptr<document_store::RenderHandler> render = nullptr);

}  // namespace services
}  // namespace core_runner
