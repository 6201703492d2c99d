// The way back to one page: replies and signals of the app RPC server reach
// the web view as raw frames, in the order they were sent, on the main
// thread. The window code supplies the two things that need the toolkit:
// how to run a task on the main thread, and how to hand one frame to the
// page (a script call with the bytes).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app-base/rpc_bridge.h"

namespace shell {

class PageFrameQueue final : public app_base::PageChannel, public std::enable_shared_from_this<PageFrameQueue> {
 public:
  // Runs a task on the main thread, later (never inside the call).
  using PostToMain = std::function<void(std::function<void()>)>;
  // Main thread: gives one frame to the page; false when the page is gone.
  using Deliver = std::function<bool(std::span<const std::uint8_t>)>;

  static std::shared_ptr<PageFrameQueue> create(PostToMain post, Deliver deliver);

  // Any thread: queues the frame. Once the page is gone: "page is gone".
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) override;

  // The page went away (reload, navigation, closed view): queued and later
  // frames are dropped.
  void close();
  bool closed() const;

 private:
  PageFrameQueue(PostToMain post, Deliver deliver);
  void drain();

  const PostToMain post_;
  const Deliver deliver_;
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> frames_;
  bool drain_posted_ = false;
  bool closed_ = false;
};

}  // namespace shell
