// The history of one document's temporal field: every element ever added,
// oldest first, with its removal (when and by whom) folded back in; and the
// two methods that answer it, schema.temporal and discussion.members.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backend/queries/conventions.h"

namespace ostrel_backend {

// The elements of `doc_hash` in the temporal table `table` (its rendered
// name), by ascending added_at. A table that cannot be queried (not made
// yet) gives none. Errors: "schema.temporal: {}" (the statement failed),
// "decode temporal row: {}" (a row that does not parse fails the whole call).
std::expected<cbor::Array, std::string> temporal_rows(RenderedDb& db, std::string_view table,
                                                     std::span<const std::uint8_t> doc_hash);

// [table: text, docHash: bytes]
void schema_temporal(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [hash: bytes]: the member history of a discussion.
void discussion_members(RenderedDb& db, cbor::Value args, sdk::Reply reply);

}  // namespace ostrel_backend
