// Inbound throughput of the store: versions per second through inject, each
// signature checked with Ed25519 (libsodium), over the in-memory persistence.
// Genesis-only trees, and one edit-heavy tree taken in order (every edit on
// the fast path) and shuffled (edits arriving out of order are replayed).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/store.h"
#include "document-store/testing/ed25519_signing.h"
#include "document-store/testing/memory_persistence.h"
#include "document-store/tests/bench_versions.h"

namespace document_store {
namespace {

using fakes::Ed25519Verifier;

class NullRenderHandler final : public RenderHandler {
 public:
  std::expected<void, std::string> render(std::span<const RenderChange>) override { return {}; }
};

using bench::bench_versions;
using bench::kBenchLuid;

DocumentStore make_sink() {
  return DocumentStore(std::make_shared<fakes::MemoryPersistence>())
      .with_verifier(std::make_shared<Ed25519Verifier>())
      .with_render_handler(std::make_shared<NullRenderHandler>());
}

void inject_all(benchmark::State& state, const std::vector<SyncItem>& items) {
  for (auto _ : state) {
    state.PauseTiming();
    DocumentStore sink = make_sink();
    state.ResumeTiming();
    for (const SyncItem& item : items) {
      InjectOutcome outcome = sink.inject(item, kBenchLuid);
      if (!outcome.is_accepted()) {
        state.SkipWithError(outcome.describe().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void bench_inject_genesis(benchmark::State& state) {
  static const std::vector<SyncItem> items = bench_versions(500, 0);
  inject_all(state, items);
}
BENCHMARK(bench_inject_genesis)->Unit(benchmark::kMillisecond);

void bench_inject_edits_in_order(benchmark::State& state) {
  static const std::vector<SyncItem> items = bench_versions(1, 500);
  inject_all(state, items);
}
BENCHMARK(bench_inject_edits_in_order)->Unit(benchmark::kMillisecond);

// The genesis first, then the edits in a fixed random order: most of them
// sort before the head's latest version and rebuild the tree.
void bench_inject_edits_shuffled(benchmark::State& state) {
  static const std::vector<SyncItem> items = [] {
    std::vector<SyncItem> v = bench_versions(1, 100);
    std::shuffle(v.begin() + 1, v.end(), std::mt19937(7));
    return v;
  }();
  inject_all(state, items);
}
BENCHMARK(bench_inject_edits_shuffled)->Unit(benchmark::kMillisecond);

// This thread's CPU time in seconds: on a shared machine the wall clock also
// counts the time other processes held the core.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// How the shuffled edits of one tree scale: a tree of ten times the edits,
// measured in the same run; "growth" is its time over the smaller one's
// (10 for a cost linear in the edits, about 13 for n log n, 100 for one
// that replays the tree per edit).
void bench_inject_shuffled_growth(benchmark::State& state) {
  static const std::array<std::vector<SyncItem>, 2> trees = [] {
    auto shuffled = [](std::size_t edits) {
      std::vector<SyncItem> v = bench_versions(1, edits);
      std::shuffle(v.begin() + 1, v.end(), std::mt19937(7));
      return v;
    };
    const std::size_t small = common::bench::sized<std::size_t>(100, 10);
    return std::array<std::vector<SyncItem>, 2>{shuffled(small), shuffled(small * 10)};
  }();
  std::array<double, 2> seconds{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < trees.size(); ++i) {
      DocumentStore sink = make_sink();
      const double start = cpu_now();
      for (const SyncItem& item : trees[i]) {
        if (!sink.inject(item, kBenchLuid).is_accepted()) {
          state.SkipWithError("an edit was not accepted");
          return;
        }
      }
      seconds[i] += cpu_now() - start;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_small"] = seconds[0] * 1e3 / n;
  state.counters["ms_large"] = seconds[1] * 1e3 / n;
  common::bench::report(state, {common::bench::at_most("growth", seconds[1] / seconds[0], 15)});
}
BENCHMARK(bench_inject_shuffled_growth)->Iterations(common::bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace document_store
