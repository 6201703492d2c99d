/*
 * Runs a relay on one background thread whose poll loop accepts connections, reads them and
 * flushes their output. The first bytes of a connection decide its role: a control connection, a
 * stream waiting for one, a stream that takes a waiting one over, or a refusal. Calls that act on
 * connections are queued as tasks and wake the loop through a pipe, so connection state needs no
 * lock. The record and the task queue are shared with test threads under mutex_.
 */
#include "core/tests/test_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/base/nonblocking.h"

namespace quon::testing {

namespace {

constexpr std::size_t kRequest = 67;
constexpr std::size_t kOpener = 131;
constexpr std::size_t kSession = 13;
constexpr std::size_t kSessionId = 10;

}  // namespace

struct TestRelay::Conn {
  enum Kind { kNew, kControl, kWaiting, kJoined };
  int fd = -1;
  Kind kind = kNew;
  Bytes in;
  Bytes out;
  // Control connections: their place among registrations, uid, host id,
  // session id, and the streams waiting for them (oldest first).
  std::size_t index = 0;
  Bytes uid, host_id, session;
  std::deque<Conn*> waiting;
  Conn* peer = nullptr;     // joined streams: the other end
  Conn* control = nullptr;  // waiting streams: whom they wait for
};

// The port is left at 0 in the zeroed address, so the system picks one and getsockname reads it
// back. The thread starts last because its loop uses the descriptors set up here.
TestRelay::TestRelay(bool hand_out_sessions) : hand_out_(hand_out_sessions) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &n) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("test relay cannot listen");
  }
  set_nonblocking(listen_fd_);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TestRelay::~TestRelay() {
  // Setting the flag as a task keeps it on the loop's thread and also wakes a poll that has no
  // timeout. The descriptors are closed after the join, when the loop can no longer use them.
  run_on_loop([this] { stopping_ = true; });
  thread_.join();
  for (auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

TestRelay::Record TestRelay::record() {
  std::lock_guard lock(mutex_);
  return record_;
}

bool TestRelay::wait(const std::function<bool(const Record&)>& wanted, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call record() or wait(), which would lock
  // it again.
  return changed_.wait_for(lock, limit, [&] { return wanted(record_); });
}

TestRelay::Bytes TestRelay::session_id(std::size_t n) const {
  // Distinct per connection and recognisable in a dump.
  Bytes id(kSessionId);
  // Connection 0 gets 0x50 to 0x59 and connection 1 gets 0x60 to 0x69; the cast keeps the low
  // eight bits.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x50 + 16 * n + i);
  return id;
}

void TestRelay::send_control(std::size_t n, Bytes bytes) {
  run_on_loop([this, n, bytes = std::move(bytes)] {
    if (Conn* c = control(n); c != nullptr) {
      c->out.insert(c->out.end(), bytes.begin(), bytes.end());
      pump_out(*c);
    }
  });
}

void TestRelay::drop_control(std::size_t n) {
  run_on_loop([this, n] {
    if (Conn* c = control(n); c != nullptr) close_conn(*c);
  });
}

void TestRelay::run_on_loop(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The byte is a bare wake-up. If the non-blocking pipe is full, a wake-up is already pending, so
  // a failed write loses nothing.
  std::uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
}

TestRelay::Conn* TestRelay::control(std::size_t n) {
  for (auto& c : conns_) {
    if (c->kind == Conn::kControl && c->fd >= 0 && c->index == n) return c.get();
  }
  return nullptr;
}

void TestRelay::loop() {
  while (!stopping_) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<Conn*> owners{nullptr, nullptr};
    for (auto& c : conns_) {
      if (c->fd < 0) continue;
      // POLLOUT is asked for while output is pending; an idle writable socket would otherwise make
      // poll return at once, over and over.
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(c.get());
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint8_t drain[64];
      // Emptied before the queue is taken: a task queued after the swap writes a fresh byte and
      // wakes the next poll.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        // Tasks run without the lock, since close_conn takes mutex_ itself.
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns_.push_back(std::move(c));
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      Conn* c = owners[k];
      // A task or an earlier connection in this round may have closed this one, leaving fd at -1.
      // The object still exists, because closed connections are erased after this loop.
      if (c->fd != fds[k].fd || fds[k].revents == 0) continue;
      if (fds[k].revents & POLLOUT) pump_out(*c);
      if (c->fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) serve(*c);
    }
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
    changed_.notify_all();
  }
}

// Sends until the socket would block and leaves the rest in out for the loop's POLLOUT. It may
// close the connection, so the loop checks fd again afterwards.
void TestRelay::pump_out(Conn& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    long n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_conn(c);
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
}

void TestRelay::close_conn(Conn& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  // Cleared before the links are followed, so a recursive call that comes back here returns at
  // once.
  c.fd = -1;
  if (c.kind == Conn::kControl) {
    std::lock_guard lock(mutex_);
    --record_.controls_open;
  }
  // A stream that loses its other end, or its control connection, goes too.
  if (c.peer != nullptr) {
    Conn* peer = c.peer;
    c.peer = nullptr;
    peer->peer = nullptr;
    close_conn(*peer);
  }
  for (Conn* w : c.waiting) {
    // Cut first, or the nested close_conn would erase from the queue being walked.
    w->control = nullptr;
    close_conn(*w);
  }
  c.waiting.clear();
  if (c.control != nullptr) std::erase(c.control->waiting, &c);
}

void TestRelay::serve(Conn& c) {
  std::uint8_t buf[65536];
  long n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close_conn(c);
    return;
  }
  if (c.kind == Conn::kJoined) {
    c.peer->out.insert(c.peer->out.end(), buf, buf + n);
    pump_out(*c.peer);
    return;
  }
  c.in.insert(c.in.end(), buf, buf + n);
  if (c.kind == Conn::kNew) on_first_bytes(c);
}

void TestRelay::on_first_bytes(Conn& c) {
  if (c.in.size() < 3) return;
  auto refuse = [&] {
    {
      std::lock_guard lock(mutex_);
      ++record_.refused;
    }
    close_conn(c);
  };
  if (c.in[0] != 'Q' || c.in[1] != '.') return refuse();
  const std::uint8_t type = c.in[2];
  if (type == 0x16) {
    if (c.in.size() < kRequest) return;
    if (c.in.size() > kRequest) return refuse();  // a control connection only listens
    c.kind = Conn::kControl;
    c.uid.assign(c.in.begin() + 3, c.in.begin() + 35);
    c.host_id.assign(c.in.begin() + 35, c.in.begin() + 67);
    {
      std::lock_guard lock(mutex_);
      c.index = record_.registrations.size();
      record_.registrations.push_back(c.in);
      ++record_.controls_open;
    }
    c.session = session_id(c.index);
    c.in.clear();
    if (hand_out_) {
      c.out.insert(c.out.end(), c.session.begin(), c.session.end());
      pump_out(c);
    }
    return;
  }
  if (type == 0x17) {
    if (c.in.size() < kSession) return;
    Bytes session(c.in.begin() + 3, c.in.begin() + kSession);
    {
      std::lock_guard lock(mutex_);
      record_.session_messages.emplace_back(c.in.begin(), c.in.begin() + kSession);
    }
    Conn* owner = nullptr;
    for (auto& k : conns_) {
      if (k->kind == Conn::kControl && k->fd >= 0 && k->session == session && !k->waiting.empty()) owner = k.get();
    }
    if (owner == nullptr) return refuse();
    Conn* dialer = owner->waiting.front();
    owner->waiting.pop_front();
    dialer->control = nullptr;
    {
      std::lock_guard lock(mutex_);
      ++record_.relayed;
    }
    c.kind = Conn::kJoined;
    dialer->kind = Conn::kJoined;
    // Both links are in place before any sending, so that a failed send closes both ends; pumping
    // the closed dialer afterwards then does nothing.
    c.peer = dialer;
    dialer->peer = &c;
    c.out.insert(c.out.end(), dialer->in.begin(), dialer->in.end());
    // Bytes after the 13-byte message already belong to the dialer: 20 received means 7 passed on.
    dialer->out.insert(dialer->out.end(), c.in.begin() + kSession, c.in.end());
    c.in.clear();
    dialer->in.clear();
    pump_out(c);
    pump_out(*dialer);
    return;
  }
  if ((type & 0xF0) == 0x10 && ((type & 0x0F) == 2 || (type & 0x0F) == 3)) {
    if (c.in.size() < kOpener) return;
    Bytes uid(c.in.begin() + 3, c.in.begin() + 35);
    Bytes host_id(c.in.begin() + 35, c.in.begin() + 67);
    bool any_host = std::all_of(host_id.begin(), host_id.end(), [](std::uint8_t b) { return b == 0; });
    Conn* owner = nullptr;
    for (auto& k : conns_) {
      if (k->kind == Conn::kControl && k->fd >= 0 && k->uid == uid && (any_host || k->host_id == host_id)) {
        // No break, so among several matches the one accepted last wins, such as a core that has
        // registered again.
        owner = k.get();
      }
    }
    if (owner == nullptr) return refuse();
    c.kind = Conn::kWaiting;
    c.control = owner;
    owner->waiting.push_back(&c);
    owner->out.push_back(':');
    pump_out(*owner);
    return;
  }
  refuse();
}

}  // namespace quon::testing
