// Filters over the document heads as SQL: the WHERE clause of the queries
// on `_ds_documents`, with every value (and every JSON path but the two the
// expression indexes are built on) bound as a parameter.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/operators.h"
#include "document-store/sqlite/connection.h"

namespace document_store::sqlite {

struct MasterWhere {
  std::string sql;                 // empty for no predicates
  std::vector<SqlValue> params;    // in placeholder order
  // Whether a clause is equality (or In) on the parent, which the parent
  // index serves with the whole head: a parent's children are few, so
  // they are read there and sorted rather than found by walking another
  // index in rowid order.
  bool by_parent = false;
};

// The two JSON paths written into the SQL text as literals, exactly as the
// expression indexes of `_ds_documents` spell them, so equality on the
// type and on the parent uses those indexes.
inline constexpr std::string_view kTypePath = "$._type";
inline constexpr std::string_view kParentBufPath = "$.parent.__buf";

// The predicates joined with " AND " in filter order. A predicate no SQL
// can express (a value kind with no equality, an empty In list) becomes
// "0", which matches nothing. Refuses, with a text naming it, a field path
// whose dot-separated segments are not non-empty runs of [A-Za-z0-9_$], and
// a HasKey key that is not lower-case hex.
std::expected<MasterWhere, std::string> build_master_where(
    std::span<const FilterPredicate> predicates);

}  // namespace document_store::sqlite
