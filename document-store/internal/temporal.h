// Temporal fields: array fields whose items are also kept as rows with a
// history (added at/by, removed at/by) in a table of their own. Each stored
// version is compared with the one before it; the differences become
// TemporalInsert and TemporalArchive render changes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/render_handler.h"
#include "document-store/schema.h"
#include "document-store/store_error.h"

namespace document_store {

// The changes of one temporal array between two versions: removals of items
// that disappeared or changed (old order), then additions of items that
// appeared or changed (new order). `old_array` and `new_array` are the
// field's values, absent when the version lacks the field or is absent;
// anything but an array holds no items. Fails only when an added item
// cannot be encoded (InvalidFieldShape).
std::expected<std::vector<RenderChange>, StoreError> dispatch_temporal_diff(
    const TemporalField& field, const Hash& doc_hash, const cbor::Value* old_array,
    const cbor::Value* new_array, std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity);

// The changes of every temporal field in `fields` order between `old_doc`
// and `new_doc` (either absent). The first failure drops everything.
std::expected<std::vector<RenderChange>, StoreError> temporal_changes(
    const std::vector<TemporalField>& fields, const Hash& doc_hash, const Document* old_doc,
    const Document* new_doc, std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity);

}  // namespace document_store
