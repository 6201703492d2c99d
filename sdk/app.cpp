/*
 * Connects an app to the core over a Unix stream socket, has each side prove its key to the other,
 * and serves the connection from a reader thread. The credential comes from the options or from
 * the app's vault, and the handshake signs and checks digests over both nonces and both keys. The
 * admitted stream is then split among a writer, the reader and a spare duplicate for shutdown. The
 * reader hands replies to the shared Rpc and peer events to a channel; after a loss it dials and
 * shakes hands again if it has reconnect details.
 */
#include "sdk/app.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/log.h"
#include "keyslots/secret.h"

namespace sdk {

namespace secrets = keyslots::secrets;

namespace {

// Faults no ordinary input reaches.
[[noreturn]] void fatal(std::string_view what) {
  common::logf("[quon-sdk] fatal: {}", what);
  std::abort();
}

// A close-on-exec duplicate at the lowest free number from 3.
int dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::string hex4(std::span<const std::uint8_t> key) { return common::hex_encode(key.first(4)); }

}  // namespace

// ---- Credential ----------------------------------------------------------

Credential::Credential(std::shared_ptr<secrets::AppSecrets> vault) : key_(std::move(vault)) {}

Credential::Credential(secrets::Credential key, std::shared_ptr<secrets::AppSecrets> vault)
    : key_(std::make_shared<const secrets::Credential>(std::move(key))), pins_(std::move(vault)) {}

// The seed lives only in memory and no vault is attached, so vault() gives null and the handshake
// pins no core key. Copies of the Credential share one key object.
Credential Credential::ephemeral() {
  keyslots::Secret<32> seed;
  common::crypto::random_bytes(seed.span());
  return Credential(std::make_shared<const secrets::Credential>(seed.span()));
}

const Key32& Credential::public_key() const {
  if (const auto* vault = std::get_if<std::shared_ptr<secrets::AppSecrets>>(&key_)) {
    return (*vault)->credential().public_key();
  }
  return std::get<std::shared_ptr<const secrets::Credential>>(key_)->public_key();
}

Key32 Credential::app_id() const { return common::crypto::sha256(public_key()); }

std::array<std::uint8_t, 64> Credential::sign(std::span<const std::uint8_t> message) const {
  if (const auto* vault = std::get_if<std::shared_ptr<secrets::AppSecrets>>(&key_)) {
    return (*vault)->credential().sign(message);
  }
  return std::get<std::shared_ptr<const secrets::Credential>>(key_)->sign(message);
}

// The vault used for pinning: the one that holds the key, else the separate one in pins_. The
// result may be null, and callers must check it.
std::shared_ptr<secrets::AppSecrets> Credential::vault() const {
  if (const auto* vault = std::get_if<std::shared_ptr<secrets::AppSecrets>>(&key_)) return *vault;
  return pins_;
}

// ---- Options and the vault -----------------------------------------------

ConnectOptions ConnectOptions::with_protocols(const std::vector<std::string>& names) const {
  ConnectOptions out = *this;
  out.protocols = names;
  return out;
}

RpcResult<ConnectOptions> ConnectOptions::resolved(std::string_view app_name) const {
  // A given credential wins and no disk is touched. Otherwise the app's vault is opened, or
  // created on first use, and the result is a copy, so the caller's own options still hold no
  // credential.
  if (credential) return *this;
  auto dir = secrets::default_state_dir(app_name);
  if (!dir) return std::unexpected(RpcError::credential("no per-user data directory for the app vault"));
  auto vault = open_or_create_vault(*dir, app_name);
  if (!vault) return std::unexpected(RpcError::credential(dir->string() + ": " + vault.error().message()));
  ConnectOptions out = *this;
  out.credential = Credential(std::move(vault->first));
  return out;
}

std::expected<std::pair<std::shared_ptr<secrets::AppSecrets>, std::string>, secrets::SecretsError>
open_or_create_vault(const std::filesystem::path& dir, std::string_view app_name) {
  const std::filesystem::path slots = dir / secrets::kKeySlotsFile;
  std::error_code ec;
  auto opened = [&]() -> std::expected<std::shared_ptr<secrets::AppSecrets>, secrets::SecretsError> {
    if (std::filesystem::is_regular_file(slots, ec)) return secrets::AppSecrets::open(dir, app_name);
    if (auto made = secrets::create_private_dir(dir); !made) return std::unexpected(made.error());
    // Anything here that is not a regular file, such as a directory or a dangling link, is an
    // error and is not replaced by a new vault. symlink_status does not follow links, which is how
    // a dangling one counts as present.
    if (!std::filesystem::is_regular_file(slots, ec) && std::filesystem::symlink_status(slots, ec).type() !=
                                                           std::filesystem::file_type::not_found) {
      return std::unexpected(secrets::SecretsError::io(slots.string(), "key-slot file exists"));
    }
    return secrets::AppSecrets::create(dir, app_name);
  }();
  if (!opened) return std::unexpected(opened.error());
  // Read before the vault is moved into the pair, since the pointer in opened is null afterwards.
  std::string via(secrets::unlocked_via_text((*opened)->unlocked_via()));
  return std::pair{std::move(*opened), std::move(via)};
}

// ---- Admission -----------------------------------------------------------

Key32 auth_digest(std::string_view label, std::span<const std::uint8_t, 32> core_nonce,
                  std::span<const std::uint8_t, 32> app_nonce, std::span<const std::uint8_t, 32> core_key,
                  std::span<const std::uint8_t, 32> app_key, std::string_view app_name) {
  auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Both sides must hash the same fields in the same order or no signature verifies. The two
  // nonces and two keys are 32 bytes each, 128 in all, between the label and the name, which vary
  // in length.
  common::crypto::Sha256 h;
  h.update(as_bytes(label));
  h.update(core_nonce);
  h.update(app_nonce);
  h.update(core_key);
  h.update(app_key);
  h.update(as_bytes(app_name));
  return h.finish();
}

namespace {

RpcResult<void> send_frame(int fd, const cbor::Value& frame) {
  auto bytes = encode_frame(frame);
  if (!bytes) return std::unexpected(bytes.error());
  return write_all(fd, bytes->data(), bytes->size());
}

RpcError wrong_size(std::string_view key, std::size_t size) {
  return RpcError::handshake(fmt::format("`{}` missing or not {} bytes", key, size));
}

// The bytes of `key` in `map` when they have exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map_get(map, key);
  if (v == nullptr || !v->is_bytes() || v->as_bytes().size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), v->as_bytes().data(), N);
  return out;
}

void tell(const ConnectOptions& options, LoginState state) {
  // Runs on the thread that does the handshake: the connecting caller's at first, the reader
  // thread's on a reconnect.
  if (options.on_login) (*options.on_login)(state);
}

bool is_ready_signal(const cbor::Map& map) {
  // A later entry replaces an earlier one here.
  std::string_view type, signal;
  for (const auto& [key, value] : map) {
    const std::string* k = key.if_text();
    const std::string* v = value.if_text();
    if (k == nullptr || v == nullptr) continue;
    if (*k == "type") type = *v;
    if (*k == "signal") signal = *v;
  }
  return type == "signal" && signal == "ready";
}

// Verifies the core's signature and pins (or checks) its host key.
RpcResult<void> check_core(const cbor::Value& auth, const Key32& core_key, const Key32& expected_digest,
                           const ConnectOptions& options) {
  auto sig = fixed_bytes<64>(auth, "sig");
  if (!sig) return std::unexpected(wrong_size("sig", 64));
  // Checked before the signature: libsodium refuses points of small order here, for which a
  // signature could verify without a secret key.
  if (crypto_core_ed25519_is_valid_point(core_key.data()) != 1) {
    return std::unexpected(RpcError::handshake("the core's host key is not a valid Ed25519 key"));
  }
  if (crypto_sign_verify_detached(sig->data(), expected_digest.data(), expected_digest.size(), core_key.data()) !=
      0) {
    return std::unexpected(RpcError::handshake("the core's signature does not verify"));
  }
  // From here the core has proved that it holds core_key, so an unproved key is neither pinned nor
  // reported as changed.
  auto vault = options.credential->vault();
  if (!vault) return {};  // an ephemeral key pins nothing
  // Three outcomes: the lookup failed, a key is pinned, or none is yet. Only an equal key passes;
  // a different one is reported and refused, and the pin stays.
  auto pinned = vault->pinned_core();
  if (!pinned) return std::unexpected(RpcError::credential(pinned.error().message()));
  if (*pinned) {
    if (**pinned == core_key) return {};
    tell(options, LoginState{LoginState::Kind::CoreKeyChanged, {}, {}});
    return std::unexpected(RpcError::core_key_changed(hex4(**pinned), hex4(core_key)));
  }
  // First contact: the proved key is stored. This comes before the status is read, so a login that
  // is pending or denied at that point has pinned the key as well.
  if (auto pinned_now = vault->pin_core(core_key); !pinned_now) {
    return std::unexpected(RpcError::credential(pinned_now.error().message()));
  }
  return {};
}

}  // namespace

// Returns only when the core says it is ready, refuses, or a step fails. The app sends the opener
// and its hello, reads the core's hello, sends its signature with protocols and permissions, then
// follows the status frames. It does not close fd; that is left to the caller.
RpcResult<void> handshake(int fd, std::string_view app_name, const ConnectOptions& options) {
  if (!options.credential) {
    return std::unexpected(RpcError::credential("no credential (connect options not resolved)"));
  }
  const Credential& credential = *options.credential;
  Key32 app_nonce;
  // A new nonce for each handshake goes into the digest, so a core signature recorded earlier does
  // not verify now.
  common::crypto::random_bytes(app_nonce);

  if (auto r = write_all(fd, kOpener, sizeof kOpener); !r) return r;
  cbor::Value hello(cbor::Map{{"hello", cbor::Map{{"pubkey", cbor::Value::bytes(credential.public_key())},
                                                  {"nonce", cbor::Value::bytes(app_nonce)},
                                                  {"name", app_name}}}});
  if (auto r = send_frame(fd, hello); !r) return r;

  auto answer = read_frame(fd);
  if (!answer) return std::unexpected(answer.error());
  const cbor::Value* core_hello = map_get(*answer, "hello");
  if (core_hello == nullptr) return std::unexpected(RpcError::handshake("expected the core's hello"));
  auto core_key = fixed_bytes<32>(*core_hello, "pubkey");
  if (!core_key) return std::unexpected(wrong_size("pubkey", 32));
  auto core_nonce = fixed_bytes<32>(*core_hello, "nonce");
  if (!core_nonce) return std::unexpected(wrong_size("nonce", 32));

  Key32 app_digest =
      auth_digest(kAppAuthLabel, *core_nonce, app_nonce, *core_key, credential.public_key(), app_name);
  cbor::Array protocols(options.protocols.begin(), options.protocols.end());
  cbor::Value auth(cbor::Map{{"auth", cbor::Map{{"sig", cbor::Value::bytes(credential.sign(app_digest))}}},
                             {"protocols", std::move(protocols)},
                             {"permissions", cbor::Map{{"admin", options.admin}}}});
  if (auto r = send_frame(fd, auth); !r) return r;

  const Key32 app_id = credential.app_id();
  const Key32 core_digest =
      auth_digest(kCoreAuthLabel, *core_nonce, app_nonce, *core_key, credential.public_key(), app_name);
  bool authenticated = false;
  bool pending_seen = false;
  // Approval does not end the loop with success, only the ready signal does. Frames that are not
  // maps, and maps without auth, are passed over without an error.
  for (;;) {
    auto frame = read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    const cbor::Map* map = frame->if_map();
    if (map == nullptr || map->empty()) continue;
    if (is_ready_signal(*map)) {
      if (!authenticated) return std::unexpected(RpcError::handshake("ready before the core authenticated"));
      return send_frame(fd, cbor::Value(cbor::Map{{"ready", true}}));
    }
    const cbor::Value* status_map = map_get(*frame, "auth");
    if (status_map == nullptr) continue;  // replies and events are not for the handshake
    if (!authenticated) {
      // Only the first auth map is signed; later ones only change the status.
      if (auto r = check_core(*status_map, *core_key, core_digest, options); !r) return r;
    }
    const cbor::Value* status = map_get(*status_map, "status");
    if (status == nullptr || !status->is_text()) return std::unexpected(RpcError::handshake("status missing"));
    const std::string& s = status->as_text();
    if (s == "pending") {
      tell(options, LoginState{LoginState::Kind::Pending, app_id, {}});
      pending_seen = true;
    } else if (s == "approved") {
      // An app approved at once hears nothing.
      if (pending_seen) tell(options, LoginState{LoginState::Kind::Approved, app_id, {}});
    } else if (s == "denied") {
      const cbor::Value* reason = map_get(*status_map, "reason");
      std::string why = reason != nullptr && reason->is_text() ? reason->as_text() : "denied";
      tell(options, LoginState{LoginState::Kind::Denied, app_id, why});
      return std::unexpected(RpcError::denied(std::move(why)));
    } else {
      return std::unexpected(RpcError::handshake(fmt::format("unknown status `{}`", s)));
    }
    // Reached by pending and approved only. Set after check_core has passed, so a ready signal
    // counts from here on.
    authenticated = true;
  }
}

Clock::duration next_dial_delay(Clock::duration delay) {
  using std::chrono::seconds;
  // With a start of 1 s the delays are 1, 2, 4, 5 and then 5 s again: 2 s is not above the limit
  // and still doubles, 4 s is and gives 5.
  return delay > seconds(2) ? Clock::duration(seconds(5)) : delay * 2;
}

RpcResult<int> dial_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel would take a zero byte as the end of the path, or at the front as an abstract name,
  // and so dial something else.
  if (path.find('\0') != std::string::npos) return std::unexpected(RpcError::io("socket path contains a zero byte"));
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(RpcError::io("socket path must be shorter than 104 bytes"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(RpcError::io_errno(errno));
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(s);
    return std::unexpected(RpcError::io_errno(err));
  }
  // The kernel tells who listens on the other end, whatever the peer claims. A listener of another
  // user is refused here, before the handshake sends a byte.
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) {
    const int err = errno;
    ::close(s);
    return std::unexpected(RpcError::io_errno(err));
  }
  if (cred.uid != ::geteuid()) {
    ::close(s);
    return std::unexpected(RpcError::io(fmt::format("the socket's listener runs as uid {}, not as this user", cred.uid)));
  }
  return s;
}

// ---- The reader thread ---------------------------------------------------

namespace app_detail {

// Shared by App and its reader thread. The mutex keeps the reader from closing current_stream
// between the destructor's check and its shutdown, when the number might already belong to another
// file.
struct SharedStream {
  std::mutex stream_mutex;
  int current_stream = -1;  // a duplicate of the stream, to shut it down from outside
  std::atomic<bool> stop{false};

  // Puts `fd` into current_stream, closing the one before.
  void replace_current(int fd) {
    std::lock_guard lock(stream_mutex);
    if (current_stream >= 0) ::close(current_stream);
    current_stream = fd;
  }
};

}  // namespace app_detail

using app_detail::SharedStream;

namespace {

// Whether the socket file at a path has appeared, told by inotify on its
// directory, so that a dial waiting out its back-off tries again as soon as
// the core has made its socket. Without a watch (no such directory, no
// inotify) fd() is -1 and the back-off is waited out as before.
class SocketWatch {
 public:
  explicit SocketWatch(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // Examples: /run/app/core.sock watches /run/app for core.sock, /core.sock watches /, and a
    // bare core.sock watches the current directory.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The core binds the socket (a new name), then sets its mode and listens.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // Reads the events waiting: true when one names the socket (or some were
  // lost, which may have been that one).
  bool appeared() {
    // The descriptor does not block, so read fails once the queue is empty and the loop ends. The
    // queue is drained even after a match, or the next wait would end at once on old events.
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return seen;
      // Records vary in size: the header, then len bytes of name padded with zeros, which the
      // comparison as a C string ignores. An overflow record carries no name.
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) seen = true;
        if (event->len > 0 && name_ == event->name) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::string name_;
};

enum class Dispatch { Continue, ReceiverGone };

// Runs on the reader thread. fd_, reader_ and peers_ are used there alone and need no lock; rpc_
// and shared_ are shared with App, and events_ feeds App's receiver.
class ReaderLoop {
 public:
  ReaderLoop(int fd, std::optional<ReconnectInfo> reconnect, std::shared_ptr<Rpc> rpc,
             std::shared_ptr<SharedStream> shared, Sender<AppEvent> events, std::shared_ptr<const Clock> clock)
      : fd_(fd),
        reconnect_(std::move(reconnect)),
        rpc_(std::move(rpc)),
        shared_(std::move(shared)),
        events_(std::move(events)),
        clock_(std::move(clock)) {}

  void run() {
    // The order matters: each step runs only if the one before returned true, so a missing
    // receiver, a stop or no reconnect details ends the thread without dialling.
    while (read_until_loss() && after_loss() && reconnect()) {
    }
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  // Reads and dispatches frames; true at the loss of the stream, false
  // when the events receiver is gone.
  bool read_until_loss() {
    for (;;) {
      auto frame = reader_.next(fd_);
      if (!frame && frame.error().kind() == RpcError::Kind::CborDecode) {
        // The frame was read whole, so the stream is still in step. The core
        // passes on what other apps send (text that is not UTF-8 included):
        // one bad frame must not cost this app its connection.
        common::logf("[app] dropped a frame that does not decode: {}", frame.error().message());
        continue;
      }
      if (!frame) return true;
      if (dispatch(*frame) == Dispatch::ReceiverGone) {
        rpc_->shutdown();
        return false;
      }
    }
  }

  Dispatch send(AppEvent event) {
    return events_.send(std::move(event)) ? Dispatch::Continue : Dispatch::ReceiverGone;
  }

  Dispatch dispatch(cbor::Value& frame) {
    const cbor::Value* type = map_get(frame, "type");
    if (type == nullptr || !type->is_text()) {
      rpc_->handle_frame(std::move(frame));
      return Dispatch::Continue;
    }
    // t points into frame, so it is compared before frame is moved on to the Rpc. Types not known
    // here go there too.
    const std::string& t = type->as_text();
    if (t == "peer") return on_peer(frame);
    if (t == "frame") return on_frame(frame);
    if (t == "writable") return on_writable(frame);
    rpc_->handle_frame(std::move(frame));
    return Dispatch::Continue;
  }

  static std::optional<Peer> peer_of(const cbor::Value& frame) {
    const cbor::Value* v = map_get(frame, "peer");
    if (v == nullptr) return std::nullopt;
    auto peer = Peer::decode(*v);
    if (!peer) return std::nullopt;
    return std::move(*peer);
  }

  Dispatch on_peer(const cbor::Value& frame) {
    auto peer = peer_of(frame);
    if (!peer) return Dispatch::Continue;
    // Only changes are sent on: online, online, offline, offline gives one PeerOnline and one
    // PeerOffline. The key is taken before peer moves into the event.
    std::string key = peer->url();
    auto known = peers_.find(key);
    if (peer->online && known == peers_.end()) {
      peers_.emplace(std::move(key), *peer);
      return send(AppEvent{AppEvent::Kind::PeerOnline, std::move(*peer), {}, {}, {}, {}});
    }
    if (!peer->online && known != peers_.end()) {
      peers_.erase(known);
      return send(AppEvent{AppEvent::Kind::PeerOffline, std::move(*peer), {}, {}, {}, {}});
    }
    return Dispatch::Continue;
  }

  // The payload moves into the event: a peer's frame may be large.
  Dispatch on_frame(cbor::Value& frame) {
    auto peer = peer_of(frame);
    cbor::Value* data = frame.find("data");
    if (!peer || data == nullptr || !data->is_bytes()) return Dispatch::Continue;
    return send(AppEvent{AppEvent::Kind::Frame, std::move(*peer), std::move(data->as_bytes()), {}, {}, {}});
  }

  Dispatch on_writable(const cbor::Value& frame) {
    const cbor::Value* peer = map_get(frame, "peer");
    if (peer == nullptr) return Dispatch::Continue;
    const cbor::Value* luid = map_get(*peer, "luid");
    const cbor::Value* ruid = map_get(*peer, "ruid");
    const cbor::Value* rhid = map_get(*peer, "rhid");
    if (luid == nullptr || ruid == nullptr || rhid == nullptr || !luid->is_bytes() || !ruid->is_bytes() ||
        !rhid->is_bytes()) {
      return Dispatch::Continue;
    }
    return send(AppEvent{AppEvent::Kind::Writable, {}, {}, luid->as_bytes(), ruid->as_bytes(), rhid->as_bytes()});
  }

  // Tells of the loss; true when the loop should try to reconnect.
  bool after_loss() {
    rpc_->shutdown();
    (void)events_.send(AppEvent{AppEvent::Kind::Disconnected, {}, {}, {}, {}, {}});
    // peers_ must be empty afterwards, so that peers still online after a reconnect are told of
    // again; clear is needed because a moved-from map has no promised content.
    auto known = std::move(peers_);
    peers_.clear();
    for (auto& [key, peer] : known) {
      peer.online = false;
      if (!events_.send(AppEvent{AppEvent::Kind::PeerOffline, std::move(peer), {}, {}, {}, {}})) return false;
    }
    return !shared_->stop.load() && reconnect_.has_value();
  }

  // Dials the socket path until admitted; false when the thread should end.
  // A wait between attempts ends early when the socket file appears: the
  // back-off is the longest wait, not the usual one.
  bool reconnect() {
    // Watched before the first dial, so a socket made after a failed one is
    // never missed.
    SocketWatch watch(reconnect_->socket_path);
    Clock::duration delay = kFirstDialDelay;
    // After the socket appeared, a refused dial most likely met a core
    // between making its socket and listening on it: the next tries come
    // after short waits that double, until they reach the back-off.
    constexpr Clock::duration kSettle = std::chrono::milliseconds(5);
    Clock::duration settle{0};
    for (;;) {
      auto dialled = dial_unix(reconnect_->socket_path);
      const int s = dialled ? *dialled : -1;
      RpcResult<void> attempt = dialled ? RpcResult<void>() : std::unexpected(dialled.error());
      if (attempt) {
        // The duplicate goes into shared_ before stop is read. ~App sets stop first and then shuts
        // current_stream down, so either ~App finds this socket or the check here sees stop;
        // otherwise a handshake could hold up the join.
        shared_->replace_current(dup_cloexec(s));
        if (shared_->stop.load()) {
          ::shutdown(s, SHUT_RDWR);
          ::close(s);
          return false;
        }
        attempt = handshake(s, reconnect_->app_name, reconnect_->options);
        if (attempt) {
          install(s);
          (void)events_.send(AppEvent{AppEvent::Kind::Reconnected, {}, {}, {}, {}, {}});
          return true;
        }
        auto kind = attempt.error().kind();
        // These two are final and end the thread; other failures, such as a core that goes away in
        // the middle of the handshake, are tried again.
        if (kind == RpcError::Kind::Denied || kind == RpcError::Kind::CoreKeyChanged) {
          common::logf("[quon-sdk] {}: {}; not reconnecting", reconnect_->app_name, attempt.error().message());
          ::close(s);
          return false;
        }
      }
      if (s >= 0) ::close(s);
      if (shared_->stop.load()) return false;
      // Short waits hold only while they stay below the back-off. With a delay of 1 s they run 5,
      // 10, 20 and so on up to 640 ms; 1280 ms is too long, so the next wait is the full 1 s.
      const bool settling = settle > Clock::duration::zero() && settle < delay;
      const auto waited = clock_->wait_unless_woken(settling ? settle : delay, shared_->stop, watch.fd(),
                                                    [&watch] { return watch.appeared(); });
      if (waited == Clock::WaitEnd::Stopped) return false;
      if (waited == Clock::WaitEnd::Woken) {
        settle = kSettle;
      } else if (settling) {
        settle *= 2;
      } else {
        // The short waits are used up or were not in play, so the back-off grows by one step and
        // settling is off until the socket shows up again.
        settle = Clock::duration::zero();
        delay = next_dial_delay(delay);
      }
      if (shared_->stop.load()) return false;
    }
  }

  // The admitted socket becomes the stream of the reader, the writer and
  // current_stream.
  void install(int s) {
    // Reader, writer and current_stream each own a separate descriptor for the same connection, so
    // each can close its own. The frame reader is reset so that half a frame from the old stream
    // is not joined to the new one.
    if (int w = dup_cloexec(s); w >= 0) rpc_->stream()->replace(w);
    shared_->replace_current(dup_cloexec(s));
    if (fd_ >= 0) ::close(fd_);
    fd_ = s;
    reader_.reset();
  }

  int fd_;
  FrameReader reader_;
  std::optional<ReconnectInfo> reconnect_;
  std::shared_ptr<Rpc> rpc_;
  std::shared_ptr<SharedStream> shared_;
  Sender<AppEvent> events_;
  std::shared_ptr<const Clock> clock_;
  std::map<std::string, Peer> peers_;  // by Peer::url
};

}  // namespace

// ---- App -----------------------------------------------------------------

RpcResult<std::unique_ptr<App>> App::connect_fd_with(int fd, std::string_view app_name, const ConnectOptions& options,
                                                     std::shared_ptr<const Clock> clock) {
  if (fd == -1) fatal("fd != -1");
  // Works on a duplicate, so the caller keeps and closes its own fd. Without reconnect details, a
  // loss ends the reader thread.
  int own = dup_cloexec(fd);
  if (own < 0) return std::unexpected(RpcError::io_errno(errno));
  return handshake_and_spawn(own, app_name, options, std::nullopt, std::move(clock));
}

// Takes over fd and closes it on each failure here. The credential is resolved first, so a vault
// that does not open fails before a byte is sent.
RpcResult<std::unique_ptr<App>> App::handshake_and_spawn(int fd, std::string_view app_name,
                                                         const ConnectOptions& options,
                                                         std::optional<ReconnectInfo> reconnect,
                                                         std::shared_ptr<const Clock> clock) {
  auto resolved = options.resolved(app_name);
  if (!resolved) {
    ::close(fd);
    return std::unexpected(resolved.error());
  }
  if (auto r = handshake(fd, app_name, *resolved); !r) {
    ::close(fd);
    return std::unexpected(r.error());
  }
  if (!resolved->credential) fatal("resolved options carry a credential");
  return spawn_with_streams(fd, std::move(reconnect), resolved->credential->app_id(), std::move(clock));
}

RpcResult<std::unique_ptr<App>> App::spawn_with_streams(int fd, std::optional<ReconnectInfo> reconnect,
                                                        const Key32& app_id, std::shared_ptr<const Clock> clock) {
  // Three descriptors for one connection: fd for the writer, reader_fd for the loop, current for
  // shutdown from outside.
  int reader_fd = dup_cloexec(fd);
  int current = reader_fd >= 0 ? dup_cloexec(fd) : -1;
  if (reader_fd < 0 || current < 0) {
    int err = errno;
    if (reader_fd >= 0) ::close(reader_fd);
    ::close(fd);
    return std::unexpected(RpcError::io_errno(err));
  }
  if (!clock) clock = system_clock();

  std::unique_ptr<App> app(new App());
  app->app_id_ = app_id;
  app->rpc_ = Rpc::over_stream(std::make_shared<StreamWriter>(fd), clock);
  app->shared_ = std::make_shared<SharedStream>();
  app->shared_->current_stream = current;
  auto [tx, rx] = make_channel<AppEvent>();
  app->events_ = std::move(rx);

  // The loop holds shared pointers and the sending end, not a pointer to App, so the Rpc and the
  // shared state live until both App and the thread let go.
  auto loop = std::make_unique<ReaderLoop>(reader_fd, std::move(reconnect), app->rpc_, app->shared_, std::move(tx),
                                           std::move(clock));
  try {
    app->reader_ = std::thread([loop = std::move(loop)] { loop->run(); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return app;
}

App::~App() {
  // The order matters: stop first, so the reader does not dial again, then the shutdown, which
  // makes a blocked read return, then the join. The shutdown goes through the duplicate because
  // the reader may close its own descriptor meanwhile.
  shared_->stop.store(true);
  {
    std::lock_guard lock(shared_->stream_mutex);
    if (shared_->current_stream >= 0) ::shutdown(shared_->current_stream, SHUT_RDWR);
  }
  rpc_->shutdown();
  try {
    reader_.join();
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to join thread: {}", e.what()));
  }
  shared_->replace_current(-1);
}

// ---- Identities ----------------------------------------------------------

RpcResult<void> App::refresh_identities() {
  auto list = Identity::list(*rpc_);
  if (!list) return std::unexpected(list.error());
  // Built aside and moved in whole, so a failed listing leaves the old cache in place. When a uid
  // comes twice, the later entry wins.
  std::map<Bytes, Identity> cache;
  for (auto& id : *list) cache.insert_or_assign(id.uid, std::move(id));
  identities_ = std::move(cache);
  return {};
}

RpcResult<std::optional<Identity>> App::identity_for(const Bytes& uid) {
  // The list is fetched once, on first need. A uid not in it gives an empty optional, not an error
  // and not a new fetch; refresh_identities updates the list.
  if (!identities_) {
    if (auto r = refresh_identities(); !r) return std::unexpected(r.error());
    if (!identities_) fatal("just populated");
  }
  auto it = identities_->find(uid);
  if (it == identities_->end()) return std::optional<Identity>();
  return std::optional<Identity>(it->second);
}

std::string App::peer_label(const Peer& peer) {
  auto short_hex = [](const Bytes& b) { return common::hex_encode(std::span(b).first(std::min<std::size_t>(4, b.size()))); };
  std::string name = short_hex(peer.ruid);
  std::string host = short_hex(peer.rhid);
  auto found = identity_for(peer.ruid);
  // A failed lookup is not passed on: the label falls back to short hex, such as
  // 0a1b2c3d:44556677, and a host without a name in the list keeps its hex.
  if (found && *found) {
    const Identity& id = **found;
    if (id.name) name = *id.name;
    for (const IdentityHost& h : id.hosts) {
      if (h.host_id == peer.rhid && h.name && !h.name->empty()) {
        host = *h.name;
        break;
      }
    }
  }
  return name + ":" + host;
}

}  // namespace sdk
