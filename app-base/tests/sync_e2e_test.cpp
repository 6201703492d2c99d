// Document sync end to end: two apps, each on its own quon-core process on
// loopback, pulling from each other through the app-to-app hub.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app-base/kernel_signals.h"
#include "app-base/sync_progress.h"
#include "app-base/tests/sync_nodes.h"

namespace app_base::testing {
namespace {

using namespace std::chrono_literals;
using document_store::Hash;

// Counts events and lets the test wait for a count, with a deadline.
class Counter {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++n_;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard lock(mutex_);
    return n_;
  }
  // Whether the count reached `n` before the deadline.
  bool wait_for(int n, std::chrono::milliseconds limit = 120s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Polls `done` until it holds; false at the deadline. Stored versions have
// no event of their own, but every pull run ends with on_pulled. `again`,
// when given, runs after each pull run that ended short of `done`: a pull
// whose request timed out (a slow machine) waits for the next trigger.
bool eventually(Counter& runs, const std::function<bool()>& done, const std::function<void()>& again = {},
                std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (runs.wait_for(runs.value() + 1, 100ms) && again && !done()) again();
  }
  return true;
}

// Progress that remembers what each read gave.
class RecordingProgress final : public sdk::SyncProgressStore {
 public:
  explicit RecordingProgress(std::shared_ptr<sdk::SyncProgressStore> inner) : inner_(std::move(inner)) {}
  std::uint64_t get(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) override {
    const std::uint64_t v = inner_->get(uid, root, peer);
    std::lock_guard lock(mutex_);
    reads.emplace_back(root, v);
    return v;
  }
  void set(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer,
           std::uint64_t since) override {
    inner_->set(uid, root, peer, since);
  }
  void flush() override { inner_->flush(); }

  std::vector<std::pair<Hash, std::uint64_t>> snapshot() {
    std::lock_guard lock(mutex_);
    return reads;
  }

 private:
  std::shared_ptr<sdk::SyncProgressStore> inner_;
  std::mutex mutex_;
  std::vector<std::pair<Hash, std::uint64_t>> reads;
};

struct TwoApps : ::testing::Test {
  SyncNode a, b;
  Counter b_runs;
  Counter a_signal_calls;

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(a.start("alice", &why)) << why;
    ASSERT_TRUE(b.start("bob", &why)) << why;
  }

  void start_a() {
    a.start_sync({});
    // The same answer as the sync endpoint's, counted, so the test knows
    // when b follows a's signals.
    a.runner->server->register_method("signals", [this](cb::Value, sdk::Reply reply) {
      reply.emit(cb::Array{"ok"});
      a_signal_calls.bump();
    });
  }

  void start_b(std::vector<Hash> roots, std::shared_ptr<sdk::SyncProgressStore> progress = nullptr,
               sdk::Clock::duration retry_every = sdk::kStoppedRetryEvery) {
    sdk::SyncOptions options;
    options.roots = [roots](const cb::Bytes&) { return roots; };
    options.progress = std::move(progress);
    options.retry_stopped_every = retry_every;
    options.on_pulled = [this](bool) { b_runs.bump(); };
    b.start_sync(std::move(options));
  }

  void connect() {
    std::string why;
    ASSERT_TRUE(connect_nodes(a, b, &why)) << why;
  }
};

TEST_F(TwoApps, TreeArrivesAndEachChangeSignalPullsOnce) {
  const Hash root = a.write(b.uid);
  const Hash first = a.write(b.uid, root);
  start_a();
  start_b({root});
  connect();
  ASSERT_TRUE(eventually(b_runs, [&] { return b.has(root) && b.has(first); }));
  ASSERT_TRUE(a_signal_calls.wait_for(1));
  ASSERT_TRUE(b_runs.wait_for(1));

  const int before = b_runs.value();
  const Hash second = a.write(b.uid, root);
  a.runner->server->emit("signals", cb::Value(cb::Array{"document.changed"}));
  ASSERT_TRUE(b_runs.wait_for(before + 1));
  EXPECT_TRUE(b.has(second));
  EXPECT_FALSE(b_runs.wait_for(before + 2, 500ms)) << "one signal, one pull";

  // The app's own request to pull: only with the identity's id as bytes.
  b.bus->emit("sync.trigger_pull", cb::Array{cb::Value("not bytes")});
  EXPECT_FALSE(b_runs.wait_for(before + 2, 300ms));
  b.bus->emit("sync.trigger_pull", cb::Array{cb::Value(b.uid)});
  EXPECT_TRUE(b_runs.wait_for(before + 2));
}

TEST_F(TwoApps, TreeLargerThanOneFrameSyncsCompletely) {
  const Hash root = a.write(b.uid);
  std::vector<Hash> children;
  for (int i = 0; i < 9; ++i) children.push_back(a.write(b.uid, root, 512 * 1024));  // 4.5 MiB
  start_a();
  start_b({root});
  connect();
  // Each pass keeps the pages it read; one cut short by a request that timed
  // out on a slow machine is asked for again, as the app's next trigger would.
  ASSERT_TRUE(eventually(
      b_runs, [&] { return std::all_of(children.begin(), children.end(), [&](const Hash& h) { return b.has(h); }); },
      [&] { b.bus->emit("sync.trigger_pull", cb::Array{cb::Value(b.uid)}); }));
  EXPECT_TRUE(b.has(root));
}

TEST_F(TwoApps, RestartResumesFromStoredMarks) {
  const document_store::sqlite::DbKey key{7};
  const Hash root = a.write(b.uid);
  const Hash first = a.write(b.uid, root);
  start_a();
  {
    auto stored = open_sync_progress(b.dir / "app", key);
    ASSERT_TRUE(stored) << stored.error();
    start_b({root}, *stored);
  }
  connect();
  ASSERT_TRUE(eventually(b_runs, [&] { return b.has(first); }));
  ASSERT_TRUE(b_runs.wait_for(1));  // the run that stored the mark has flushed it
  b.stop_app();

  const Hash later = a.write(b.uid, root);
  std::string why;
  ASSERT_TRUE(b.connect(&why)) << why;
  auto reopened = open_sync_progress(b.dir / "app", key);
  ASSERT_TRUE(reopened) << reopened.error();
  auto recording = std::make_shared<RecordingProgress>(*reopened);
  const int runs = b_runs.value();
  start_b({root}, recording);
  ASSERT_TRUE(eventually(b_runs, [&] { return b.has(later); }));
  ASSERT_TRUE(b_runs.wait_for(runs + 1));
  const auto reads = recording->snapshot();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().first, root);
  EXPECT_GT(reads.front().second, 0u) << "the first pull after the restart starts from the stored mark";
}

// What the app host's bus says of the stopped trees: the last "sync.stopped"
// list's length, and a wait for a length with a deadline.
class StoppedLists {
 public:
  explicit StoppedLists(SignalBus& bus) : shared_(std::make_shared<Shared>()) {
    bus.add_listener([shared = shared_](std::string_view name, std::span<const cb::Value> args) {
      const bool up = name == "core.connected" && !args.empty() && args[0] == cb::Value(true);
      if ((name != "sync.stopped" || args.empty() || !args[0].is_array()) && !up) return;
      std::lock_guard lock(shared->mutex);
      if (up) shared->connected = true;
      else shared->lengths.push_back(args[0].as_array().size());
      shared->cv.notify_all();
    });
  }
  bool wait_for(std::size_t length) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, 120s, [&] { return !shared_->lengths.empty() && shared_->lengths.back() == length; });
  }
  bool wait_connected() {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, 120s, [&] { return shared_->connected; });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::size_t> lengths;
    bool connected = false;
  };
  std::shared_ptr<Shared> shared_;
};

// A third identity, held by a's core only, writes in a tree shared with b:
// b's core does not know that signer, so the tree stops there. Once b's
// core learns the identity (a contact added by hand here; the core's own
// exchange of contacts in the program), its "identity" signal reaches the
// app host's bus and the tree is pulled again, with no person's help and
// long before the slow timer: the stop clears and the version lands.
TEST_F(TwoApps, ATreeStoppedForAnUnknownSignerResumesOnTheCoresIdentitySignal) {
  auto created = a.call("identity.create", {"carol"});
  ASSERT_TRUE(created) << created.error().message();
  cb::Bytes carol;
  for (const auto& [k, v] : created->as_map()) {
    if (k == cb::Value("uid")) carol = v.as_bytes();
  }
  ASSERT_EQ(carol.size(), 32u);
  const Hash root = a.write(b.uid);
  const Hash by_carol = a.write(b.uid, root, 0, carol);
  start_a();
  StoppedLists stops(*b.bus);
  start_b({root}, nullptr, std::chrono::hours(1));
  auto forwarder = forward_core_to_bus(b.bus, std::make_shared<const core_runner::services::Services>(b.services));
  ASSERT_TRUE(stops.wait_connected());
  connect();
  ASSERT_TRUE(stops.wait_for(1));
  EXPECT_TRUE(b.has(root));
  EXPECT_FALSE(b.has(by_carol));

  auto exported = a.call("identity.export", {cb::Value(carol)});
  ASSERT_TRUE(exported) << exported.error().message();
  const cb::Value document = exported->is_bytes() ? *exported : cb::Value(cb::encode(*exported));
  ASSERT_TRUE(b.call("identity.contact.import", {document}));
  ASSERT_TRUE(b.call("identity.contact.add", {cb::Value(b.uid), cb::Value(carol)}));
  EXPECT_TRUE(stops.wait_for(0));
  EXPECT_TRUE(b.has(by_carol));
  forwarder->stop();
}

}  // namespace
}  // namespace app_base::testing
