/*
 * Builds the simpler lookups out of find_one, get_log and versions_for_root, so an implementation
 * gets them without writing its own. These pass a storage error on and report absence as an empty
 * optional or false, whereas the parent fetcher turns both into none.
 */
#include "document-store/persistence.h"

#include <algorithm>

namespace document_store {

PersistenceResult<std::optional<Document>> PersistenceLayer::find_doc(const Hash& hash) {
  auto head = find_one(hash);
  if (!head) return std::unexpected(std::move(head.error()));
  // The outer layer tells failure from success, the inner one whether a head exists.
  if (!*head) return std::optional<Document>();
  return std::optional<Document>(std::move((*head)->doc));
}

PersistenceResult<std::optional<std::uint64_t>> PersistenceLayer::log_time(const Hash& hash) {
  auto entry = get_log(hash);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*entry)->time);
}

PersistenceResult<std::optional<std::uint64_t>> PersistenceLayer::newest_time(const Hash& root) {
  auto versions = versions_for_root(root);
  if (!versions) return std::unexpected(std::move(versions.error()));
  std::optional<std::uint64_t> newest;
  // Does not rely on the list's order: times 5, 9, 7 give 9. A lone version at time 0 gives 0, not
  // none.
  for (const LogEntry& version : *versions) newest = std::max(newest.value_or(0), version.time);
  return newest;
}

PersistenceResult<std::vector<bool>> PersistenceLayer::logged(std::span<const Hash> hashes) {
  std::vector<bool> held;
  held.reserve(hashes.size());
  for (const Hash& hash : hashes) {
    auto entry = get_log(hash);
    // One failed lookup discards the answers gathered so far, so a returned list has one entry per
    // hash.
    if (!entry) return std::unexpected(std::move(entry.error()));
    held.push_back(entry->has_value());
  }
  return held;
}

std::optional<Document> StorageParentFetcher::fetch(std::span<const std::uint8_t> parent) {
  const std::optional<Hash> hash = Hash::from_bytes(parent);
  if (!hash) return std::nullopt;
  auto head = persistence_->find_one(*hash);
  if (!head || !*head) return std::nullopt;  // a failed lookup is dropped
  Document doc = std::move((*head)->doc);
  // The store adds no `hash` key to a head's content, so it is set here from the hash that was
  // looked up.
  doc.set(keys::kHash, cbor::Value::bytes(hash->span()));
  return doc;
}

}  // namespace document_store
