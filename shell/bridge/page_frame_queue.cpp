#include "shell/bridge/page_frame_queue.h"

#include <utility>

namespace shell {

std::shared_ptr<PageFrameQueue> PageFrameQueue::create(PostToMain post, Deliver deliver) {
  return std::shared_ptr<PageFrameQueue>(new PageFrameQueue(std::move(post), std::move(deliver)));
}

PageFrameQueue::PageFrameQueue(PostToMain post, Deliver deliver) : post_(std::move(post)), deliver_(std::move(deliver)) {}

std::expected<void, std::string> PageFrameQueue::send_raw(std::span<const std::uint8_t> body) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("page is gone"));
    frames_.emplace_back(body.begin(), body.end());
    // One drain at a time, so frames leave in the order they came.
    post = !std::exchange(drain_posted_, true);
  }
  if (post) {
    post_([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
  return {};
}

void PageFrameQueue::drain() {
  for (;;) {
    std::vector<std::uint8_t> frame;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || frames_.empty()) {
        drain_posted_ = false;
        return;
      }
      frame = std::move(frames_.front());
      frames_.pop_front();
    }
    // Not under the lock: the page's script may well send the next request
    // right away, and servers answer from any thread.
    if (!deliver_(frame)) close();
  }
}

void PageFrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  frames_.clear();
}

bool PageFrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace shell
