// The app's connection to the Quon core.
//
// An app reaches the core over one byte stream: the app end of the socket
// pair the core made for in-process apps, or a Unix stream socket the app
// dials. The app writes the opener "Q.*", then both sides exchange frames
// (rpc.h). Admission comes first:
//
//   app  -> core  {hello: {pubkey, nonce, name}}
//   core -> app   {hello: {pubkey: host key, nonce}}
//   app  -> core  {auth: {sig}, protocols, permissions: {admin}}
//   core -> app   {auth: {status, appId, sig, reason?}}  ("pending" may come
//                                                         first, then more)
//   core -> app   {type: "signal", signal: "ready"}
//   app  -> core  {ready: true}
//
// Each side signs SHA-256 of its label, both nonces, both keys and the app
// name (auth_digest). An app with a vault pins the core's host key on its
// first admission and refuses a core with another key afterwards.
//
// After admission an App's reader thread hands RPC replies to its Rpc and
// turns the core's transport events into AppEvents; a socket connection is
// dialled again after a loss, waiting 1, 2, 4, 5, 5 ... seconds between
// failed attempts, or less where the socket file appears sooner.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "keyslots/app_secrets.h"
#include "sdk/channel.h"
#include "sdk/clock.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"

namespace sdk {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kAppAuthLabel = "quon-app-auth-v1";
inline constexpr std::string_view kCoreAuthLabel = "quon-core-auth-v1";
inline constexpr std::uint8_t kOpener[3] = {'Q', '.', 0x2A};

// The app's Ed25519 key pair: held by its unlocked vault, or made in memory
// for this run only (ephemeral). Copies share the key.
class Credential {
 public:
  explicit Credential(std::shared_ptr<keyslots::secrets::AppSecrets> vault);
  // A key pair of its own that a program keeps beside its vault credential
  // (a second app it runs); `vault` pins the core's key for it, so both
  // connections of the program meet the same core.
  Credential(keyslots::secrets::Credential key, std::shared_ptr<keyslots::secrets::AppSecrets> vault);
  // A key pair whose seed comes from the operating system's random source.
  static Credential ephemeral();

  const Key32& public_key() const;
  // SHA-256 of the public key.
  Key32 app_id() const;
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  // The vault that pins the core's key; null for an ephemeral credential.
  std::shared_ptr<keyslots::secrets::AppSecrets> vault() const;

 private:
  explicit Credential(std::shared_ptr<const keyslots::secrets::Credential> key) : key_(std::move(key)) {}
  std::variant<std::shared_ptr<keyslots::secrets::AppSecrets>, std::shared_ptr<const keyslots::secrets::Credential>>
      key_;
  std::shared_ptr<keyslots::secrets::AppSecrets> pins_;  // with a key of its own
};

// What on_login hears of an admission in progress.
struct LoginState {
  enum class Kind { Pending, Approved, Denied, CoreKeyChanged };
  Kind kind;
  Key32 app_id{};           // Pending, Approved, Denied
  std::string explanation;  // Denied
};

using LoginCallback = std::function<void(const LoginState&)>;

struct ConnectOptions {
  std::optional<Credential> credential;
  std::vector<std::string> protocols;  // sent in this order
  std::shared_ptr<const LoginCallback> on_login;
  bool admin = false;

  ConnectOptions with_protocols(const std::vector<std::string>& names) const;
  // The options with the credential taken from the app's vault unless one
  // is set (the vault is made on first use).
  RpcResult<ConnectOptions> resolved(std::string_view app_name) const;
};

// Opens the app's vault in `dir`, or creates it when there is none. Gives
// the vault and how it was unlocked: "platform keystore", "key file" or
// "user secret".
std::expected<std::pair<std::shared_ptr<keyslots::secrets::AppSecrets>, std::string>,
              keyslots::secrets::SecretsError>
open_or_create_vault(const std::filesystem::path& dir, std::string_view app_name);

// SHA-256 over label || core nonce || app nonce || core key || app key ||
// app name, with no lengths or separators.
Key32 auth_digest(std::string_view label, std::span<const std::uint8_t, 32> core_nonce,
                  std::span<const std::uint8_t, 32> app_nonce, std::span<const std::uint8_t, 32> core_key,
                  std::span<const std::uint8_t, 32> app_key, std::string_view app_name);

// The app's side of admission on a fresh stream (options resolved).
RpcResult<void> handshake(int fd, std::string_view app_name, const ConnectOptions& options);

// Connects a close-on-exec stream socket to the core's Unix socket at
// `path`, then checks that its listener runs as this user (a listener of
// another user must not see the app's admission or its requests).
RpcResult<int> dial_unix(const std::string& path);

// The waits between failed attempts to reach the core: 1, 2, 4, 5, 5 ...
// seconds, each from the one before (the first is kFirstDialDelay).
inline constexpr std::chrono::seconds kFirstDialDelay{1};
Clock::duration next_dial_delay(Clock::duration delay);

struct AppEvent {
  enum class Kind { PeerOnline, PeerOffline, Frame, Disconnected, Reconnected, Writable };
  Kind kind;
  Peer peer;         // PeerOnline, PeerOffline, Frame
  Bytes data;        // Frame
  Bytes luid, ruid, rhid;  // Writable
};

// What a socket connection needs to dial again.
struct ReconnectInfo {
  ConnectOptions options;  // resolved
  std::string socket_path;
  std::string app_name;
};

namespace app_detail {
struct SharedStream;
}

class App {
 public:
  // Connects over a stream descriptor the caller keeps (the core's
  // in-process descriptor); the connection is not re-established.
  static RpcResult<std::unique_ptr<App>> connect_fd_with(int fd, std::string_view app_name,
                                                         const ConnectOptions& options,
                                                         std::shared_ptr<const Clock> clock = nullptr);
  // Resolves the options, runs admission and starts an App on `fd`, which
  // it takes over (and closes on failure).
  static RpcResult<std::unique_ptr<App>> handshake_and_spawn(int fd, std::string_view app_name,
                                                             const ConnectOptions& options,
                                                             std::optional<ReconnectInfo> reconnect,
                                                             std::shared_ptr<const Clock> clock = nullptr);
  // Builds the App around an admitted stream (or a placeholder that has
  // already ended, so that the reader dials `reconnect` at once) and starts
  // its reader thread. Takes `fd` over.
  static RpcResult<std::unique_ptr<App>> spawn_with_streams(int fd, std::optional<ReconnectInfo> reconnect,
                                                            const Key32& app_id,
                                                            std::shared_ptr<const Clock> clock = nullptr);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Shuts the stream down and joins the reader thread.
  ~App();

  Rpc& rpc() { return *rpc_; }
  const std::shared_ptr<Rpc>& shared_rpc() const { return rpc_; }
  Receiver<AppEvent>& events() { return events_; }
  const Key32& app_id() const { return app_id_; }

  // Reloads the identity cache from identity.list.
  RpcResult<void> refresh_identities();
  // The identities as the last refresh_identities left them; null before
  // the first.
  const std::map<Bytes, Identity>* cached_identities() const {
    return identities_ ? &*identities_ : nullptr;
  }
  // The cached identity with that uid (loading the cache on first use).
  RpcResult<std::optional<Identity>> identity_for(const Bytes& uid);
  // "name:host" of a peer for log lines, falling back to 8 hex digits of
  // its ruid and rhid.
  std::string peer_label(const Peer& peer);

 private:
  App() = default;

  std::shared_ptr<Rpc> rpc_;
  Receiver<AppEvent> events_;
  std::shared_ptr<app_detail::SharedStream> shared_;  // current stream and stop flag
  std::thread reader_;
  std::optional<std::map<Bytes, Identity>> identities_;
  Key32 app_id_{};
};

}  // namespace sdk
