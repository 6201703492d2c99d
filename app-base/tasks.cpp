#include "app-base/tasks.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

namespace app_base {

namespace {
constexpr std::size_t kTaskThreads = 4;
constexpr std::size_t kBlockingThreads = 4;
}

void spawn_task(std::move_only_function<void()> task) {
  static asio::thread_pool pool(kTaskThreads);
  asio::post(pool, [task = std::move(task)]() mutable { task(); });
}

void spawn_blocking(std::move_only_function<void()> job) {
  static asio::thread_pool pool(kBlockingThreads);
  asio::post(pool, [job = std::move(job)]() mutable { job(); });
}

}  // namespace app_base
