// Write validation: whether one change to one document is allowed by the
// write rules that govern it. Deny by default: a changed path without a
// rule is refused.
//
// A document without a parent is governed by its own `write` map; a child
// (a document whose `parent` holds a byte string) by the "$child" rules of
// its parent, fetched through the store's ParentFetcher.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/permission.h"
#include "document-store/persistence.h"
#include "document-store/store_error.h"

namespace document_store {

enum class ChangeType { Set = 0, Delete = 1, ArrayAdd = 2, ArrayRemove = 3 };
// "Set", "Delete", "ArrayAdd", "ArrayRemove".
std::string_view change_type_name(ChangeType type);

struct PathChange {
  std::string path;
  ChangeType type = ChangeType::Set;

  bool operator==(const PathChange&) const = default;
};

// The changed paths between two versions: map keys by dotted path, array
// elements by "path[index]" (removals first, then additions, without looking
// inside elements), anything else replaced as a whole.
struct Diff {
  std::vector<PathChange> changes;

  static Diff compute(const cbor::Value& old_value, const cbor::Value& new_value);
};

// The rule for a changed path: the path itself; for "p[i]" then "p[*]" and
// "p"; then each shorter dotted prefix; then "*".
std::optional<FieldRule> lookup_rule(const FieldRuleSource& source, std::string_view path);

// Whether every entry of a condition map holds: each key is a dotted path
// into `doc` (into `parent` when it starts with "^") whose value equals the
// entry's value. Anything but a map never holds.
bool matches_unless(const cbor::Value& condition, const cbor::Value& doc, const cbor::Value* parent);

// The parent lookup handed to one validation: the store's fetcher and a
// slot that keeps the parent once fetched.
class ParentLookup {
 public:
  ParentLookup() = default;
  explicit ParentLookup(std::shared_ptr<ParentFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  // The parent stored under `parent`; absent without a fetcher.
  const std::optional<Document>& fetch(std::span<const std::uint8_t> parent);

 private:
  std::shared_ptr<ParentFetcher> fetcher_;
  std::optional<cbor::Bytes> cached_key_;
  std::optional<Document> cached_;
};

// The violations of one change, in the order found; empty means allowed.
// create: `new_doc` only (asked for child documents; a document without a
// parent is governed by its type schema, so nothing is checked); delete:
// `old_doc` only; edit: both. `rules` is the current version's `write` map,
// read for documents without a parent.
//
// A change to `share` (or anything under it) is allowed only to the
// document's author (the current version's `uid`) or to a writer who holds
// the document's "$delete" permission: sharing decides who reads a document,
// which is its owners' call, whatever its field rules say.
//
// An edit never changes `uid`. A map set, replaced or removed whole is also
// judged at every path inside it that a rule names. An edit that changes
// `parent` is also judged as a removal from the old parent and as a create
// under the new one, for the author and for the writer.
std::vector<WriteViolation> validate_write(const Document* old_doc, const Document* new_doc,
                                           const cbor::Map& rules, std::span<const std::uint8_t> uid,
                                           ParentLookup& lookup);

}  // namespace document_store
