// The flattened content of a document's rendered row: what the per-type
// tables keep for queries. A pure function, so the store and the rendered
// tables agree on it.
#pragma once

#include <cstdint>
#include <span>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/schema.h"

namespace document_store {

// Every text-keyed entry of `doc` in its order, except those under the keys
// `_id`, `root`, `prev`, `time`, `luid`, `_type`, `signed`, `update`,
// `createdAt` and `updatedAt`; then the created time (the document's own
// `time`, 0 when it has none), the updated time `update_time`, each under
// its render key (left out when omitted), and last `luid` as a byte string.
cbor::Value render_flat(const Document& doc, const RenderKey& created_key, const RenderKey& updated_key,
                        std::uint64_t update_time, std::span<const std::uint8_t> luid);

}  // namespace document_store
