/*
 * Runs jobs on two separate fixed-size pools, so long file work cannot use up the task threads. A
 * job is wrapped on the spawning thread, which ties it to that thread's current group; the group's
 * counter then tells wait when all is done.
 */
#include "app-base/tasks.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

namespace app_base {

namespace {
constexpr std::size_t kBlockingThreads = 4;

thread_local std::shared_ptr<TaskGroup> current_group;
// The group whose task runs on this thread (its wait cannot wait for it).
thread_local TaskGroup* running_group = nullptr;
}  // namespace

// `job` counted in the current group until it has run and let go of what it
// captured.
std::move_only_function<void()> in_current_group(std::move_only_function<void()> job) {
  std::shared_ptr<TaskGroup> group = current_group;
  if (!group) return job;
  // Counted at spawning, not at the start of the run, so a wait also covers jobs still queued.
  group->enter();
  return [group, job = std::move(job)]() mutable {
    {
      // What the job spawns enters the same group before this job leaves it, so the count cannot
      // touch zero in between.
      TaskGroup::Scope scope(group);
      TaskGroup* outer = std::exchange(running_group, group.get());
      job();
      // Destroys the captures before leave, so a waiter wakes only after they are released.
      job = nullptr;
      running_group = outer;
    }
    group->leave();
  };
}

void spawn_task(std::move_only_function<void()> task) {
  static asio::thread_pool pool(kTaskThreads);
  asio::post(pool, [task = in_current_group(std::move(task))]() mutable { task(); });
}

void spawn_blocking(std::move_only_function<void()> job) {
  static asio::thread_pool pool(kBlockingThreads);
  asio::post(pool, [job = in_current_group(std::move(job))]() mutable { job(); });
}

TaskGroup::Scope::Scope(std::shared_ptr<TaskGroup> group) : previous_(std::exchange(current_group, std::move(group))) {}

TaskGroup::Scope::~Scope() { current_group = std::move(previous_); }

TaskGroup::Token::Token(std::shared_ptr<TaskGroup> group) : group_(std::move(group)) {
  // A moved-from token holds no group, so one enter is matched by one leave.
  if (group_) group_->enter();
}

TaskGroup::Token::~Token() {
  if (group_) group_->leave();
}

std::shared_ptr<TaskGroup> TaskGroup::current() { return current_group; }

void TaskGroup::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskGroup::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::wait() {
  if (running_group == this) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace app_base
