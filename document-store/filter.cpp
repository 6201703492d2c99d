// Filters: builders, the in-memory matcher of edit filters, and the
// equalities filters and update operators share.
#include <fmt/format.h>

#include <utility>

#include "document-store/internal/debug_text.h"
#include "document-store/operators.h"

namespace document_store {

// ---- Predicates and builders ----------------------------------------------

FilterPredicate FilterPredicate::eq(std::string path, cbor::Value value) {
  // Each builder fills just the fields its kind uses and leaves the others at their defaults, so
  // kind must be read before value, key or values.
  FilterPredicate p;
  p.kind = Kind::Eq;
  p.path = std::move(path);
  p.value = std::move(value);
  return p;
}

FilterPredicate FilterPredicate::is_null(std::string path) {
  FilterPredicate p;
  p.kind = Kind::IsNull;
  p.path = std::move(path);
  return p;
}

FilterPredicate FilterPredicate::has_key(std::string path, std::string key) {
  FilterPredicate p;
  p.kind = Kind::HasKey;
  p.path = std::move(path);
  p.key = std::move(key);
  return p;
}

FilterPredicate FilterPredicate::in(std::string path, std::vector<cbor::Value> values) {
  FilterPredicate p;
  p.kind = Kind::In;
  p.path = std::move(path);
  p.values = std::move(values);
  return p;
}

std::string FilterPredicate::debug() const {
  switch (kind) {
    case Kind::Eq: return fmt::format("Eq({}, {})", debug_quote(path), cbor::debug_string(value));
    case Kind::IsNull: return fmt::format("IsNull({})", debug_quote(path));
    case Kind::HasKey: return fmt::format("HasKey({}, {})", debug_quote(path), debug_quote(key));
    case Kind::In: {
      std::string list;
      for (const auto& v : values) {
        if (!list.empty()) list += ", ";
        list += cbor::debug_string(v);
      }
      return fmt::format("In({}, [{}])", debug_quote(path), list);
    }
  }
  return {};
}

Filter Filter::eq(std::string path, cbor::Value value) && {
  return std::move(*this).with(FilterPredicate::eq(std::move(path), std::move(value)));
}

Filter Filter::by_hash(const Hash& hash) && {
  // match_filter skips this path, so the document must already have been picked by its hash.
  return std::move(*this).eq(std::string(keys::kHash), cbor::Value::bytes(hash.span()));
}

Filter Filter::by_parent(const Hash& parent) && {
  return std::move(*this).eq(std::string(keys::kParent), cbor::Value::bytes(parent.span()));
}

Filter Filter::has_key(std::string path, std::string key) && {
  return std::move(*this).with(FilterPredicate::has_key(std::move(path), std::move(key)));
}

Filter Filter::with(FilterPredicate predicate) && {
  // Builders run on an expiring Filter and hand it on by move, so calls chain from a temporary, as
  // in Filter().by_hash(h); a named filter has to go through std::move and is spent afterwards.
  predicates_.push_back(std::move(predicate));
  return std::move(*this);
}

// ---- Paths -----------------------------------------------------------------

std::vector<std::string_view> split_path(std::string_view path) {
  // The result has at least one segment: an empty path gives one empty segment, and a..b gives a,
  // an empty one and b. The segments are views, so the text behind path must outlive them.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_index_segment(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  // One spelling per index: 0 and 10 are indexes, 00 and 01 are not.
  if (segment.size() > 1 && segment[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, digit 5 still fits and gives 18446744073709551615; digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// ---- Equalities ------------------------------------------------------------

bool values_exactly_equal(const cbor::Value& a, const cbor::Value& b) { return a == b; }

bool values_equal(const cbor::Value& a, const cbor::Value& b) {
  // Arrays compare in order, maps in any order, and both rules reach down through nested arrays
  // and maps. Other values, tags with their contents included, go to the exact comparison.
  if (const cbor::Array* xs = a.if_array()) {
    const cbor::Array* ys = b.if_array();
    if (ys == nullptr || xs->size() != ys->size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!values_equal((*xs)[i], (*ys)[i])) return false;
    }
    return true;
  }
  const cbor::Map* xm = a.if_map();
  const cbor::Map* ym = b.if_map();
  if (xm != nullptr && ym != nullptr) {
    // Needed because the loop looks in one direction only: without it {a:1} would equal {a:1,
    // b:2}.
    if (xm->size() != ym->size()) return false;
    for (const auto& [xk, xv] : *xm) {
      bool found = false;
      for (const auto& [yk, yv] : *ym) {
        if (values_equal(xk, yk) && values_equal(xv, yv)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  return values_exactly_equal(a, b);
}

// ---- Matching an edit filter -------------------------------------------------

namespace {

const cbor::Value* map_lookup(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    // The first entry with the key wins, and keys that are not text are passed over.
    const std::string* text = k.if_text();
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

std::string join_segments(const std::vector<std::string_view>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('.');
    out.append(segments[i]);
  }
  return out;
}

// Walks `segments[from..]` from `start` through maps (by key) and arrays (by
// canonical index only); null when any step fails.
const cbor::Value* walk_rest(const cbor::Value& start, const std::vector<std::string_view>& segments,
                             std::size_t from) {
  const cbor::Value* cur = &start;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (const cbor::Map* m = cur->if_map()) {
      cur = map_lookup(*m, segments[i]);
    } else if (const cbor::Array* a = cur->if_array()) {
      auto index = parse_index_segment(segments[i]);
      // No element search here: in an array below the one being searched, a segment that is not an
      // index within range ends the walk.
      cur = (index && *index < a->size()) ? &(*a)[*index] : nullptr;
    } else {
      cur = nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace

std::expected<std::vector<PositionalMatch>, FilterError> match_filter(const cbor::Value& doc,
                                                                      const Filter& filter) {
  std::vector<PositionalMatch> matches;
  for (const FilterPredicate& p : filter.predicates()) {
    // Checked ahead of the hash exception, so a HasKey or In predicate on hash is refused too.
    if (p.kind != FilterPredicate::Kind::Eq) {
      return std::unexpected(
          FilterError::invalid("edit filters support only equality predicates, got " + p.debug()));
    }
    if (p.path == keys::kHash) continue;  // it chose the document

    const std::vector<std::string_view> segments = split_path(p.path);
    const cbor::Value* cur = &doc;
    bool settled = false;
    for (std::size_t k = 0; k < segments.size() && !settled; ++k) {
      const std::string_view seg = segments[k];
      if (const cbor::Map* m = cur->if_map()) {
        cur = map_lookup(*m, seg);
        // A missing field is a mismatch even when the predicate asks for null.
        if (cur == nullptr) {
          return std::unexpected(
              FilterError::mismatch(fmt::format("'{}' does not match: no field '{}'", p.path, seg)));
        }
      } else if (const cbor::Array* a = cur->if_array()) {
        // An index names its element outright, so the walk goes on from there and no positional
        // match is recorded.
        if (auto index = parse_index_segment(seg)) {
          if (*index >= a->size()) {
            return std::unexpected(FilterError::mismatch(
                fmt::format("'{}' does not match: index {} out of range", p.path, *index)));
          }
          cur = &(*a)[*index];
          continue;
        }
        // Element search: the first element on which the rest of the path
        // leads to exactly the predicate's value.
        const std::string array_path = join_segments(segments, k);
        for (std::size_t i = 0; i < a->size(); ++i) {
          // For items.sku = 2 on {items: [{sku:1}, {sku:2}]}, k is 1 and array_path is items; the
          // walk starts at sku in each element, reaches 2 in the second and records items with
          // index 1.
          const cbor::Value* reached = walk_rest((*a)[i], segments, k);
          if (reached != nullptr && values_exactly_equal(*reached, p.value)) {
            matches.push_back(PositionalMatch{array_path, i});
            // Ends the outer loop as well: walk_rest has already used up the remaining segments.
            settled = true;
            break;
          }
        }
        if (!settled) {
          return std::unexpected(FilterError::mismatch(
              fmt::format("'{}' does not match: no element of '{}' matches", p.path, array_path)));
        }
      } else {
        return std::unexpected(FilterError::mismatch(
            fmt::format("'{}' does not match: '{}' traverses a non-container", p.path, seg)));
      }
    }
    // After an element search cur still points at the array, so it must not be compared again. A
    // path that stops at an array compares the array whole: tags = "a" does not match ["a", "b"].
    if (!settled && !values_equal(*cur, p.value)) {
      return std::unexpected(FilterError::mismatch(fmt::format("'{}' does not match", p.path)));
    }
  }
  // One entry for each predicate settled by a search, in predicate order; an empty list is still a
  // match.
  return matches;
}

}  // namespace document_store
