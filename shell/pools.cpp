#include "shell/pools.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace shell {

namespace {
constexpr std::size_t kBlockingThreads = 4;
}

void spawn_blocking(std::move_only_function<void()> job) {
  static asio::thread_pool pool(kBlockingThreads);
  asio::post(pool, [job = std::move(job)]() mutable { job(); });
}

}  // namespace shell
