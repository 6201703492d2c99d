// The burst timing of "document.changed" on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app-base/render_notifier.h"
#include "document-store/testing/recording_render_handler.h"

namespace app_base {
namespace {

using namespace std::chrono_literals;
namespace ds = document_store;

// Time moves only in advance_to. Each wait of the trailing task is counted
// when it starts, so the test knows the task is waiting before it moves on.
class StepClock final : public sdk::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>& lock, time_point deadline) const override {
    lock.unlock();
    std::unique_lock own(mutex_);
    cv_.wait(own, [&] { return now_ >= deadline; });
    own.unlock();
    lock.lock();
  }
  bool wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const override {
    std::unique_lock lock(mutex_);
    const time_point deadline = now_ + delay;
    ++waits_;
    cv_.notify_all();
    // The stop flag is set without a notification: look at it now and then.
    while (now_ < deadline && !stop.load()) cv_.wait_for(lock, 5ms);
    return !stop.load();
  }

  void advance_to(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    now_ = start_ + t;
    cv_.notify_all();
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_);
  }
  // Waits (with a real deadline) until n waits have started.
  bool wait_for_waits(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return waits_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  const time_point start_ = time_point() + 1h;
  time_point now_ = start_;
  mutable int waits_ = 0;
};

class RenderNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus->add_listener([this](std::string_view name, std::span<const cbor::Value> args) {
      ASSERT_EQ(name, "document.changed");
      ASSERT_TRUE(args.empty());
      std::lock_guard lock(mutex);
      signals.push_back(clock->elapsed().count());
    });
  }
  void TearDown() override { EXPECT_TRUE(task_ended()); }

  std::expected<void, std::string> render_at(std::chrono::milliseconds t, std::size_t changes = 1) {
    clock->advance_to(t);
    std::vector<ds::RenderChange> batch(changes, ds::RenderChange::Delete{"note", ds::Hash{}});
    return handler.render(batch);
  }
  // The trailing task has started its n-th wait: its deadline is set, so
  // the clock may move on.
  void waiting(int n) { ASSERT_TRUE(clock->wait_for_waits(n)); }
  // The trailing task lets go of the bus when it ends.
  bool task_ended() {
    for (int i = 0; i < 2000 && bus.use_count() > 2; ++i) std::this_thread::sleep_for(5ms);
    return bus.use_count() == 2;
  }
  std::vector<long> seen() {
    std::lock_guard lock(mutex);
    return signals;
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<SignalBus> bus = SignalBus::create();
  std::shared_ptr<ds::fakes::RecordingRenderHandler> inner = std::make_shared<ds::fakes::RecordingRenderHandler>();
  NotifyingRenderHandler handler{inner, bus, clock};
  std::mutex mutex;
  std::vector<long> signals;
};

TEST_F(RenderNotifierTest, LoneRenderSignalsAtOnceAndTheNextBurstAgain) {
  ASSERT_TRUE(render_at(0ms));
  EXPECT_EQ(seen(), (std::vector<long>{0}));
  waiting(1);
  clock->advance_to(250ms);
  ASSERT_TRUE(task_ended());
  ASSERT_TRUE(render_at(400ms));
  EXPECT_EQ(seen(), (std::vector<long>{0, 400}));
  waiting(2);
  clock->advance_to(650ms);
}

TEST_F(RenderNotifierTest, BurstSignalsOncePerWindowThatSawABatch) {
  ASSERT_TRUE(render_at(0ms));
  waiting(1);
  ASSERT_TRUE(render_at(10ms));
  ASSERT_TRUE(render_at(20ms));
  EXPECT_EQ(seen(), (std::vector<long>{0}));
  clock->advance_to(250ms);
  waiting(2);
  ASSERT_TRUE(render_at(300ms));
  clock->advance_to(500ms);
  waiting(3);
  EXPECT_EQ(seen(), (std::vector<long>{0, 250, 500}));
  clock->advance_to(750ms);
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(seen(), (std::vector<long>{0, 250, 500}));
  EXPECT_EQ(inner->batches().size(), 4u);
}

TEST_F(RenderNotifierTest, EmptyBatchesNeverSignal) {
  ASSERT_TRUE(render_at(0ms, 0));
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(render_at(10ms));
  waiting(1);
  ASSERT_TRUE(render_at(20ms, 0));
  clock->advance_to(260ms);
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(seen(), (std::vector<long>{10}));
}

TEST_F(RenderNotifierTest, InnerErrorPassesThroughWithoutABurst) {
  inner->fail_with("disk full");
  auto failed = render_at(0ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_TRUE(seen().empty());
  inner->fail_with(std::nullopt);
  ASSERT_TRUE(render_at(5ms));
  EXPECT_EQ(seen(), (std::vector<long>{5}));
  waiting(1);
  clock->advance_to(255ms);
}

}  // namespace
}  // namespace app_base
