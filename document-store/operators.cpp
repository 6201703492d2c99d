// Update operators: parsing the map form, writing it back, applying an
// update in its fixed phase order, and positional resolution.
//
// The phase order, entry order and arithmetic here are part of the stored
// format: every peer rebuilds a version by applying the logged update to the
// previous one, so they must give the same document everywhere.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "document-store/operators.h"

namespace document_store {

namespace {

using Entries = std::vector<std::pair<std::string, cbor::Value*>>;

constexpr std::string_view kEach = "$each";

// Returns the bare unexpected value, so one helper serves functions whose expected types differ
// but share OperatorError.
std::unexpected<OperatorError> invalid(std::string message) {
  return std::unexpected(OperatorError::invalid(std::move(message)));
}

// Replaces every occurrence, not just a leading one: "@set" becomes "$set" and "items:@:qty"
// becomes "items.$.qty".
void normalize_key(std::string& key) {
  std::replace(key.begin(), key.end(), '@', '$');
  std::replace(key.begin(), key.end(), ':', '.');
}

// Counts separators plus one, so "a.b.c" has three segments and an empty path has one. This needs
// no split, so an overlong path is refused before anything is allocated for its segments.
std::size_t segment_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

// The entries of an operator's operand, in map order. A path of more
// segments than the nesting limit is refused: walking it would build a
// document no encoder or peer could handle.
std::expected<Entries, OperatorError> operand_entries(std::string_view op, cbor::Value& operand) {
  cbor::Map* map = operand.if_map();
  if (map == nullptr) return invalid(fmt::format("{} must be a CBOR map", op));
  Entries entries;
  entries.reserve(map->size());
  for (auto& [key, value] : *map) {
    const std::string* path = key.if_text();
    if (path == nullptr) {
      return invalid(fmt::format("{} key must be text, got {}", op, cbor::debug_string(key)));
    }
    if (segment_count(*path) > kMaxPathSegments) {
      return invalid(fmt::format("{} path has more than {} segments", op, kMaxPathSegments));
    }
    // The path is copied but the value is only pointed to, so the operand must outlive the entries
    // and its map must not grow or shrink meanwhile. Callers may move the pointed-to values out.
    entries.emplace_back(*path, &value);
  }
  return entries;
}

// A linear scan, because entries keep their own order. Non-text keys are passed over, and if a key
// occurs twice the first entry is the one that is read and changed everywhere in these operators.
const cbor::Value* first_text_key(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    const std::string* text = k.if_text();
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

cbor::Value* first_text_key(cbor::Map& map, std::string_view key) {
  // Casting const away is sound here because the caller handed in a mutable map.
  return const_cast<cbor::Value*>(first_text_key(static_cast<const cbor::Map&>(map), key));
}

// Returns a view into `path`, or the whole path when it has no dot. Paired with the parent-map
// walk, this gives the key to read or write in that map.
std::string_view last_segment(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

bool has_positional_segment(std::string_view path) {
  for (std::string_view seg : split_path(path)) {
    if (seg == "$") return true;
  }
  return false;
}

// Walks a dotted path from `start` through maps only.
const cbor::Value* walk_maps(const cbor::Value& start, std::string_view path) {
  const cbor::Value* cur = &start;
  for (std::string_view seg : split_path(path)) {
    const cbor::Map* m = cur->if_map();
    if (m == nullptr) return nullptr;
    cur = first_text_key(*m, seg);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Whether `$pull`'s condition removes `element`.
bool pull_condition_holds(const cbor::Value& condition, const cbor::Value& element) {
  const cbor::Map* cond = condition.if_map();
  if (cond == nullptr) return values_equal(element, condition);
  for (const auto& [key, expected] : *cond) {
    const std::string* path = key.if_text();
    // A key that is not text cannot name a path, so the condition matches nothing instead of being
    // ignored, which would widen what is removed.
    if (path == nullptr) return false;
    const cbor::Value* reached = walk_maps(element, *path);
    if (reached == nullptr || !values_equal(*reached, expected)) return false;
  }
  return true;  // an empty condition removes everything
}

bool contains_equal(const cbor::Array& array, const cbor::Value& v) {
  return std::any_of(array.begin(), array.end(), [&](const cbor::Value& e) { return values_equal(e, v); });
}

}  // namespace

// ---- Parsing and writing -------------------------------------------------------

AddToSetValue AddToSetValue::one(cbor::Value v) {
  AddToSetValue a;
  a.kind = Kind::One;
  a.values.push_back(std::move(v));
  return a;
}

// The list may be empty. Applying an empty list to a missing field still creates that field as an
// empty array.
AddToSetValue AddToSetValue::each(std::vector<cbor::Value> vs) {
  AddToSetValue a;
  a.kind = Kind::Each;
  a.values = std::move(vs);
  return a;
}

// Rewrites two levels only, the operator names and the paths directly beneath them; values are
// left as they are. Keys that become equal, such as "@set" and "$set", remain separate entries
// here and are merged by Update::from_cbor_map.
cbor::Value normalize_update_keys(cbor::Value value) {
  cbor::Map* ops = value.if_map();
  if (ops == nullptr) return value;
  for (auto& [op, operand] : *ops) {
    if (op.is_text()) normalize_key(op.as_text());
    cbor::Map* paths = operand.if_map();
    if (paths == nullptr) continue;
    for (auto& entry : *paths) {
      if (entry.first.is_text()) normalize_key(entry.first.as_text());
    }
  }
  return value;
}

namespace {

bool holds_alias_character(std::string_view key) { return key.find_first_of("@:") != std::string_view::npos; }

// The first text key holding '@' or ':' in a map at any depth of `value`
// (maps inside arrays included, the content of a tag left alone).
const std::string* alias_key_in(const cbor::Value& value) {
  // Explicit stack: the value may come from a peer and be deep.
  std::vector<const cbor::Value*> stack{&value};
  while (!stack.empty()) {
    const cbor::Value* v = stack.back();
    stack.pop_back();
    if (const cbor::Map* m = v->if_map()) {
      // All keys of this map are tested before any nested value is visited. Values under non-text
      // keys are searched as well. The returned pointer refers into `value` and is good only while
      // that value lives.
      for (const auto& [key, val] : *m) {
        if (const std::string* text = key.if_text(); text != nullptr && holds_alias_character(*text)) return text;
        stack.push_back(&val);
      }
    } else if (const cbor::Array* a = v->if_array()) {
      for (const cbor::Value& e : *a) stack.push_back(&e);
    }
  }
  return nullptr;
}

// The "$each" array of an $addToSet operand (also written "@each").
const cbor::Value* each_operand(const cbor::Value& value) {
  const cbor::Map* m = value.if_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    const std::string* text = k.if_text();
    // The first "$each" key decides: if it holds an array, other keys beside it are ignored; if
    // not, the whole map counts as one plain value to add.
    if (text != nullptr && (*text == kEach || *text == "@each")) return v.is_array() ? &v : nullptr;
  }
  return nullptr;
}

}  // namespace

// Returns the refusal message for the first offending value, or nothing when the update may be
// parsed. Normalization stops at the paths, so an '@' or ':' deeper down would keep its spelling.
// {"$set": {"a": {"b:c": 1}}} is refused for the key 'b:c', while {"$set": {"a:b": 1}} passes
// because there the colon is in a path.
std::optional<std::string> uncarried_value_key(const cbor::Value& update) {
  const cbor::Map* ops = update.if_map();
  if (ops == nullptr) return std::nullopt;
  for (const auto& [op_key, operand] : *ops) {
    const std::string* raw = op_key.if_text();
    const cbor::Map* paths = operand.if_map();
    if (raw == nullptr || paths == nullptr) continue;
    // Works on a copy of the name, since this check sees the update before normalization and must
    // recognize "@set" as "$set".
    std::string op = *raw;
    normalize_key(op);
    // $inc and $unset are left out: the first accepts integers only and the second has its values
    // ignored, so neither can bring a nested key into a document.
    if (op != "$set" && op != "$push" && op != "$pull" && op != "$pullAll" && op != "$addToSet") continue;
    for (const auto& [path, value] : *paths) {
      const cbor::Value* carried = &value;
      if (op == "$addToSet") {
        // Looking only at the array keeps the accepted "@each" spelling from being reported as a
        // forbidden key itself.
        if (const cbor::Value* each = each_operand(value)) carried = each;
      }
      if (const std::string* key = alias_key_in(*carried)) {
        std::string where = path.is_text() ? path.as_text() : cbor::debug_string(path);
        normalize_key(where);
        return fmt::format("the value of {}.{} holds the key '{}': keys inside values cannot hold '@' or ':'", op,
                           where, *key);
      }
    }
  }
  return std::nullopt;
}

// Builds the typed form in three steps: refuse unusable value keys, normalize a copy, then sort
// each operand into its member. The caller's value is untouched, and an error returns no partial
// update.
std::expected<Update, OperatorError> Update::from_cbor_map(const cbor::Value& value) {
  if (auto reason = uncarried_value_key(value)) return invalid(std::move(*reason));
  cbor::Value normalized = normalize_update_keys(value);
  cbor::Map* ops = normalized.if_map();
  if (ops == nullptr) return invalid("update must be a CBOR map");

  Update u;
  for (auto& [key, operand] : *ops) {
    const std::string* op = key.if_text();
    if (op == nullptr) {
      return invalid(fmt::format("update operator key must be text, got {}", cbor::debug_string(key)));
    }
    // These three operators share one shape, path to arbitrary value, so they differ only in the
    // member they fill.
    std::map<std::string, cbor::Value>* target = nullptr;
    if (*op == "$set") target = &u.set;
    if (*op == "$push") target = &u.push;
    if (*op == "$pull") target = &u.pull;
    if (target != nullptr) {
      auto entries = operand_entries(*op, operand);
      if (!entries) return std::unexpected(std::move(entries.error()));
      // Assignment makes a later duplicate path replace the earlier one, for example when both
      // "a:b" and "a.b" were given. The values are moved out of the normalized copy, which is not
      // read again.
      for (auto& [path, v] : *entries) (*target)[path] = std::move(*v);
    } else if (*op == "$unset") {
      auto entries = operand_entries(*op, operand);
      if (!entries) return std::unexpected(std::move(entries.error()));
      // Only the path is kept. Unlike the map members, this list preserves the given order and any
      // duplicates.
      for (auto& entry : *entries) u.unset.push_back(std::move(entry.first));
    } else if (*op == "$inc") {
      auto entries = operand_entries(*op, operand);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (auto& [path, v] : *entries) {
        if (!v->is_integer()) return invalid(fmt::format("$inc.{} must be an integer", path));
        // The integer test comes first so that a number beyond the signed 64-bit range gets its
        // own message instead of being called a non-integer.
        auto delta = v->if_i64();
        if (!delta) {
          return invalid(fmt::format("$inc.{} value {} doesn't fit in i64", path,
                                     cbor::to_string(v->as_integer())));
        }
        u.inc[path] = *delta;
      }
    } else if (*op == "$pullAll") {
      auto entries = operand_entries(*op, operand);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (auto& [path, v] : *entries) {
        cbor::Array* values = v->if_array();
        if (values == nullptr) return invalid(fmt::format("$pullAll.{} must be an array", path));
        u.pull_all[path] = std::move(*values);
      }
    } else if (*op == "$addToSet") {
      auto entries = operand_entries(*op, operand);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (auto& [path, v] : *entries) {
        if (const cbor::Value* each = each_operand(*v)) {
          u.add_to_set[path] = AddToSetValue::each(each->as_array());
        } else {
          u.add_to_set[path] = AddToSetValue::one(std::move(*v));
        }
      }
    } else if (*op == "$delete") {
      // False or a non-boolean value leaves the flag clear and is not an error; $restore behaves
      // alike.
      if (operand.is_bool() && operand.as_bool()) u.delete_ = true;
    } else if (*op == "$restore") {
      if (operand.is_bool() && operand.as_bool()) u.restore = true;
    }
    // Any other key is not an operator of ours and is ignored.
  }
  return u;
}

// Writes operators in a fixed order and leaves out empty ones, so an empty update becomes an empty
// map. Paths come out sorted where the member is a std::map, while $unset keeps its list order.
// Keys are written in the '$' and '.' spelling.
cbor::Value Update::to_cbor_map() const {
  auto as_map = [](const std::map<std::string, cbor::Value>& m) {
    cbor::Map out;
    out.reserve(m.size());
    for (const auto& [path, v] : m) out.emplace_back(cbor::Value(path), v);
    return cbor::Value(std::move(out));
  };

  cbor::Map out;
  if (!set.empty()) out.emplace_back("$set", as_map(set));
  if (!unset.empty()) {
    cbor::Map m;
    // The parser reads only the paths of $unset, so the value beside each path carries no
    // information.
    for (const auto& path : unset) m.emplace_back(cbor::Value(path), cbor::Value(""));
    out.emplace_back("$unset", cbor::Value(std::move(m)));
  }
  if (!inc.empty()) {
    cbor::Map m;
    for (const auto& [path, delta] : inc) m.emplace_back(cbor::Value(path), cbor::Value(static_cast<cbor::i128>(delta)));
    out.emplace_back("$inc", cbor::Value(std::move(m)));
  }
  if (!push.empty()) out.emplace_back("$push", as_map(push));
  if (!pull.empty()) out.emplace_back("$pull", as_map(pull));
  if (!pull_all.empty()) {
    cbor::Map m;
    for (const auto& [path, values] : pull_all) m.emplace_back(cbor::Value(path), cbor::Value(cbor::Array(values)));
    out.emplace_back("$pullAll", cbor::Value(std::move(m)));
  }
  if (!add_to_set.empty()) {
    cbor::Map m;
    for (const auto& [path, a] : add_to_set) {
      // The two kinds must be written differently to survive a round trip: adding the single array
      // value [1, 2] is written as [1, 2], while adding 1 and 2 separately is written as {"$each":
      // [1, 2]}.
      if (a.kind == AddToSetValue::Kind::One) {
        m.emplace_back(cbor::Value(path), a.values.front());
      } else {
        cbor::Map each;
        each.emplace_back(cbor::Value(kEach), cbor::Value(cbor::Array(a.values)));
        m.emplace_back(cbor::Value(path), cbor::Value(std::move(each)));
      }
    }
    out.emplace_back("$addToSet", cbor::Value(std::move(m)));
  }
  if (delete_) out.emplace_back("$delete", true);
  if (restore) out.emplace_back("$restore", true);
  return cbor::Value(std::move(out));
}

bool Update::empty() const {
  return unset.empty() && set.empty() && inc.empty() && push.empty() && pull.empty() && pull_all.empty() &&
         add_to_set.empty() && !delete_ && !restore;
}

// ---- Path walks ----------------------------------------------------------------

namespace {

// The one walk to the map holding a path's last segment: through maps by
// key and arrays by index. With `create`, a missing key gets an empty map;
// without it the walk changes nothing.
cbor::Map* walk_to_parent(cbor::Value& root, std::string_view path, bool create) {
  const std::vector<std::string_view> segments = split_path(path);
  cbor::Value* cur = &root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (cbor::Map* m = cur->if_map()) {
      cbor::Value* next = first_text_key(*m, segments[i]);
      if (next == nullptr) {
        if (!create) return nullptr;
        // A missing numeric segment also becomes a map key: creating the parent of "a.0.b" in an
        // empty document gives {"a": {"0": {}}}, not an array.
        m->emplace_back(cbor::Value(segments[i]), cbor::Value(cbor::Map{}));
        next = &m->back().second;
      }
      cur = next;
    } else if (cbor::Array* a = cur->if_array()) {
      auto index = parse_index_segment(segments[i]);
      // Arrays are never extended by a walk; an index at or past the end stops it even with
      // `create`.
      if (!index || *index >= a->size()) return nullptr;
      cur = &(*a)[*index];
    } else {
      return nullptr;
    }
  }
  return cur->if_map();
}

}  // namespace

cbor::Map* ensure_parent_map(cbor::Value& root, std::string_view path) {
  return walk_to_parent(root, path, true);
}

cbor::Map* find_parent_map(cbor::Value& root, std::string_view path) {
  return walk_to_parent(root, path, false);
}

const cbor::Map* find_parent_map(const cbor::Value& root, std::string_view path) {
  // Without `create` the walk writes nothing, so it may run on a const value.
  return walk_to_parent(const_cast<cbor::Value&>(root), path, false);
}

// Replacing in place keeps the entry's position, and a new key goes to the end. Entry order is
// part of what peers must reproduce, so erasing and appending again would give a different
// document.
void set_map_entry(cbor::Map& map, std::string_view key, cbor::Value value) {
  if (cbor::Value* existing = first_text_key(map, key)) {
    *existing = std::move(value);
    return;
  }
  map.emplace_back(cbor::Value(key), std::move(value));
}

// ---- apply -----------------------------------------------------------------------

namespace {

using ApplyResult = std::expected<void, OperatorError>;

ApplyResult apply_inc(cbor::Value& root, const std::map<std::string, std::int64_t>& inc) {
  for (const auto& [path, delta] : inc) {
    cbor::Map* parent = ensure_parent_map(root, path);
    // A path blocked by a scalar or an index out of range is skipped silently. Only an existing
    // target of the wrong type is an error, and $push and $addToSet follow the same rule.
    if (parent == nullptr) continue;
    const std::string_view key = last_segment(path);
    cbor::Value* current = first_text_key(*parent, key);
    if (current == nullptr) {
      // A missing field counts as zero, so it takes the delta itself.
      set_map_entry(*parent, key, cbor::Value(static_cast<cbor::i128>(delta)));
      continue;
    }
    if (!current->is_integer()) return std::unexpected(OperatorError::inc_non_numeric(path));
    // Two's-complement wrap in unsigned arithmetic: the conversions to and
    // from the unsigned type are modular, so nothing here can overflow.
    const auto sum = static_cast<std::uint64_t>(current->as_integer()) + static_cast<std::uint64_t>(delta);
    *current = cbor::Value(static_cast<cbor::i128>(static_cast<std::int64_t>(sum)));
  }
  return {};
}

// The map visits a path before its extensions, so setting "a" to {"x": 1} and "a.b" to 2 leaves a
// = {"x": 1, "b": 2}. In the reverse order the second write would wipe out the first.
void apply_set(cbor::Value& root, const std::map<std::string, cbor::Value>& set) {
  for (const auto& [path, value] : set) {
    if (cbor::Map* parent = ensure_parent_map(root, path)) set_map_entry(*parent, last_segment(path), value);
  }
}

void apply_unset(cbor::Value& root, const std::vector<std::string>& unset) {
  for (const auto& path : unset) {
    // The non-creating walk is needed here: removing "a.b" from a document without "a" must not
    // leave an empty "a" behind.
    cbor::Map* parent = find_parent_map(root, path);
    if (parent == nullptr) continue;
    const std::string_view key = last_segment(path);
    auto it = std::find_if(parent->begin(), parent->end(), [&](const cbor::Entry& e) {
      const std::string* text = e.first.if_text();
      return text != nullptr && *text == key;
    });
    // Removes the first entry with this key. The parent map stays even when this empties it.
    if (it != parent->end()) parent->erase(it);
  }
}

// The array a pull removes from; none when the path holds no array.
cbor::Array* existing_array(cbor::Value& root, std::string_view path) {
  cbor::Map* parent = find_parent_map(root, path);
  cbor::Value* field = parent != nullptr ? first_text_key(*parent, last_segment(path)) : nullptr;
  return field != nullptr ? field->if_array() : nullptr;
}

// Shared by $pull and $pullAll: `pulls` maps a path to a condition or to a list of values, and
// `matches(what, element)` says whether to remove. Remaining elements keep their order, and an
// array that loses every element stays in place as an empty array.
template <class Pulls, class Matches>
void apply_pulls(cbor::Value& root, const Pulls& pulls, Matches matches) {
  for (const auto& [path, what] : pulls) {
    if (cbor::Array* array = existing_array(root, path)) {
      std::erase_if(*array, [&](const cbor::Value& e) { return matches(what, e); });
    }
  }
}

// The value is appended whole, so pushing [1, 2] onto [0] gives [0, [1, 2]].
ApplyResult apply_push(cbor::Value& root, const std::map<std::string, cbor::Value>& push) {
  for (const auto& [path, value] : push) {
    cbor::Map* parent = ensure_parent_map(root, path);
    if (parent == nullptr) continue;
    const std::string_view key = last_segment(path);
    cbor::Value* field = first_text_key(*parent, key);
    if (field == nullptr) {
      set_map_entry(*parent, key, cbor::Value(cbor::Array{value}));
    } else if (cbor::Array* array = field->if_array()) {
      array->push_back(value);
    } else {
      return std::unexpected(OperatorError::push_non_array(path));
    }
  }
  return {};
}

ApplyResult apply_add_to_set(cbor::Value& root, const std::map<std::string, AddToSetValue>& add_to_set) {
  for (const auto& [path, candidates] : add_to_set) {
    cbor::Map* parent = ensure_parent_map(root, path);
    if (parent == nullptr) continue;
    const std::string_view key = last_segment(path);
    cbor::Value* field = first_text_key(*parent, key);
    cbor::Array fresh;
    // Points at the field's own array, or at `fresh` when the field is missing, so one loop serves
    // both cases.
    cbor::Array* array = &fresh;
    if (field != nullptr) {
      array = field->if_array();
      if (array == nullptr) return std::unexpected(OperatorError::add_to_set_non_array(path));
    }
    for (const auto& candidate : candidates.values) {
      // Candidates already appended take part in the comparison, so adding 2, 3, 3 to [1, 2] gives
      // [1, 2, 3]. Duplicates that were in the array beforehand are left alone.
      if (!contains_equal(*array, candidate)) array->push_back(candidate);
    }
    // Stored only after the loop, because until then a missing field has no array in the document.
    if (field == nullptr) set_map_entry(*parent, key, cbor::Value(std::move(fresh)));
  }
  return {};
}

}  // namespace

// An empty optional means the document is deleted, which is distinct from an error. Deletion takes
// precedence over the other operators, none of which are then run or checked. The `restore` flag
// has no effect here.
std::expected<std::optional<Document>, OperatorError> apply(const Document& doc, const Update& update) {
  if (update.delete_) return std::optional<Document>();

  // The operators apply in a fixed order, whatever order the update named them in.
  cbor::Value root = doc.value();
  if (auto r = apply_inc(root, update.inc); !r) return std::unexpected(std::move(r.error()));
  apply_set(root, update.set);
  apply_unset(root, update.unset);
  // Removal comes before insertion: pulling 1 and pushing 1 on [1, 1] gives [1], where the
  // opposite order would give an empty array.
  apply_pulls(root, update.pull, [](const cbor::Value& condition, const cbor::Value& e) {
    return pull_condition_holds(condition, e);
  });
  apply_pulls(root, update.pull_all, [](const auto& values, const cbor::Value& e) {
    return contains_equal(values, e);
  });
  if (auto r = apply_push(root, update.push); !r) return std::unexpected(std::move(r.error()));
  if (auto r = apply_add_to_set(root, update.add_to_set); !r) return std::unexpected(std::move(r.error()));

  // A result deeper than the reader's limit could be neither encoded for
  // peers nor read back; refuse it (the copy is released without recursion).
  if (nesting_depth(root) > cbor::kMaxDepth) {
    return invalid(fmt::format("update result nests deeper than {} levels", cbor::kMaxDepth));
  }
  return std::optional<Document>(Document(std::move(root)));
}

// ---- Positional resolution ----------------------------------------------------------

std::expected<std::string, FilterError> substitute_positional(std::string_view path,
                                                              const std::vector<PositionalMatch>& matches) {
  std::vector<std::string_view> segments = split_path(path);
  const auto dollars = std::count(segments.begin(), segments.end(), std::string_view("$"));
  if (dollars == 0) return std::string(path);
  if (dollars > 1) {
    return std::unexpected(FilterError::invalid(fmt::format("at most one positional $ per path: '{}'", path)));
  }
  const auto at = static_cast<std::size_t>(
      std::find(segments.begin(), segments.end(), std::string_view("$")) - segments.begin());
  // The "$" must follow the path of an array, and at the root there is no such path to look up.
  if (at == 0) {
    return std::unexpected(FilterError::invalid(fmt::format("cannot resolve $ at root of path '{}'", path)));
  }
  std::string prefix;
  for (std::size_t i = 0; i < at; ++i) {
    if (i > 0) prefix.push_back('.');
    prefix.append(segments[i]);
  }
  // The prefix must equal the recorded array path exactly. If several matches name the same array,
  // the first one is used.
  auto match = std::find_if(matches.begin(), matches.end(),
                            [&](const PositionalMatch& m) { return m.array_path == prefix; });
  if (match == matches.end()) {
    return std::unexpected(FilterError::invalid(fmt::format(
        "cannot resolve $ in '{}': no filter predicate matched an element of '{}'", path, prefix)));
  }
  // `segments` holds views, so the digits need a named string that lives until the join below has
  // finished.
  const std::string index = std::to_string(match->index);
  segments[at] = index;
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(segments[i]);
  }
  return out;
}

namespace {

template <class V>
std::expected<void, FilterError> resolve_map(const std::map<std::string, V>& in, std::map<std::string, V>& out,
                                             const std::vector<PositionalMatch>& matches) {
  // Taken in path order, so of two paths that resolve alike the later wins.
  for (const auto& [path, value] : in) {
    auto resolved = substitute_positional(path, matches);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // With a match at index 0, "items.$.q" and "items.0.q" resolve to the same path; '$' sorts
    // before '0', so the value given with the explicit index is kept.
    out[std::move(*resolved)] = value;
  }
  return {};
}

}  // namespace

// An empty optional means that no path holds a "$" and the given update can be used as it stands.
// Otherwise the result is a complete copy with every path resolved, and the first path that cannot
// be resolved fails the whole call.
std::expected<std::optional<Update>, FilterError> resolve_positional(const Update& update,
                                                                     const std::vector<PositionalMatch>& matches) {
  auto any_in = [](const auto& m) {
    return std::any_of(m.begin(), m.end(), [](const auto& e) { return has_positional_segment(e.first); });
  };
  const bool positional = any_in(update.set) || any_in(update.inc) || any_in(update.push) ||
                          any_in(update.pull) || any_in(update.pull_all) || any_in(update.add_to_set) ||
                          std::any_of(update.unset.begin(), update.unset.end(),
                                      [](const std::string& p) { return has_positional_segment(p); });
  if (!positional) return std::optional<Update>();

  Update out;
  // The flags have no path to resolve but must be copied, since the result stands in for the whole
  // update.
  out.delete_ = update.delete_;
  out.restore = update.restore;
  if (auto r = resolve_map(update.set, out.set, matches); !r) return std::unexpected(std::move(r.error()));
  if (auto r = resolve_map(update.inc, out.inc, matches); !r) return std::unexpected(std::move(r.error()));
  if (auto r = resolve_map(update.push, out.push, matches); !r) return std::unexpected(std::move(r.error()));
  if (auto r = resolve_map(update.pull, out.pull, matches); !r) return std::unexpected(std::move(r.error()));
  if (auto r = resolve_map(update.pull_all, out.pull_all, matches); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = resolve_map(update.add_to_set, out.add_to_set, matches); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // `unset` is a list, so its paths are resolved separately in their given order, and two that
  // resolve alike are both kept; apply_unset takes them one after the other.
  for (const auto& path : update.unset) {
    auto resolved = substitute_positional(path, matches);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.unset.push_back(std::move(*resolved));
  }
  return std::optional<Update>(std::move(out));
}

}  // namespace document_store
