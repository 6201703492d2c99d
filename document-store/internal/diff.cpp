/*
 * Compares two document contents and gathers the differences as set and unset paths. diff_value
 * judges one pair of values and sends arrays of equal length and pairs of maps to helpers that
 * call it back one level deeper. Paths grow on the way back up, as each level puts its own key or
 * index in front of what the nested step found. A level with too many changes asks for a whole
 * replacement, which a map turns into one set and an array passes further up. diff_update turns
 * the final step into an Update.
 */
#include "document-store/internal/diff.h"

#include <algorithm>
#include <array>

namespace document_store {
namespace {

std::string join_path(std::string_view prefix, std::string_view rest) {
  std::string path;
  path.reserve(prefix.size() + 1 + rest.size());
  path.append(prefix);
  path.push_back('.');
  path.append(rest);
  return path;
}

// Moves the changes of a nested step under `prefix`, counting each one.
void absorb(ValueDiff& into, ValueDiff&& nested, std::string_view prefix, std::size_t& counter) {
  // Nested paths are relative to the nested value, so under prefix "a" a set of "b.c" becomes
  // "a.b.c".
  for (auto& [path, value] : nested.sets) {
    into.sets.emplace_back(join_path(prefix, path), std::move(value));
    ++counter;
  }
  for (auto& path : nested.unsets) {
    into.unsets.push_back(join_path(prefix, path));
    ++counter;
  }
}

bool has_unaddressable_key(const cbor::Map& map) {
  return std::any_of(map.begin(), map.end(), [](const cbor::Entry& e) {
    return e.first.is_text() && is_unaddressable_key(e.first.as_text());
  });
}

// Of a repeated key the first entry counts; the result points into the map, or is null when no
// text key matches.
const cbor::Value* first_with_text_key(const cbor::Map& map, const std::string& key) {
  for (const auto& [k, v] : map) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Indexes both arrays by the old size, so the sizes must be equal; diff_value checks that before
// calling.
ValueDiff diff_arrays(const cbor::Array& old_items, const cbor::Array& new_items,
                      const DiffLimits& limits, std::size_t depth) {
  ValueDiff out;
  std::size_t counter = 0;
  for (std::size_t i = 0; i < old_items.size(); ++i) {
    ValueDiff element = diff_value(old_items[i], new_items[i], limits, depth + 1);
    // Setting "arr.i" would name an array element as the key to set, which
    // the update operators ignore: the change would be logged but never
    // applied. Replace the array instead.
    if (element.whole) return ValueDiff::replace_whole();
    absorb(out, std::move(element), std::to_string(i), counter);
    // With a limit of 3, three changes stay as separate paths and a fourth replaces the array.
    if (counter > limits.max_changes) return ValueDiff::replace_whole();
  }
  return out;
}

// Works in two passes: the old map yields removed and changed keys, then the new map yields the
// added ones.
ValueDiff diff_maps(const cbor::Map& old_map, const cbor::Map& new_map, const DiffLimits& limits,
                    std::size_t depth) {
  // Keys that a path cannot name are carried inside a whole value instead.
  if (has_unaddressable_key(old_map) || has_unaddressable_key(new_map)) {
    return ValueDiff::replace_whole();
  }
  ValueDiff out;
  std::size_t counter = 0;
  // Holds pointers to the key strings inside old_map, so that map must not change during the call.
  std::vector<const std::string*> seen;
  seen.reserve(old_map.size());
  for (const auto& [key, old_value] : old_map) {
    if (!key.is_text()) continue;
    const std::string& k = key.as_text();
    seen.push_back(&k);
    const cbor::Value* new_value = first_with_text_key(new_map, k);
    if (new_value == nullptr) {
      out.unsets.push_back(k);
      ++counter;
    } else if (!(old_value == *new_value)) {
      ValueDiff nested = diff_value(old_value, *new_value, limits, depth + 1);
      if (nested.whole) {
        // A value replaced whole counts as one change, however much it holds.
        out.sets.emplace_back(k, *new_value);
        ++counter;
      } else {
        absorb(out, std::move(nested), k, counter);
      }
    }
    if (counter > limits.max_changes) return ValueDiff::replace_whole();
  }
  for (const auto& [key, new_value] : new_map) {
    if (!key.is_text()) continue;
    const std::string& k = key.as_text();
    bool remembered = std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return *s == k; });
    if (remembered) continue;
    out.sets.emplace_back(k, new_value);
    ++counter;
    if (counter > limits.max_changes) return ValueDiff::replace_whole();
  }
  return out;
}

}  // namespace

bool is_unaddressable_key(std::string_view key) {
  return key == "$" || key.find_first_of(".@:") != std::string_view::npos;
}

ValueDiff diff_value(const cbor::Value& old_value, const cbor::Value& new_value,
                     const DiffLimits& limits, std::size_t depth) {
  // Depth is tested before equality, so at the limit even equal values ask for replacement.
  // diff_maps compares values before descending but diff_arrays does not: with a max_depth of 10,
  // an array at depth 9 that differs is replaced whole.
  if (depth >= limits.max_depth) return ValueDiff::replace_whole();
  if (old_value == new_value) return ValueDiff{};
  if (old_value.is_array() && new_value.is_array() &&
      old_value.as_array().size() == new_value.as_array().size()) {
    return diff_arrays(old_value.as_array(), new_value.as_array(), limits, depth);
  }
  if (old_value.is_map() && new_value.is_map()) {
    return diff_maps(old_value.as_map(), new_value.as_map(), limits, depth);
  }
  // Values of different kinds, arrays of different lengths and unequal scalars end here.
  return ValueDiff::replace_whole();
}

std::optional<Update> diff_update(const cbor::Value& old_content, const cbor::Value& new_content,
                                  const DiffLimits& limits) {
  ValueDiff step = diff_value(old_content, new_content, limits, 0);
  Update update;
  if (step.whole) {
    const cbor::Map* new_map = new_content.if_map();
    if (new_map == nullptr) return update;
    for (const auto& [key, value] : *new_map) {
      if (key.is_text()) update.set[key.as_text()] = value;
    }
    // A whole replacement must also drop what the new content left out,
    // or a save would silently keep removed fields.
    static constexpr std::array<std::string_view, 3> kNeverRemoved = {"uid", "write", "share"};
    if (const cbor::Map* old_map = old_content.if_map()) {
      for (const auto& [key, value] : *old_map) {
        if (!key.is_text()) continue;
        const std::string& k = key.as_text();
        if (std::find(kNeverRemoved.begin(), kNeverRemoved.end(), k) != kNeverRemoved.end()) continue;
        if (first_with_text_key(*new_map, k) != nullptr) continue;
        // Keeps a key that the old content repeats from being listed twice.
        if (std::find(update.unset.begin(), update.unset.end(), k) != update.unset.end()) continue;
        update.unset.push_back(k);
      }
    }
    return update;
  }
  if (step.sets.empty() && step.unsets.empty()) return std::nullopt;
  for (auto& [path, value] : step.sets) update.set[path] = std::move(value);
  update.unset = std::move(step.unsets);
  return update;
}

}  // namespace document_store
