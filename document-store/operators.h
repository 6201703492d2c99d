// Filters and update operators over dotted field paths.
//
// Three equalities live here on purpose, each for its own caller:
//   values_equal          - filters' final comparison and the update
//                           operators; maps compare regardless of entry order;
//   values_exactly_equal  - element search of an edit filter; same kind and
//                           content, maps entry by entry in order;
// and the persistence layer's own find equality (see persistence.h).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/store_error.h"

namespace document_store {

// ---- Filters ---------------------------------------------------------------

struct FilterPredicate {
  enum class Kind { Eq, IsNull, HasKey, In };

  Kind kind = Kind::Eq;
  std::string path;
  cbor::Value value;                // Eq
  std::string key;                  // HasKey
  std::vector<cbor::Value> values;  // In

  static FilterPredicate eq(std::string path, cbor::Value value);
  static FilterPredicate is_null(std::string path);
  static FilterPredicate has_key(std::string path, std::string key);
  static FilterPredicate in(std::string path, std::vector<cbor::Value> values);

  // Kind name and operands, e.g. HasKey("share.users", "ab12") or
  // In("n", [Integer(1)]), as error texts show a predicate.
  std::string debug() const;
};

// An ordered list of predicates; the empty filter selects everything.
class Filter {
 public:
  Filter() = default;

  // Builders: each appends one predicate and returns the filter (a copy
  // when called on a filter that is kept).
  Filter eq(std::string path, cbor::Value value) &&;
  Filter by_hash(const Hash& hash) &&;      // Eq on "hash" with the 32 bytes
  Filter by_parent(const Hash& parent) &&;  // Eq on "parent" with the 32 bytes
  Filter has_key(std::string path, std::string key) &&;
  Filter with(FilterPredicate predicate) &&;
  Filter eq(std::string path, cbor::Value value) const& { return Filter(*this).eq(std::move(path), std::move(value)); }
  Filter by_hash(const Hash& hash) const& { return Filter(*this).by_hash(hash); }
  Filter by_parent(const Hash& parent) const& { return Filter(*this).by_parent(parent); }
  Filter has_key(std::string path, std::string key) const& {
    return Filter(*this).has_key(std::move(path), std::move(key));
  }
  Filter with(FilterPredicate predicate) const& { return Filter(*this).with(std::move(predicate)); }

  const std::vector<FilterPredicate>& predicates() const { return predicates_; }
  bool empty() const { return predicates_.empty(); }

 private:
  std::vector<FilterPredicate> predicates_;
};

// The array element an edit filter's predicate picked.
struct PositionalMatch {
  std::string array_path;  // segments up to the array, joined with '.'
  std::uint64_t index = 0;
  bool operator==(const PositionalMatch&) const = default;
};

// Checks an edit filter against a document in memory: only Eq predicates, the
// one on "hash" skipped; returns the positional matches in filter order.
std::expected<std::vector<PositionalMatch>, FilterError> match_filter(const cbor::Value& doc,
                                                                      const Filter& filter);

// Arrays element-wise, maps as unordered sets of entries, everything else
// by values_exactly_equal (1 != 1.0, NaN != NaN).
bool values_equal(const cbor::Value& a, const cbor::Value& b);
// Same kind and same content; maps entry by entry in order, floats by IEEE.
bool values_exactly_equal(const cbor::Value& a, const cbor::Value& b);

// A segment addresses an array element when it is "0" or digits without a
// leading zero that fit in 64 bits.
std::optional<std::uint64_t> parse_index_segment(std::string_view segment);
// Splits at every '.', with no escaping; "" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path);

// ---- Updates ---------------------------------------------------------------

struct AddToSetValue {
  enum class Kind { One, Each };
  Kind kind = Kind::One;
  std::vector<cbor::Value> values;  // One: exactly one value

  static AddToSetValue one(cbor::Value v);
  static AddToSetValue each(std::vector<cbor::Value> vs);
  bool operator==(const AddToSetValue&) const = default;
};

// Update paths may have at most this many segments (the CBOR nesting limit),
// and an applied update may not nest the document deeper than it.
inline constexpr std::size_t kMaxPathSegments = cbor::kMaxDepth;

struct Update {
  std::vector<std::string> unset;  // operand order, repeats kept
  std::map<std::string, cbor::Value> set;
  std::map<std::string, std::int64_t> inc;
  std::map<std::string, cbor::Value> push;
  std::map<std::string, cbor::Value> pull;
  std::map<std::string, std::vector<cbor::Value>> pull_all;
  std::map<std::string, AddToSetValue> add_to_set;
  bool delete_ = false;  // "$delete"
  bool restore = false;  // "$restore"

  // Parses the map form (in operator keys and paths "@" reads as "$" and ":"
  // as "."; a value holding a key with either is refused); fails only with
  // Invalid.
  static std::expected<Update, OperatorError> from_cbor_map(const cbor::Value& value);
  // The map form, operators in fixed order, each only when not empty.
  cbor::Value to_cbor_map() const;

  bool empty() const;
  bool operator==(const Update&) const = default;
};

// The operator keys and the paths under them get each '@' replaced by '$',
// then each ':' by '.'. Keys inside the values are data and stay as they are.
cbor::Value normalize_update_keys(cbor::Value value);

// Why an update map cannot carry one of its values unchanged, or nothing: a
// map key holding '@' or ':' inside a value that $set, $push, $pull,
// $pullAll or $addToSet carries. Such keys were once read as '$' and '.',
// so a value holding one would be stored under another key by some reader:
// updates refuse them rather than rewrite them.
std::optional<std::string> uncarried_value_key(const cbor::Value& update);

// The new document, or nullopt when the update deletes. The input is not
// changed; on error nothing is.
std::expected<std::optional<Document>, OperatorError> apply(const Document& doc, const Update& update);

// Replaces each positional "$" segment by the index the edit filter picked.
// nullopt: no path holds "$" and the update is used as it is.
std::expected<std::optional<Update>, FilterError> resolve_positional(
    const Update& update, const std::vector<PositionalMatch>& matches);
std::expected<std::string, FilterError> substitute_positional(std::string_view path,
                                                              const std::vector<PositionalMatch>& matches);

// Path walks shared by the operators; both follow every segment but the
// last. ensure_parent_map appends an empty map under each missing key;
// find_parent_map creates nothing. Null when the walk meets anything else
// or ends on a non-map.
cbor::Map* ensure_parent_map(cbor::Value& root, std::string_view path);
cbor::Map* find_parent_map(cbor::Value& root, std::string_view path);
const cbor::Map* find_parent_map(const cbor::Value& root, std::string_view path);
// Replaces the value of the first entry with the text key, or appends one.
void set_map_entry(cbor::Map& map, std::string_view key, cbor::Value value);

}  // namespace document_store
