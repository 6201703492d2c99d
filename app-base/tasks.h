// The task pool on which RPC method bodies run, so that a handler returns
// to the dispatching thread at once and requests proceed concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace app_base {

// The threads of the task pool.
inline constexpr std::size_t kTaskThreads = 4;

// Runs `task` on the process-wide task pool (started on first use).
void spawn_task(std::move_only_function<void()> task);

// Runs `job` on the process-wide blocking pool (started on first use), for
// long file work that must not hold a task thread.
void spawn_blocking(std::move_only_function<void()> job);

// The work one app host started on the shared pools and on threads of its
// own, so that its stop can wait until all of it has ended and let go of
// what it held (its stores among them). A task belongs to the group that
// was current on the thread that spawned it: the group of the task running
// there, or of a Scope; so what a task of the group spawns belongs to it too.
class TaskGroup {
 public:
  static std::shared_ptr<TaskGroup> create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

  // While it lives, spawns on this thread belong to `group` (none: to no group).
  class Scope {
   public:
    explicit Scope(std::shared_ptr<TaskGroup> group);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<TaskGroup> previous_;
  };

  // Counts as running work of a group while it lives: for a thread of its
  // own, which lets go of everything else it holds before this.
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<TaskGroup> group);
    ~Token();
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    std::shared_ptr<TaskGroup> group_;
  };

  // The group current on this thread, or none.
  static std::shared_ptr<TaskGroup> current();

  // Waits until every task and token of the group has ended, those they
  // started included. Called from a task of the group itself, it returns at
  // once: that task cannot wait for itself.
  void wait();

 private:
  friend class Token;
  friend std::move_only_function<void()> in_current_group(std::move_only_function<void()> job);
  TaskGroup() = default;
  void enter();
  void leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace app_base
