// A peer that sends request after request under the id of one still open,
// alternating a subscription and a one-shot call on id 1 of one session, a
// million of each: the server, with the state its subscription method keeps
// until a request ends, stays where it started. The figure is the heap the
// run left in use against what one open subscription takes, measured in
// the same run (aim: at most 1, the last subscription's own).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "common/bench/aim.h"
#include "sdk/rpc_server.h"

// Every allocation of this program counted as it is made and freed. The
// allocator's own figures cannot price one subscription: glibc keeps freed
// blocks in per-thread caches that it still reports as in use, so a
// subscription made from blocks the warm-up freed reads as 0 bytes.
namespace {
std::atomic<long long> g_in_use{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_in_use.fetch_add(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

namespace cb = common::cbor;

// The bytes this program's allocations hold now.
double heap_in_use() { return static_cast<double>(g_in_use.load(std::memory_order_relaxed)); }

void BM_ReusedRequestIds(benchmark::State& state) {
  constexpr int kRuns = 1'000'000;
  for (auto _ : state) {
    auto server = sdk::Server::create();
    const std::uint64_t session = server->open();
    auto sender = std::make_shared<const sdk::ReplySender>([](const cb::Value&) -> sdk::RpcResult<void> { return {}; });
    auto watching = std::make_shared<std::map<std::uint64_t, sdk::Reply>>();
    std::uint64_t next = 0;
    server->register_method("watch", [watching, &next](cb::Value, sdk::Reply reply) {
      const std::uint64_t key = next++;
      reply.emit("watching");
      reply.on_end([watching, key] { watching->erase(key); });
      watching->emplace(key, std::move(reply));
    });
    server->register_method("echo", [](cb::Value args, sdk::Reply reply) { reply.send(std::move(args)); });
    const cb::Value watch(cb::Map{{"op", "watch"}, {"id", 1}, {"args", cb::Array{}}});
    const cb::Value echo(cb::Map{{"op", "echo"}, {"id", 1}, {"args", cb::Array{}}});
    const cb::Value other_watch(cb::Map{{"op", "watch"}, {"id", 2}, {"args", cb::Array{}}});

    // Warm the tables, then price one open subscription.
    server->parse_with_bulk(watch, sender, nullptr, session);
    server->parse_with_bulk(echo, sender, nullptr, session);
    const double before_one = heap_in_use();
    server->parse_with_bulk(other_watch, sender, nullptr, session);
    const double one = heap_in_use() - before_one;

    const double start = heap_in_use();
    for (int run = 0; run < kRuns; ++run) {
      server->parse_with_bulk(watch, sender, nullptr, session);
      server->parse_with_bulk(echo, sender, nullptr, session);
    }
    const double kept = heap_in_use() - start;
    common::bench::report(state, {common::bench::at_most("ratio", kept / std::max(one, 1.0), 1.0)},
                          "kept " + std::to_string(static_cast<long long>(kept)) + " B, one subscription " +
                              std::to_string(static_cast<long long>(one)) + " B");
    server->close(session);
  }
}
BENCHMARK(BM_ReusedRequestIds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
