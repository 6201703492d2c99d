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

namespace document_store {
namespace {

using fakes::Ed25519Signer;
using fakes::Ed25519Verifier;

class NullRenderHandler final : public RenderHandler {
 public:
  std::expected<void, std::string> render(std::span<const RenderChange>) override { return {}; }
};

const cbor::Bytes kLuid(32, 0x10);

Document note(const cbor::Bytes& uid, std::int64_t n) {
  return Document(cbor::Map{
      {"uid", cbor::Value(uid)},
      {"time", 1'000 + n},
      {"title", "Weekly planning notes"},
      {"body", std::string(400, 'x')},
      {"n", n},
      {"tags", cbor::Array{"work", "planning", "q3"}},
      {"share", cbor::Map{{"users", cbor::Map{{"ab12cd34", true}}}}},
      {"write", cbor::Map{{"*", "any"}, {"$delete", "any"}}},
  });
}

struct Source {
  std::shared_ptr<fakes::MemoryPersistence> persistence = std::make_shared<fakes::MemoryPersistence>();
  std::shared_ptr<Ed25519Signer> signer = std::make_shared<Ed25519Signer>();
  DocumentStore store = DocumentStore(persistence).with_signer(signer);

  SyncItem item(const Hash& version) const {
    return DocumentStore::change_to_sync_item(**persistence->get_log(version));
  }
};

// `count` trees of one genesis each.
std::vector<SyncItem> genesis_items(std::size_t count) {
  Source source;
  std::vector<SyncItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    const Hash h = *source.store.insert("note", note(source.signer->uid(), static_cast<std::int64_t>(i)), kLuid);
    items.push_back(source.item(h));
  }
  return items;
}

// One tree: its genesis, then `edits` edits, each a little later.
std::vector<SyncItem> edit_items(std::size_t edits) {
  Source source;
  const Hash root = *source.store.insert("note", note(source.signer->uid(), 0), kLuid);
  std::vector<SyncItem> items{source.item(root)};
  for (std::size_t i = 0; i < edits; ++i) {
    Update update;
    update.set.emplace("n", cbor::Value(static_cast<std::int64_t>(i)));
    update.set.emplace("color", cbor::Value(static_cast<std::int64_t>(i % 7)));
    auto outcome = source.store.edit_at(Filter().by_hash(root), update, source.signer->uid(), 2'000 + i);
    items.push_back(source.item(outcome->hash));
  }
  return items;
}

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
      InjectOutcome outcome = sink.inject(item, kLuid);
      if (!outcome.is_accepted()) {
        state.SkipWithError(outcome.describe().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void bench_inject_genesis(benchmark::State& state) {
  static const std::vector<SyncItem> items = genesis_items(500);
  inject_all(state, items);
}
BENCHMARK(bench_inject_genesis)->Unit(benchmark::kMillisecond);

void bench_inject_edits_in_order(benchmark::State& state) {
  static const std::vector<SyncItem> items = edit_items(500);
  inject_all(state, items);
}
BENCHMARK(bench_inject_edits_in_order)->Unit(benchmark::kMillisecond);

// The genesis first, then the edits in a fixed random order: most of them
// sort before the head's latest version and rebuild the tree.
void bench_inject_edits_shuffled(benchmark::State& state) {
  static const std::vector<SyncItem> items = [] {
    std::vector<SyncItem> v = edit_items(static_cast<std::size_t>(100));
    std::shuffle(v.begin() + 1, v.end(), std::mt19937(7));
    return v;
  }();
  inject_all(state, items);
}
BENCHMARK(bench_inject_edits_shuffled)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace document_store
