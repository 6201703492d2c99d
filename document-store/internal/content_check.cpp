/*
 * Walks a CBOR value for the first map or integer that JSON would give back as something else, and
 * separately asks the JSON conversion whether it refuses the value outright. The walk takes one
 * pending value at a time, judges a map before its children, and queues only children that could
 * fail or hold something that fails. Both checks answer with a reason, or with nothing when they
 * have no objection.
 */
#include "document-store/internal/content_check.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/internal/json.h"

namespace document_store {
namespace {

struct Pending {
  const cbor::Value* value;
  std::string path;
};

std::string place(const std::string& path) {
  return path.empty() ? std::string("the document") : fmt::format("'{}'", path);
}

std::string child_path(const std::string& path, std::string_view segment) {
  if (path.empty()) return std::string(segment);
  std::string out;
  out.reserve(path.size() + 1 + segment.size());
  out.append(path).push_back('.');
  out.append(segment);
  return out;
}

std::optional<std::string> check_map(const cbor::Map& map, const std::string& path) {
  // Must come before the size shortcut below, which lets every other single-entry map through.
  if (map.size() == 1 && map[0].first.is_text() && map[0].first.as_text() == "__buf") {
    return fmt::format("map at {} holds only the key '__buf', which reads back as a byte string",
                       place(path));
  }
  if (map.size() < 2) return std::nullopt;
  std::unordered_set<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) {
    // Non-text keys are passed over here; unstorable_reason reports them, because the JSON
    // conversion refuses them.
    if (!key.is_text()) continue;
    if (!keys.insert(key.as_text()).second) {
      return fmt::format("map at {} repeats the key '{}'", place(path), key.as_text());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unfaithful_map_reason(const cbor::Value& value) {
  // Depth first, in document order, with an explicit stack: contents may be
  // nested deeper than the call stack allows.
  std::vector<Pending> stack;
  stack.push_back({&value, {}});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const cbor::Value& v = *item.value;
    if (const cbor::Map* map = v.if_map()) {
      if (auto reason = check_map(*map, item.path)) return reason;
      // Pushed in reverse so that the first entry is popped first: for {a: [..], b: [..]}, b goes
      // on the stack before a.
      for (auto it = map->rbegin(); it != map->rend(); ++it) {
        // Other kinds can neither fail a check nor contain a value that does.
        if (!it->second.is_map() && !it->second.is_array() && !it->second.is_tag() && !it->second.is_integer()) {
          continue;
        }
        std::string segment = it->first.is_text() ? it->first.as_text() : cbor::diagnostic(it->first);
        stack.push_back({&it->second, child_path(item.path, segment)});
      }
    } else if (const cbor::Array* array = v.if_array()) {
      for (std::size_t i = array->size(); i-- > 0;) {
        const cbor::Value& element = (*array)[i];
        if (!element.is_map() && !element.is_array() && !element.is_tag() && !element.is_integer()) continue;
        stack.push_back({&element, child_path(item.path, std::to_string(i))});
      }
    } else if (v.is_tag()) {
      // A tag adds no path segment, so a problem inside it is reported at the tag's own place.
      stack.push_back({&v.as_tag().inner(), std::move(item.path)});
    } else if (v.is_integer() && !v.if_u64() && !v.if_i64()) {
      return fmt::format("the integer {} at {} does not fit in 64 bits", cbor::to_string(v.as_integer()),
                         place(item.path));
    }
  }
  return std::nullopt;
}

std::optional<std::string> unstorable_reason(const cbor::Value& value) {
  // Asked of every version a replay judges: the JSON itself is not needed.
  if (auto refused = cbor_json_refusal(value)) return refused->message();
  return std::nullopt;
}

}  // namespace document_store
