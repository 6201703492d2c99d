// Rendering: the batch of changes a completed write hands to the render
// handler, which keeps the per-type tables in step with the heads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/store_error.h"

namespace document_store {

struct RenderChange {
  // Insert or replace the row of document `hash` (the tree's root).
  struct Upsert {
    cbor::Value content;  // the flattened row
    Hash hash;
    std::string doc_type;
    bool operator==(const Upsert&) const = default;
  };
  // Remove the row of document `hash`.
  struct Delete {
    std::string doc_type;
    Hash hash;
    bool operator==(const Delete&) const = default;
  };
  // Add one open row to a temporal table.
  struct TemporalInsert {
    cbor::Value row;  // hash, docHash, addedAt, addedBy? and the item's entries
    std::string table;
    bool operator==(const TemporalInsert&) const = default;
  };
  // Close the open row of `doc_hash` whose item entry `key_field` equals `key_value`.
  struct TemporalArchive {
    std::string table;
    Hash doc_hash;
    std::string key_field;
    cbor::Value key_value;
    std::uint64_t removed_at = 0;
    std::optional<cbor::Bytes> removed_by;
    bool operator==(const TemporalArchive&) const = default;
  };

  // Remove every row of `doc_hash` from a temporal table, open or closed:
  // the first step of building a document's rows again from its history.
  struct TemporalClear {
    std::string table;
    Hash doc_hash;
    bool operator==(const TemporalClear&) const = default;
  };

  std::variant<Upsert, Delete, TemporalInsert, TemporalArchive, TemporalClear> change;

  RenderChange(Upsert c) : change(std::move(c)) {}
  RenderChange(Delete c) : change(std::move(c)) {}
  RenderChange(TemporalInsert c) : change(std::move(c)) {}
  RenderChange(TemporalArchive c) : change(std::move(c)) {}
  RenderChange(TemporalClear c) : change(std::move(c)) {}
  bool operator==(const RenderChange&) const = default;
};

class RenderHandler {
 public:
  virtual ~RenderHandler() = default;
  // Applies the changes in batch order; an error is a text.
  virtual std::expected<void, std::string> render(std::span<const RenderChange> batch) = 0;
};

// Hands a write's batch to the handler, if there is one and the batch is not
// empty; a failure text becomes StoreError RenderHandler.
std::expected<void, StoreError> render_changes(RenderHandler* handler, std::vector<RenderChange> batch);

}  // namespace document_store
