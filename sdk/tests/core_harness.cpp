/*
 * Runs a quon_core_t inside the test process, on one thread, and carries bytes between it and apps
 * over Unix stream sockets. loop() waits for tasks, new connections and incoming data; serve()
 * cuts the data into frames, which go to admission until the connection is logged in and to the
 * RPC handler afterwards. What the core sends comes back through the link callbacks into
 * write_to(). While the thread runs, other threads reach the core and the connection table through
 * run(), which queues a task and waits for it. The mutex guards the task queue and the transcripts
 * that received() and sent() copy from.
 */
#include "sdk/tests/core_harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/apps/presence.h"

namespace sdk::testing {

namespace {

// 4 MiB of payload, header not counted. A frame of exactly this length is accepted; one byte more
// closes the connection.
constexpr std::uint32_t kMaxFrame = 4u * 1024 * 1024;

// The core's log lines are kept out of the test output.
int quiet_vprintf(const char*, va_list) { return 0; }

// The link callbacks are plain function pointers and cannot capture anything, so they find their
// harness through the context pointer set in the constructor.
CoreHarness* harness_of(quon::quon_core_t* core) { return static_cast<CoreHarness*>(core->links.context); }

}  // namespace

// One app connection, owned by conns_. `index` stays valid while conns_ shrinks, because
// transcripts are never removed; `rx` holds the bytes received but not yet consumed as whole
// frames.
struct CoreHarness::Conn {
  int fd = -1;
  int slot = 0;  // the core's admission slot
  bool in_process = false;
  bool opened = false;  // the opener "Q.*" has arrived
  bool logged_in = false;
  std::uint8_t app_id[32] = {};
  std::size_t index = 0;  // of its transcripts
  std::vector<std::uint8_t> rx;
};

// The host key is derived from 32 copies of host_seed, so two harnesses with the same seed have
// the same identity and different seeds give different hosts.
CoreHarness::CoreHarness(std::uint8_t host_seed) {
  quon::quon_platform_install_posix();
  quon::quon_platform_set_vprintf(quiet_vprintf);

  char tmpl[] = "/tmp/sdk-core-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  core_ = static_cast<quon::quon_core_t*>(std::calloc(1, sizeof(quon::quon_core_t)));
  quon::quon_core_base_init(core_);
  EXPECT_EQ(quon::quon_core_set_dir(core_, dir_.c_str()), 0);

  std::uint8_t seed[32];
  std::memset(seed, host_seed, sizeof seed);
  quon::ed25519_create_keypair(core_->host_id, core_->host_privkey, seed);
  std::memcpy(core_->host_seed, seed, sizeof seed);
  core_->has_host_key = 1;
  std::memcpy(host_key_.data(), core_->host_id, 32);

  core_->links.context = this;
  core_->links.app_server_send_to_slot = [](quon::quon_core_t* c, int slot, const std::uint8_t* bytes,
                                            std::size_t n) {
    CoreHarness* self = harness_of(c);
    // Bytes for a slot that has no connection any more are dropped.
    if (Conn* conn = self->conn_by_slot(slot)) self->write_to(*conn, bytes, n);
  };
  core_->links.app_server_slot_logged_in = [](quon::quon_core_t* c, int slot, const std::uint8_t* app_id) {
    if (Conn* conn = harness_of(c)->conn_by_slot(slot)) {
      // serve() tests this flag for each frame, so the next frame already goes to the RPC handler,
      // even if it came in the same read.
      conn->logged_in = true;
      std::memcpy(conn->app_id, app_id, 32);
    }
  };
  core_->links.send_core_to_app = [](quon::quon_core_t* c, const std::uint8_t* app_id, const std::uint8_t* bytes,
                                     std::size_t n) {
    CoreHarness* self = harness_of(c);
    if (Conn* conn = self->conn_by_app(app_id)) self->write_to(*conn, bytes, n);
  };

  EXPECT_GE(quon::quon_identity_index_init(core_), 0);
  EXPECT_EQ(quon::quon_app_db_init(core_), 0);
  EXPECT_EQ(quon::quon_core_app_rpc_init(core_), 0);

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last: the loop uses the core, the links and wake_fd_ from its first round, and until
  // here the constructor has them to itself.
  thread_ = std::thread([this] { loop(); });
}

CoreHarness::~CoreHarness() {
  // The flag is set by a task, on the thread that reads it. After the join no loop is left, so the
  // connections can be closed directly; that has to precede freeing the core, which close_conn()
  // calls into.
  run([this](quon::quon_core_t*) { stopping_ = true; });
  thread_.join();
  while (!conns_.empty()) close_conn(conns_.size() - 1);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(listen_path_.c_str());
  }
  ::close(wake_fd_);
  quon::quon_core_base_free(core_);
  std::free(core_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// An eventfd adds up its writes, so several wakes can arrive as one. The loop therefore empties
// the whole queue each time.
void CoreHarness::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// Runs fn on the core's thread and returns when it is done, which is why the task may capture this
// call's locals by reference. Called from the core's thread itself it would wait forever.
void CoreHarness::run(const std::function<void(quon::quon_core_t*)>& fn) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back([&] {
      fn(core_);
      // Notifying under the lock keeps run() from returning, and destroying done_cv, before
      // notify_all() is through.
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_cv.notify_all();
    });
  }
  wake();
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

// The harness keeps one end and the caller owns the other. The connection is in the table before
// this returns, so transcript numbers follow the order of successive calls.
int CoreHarness::connect(bool in_process) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  run([&](quon::quon_core_t*) { add_conn(fds[0], in_process); });
  return fds[1];
}

void CoreHarness::listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 8), 0);
  // The socket is listening before the loop learns of it; an app that connects in between waits in
  // the backlog.
  run([&](quon::quon_core_t*) {
    listen_fd_ = fd;
    listen_path_ = path;
  });
}

// Accepted connections stay open, and a call without a listener does nothing.
void CoreHarness::stop_listening() {
  run([&](quon::quon_core_t*) {
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    ::unlink(listen_path_.c_str());
    listen_fd_ = -1;
  });
}

// Leaves the listener in place, so apps that lose their stream here can connect again.
void CoreHarness::drop_connections() {
  run([&](quon::quon_core_t*) {
    while (!conns_.empty()) close_conn(conns_.size() - 1);
  });
}

// Raw bytes of the n-th connection, counted from 0 in order of arrival and kept after it closes,
// with the opener and frame headers included. An unknown n gives an empty vector.
std::vector<std::uint8_t> CoreHarness::received(std::size_t n) {
  std::lock_guard lock(mutex_);
  return n < received_.size() ? received_[n] : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> CoreHarness::sent(std::size_t n) {
  std::lock_guard lock(mutex_);
  return n < sent_.size() ? sent_[n] : std::vector<std::uint8_t>{};
}

// ---- The core's thread -----------------------------------------------------

void CoreHarness::add_conn(int fd, bool in_process) {
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->in_process = in_process;
  // Takes the lowest free slot: with 0 and 2 in use, the new connection gets 1. Slots are reused,
  // unlike transcript numbers.
  for (int slot = 0;; ++slot) {
    if (conn_by_slot(slot) == nullptr) {
      conn->slot = slot;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    conn->index = received_.size();
    received_.emplace_back();
    sent_.emplace_back();
  }
  conns_.push_back(std::move(conn));
}

CoreHarness::Conn* CoreHarness::conn_by_slot(int slot) {
  for (auto& c : conns_) {
    if (c->slot == slot) return c.get();
  }
  return nullptr;
}

CoreHarness::Conn* CoreHarness::conn_by_app(const std::uint8_t* app_id) {
  for (auto& c : conns_) {
    // The login test matters because app_id is all zeros until then.
    if (c->logged_in && std::memcmp(c->app_id, app_id, 32) == 0) return c.get();
  }
  return nullptr;
}

void CoreHarness::write_to(Conn& c, const std::uint8_t* bytes, std::size_t length) {
  // Header: the kind byte 0x20, then the length in big-endian order. A payload of 300 bytes starts
  // 20 00 00 01 2c.
  std::vector<std::uint8_t> frame{0x20, static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), bytes, bytes + length);
  {
    // Recorded before sending, so a test that has seen the app receive a frame also finds it in
    // sent().
    std::lock_guard lock(mutex_);
    sent_[c.index].insert(sent_[c.index].end(), frame.begin(), frame.end());
  }
  std::size_t done = 0;
  while (done < frame.size()) {
    // send() may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(c.fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the app is gone; its read side notices
    done += static_cast<std::size_t>(n);
  }
}

void CoreHarness::close_conn(std::size_t index) {
  // Out of the table first, so anything the core sends to this slot or app during the clean-up
  // finds no connection. The Conn is freed on return; callers must not touch it afterwards.
  std::unique_ptr<Conn> c = std::move(conns_[index]);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(index));
  if (c->logged_in) {
    c->logged_in = false;
    quon::quon_app_register_remove(core_, c->app_id);
  }
  quon::quon_app_auth_slot_closed(core_, c->slot);
  ::close(c->fd);
}

void CoreHarness::serve(Conn& c) {
  std::uint8_t buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  std::size_t index = 0;
  while (conns_[index].get() != &c) ++index;
  if (n <= 0) {
    close_conn(index);
    return;
  }
  c.rx.insert(c.rx.end(), buf, buf + n);
  {
    std::lock_guard lock(mutex_);
    received_[c.index].insert(received_[c.index].end(), buf, buf + n);
  }
  std::size_t pos = 0;
  if (!c.opened) {
    // The opener may arrive in pieces: with fewer than three bytes, wait for the next read.
    if (c.rx.size() < 3) return;
    if (std::memcmp(c.rx.data(), "Q.*", 3) != 0) {
      close_conn(index);
      return;
    }
    c.opened = true;
    pos = 3;
  }
  while (c.rx.size() - pos >= 5) {
    const std::uint8_t* h = c.rx.data() + pos;
    std::uint32_t length = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) |
                           (std::uint32_t{h[3]} << 8) | std::uint32_t{h[4]};
    // Checked before the payload is complete, so a bad kind or an excessive length closes the
    // connection at once instead of buffering towards it.
    if (h[0] < 0x20 || h[0] > 0x23 || length > kMaxFrame) {
      close_conn(index);
      return;
    }
    // An incomplete frame stays in rx, header included: if 8 of 10 payload bytes are here, pos
    // does not move and the next read parses the header again.
    if (c.rx.size() - pos - 5 < length) break;
    std::vector<std::uint8_t> payload(c.rx.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                                      c.rx.begin() + static_cast<std::ptrdiff_t>(pos + 5 + length));
    pos += 5 + length;
    if (length == 0) continue;
    if (c.logged_in) {
      quon::quon_core_app_rpc_handle_req(core_, c.app_id, payload.data(), payload.size());
    } else {
      const int from = c.in_process ? quon::QUON_APP_FROM_INPROC : quon::QUON_APP_FROM_LOCAL;
      if (quon::quon_app_auth_feed(core_, c.slot, from, payload.data(), payload.size()) == 1) {
        close_conn(index);
        return;
      }
    }
  }
  // Drops the opener and the whole frames handled above, and keeps the rest.
  c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<std::ptrdiff_t>(pos));
}

void CoreHarness::loop() {
  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<Conn*> polled;
    // `polled` is in the same order as the connections' entries in fds, so the two can be indexed
    // together below.
    for (auto& c : conns_) {
      fds.push_back({c->fd, POLLIN, 0});
      polled.push_back(c.get());
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
      for (;;) {
        std::function<void()> task;
        {
          std::lock_guard lock(mutex_);
          if (tasks_.empty()) break;
          // Moved out so that the task runs without the lock; add_conn() takes the same mutex and
          // would otherwise deadlock.
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
      if (stopping_) return;
      continue;  // the tables may have changed
    }
    // Position of the first connection in fds: 1 without a listener, 2 with one.
    std::size_t at = 1;
    if (listen_fd_ >= 0) {
      if (fds[at].revents != 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) add_conn(fd, false);
        continue;
      }
      ++at;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[at + i].revents == 0) continue;
      // One connection is served per round, because the remaining pointers in `polled` may be
      // stale afterwards. Others with data lose nothing: poll() reports them again next time.
      serve(*polled[i]);
      break;  // serving may close connections: poll again
    }
  }
}

}  // namespace sdk::testing
