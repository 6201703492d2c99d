// A core that a test plays itself, on the core's end of a socket pair: it
// greets, admits and answers the app's requests frame by frame.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "sdk/app.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {

inline cb::Value bytes_value(std::span<const std::uint8_t> b) { return cb::Value::bytes(b); }

// The core's end of a socket pair, with its own host key.
class ScriptedCore {
 public:
  ScriptedCore() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core_fd = fds[0];
    app_fd = fds[1];
    std::uint8_t seed[32];
    std::memset(seed, 0x51, sizeof seed);
    crypto_sign_seed_keypair(key.data(), secret, seed);
    nonce.fill(0x77);
  }
  ~ScriptedCore() {
    close_core();
    if (app_fd >= 0) ::close(app_fd);
  }
  void close_core() {
    if (core_fd >= 0) ::close(core_fd);
    core_fd = -1;
  }

  // Reads the opener and the app's hello; answers with `answer`, by default
  // the right hello.
  bool greet(std::optional<cb::Value> answer = std::nullopt) {
    std::uint8_t opener[3];
    if (::recv(core_fd, opener, 3, MSG_WAITALL) != 3 || std::memcmp(opener, "Q.*", 3) != 0) return false;
    auto hello = read_frame(core_fd);
    if (!hello) return false;
    const cb::Value* h = hello->find("hello");
    if (h == nullptr) return false;
    std::memcpy(app_key.data(), h->find("pubkey")->as_bytes().data(), 32);
    std::memcpy(app_nonce.data(), h->find("nonce")->as_bytes().data(), 32);
    app_name = h->find("name")->as_text();
    return send(answer ? *answer
                       : cb::Value(cb::Map{{"hello", cb::Map{{"pubkey", bytes_value(key)}, {"nonce", bytes_value(nonce)}}}}));
  }

  std::optional<cb::Value> read() {
    auto f = read_frame(core_fd);
    if (!f) return std::nullopt;
    return std::move(*f);
  }

  bool send(const cb::Value& v) {
    auto bytes = encode_frame(v);
    return bytes && write_all(core_fd, bytes->data(), bytes->size()).has_value();
  }
  // A frame around payload bytes as they are, valid CBOR or not.
  bool send_raw(const std::vector<std::uint8_t>& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame{kFrameVersion, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return write_all(core_fd, frame.data(), frame.size()).has_value();
  }

  std::array<std::uint8_t, 64> core_sig() {
    Key32 digest = auth_digest(kCoreAuthLabel, nonce, app_nonce, key, app_key, app_name);
    std::array<std::uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret);
    return sig;
  }

  // {auth: {status, appId, sig?, reason?}}
  cb::Value auth(const char* status, const char* reason = nullptr, bool with_sig = true) {
    cb::Map m{{"status", status}, {"appId", bytes_value(common::crypto::sha256(app_key))}};
    if (with_sig) m.emplace_back("sig", bytes_value(core_sig()));
    if (reason != nullptr) m.emplace_back("reason", reason);
    return cb::Map{{"auth", std::move(m)}};
  }

  static cb::Value ready() { return cb::Map{{"type", "signal"}, {"signal", "ready"}}; }

  // A whole admission that approves at once.
  bool admit() {
    return greet() && read() && send(auth("approved")) && send(ready()) && read();
  }

  // Answers the next request with `data`.
  bool answer_next(const cb::Value& data) {
    auto req = read();
    if (!req || req->find("id") == nullptr) return false;
    return send(cb::Map{{"data", data}, {"ack", *req->find("id")}});
  }

  int core_fd = -1;
  int app_fd = -1;
  Key32 key{};
  std::uint8_t secret[64];
  Key32 nonce{};
  Key32 app_key{};
  Key32 app_nonce{};
  std::string app_name;
};

}  // namespace sdk::testing
