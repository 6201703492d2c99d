// Versions made and signed with Ed25519 by a store of their own, as sync
// brings them, for the benchmarks of inject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document-store/store.h"
#include "document-store/testing/ed25519_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace document_store::bench {

inline const cbor::Bytes kBenchLuid(32, 0x10);

// A note of a realistic size: a dozen fields, a short list, a nested map.
inline Document bench_note(const cbor::Bytes& uid, std::int64_t n) {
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

// `trees` trees, each a genesis and `edits` edits (each made on the one
// before and a little later), the trees taken in turn.
inline std::vector<SyncItem> bench_versions(std::size_t trees, std::size_t edits) {
  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  auto signer = std::make_shared<fakes::Ed25519Signer>();
  DocumentStore store = DocumentStore(persistence).with_signer(signer);
  auto item = [&](const Hash& version) { return DocumentStore::change_to_sync_item(**persistence->get_log(version)); };
  std::vector<Hash> roots;
  std::vector<SyncItem> items;
  for (std::size_t t = 0; t < trees; ++t) {
    roots.push_back(*store.insert("note", bench_note(signer->uid(), static_cast<std::int64_t>(t)), kBenchLuid));
    items.push_back(item(roots.back()));
  }
  for (std::size_t e = 0; e < edits; ++e) {
    for (const Hash& root : roots) {
      Update update;
      update.set.emplace("n", cbor::Value(static_cast<std::int64_t>(e)));
      update.set.emplace("color", cbor::Value(static_cast<std::int64_t>(e % 7)));
      auto outcome = store.edit_at(Filter().by_hash(root), update, signer->uid(), 2'000 + e);
      items.push_back(item(outcome->hash));
    }
  }
  return items;
}

}  // namespace document_store::bench
