// Inbound throughput of the store: versions per second through inject, each
// signature checked with Ed25519 (libsodium), over the in-memory persistence.
// Genesis-only trees, and one edit-heavy tree taken in order (every edit on
// the fast path) and shuffled (edits arriving out of order are replayed).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>

#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace document_store {
namespace {

// Signs hash ‖ claim with one Ed25519 key; the uid is the public key.
class Ed25519Signer final : public Signer {
 public:
  Ed25519Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }
  ~Ed25519Signer() override { sodium_memzero(secret_key_.data(), secret_key_.size()); }

  cbor::Bytes uid() const { return cbor::Bytes(public_key_.begin(), public_key_.end()); }

  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                             std::span<const std::uint8_t> claim) override {
    cbor::Bytes message(hash.span().begin(), hash.span().end());
    message.insert(message.end(), claim.begin(), claim.end());
    Signature sig;
    sig.uid.assign(uid.begin(), uid.end());
    sig.algo = "ed25519";
    sig.sign.resize(crypto_sign_BYTES);
    crypto_sign_detached(sig.sign.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return sig;
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

// Checks hash ‖ claim against the uid taken as the public key.
class Ed25519Verifier final : public Verifier {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                       std::span<const std::uint8_t> claim, std::span<const std::uint8_t>) override {
    if (uid.size() != crypto_sign_PUBLICKEYBYTES) return VerifyOutcome::UnknownSigner;
    if (signature.sign.size() != crypto_sign_BYTES) return VerifyOutcome::Invalid;
    cbor::Bytes message(hash.span().begin(), hash.span().end());
    message.insert(message.end(), claim.begin(), claim.end());
    return crypto_sign_verify_detached(signature.sign.data(), message.data(), message.size(), uid.data()) == 0
               ? VerifyOutcome::Valid
               : VerifyOutcome::Invalid;
  }
};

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
