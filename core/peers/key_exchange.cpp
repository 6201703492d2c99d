#include "core/peers/key_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "core/base/hooks.h"
#include "core/core.h"
#include "core/links/connection.h"

namespace quon {

struct quon_kx_worker_t {
  int to_worker[2] = {-1, -1};
  int from_worker[2] = {-1, -1};
  std::thread thread;
};

namespace {

// A pointer is written whole or not at all: pipes keep writes of up to
// PIPE_BUF bytes in one piece.
bool write_job(int fd, quon_key_exchange_t* job) {
  for (;;) {
    ssize_t n = ::write(fd, &job, sizeof job);
    if (n == static_cast<ssize_t>(sizeof job)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// 1 with a job, 0 when none waits (non-blocking end), -1 at an error or end.
int read_job(int fd, quon_key_exchange_t** job) {
  for (;;) {
    ssize_t n = ::read(fd, job, sizeof *job);
    if (n == static_cast<ssize_t>(sizeof *job)) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

// How far below the loop the worker runs. Where the processors are scarce
// the loop goes first: its apps wait on it, a stranger's exchange may wait.
// Not at the lowest priority, though: there the other programs of a busy
// machine starve the worker, and beside two CPU-bound programs a core two
// contacts' handshakes missed their deadline, attempt after attempt, for
// minutes.
constexpr int kWorkerNiceness = 10;

// Works one job and hands it back; false when the loop's end is gone.
bool work_one(quon_kx_worker_t* worker, quon_key_exchange_t* job) {
  // An exchange for a connection that went, behind others in a flood or
  // closed at its deadline, would only delay the ones still wanted.
  if (std::atomic_ref<int>(job->abandoned).load(std::memory_order_acquire) == 0) quon_key_exchange_compute(job);
  return write_job(worker->from_worker[1], job);
}

void work(quon_kx_worker_t* worker) {
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice_now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice_now + kWorkerNiceness, 19));
  const int in = worker->to_worker[0];
  quon_key_exchange_turns_t turns;
  bool ending = false;
  while (!ending || !turns.empty()) {
    // Every job posted so far is taken in before one is chosen; the
    // worker waits for the pipe only with none in hand.
    if (!ending) {
      if (turns.empty()) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      }
      quon_key_exchange_t* job = nullptr;
      int got = 0;
      while ((got = read_job(in, &job)) == 1 && job != nullptr) {
        if (!turns.hold(job) && !work_one(worker, job)) return;
      }
      // The empty job, or the pipe's end, asks the worker to stop after
      // the jobs it holds.
      if (got != 0) ending = true;
    }
    quon_key_exchange_t* job = turns.next();
    if (job != nullptr && !work_one(worker, job)) return;
  }
}

void close_pair(int fds[2]) {
  for (int k = 0; k < 2; ++k) {
    if (fds[k] >= 0) ::close(fds[k]);
    fds[k] = -1;
  }
}

}  // namespace

bool quon_key_exchange_turns_t::hold(quon_key_exchange_t* job) {
  try {
    held_.push_back(job);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

quon_key_exchange_t* quon_key_exchange_turns_t::next() {
  // A few hundred jobs at most (one per connection): counting them for
  // each choice costs nothing beside one exchange's arithmetic.
  auto waiting = [this](const quon_key_exchange_t* job) {
    return std::count_if(held_.begin(), held_.end(), [job](const quon_key_exchange_t* other) {
      return std::memcmp(other->source, job->source, sizeof job->source) == 0;
    });
  };
  auto chosen = held_.end();
  std::ptrdiff_t fewest = 0;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    std::ptrdiff_t n = waiting(*it);
    if (chosen == held_.end() || n < fewest) {
      chosen = it;
      fewest = n;
    }
  }
  if (chosen == held_.end()) return nullptr;
  quon_key_exchange_t* job = *chosen;
  held_.erase(chosen);
  return job;
}

quon_key_exchange_t* quon_key_exchange_new(quon_connection_t* connection, int kind) {
  auto* job = static_cast<quon_key_exchange_t*>(quon_platform_malloc(sizeof(quon_key_exchange_t)));
  if (job == nullptr) return nullptr;
  sodium_memzero(job, sizeof *job);
  job->connection = connection;
  if (connection != nullptr) std::memcpy(job->source, connection->ipv4, sizeof job->source);
  job->kind = kind;
  job->new_rc = job->make_rc = job->read_rc = job->secret_rc = -1;
  return job;
}

void quon_key_exchange_free(quon_key_exchange_t* job) {
  if (job == nullptr) return;
  quon_dh_free(job->dh);
  sodium_memzero(job, sizeof *job);
  quon_platform_free(job);
}

void quon_key_exchange_abandon(quon_key_exchange_t* job) {
  job->connection = nullptr;
  std::atomic_ref<int>(job->abandoned).store(1, std::memory_order_release);
}

void quon_key_exchange_compute(quon_key_exchange_t* job) {
  if (job->kind != QUON_KX_SERVER_SECRET) {
    job->new_rc = quon_dh_new(&job->dh);
    if (job->new_rc != QUON_DH_OK) return;
    job->make_rc = quon_dh_make_public(job->dh, job->own_public);
    if (job->make_rc != 0 || job->kind == QUON_KX_SERVER_OPEN) return;
  }
  job->read_rc = job->peer_length <= sizeof job->peer_public
                     ? quon_dh_read_public(job->dh, job->peer_public, job->peer_length)
                     : QUON_DH_FAILED;
  // The server derives even from a value it could not read: that fails
  // and ends the connection with the secret's error.
  if (job->read_rc != 0 && job->kind == QUON_KX_CLIENT) return;
  job->secret_rc = quon_dh_shared_secret(job->dh, job->secret);
}

bool quon_key_exchange_worker_start(quon_core_t* core) {
  if (core->kx_worker != nullptr) return true;
  auto* worker = new (std::nothrow) quon_kx_worker_t;
  if (worker == nullptr) return false;
  // The worker's end of the jobs' pipe does not block: the worker drains
  // it, and polls it when it holds no job.
  if (::pipe2(worker->to_worker, O_CLOEXEC) != 0 || ::fcntl(worker->to_worker[0], F_SETFL, O_NONBLOCK) != 0 ||
      ::pipe2(worker->from_worker, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_pair(worker->to_worker);
    close_pair(worker->from_worker);
    delete worker;
    return false;
  }
  try {
    worker->thread = std::thread(work, worker);
  } catch (...) {
    close_pair(worker->to_worker);
    close_pair(worker->from_worker);
    delete worker;
    return false;
  }
  core->kx_worker = worker;
  return true;
}

void quon_key_exchange_worker_stop(quon_core_t* core) {
  quon_kx_worker_t* worker = core->kx_worker;
  if (worker == nullptr) return;
  core->kx_worker = nullptr;
  // The worker ends after the jobs before the empty one; were that write
  // to fail, closing its pipe ends it as well.
  if (!write_job(worker->to_worker[1], nullptr)) {
    ::close(worker->to_worker[1]);
    worker->to_worker[1] = -1;
  }
  worker->thread.join();
  quon_key_exchange_t* job = nullptr;
  while (read_job(worker->from_worker[0], &job) == 1) {
    if (job->connection != nullptr) job->connection->key_exchange = nullptr;
    quon_key_exchange_free(job);
  }
  close_pair(worker->to_worker);
  close_pair(worker->from_worker);
  delete worker;
}

int quon_key_exchange_worker_fd(const quon_core_t* core) {
  return core->kx_worker != nullptr ? core->kx_worker->from_worker[0] : -1;
}

bool quon_key_exchange_post(quon_core_t* core, quon_key_exchange_t* job) {
  return core->kx_worker != nullptr && write_job(core->kx_worker->to_worker[1], job);
}

void quon_key_exchange_collect(quon_core_t* core, void (*done)(quon_core_t*, quon_key_exchange_t*)) {
  quon_key_exchange_t* job = nullptr;
  while (core->kx_worker != nullptr && read_job(core->kx_worker->from_worker[0], &job) == 1) done(core, job);
}

}  // namespace quon
