/*
 * Starts the core as a child process under a temporary directory and speaks the app side of its
 * stream by hand. Outgoing messages are CBOR-encoded, framed and written whole; incoming bytes
 * collect in one buffer, which keeps what lies beyond the frame just taken for the next read. The
 * admission exchange sends the opener first and signs over both sides' nonces and keys, so it
 * cannot sign before the core's hello has arrived. Reads run against one deadline on the steady
 * clock, however many polls they take.
 */
#include "core/tests/core_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/appserver/admission.h"
#include "core/base/crypto.h"

namespace quon::testing {

namespace {

// `lstat` does not follow links, so a symlink to a directory elsewhere is unlinked itself and its
// target stays untouched. Children go first because `rmdir` only removes an empty directory.
void remove_all(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Following "." would recurse without end, and ".." would climb out of the tree being
        // removed.
        if (name != "." && name != "..") remove_all(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Clamped at 0 because `poll` takes a negative timeout as "wait forever"; a deadline that has
// passed thus becomes one check without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

cb::Value bytes_value(const std::uint8_t* p, std::size_t n) { return cb::Value::bytes(std::span(p, n)); }

}  // namespace

ScratchDir::ScratchDir() {
  // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array. If it
  // fails, `path_` stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/quon-core-run-XXXXXX";
  char* made = ::mkdtemp(tmpl);
  EXPECT_NE(made, nullptr);
  path_ = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) remove_all(path_);
}

CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::string& state_dir, bool stdio_stream)
    // State under the scratch directory only.
    : ChildProcess(QUON_CORE_EXE, args, {{"XDG_DATA_HOME", state_dir}}, {"QUON_SOCKET", "XDG_RUNTIME_DIR"},
                   stdio_stream) {}

int CoreProcess::number_after(const std::string& prefix) {
  // The prefix can arrive before the digits that follow it.
  if (!wait_for(prefix)) return -1;
  // The second wait looks for the newline from this position on. Without it, "Node port 70" could
  // be read as 70 while the rest of "7001" was still on its way.
  const std::size_t at = output().find(prefix);
  if (!wait_for("\n", at)) return -1;
  return std::atoi(output().c_str() + at + prefix.size());
}

// The seed is `key` repeated 32 times, so the same byte gives the same key pair, id and nonce on
// every run. The nonce bytes are `key ^ 0x33`: key 0x01 gives 0x32 throughout.
RawApp::RawApp(int in, int out, std::string name, std::uint8_t key) : in_(in), out_(out), name_(std::move(name)) {
  std::uint8_t seed[32];
  std::memset(seed, key, sizeof seed);
  ed25519_create_keypair(pubkey_, privkey_, seed);
  std::memset(nonce_, key ^ 0x33, sizeof nonce_);
  quon_sha256(pubkey_, 32, id_);
}

RawApp::~RawApp() {
  if (!owned_) return;
  if (in_ >= 0) ::close(in_);
  // A socket serves as both ends, so it must be closed only once.
  if (out_ >= 0 && out_ != in_) ::close(out_);
}

bool RawApp::write_bytes(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // `MSG_NOSIGNAL` turns a closed peer into an error return where a SIGPIPE would end the test
    // program. Pipes refuse `send` with ENOTSOCK and take the plain `write`.
    long n = ::send(out_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(out_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RawApp::send_opener() { write_bytes({'Q', '.', 0x2A}); }

void RawApp::send(const cb::Value& message) { write_bytes(app_frame(cb::encode(message))); }

cb::Value RawApp::read_frame(std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (pending_.size() >= 5) {
      // A header of 20 00 00 01 02 gives a length of 258, so the frame is complete at 263 buffered
      // bytes.
      std::size_t length = (std::size_t{pending_[1]} << 24) | (std::size_t{pending_[2]} << 16) |
                           (std::size_t{pending_[3]} << 8) | pending_[4];
      EXPECT_EQ(pending_[0], 0x20) << "the core frames every message with a space byte";
      if (pending_.size() >= 5 + length) {
        auto v = cb::decode(std::span(pending_.data() + 5, length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(5 + length));
        EXPECT_TRUE(v.has_value());
        return v ? *v : cb::Value();
      }
    }
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return cb::Value();
    std::uint8_t buf[65536];
    long n = ::read(in_, buf, sizeof buf);
    if (n <= 0) return cb::Value();
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

// Keeps reading up to the end of the stream, then asks whether anything was buffered. Bytes left
// over from an earlier `read_frame` therefore also make the result false, and a reset counts as a
// close.
bool RawApp::read_closed(std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    std::uint8_t buf[4096];
    long n = ::read(in_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return pending_.empty();
    if (n < 0) return false;
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

std::string RawApp::admit(bool ask_admin) {
  send_opener();
  send(cb::Map{{"hello", cb::Map{{"pubkey", bytes_value(pubkey_, 32)},
                                 {"nonce", bytes_value(nonce_, 32)},
                                 {"name", name_}}}});
  cb::Value hello = read_frame();
  const cb::Value* h = hello.is_map() ? hello.find("hello") : nullptr;
  if (h == nullptr || h->find("pubkey") == nullptr || h->find("nonce") == nullptr) return "";
  core_key_ = h->find("pubkey")->as_bytes();
  const cb::Bytes& core_nonce = h->find("nonce")->as_bytes();

  // The order of these parts is what both sides must agree on: label without its terminating zero,
  // core nonce, own nonce, core key, own key, name. The signature is made over the SHA-256 digest
  // of it all.
  std::vector<std::uint8_t> input(kQuonAppAuthLabel, kQuonAppAuthLabel + std::strlen(kQuonAppAuthLabel));
  input.insert(input.end(), core_nonce.begin(), core_nonce.end());
  input.insert(input.end(), nonce_, nonce_ + 32);
  input.insert(input.end(), core_key_.begin(), core_key_.end());
  input.insert(input.end(), pubkey_, pubkey_ + 32);
  input.insert(input.end(), name_.begin(), name_.end());
  std::uint8_t digest[32];
  quon_sha256(input.data(), input.size(), digest);
  std::uint8_t sig[64];
  ed25519_sign(sig, digest, sizeof digest, privkey_);
  send(cb::Map{{"auth", cb::Map{{"sig", bytes_value(sig, 64)}}},
               {"protocols", cb::Array{"test"}},
               {"permissions", cb::Map{{"admin", ask_admin}}}});
  cb::Value answer = read_frame();
  const cb::Value* auth = answer.is_map() ? answer.find("auth") : nullptr;
  if (auth == nullptr || auth->find("status") == nullptr) return "";
  std::string status = auth->find("status")->as_text();
  if (status == "approved") {
    cb::Value ready = read_frame();
    // An approval must be followed at once by the ready signal. Otherwise the returned text
    // differs from "approved", so a comparison with that status fails.
    if (cb::diagnostic(ready) != "{\"type\": \"signal\", \"signal\": \"ready\"}") return "approved without ready";
  }
  return status;
}

// The next frame is taken as the reply without comparing ids, so no earlier frame may be left
// unread.
cb::Value RawApp::call(const std::string& op, cb::Array args, int id) {
  send(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}});
  return read_frame();
}

std::vector<std::uint8_t> app_frame(const std::vector<std::uint8_t>& payload, std::uint8_t version) {
  std::vector<std::uint8_t> out{version, static_cast<std::uint8_t>(payload.size() >> 24),
                                static_cast<std::uint8_t>(payload.size() >> 16),
                                static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // `close` may overwrite `errno`; saving it lets the caller see why the connect failed.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 lets the kernel choose, and `getsockname` reads the choice back. Nothing
// reserves the port after the close, so use it soon.
std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quon::testing
