// Local write throughput of the store: inserts and edits per second, signed
// with Ed25519 (libsodium) over the in-memory persistence.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "document-store/store.h"
#include "document-store/testing/ed25519_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace document_store {
namespace {

using fakes::Ed25519Signer;

// Counts what it is given and keeps nothing.
class CountingRenderHandler final : public RenderHandler {
 public:
  std::expected<void, std::string> render(std::span<const RenderChange> batch) override {
    changes += batch.size();
    return {};
  }
  std::size_t changes = 0;
};

const cbor::Bytes kUid(32, 0xa1);
const cbor::Bytes kLuid(32, 0x10);

DocumentStore make_store() {
  return DocumentStore(std::make_shared<fakes::MemoryPersistence>())
      .with_signer(std::make_shared<Ed25519Signer>())
      .with_render_handler(std::make_shared<CountingRenderHandler>());
}

// A note of a realistic size: a dozen fields, a short list, a nested map.
Document note(std::int64_t n) {
  return Document(cbor::Map{
      {"uid", cbor::Value(kUid)},
      {"title", "Weekly planning notes"},
      {"body", std::string(400, 'x')},
      {"n", n},
      {"tags", cbor::Array{"work", "planning", "q3"}},
      {"pinned", false},
      {"color", "#ffcc00"},
      {"share", cbor::Map{{"users", cbor::Map{{"ab12cd34", true}}}}},
      {"write", cbor::Map{{"*", "any"}, {"$delete", "any"}}},
      {"meta", cbor::Map{{"words", 120}, {"lang", "en"}}},
  });
}

void BM_StoreInsert(benchmark::State& state) {
  DocumentStore store = make_store();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto hash = store.insert("note", note(n++), kLuid);
    if (!hash) state.SkipWithError(hash.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreInsert);

// Edits spread over a set of documents, one $set each.
void BM_StoreEdit(benchmark::State& state) {
  DocumentStore store = make_store();
  std::vector<Hash> docs;
  for (std::int64_t i = 0; i < 64; ++i) docs.push_back(*store.insert("note", note(i), kLuid));
  std::int64_t n = 0;
  for (auto _ : state) {
    Update update;
    update.set["n"] = cbor::Value(n);
    auto outcome = store.edit(Filter().by_hash(docs[static_cast<std::size_t>(n) % docs.size()]), update, kUid);
    if (!outcome) state.SkipWithError(outcome.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreEdit);

}  // namespace
}  // namespace document_store
