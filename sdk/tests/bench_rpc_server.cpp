// A peer that sends request after request under the id of one still open,
// alternating a subscription and a one-shot call on id 1 of one session, a
// million of each: the server, with the state its subscription method keeps
// until a request ends, stays where it started. The figure is the heap the
// run left in use against what one open subscription takes, measured in
// the same run (aim: at most 1, the last subscription's own).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "common/bench/aim.h"
#include "common/bench/counted_heap.h"
#include "sdk/rpc_server.h"

namespace {

namespace cb = common::cbor;

// The heap figures are this program's own counts (counted_heap.h): glibc's
// would read a subscription made from blocks the warm-up freed as 0 bytes.
using common::bench::heap_in_use;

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
