// Inbound throughput of the store: versions per second through inject, each
// signature checked with Ed25519 (libsodium), over the in-memory persistence.
// Genesis-only trees, and one edit-heavy tree taken in order (every edit on
// the fast path) and shuffled (edits arriving out of order are replayed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>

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

}  // namespace
}  // namespace document_store
