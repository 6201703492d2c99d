// A task group's wait: it returns once the group's tasks, those they
// spawned and its tokens have ended and let go of what they held; work
// outside the group is not waited for, and a task of the group that waits
// for its own group is not kept waiting for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app-base/tasks.h"

namespace app_base {
namespace {

constexpr std::chrono::seconds kDeadline{120};

TEST(TaskGroup, WaitsForTasksTheirOwnSpawnsAndTokensButNotForOtherWork) {
  auto group = TaskGroup::create();
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::promise<void> open_outside;
  std::shared_future<void> outside = open_outside.get_future().share();

  {
    TaskGroup::Scope in_group(group);
    // A task that, once the gate opens, hands what it holds to a task it
    // spawns, which holds it until the gate opens a second time.
    spawn_task([held, gate] {
      gate.wait();
      spawn_blocking([held, gate] { gate.wait(); });
    });
    std::thread([held, gate, running = TaskGroup::Token(TaskGroup::current())]() mutable {
      gate.wait();
      held.reset();
    }).detach();
  }
  // Not in the group: the wait must not wait for this one.
  spawn_task([outside] { outside.wait(); });
  held.reset();

  auto waited = std::async(std::launch::async, [&] { group->wait(); });
  open_gate.set_value();
  ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(watch.expired()) << "a task of the group still held what it captured";
  open_outside.set_value();
}

TEST(TaskGroup, ATaskWaitingForItsOwnGroupIsNotKeptWaitingForItself) {
  auto group = TaskGroup::create();
  std::promise<void> returned;
  auto done = returned.get_future();
  {
    TaskGroup::Scope in_group(group);
    spawn_task([group, &returned] {
      group->wait();
      returned.set_value();
    });
  }
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  group->wait();
}

}  // namespace
}  // namespace app_base
