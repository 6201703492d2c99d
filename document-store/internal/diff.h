// Document diff: the update that turns one document content into another,
// written as $set and $unset paths. A save hands the store a whole new
// content; the diff makes it an ordinary, short edit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/operators.h"

namespace document_store {

// How far the diff goes before it replaces a value whole: at most
// `max_changes` paths per map or array, and no comparison entry by entry
// at `max_depth` or deeper (the document itself is depth 0).
struct DiffLimits {
  std::size_t max_changes = 3;
  std::size_t max_depth = 10;
};

// The limits every save uses.
inline constexpr DiffLimits kSaveDiffLimits{3, 10};

// One step of the diff: either the value must be replaced whole, or the
// changes inside it, with paths relative to it.
struct ValueDiff {
  bool whole = false;
  std::vector<std::pair<std::string, cbor::Value>> sets;
  std::vector<std::string> unsets;

  static ValueDiff replace_whole() { return ValueDiff{true, {}, {}}; }
};

// A map key that no dotted update path can name: it holds '.', '@' or ':'
// (paths split at full stops; parsing rewrites '@' and ':'), or it is "$"
// (the positional segment). A map holding such a key is replaced whole.
bool is_unaddressable_key(std::string_view key);

// The recursive step. Never yields a path whose last segment indexes an
// array (updates cannot set an array element by index), so an array whose
// element must be replaced is replaced whole.
ValueDiff diff_value(const cbor::Value& old_value, const cbor::Value& new_value,
                     const DiffLimits& limits, std::size_t depth);

// The update that turns `old_content` into `new_content`, or nothing when
// they agree. When the top level itself must be replaced, every text key of
// the new content is set and every text key of the old content that the new
// one lacks is unset, except `uid`, `write` and `share` (never removed by a
// save). Top-level keys must be addressable (is_unaddressable_key); the
// caller refuses contents whose top level is not.
std::optional<Update> diff_update(const cbor::Value& old_content, const cbor::Value& new_content,
                                  const DiffLimits& limits);

}  // namespace document_store
