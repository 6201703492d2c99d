// The core's three state files under SIGKILL: a child process changes the
// identity db, the app db and the request db in a loop and acknowledges
// each change once it returned success; the parent kills it at a random
// moment, reopens the files and checks that every acknowledged change is
// there and every file loads cleanly. The short run is part of the normal
// tests; DISABLED_ManyKills (run with --gtest_also_run_disabled_tests)
// does at least 200 trials.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/state/apps_db.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/state/requests.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

namespace cb = common::cbor;

constexpr int kSlots = 8;
constexpr char kMark = 'M';  // a file is about to change
constexpr char kAck = 'A';   // the step's three changes all succeeded

std::uint8_t slot_byte(int slot) { return static_cast<std::uint8_t>(0x01 + slot); }

quon_core_t* new_core(const std::string& dir) {
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  if (quon_core_set_dir(core, dir.c_str()) != 0) std::abort();
  return core;
}

void free_core(quon_core_t* core) {
  quon_request_db_free(core);
  quon_core_base_free(core);
  std::free(core);
}

void send(int fd, char type, std::int32_t step) {
  char msg[5];
  msg[0] = type;
  std::memcpy(msg + 1, &step, 4);
  if (::write(fd, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) std::_Exit(3);
}

// The child: step k changes slot k % 8 in each file, then acknowledges k.
[[noreturn]] void change_forever(const std::string& dir, int out) {
  testing::install_test_hooks();
  quon_core_t* core = new_core(dir);
  quon_request_db_init(core);
  std::uint8_t luid[32];
  std::memset(luid, 0xEE, 32);
  for (std::int32_t k = 0;; ++k) {
    int slot = k % kSlots;
    std::string name = std::to_string(k);
    // Only what the logs of a long run need: they are not read.
    testing::clear_log();

    send(out, kMark, k);
    quon_identity_t id{};
    std::memset(id.uid, slot_byte(slot), 32);
    std::snprintf(id.name, sizeof id.name, "n%s", name.c_str());
    if (quon_identity_save(core, &id) != 0) std::_Exit(4);
    quon_identity_destroy(&id);

    send(out, kMark, k);
    std::uint8_t app[32];
    std::memset(app, slot_byte(slot), 32);
    if (quon_app_db_deny(core, app, ("a" + name).c_str()) != 0) std::_Exit(5);

    send(out, kMark, k);
    cb::Bytes doc = cb::encode(cb::Map{{"uid", cb::Value(cb::Bytes(32, slot_byte(slot)))}, {"name", "peer"}});
    cb::Bytes meta = cb::encode(cb::Map{{"step", k}});
    if (quon_request_add_incoming(core, luid, doc.data(), doc.size(), meta.data(), meta.size()) == nullptr ||
        quon_request_db_write(core) != 0) {
      std::_Exit(6);
    }
    send(out, kAck, k);
  }
}

// The step a loaded value carries after its one-letter prefix; -1 for none.
std::int64_t step_of(const char* text, char prefix) {
  if (text[0] != prefix) return -1;
  return std::strtoll(text + 1, nullptr, 10);
}

struct Trial {
  std::int32_t last_ack = -1;
  int marks_seen = 0;
};

// Reads the child's messages until `marks` marks have arrived (or it
// stopped); false when nothing came before the deadline.
bool read_until(int in, int marks, Trial* t) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (t->marks_seen < marks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char msg[5];
    ssize_t n = ::read(in, msg, sizeof msg);
    if (n != static_cast<ssize_t>(sizeof msg)) return false;
    std::int32_t step = 0;
    std::memcpy(&step, msg + 1, 4);
    if (msg[0] == kMark) ++t->marks_seen;
    if (msg[0] == kAck) t->last_ack = step;
  }
  return true;
}

// What every slot must hold at least: the latest acknowledged step for it.
std::int64_t expected_for(int slot, std::int32_t last_ack) {
  for (std::int64_t k = last_ack; k >= 0; --k) {
    if (k % kSlots == slot) return k;
  }
  return -1;
}

void check_files(const std::string& dir, std::int32_t last_ack) {
  quon_core_t* core = new_core(dir);
  testing::clear_log();
  EXPECT_GE(quon_identity_index_init(core), 0) << testing::captured_log();
  EXPECT_EQ(quon_app_db_init(core), 0) << testing::captured_log();
  quon_request_db_init(core);
  EXPECT_TRUE(testing::matching(dir + "/*.unreadable-*").empty());
  for (int slot = 0; slot < kSlots; ++slot) {
    std::int64_t want = expected_for(slot, last_ack);
    std::uint8_t key[32];
    std::memset(key, slot_byte(slot), 32);

    const quon_identity_t* id = quon_identity_find(core, key);
    std::int64_t got = id != nullptr ? step_of(id->name, 'n') : -1;
    EXPECT_GE(got, want) << "identity slot " << slot;
    EXPECT_LE(got, static_cast<std::int64_t>(last_ack) + 1) << "identity slot " << slot;

    const quon_app_permission_t* app = quon_app_db_find(core, key);
    got = app != nullptr ? step_of(app->name, 'a') : -1;
    EXPECT_GE(got, want) << "app slot " << slot;
    EXPECT_LE(got, static_cast<std::int64_t>(last_ack) + 1) << "app slot " << slot;

    got = -1;
    for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
      if (std::memcmp(r->ruid, key, 32) != 0) continue;
      if (r->meta == nullptr) continue;
      auto meta = cb::decode(std::span<const std::uint8_t>(r->meta, r->meta_len));
      const cb::Value* step = meta && meta->is_map() ? meta->find("step") : nullptr;
      if (step != nullptr && step->if_i64()) got = *step->if_i64();
    }
    EXPECT_GE(got, want) << "request slot " << slot;
    EXPECT_LE(got, static_cast<std::int64_t>(last_ack) + 1) << "request slot " << slot;
  }
  free_core(core);
}

class StateFilesKillTest : public testing::CoreTest {
 protected:
  // Kills the writer after a random number of marks, each trial in its own
  // directory, and checks the files it left.
  void run_trials(int trials) {
    std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
    int acked_total = 0;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      std::string dir = file("trial-" + std::to_string(trial));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        change_forever(dir, fds[1]);
      }
      ::close(fds[1]);
      Trial t;
      int marks = std::uniform_int_distribution<int>(1, 3 * 3 * kSlots)(rng);
      bool seen = read_until(fds[0], marks, &t);
      // A little further on at random, so the kill falls anywhere in a write.
      int spin = std::uniform_int_distribution<int>(0, 200000)(rng);
      for (int i = 0; i < spin; ++i) asm volatile("" ::: "memory");
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Acknowledgements sent before the kill are still in the pipe.
      for (;;) {
        char msg[5];
        if (::read(fds[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) break;
        std::int32_t step = 0;
        std::memcpy(&step, msg + 1, 4);
        if (msg[0] == kAck) t.last_ack = step;
      }
      ::close(fds[0]);
      ASSERT_TRUE(seen) << "the writer went quiet";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: " << status;
      check_files(dir, t.last_ack);
      acked_total += t.last_ack + 1;
      testing::remove_matching(dir + "/*");
      ::rmdir(dir.c_str());
    }
    std::printf("%d trials, %d acknowledged steps checked\n", trials, acked_total);
  }
};

TEST_F(StateFilesKillTest, KilledWritersLoseNoAcknowledgedChange) { run_trials(6); }

TEST_F(StateFilesKillTest, DISABLED_ManyKills) { run_trials(250); }

}  // namespace
}  // namespace quon
