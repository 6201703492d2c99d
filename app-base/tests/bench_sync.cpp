// Document sync between two quon-core processes on loopback: 10,000 shared
// documents written at one app, discovered and pulled by the other, against
// injecting the same versions into a local store verified through the same
// core, in the same run. Reported: both rates and their ratio (the aim is at
// least a quarter: paging, framing and round trips should not dominate).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/bench/aim.h"
#include "app-base/tests/sync_nodes.h"

namespace {

using app_base::testing::SyncNode;
using document_store::Hash;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 10'000;
const document_store::sqlite::DbKey kLocalKey{3};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Documents per second of injecting a's versions into a new store at b.
double local_rate(SyncNode& a, SyncNode& b, const std::vector<Hash>& written) {
  std::vector<document_store::SyncItem> items;
  for (const Hash& h : written) {
    auto entry = a.services.persistence->get_log(h);
    if (!entry || !*entry) std::abort();
    items.push_back(document_store::DocumentStore::change_to_sync_item(**entry));
  }
  auto local = core_runner::services::open_document_store(b.dir / "local", nullptr, b.services.app, kLocalKey);
  if (!local) std::abort();
  const auto start = Clock::now();
  for (auto& item : items) {
    if (!local->store->inject(std::move(item), b.uid).is_accepted()) std::abort();
  }
  return kDocuments / seconds_since(start);
}

void BM_SyncBetweenTwoCores(benchmark::State& state) {
  double synced = 0, local = 0;
  for (auto _ : state) {
    SyncNode a, b;
    std::string why;
    if (!a.start("alice", &why) || !b.start("bob", &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::vector<Hash> written;
    for (int i = 0; i < kDocuments; ++i) written.push_back(a.write(b.uid));

    std::mutex mutex;
    std::condition_variable pulled;
    a.start_sync({});
    sdk::SyncOptions options;
    options.on_pulled = [&](bool) { pulled.notify_all(); };
    b.start_sync(std::move(options));
    const auto start = Clock::now();
    if (!app_base::testing::connect_nodes(a, b, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    // Versions arrive in the order a logged them: the last one ends the pull.
    const auto deadline = start + std::chrono::minutes(10);
    while (!b.has(written.back())) {
      if (Clock::now() >= deadline) {
        state.SkipWithError("the documents did not arrive");
        return;
      }
      std::unique_lock lock(mutex);
      pulled.wait_for(lock, std::chrono::milliseconds(20));
    }
    synced = kDocuments / seconds_since(start);
    for (const Hash& h : written) {
      if (!b.has(h)) std::abort();
    }
    local = local_rate(a, b, written);
  }
  state.counters["sync_docs_per_s"] = synced;
  state.counters["local_inject_docs_per_s"] = local;
  common::bench::report(state, {common::bench::at_least("ratio", synced / local, 0.25)});
}

BENCHMARK(BM_SyncBetweenTwoCores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
