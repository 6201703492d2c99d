// A notification server in memory, and a platform over it whose log lines
// are kept, for the notification service's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app-base/notify.h"

namespace app_base::notifications::testing {

// Records what the platform asks of its backend. The platform owns the backend, so everything a
// test reads or sets lives in a shared State that both sides hold.
class FakeBackend final : public Backend {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool available = true;
    int set_ups = 0;
    // What add returns; nullopt means success. The call is recorded in either case.
    std::optional<std::string> failure;
    // While true, add blocks the platform's queue, so a flush cannot succeed until hold(false).
    bool held = false;
    std::vector<std::string> calls;  // "add <id> <title>|<body>", "remove <id>"
    // Empty until set_up has run, so a test must let a first notification through before it
    // answers one.
    Respond respond;
  };

  explicit FakeBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool set_up(Respond respond) override {
    std::lock_guard lock(state_->mutex);
    ++state_->set_ups;
    state_->respond = std::move(respond);
    return state_->available;
  }
  std::optional<std::string> add(const std::string& identifier, const std::string& title,
                                 const std::string& body) override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->held; });
    state_->calls.push_back("add " + identifier + " " + title + "|" + body);
    return state_->failure;
  }
  void remove(const std::string& identifier) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("remove " + identifier);
  }

 private:
  std::shared_ptr<State> state_;
};

class FakePlatform {
 public:
  // The constructor uses backend, and the log callback uses mutex_ and lines_, so platform is
  // declared after all three and is destroyed before them.
  FakePlatform()
      : platform(Platform::create(std::make_unique<FakeBackend>(backend), [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}

  // Waits until every job queued so far has run.
  bool flush(std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Shared with the job, which may still run after a wait that timed out has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    platform->queue([done] { done->set_value(); });
    return ran.wait_for(limit) == std::future_status::ready;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Takes the lines and leaves the list empty, so the next check sees new lines alone; calls()
    // does the same.
    return std::exchange(lines_, {});
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(backend->mutex);
    return std::exchange(backend->calls, {});
  }
  void hold(bool held) {
    {
      std::lock_guard lock(backend->mutex);
      backend->held = held;
    }
    backend->cv.notify_all();
  }
  // The user's answer, as the server would report it.
  void respond(const std::string& identifier, bool clicked) {
    Backend::Respond respond;
    {
      // Copies the callback under the lock and calls it after release, so that it can reach the
      // backend without a deadlock.
      std::lock_guard lock(backend->mutex);
      respond = backend->respond;
    }
    respond(identifier, clicked);
  }

  std::shared_ptr<FakeBackend::State> backend = std::make_shared<FakeBackend::State>();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;

 public:
  std::shared_ptr<Platform> platform;
};

class FakeShell final : public Shell {
 public:
  bool raise_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    raised.emplace_back(label);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> raised;
};

}  // namespace app_base::notifications::testing
