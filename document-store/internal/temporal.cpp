/*
 * Turns the differences between two versions of a document's array fields into a list of render
 * changes. For each field the two arrays are reduced to their keyed items, and an item whose
 * canonical form is the same on both sides yields nothing. What is left over becomes archives from
 * the old side, then inserts from the new side. An encoding error travels up as a StoreError and
 * replaces the whole list.
 */
#include "document-store/internal/temporal.h"

#include <utility>

#include "common/crypto.h"
#include "document-store/cbor.h"

namespace document_store {
namespace {

// Both pointers borrow from the scanned array, so an Item must not outlive that array or a change
// to it.
struct Item {
  const cbor::Value* key;
  const cbor::Value* item;
};

// The elements of `array` that are maps holding `key`, with their key values.
std::vector<Item> temporal_items(const cbor::Value* array, const std::string& key) {
  std::vector<Item> items;
  if (array == nullptr || !array->is_array()) return items;
  for (const cbor::Value& element : array->as_array()) {
    if (!element.is_map()) continue;
    if (const cbor::Value* k = element.find(key)) items.push_back({k, &element});
  }
  return items;
}

// The first item of `others` with the same key value, if its content (map
// order aside) equals `item`'s.
bool unchanged_in(const Item& item, const std::vector<Item>& others) {
  for (const Item& other : others) {
    if (!(*other.key == *item.key)) continue;
    return document_store::canonicalize(*other.item) == document_store::canonicalize(*item.item);
  }
  return false;
}

std::expected<cbor::Bytes, StoreError> encode_part(const cbor::Value& value, const char* what) {
  auto bytes = to_canonical_bytes(value);
  if (!bytes) {
    return std::unexpected(
        StoreError::invalid_field_shape(std::string("temporal ") + what + " encode: " + bytes.error().message()));
  }
  return std::move(*bytes);
}

std::expected<RenderChange, StoreError> insert_change(const TemporalField& field, const Hash& doc_hash,
                                                      const Item& item, std::uint64_t time,
                                                      std::optional<std::span<const std::uint8_t>> identity) {
  auto key_bytes = encode_part(*item.key, "key");
  if (!key_bytes) return std::unexpected(key_bytes.error());
  auto item_bytes = encode_part(*item.item, "item");
  if (!item_bytes) return std::unexpected(item_bytes.error());
  auto time_bytes = encode_part(cbor::Value(time), "time");
  if (!time_bytes) return std::unexpected(time_bytes.error());

  // The row hash names this one appearance of the item.
  common::crypto::Sha256 sha;
  // The time is hashed too, so an unchanged item that is removed and later added again gets
  // another row hash. The order of the updates is part of the result: swapping two would give
  // other hashes for the same input.
  sha.update(doc_hash.span());
  sha.update(*key_bytes);
  sha.update(*item_bytes);
  sha.update(*time_bytes);
  const common::crypto::Sha256Digest digest = sha.finish();

  // The bookkeeping fields are set after hashing, so the hash covers the item as it stood in the
  // array.
  Document row(*item.item);
  row.set("hash", cbor::Value::bytes(digest));
  row.set("docHash", cbor::Value::bytes(doc_hash.span()));
  row.set("addedAt", cbor::Value(time));
  if (identity) row.set("addedBy", cbor::Value::bytes(*identity));
  return RenderChange(RenderChange::TemporalInsert{std::move(row).into_value(), field.table});
}

}  // namespace

// With key "id", old [{id:1,v:1},{id:2,v:5}] and new [{id:2,v:6},{id:3,v:0}] give archives for 1
// and 2, then inserts for 2 and 3.
std::expected<std::vector<RenderChange>, StoreError> dispatch_temporal_diff(
    const TemporalField& field, const Hash& doc_hash, const cbor::Value* old_array,
    const cbor::Value* new_array, std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity) {
  const std::vector<Item> old_items = temporal_items(old_array, field.key);
  const std::vector<Item> new_items = temporal_items(new_array, field.key);
  std::vector<RenderChange> changes;

  // An archive names its target by table, document and key value, not by row hash. For a changed
  // item it must therefore stand before the insert of the same key.
  for (const Item& item : old_items) {
    if (unchanged_in(item, new_items)) continue;
    RenderChange::TemporalArchive archive;
    archive.table = field.table;
    archive.doc_hash = doc_hash;
    archive.key_field = field.key;
    archive.key_value = *item.key;
    archive.removed_at = time;
    // The span does not own its bytes, so the archive takes a copy.
    if (identity) archive.removed_by = cbor::Bytes(identity->begin(), identity->end());
    changes.emplace_back(std::move(archive));
  }
  for (const Item& item : new_items) {
    if (unchanged_in(item, old_items)) continue;
    auto change = insert_change(field, doc_hash, item, time, identity);
    if (!change) return std::unexpected(change.error());
    changes.push_back(std::move(*change));
  }
  return changes;
}

std::expected<std::vector<RenderChange>, StoreError> temporal_changes(
    const std::vector<TemporalField>& fields, const Hash& doc_hash, const Document* old_doc,
    const Document* new_doc, std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity) {
  std::vector<RenderChange> all;
  for (const TemporalField& field : fields) {
    // A missing document and a missing field both end as null, which counts as no items. Without a
    // new document each keyed item is archived.
    const cbor::Value* old_array = old_doc != nullptr ? old_doc->get(field.field) : nullptr;
    const cbor::Value* new_array = new_doc != nullptr ? new_doc->get(field.field) : nullptr;
    auto changes = dispatch_temporal_diff(field, doc_hash, old_array, new_array, time, identity);
    if (!changes) return std::unexpected(changes.error());
    for (RenderChange& change : *changes) all.push_back(std::move(change));
  }
  return all;
}

}  // namespace document_store
