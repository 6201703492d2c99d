// An unbounded multi-producer, single-consumer channel: the reply queue of
// each pending request and the event stream of an app connection.
//
// Sending never blocks. The channel closes for the receiver once every
// sender is gone and what was queued has been taken; it closes for senders
// once the receiver is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sdk/clock.h"

namespace sdk {

namespace channel_detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Called after every send and sender drop, outside the lock: lets a
  // consumer that waits on several sources hear of this one.
  std::shared_ptr<const std::function<void()>> on_change;
};

template <typename T>
void changed(State<T>& state, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<const std::function<void()>> hook = state.on_change;
  lock.unlock();
  state.cv.notify_all();
  if (hook) (*hook)();
}

}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the item is dropped then.
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    channel_detail::changed(*state_, lock);
    return true;
  }

  // Drops this sending end now.
  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    --state_->senders;
    channel_detail::changed(*state_, lock);
    state_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  enum class Status { Item, Closed, TimedOut };
  struct Received {
    Status status;
    std::optional<T> item;
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; none once the channel is closed and empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Has `hook` called after every later send and sender drop (none: no
  // longer), for a consumer that waits on more than this channel.
  void notify_on_change(std::function<void()> hook) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_change = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // The next item, waiting at most until `deadline` on `clock`.
  Received recv_until(const Clock& clock, Clock::time_point deadline) {
    if (!state_) return {Status::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->items.empty()) return {Status::Item, take(lock)};
      if (state_->senders == 0) return {Status::Closed, std::nullopt};
      if (clock.now() >= deadline) return {Status::TimedOut, std::nullopt};
      clock.wait_until(state_->cv, lock, deadline);
    }
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sdk
