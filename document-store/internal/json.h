// The JSON form of CBOR values: what the persistence records, the rendered
// rows and schema validation see. Byte strings travel as {"__buf": hex}.
// nlohmann-json is wrapped here: nothing it throws leaves these functions.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document-store/cbor.h"

namespace document_store {

struct JsonError {
  enum class Kind { NonTextKey, Unsupported, InvalidBufHex, Json };

  Kind kind = Kind::Json;
  std::string text;

  std::string message() const;
  bool operator==(const JsonError&) const = default;
};

// Integers beyond 64 bits become floats, NaN and infinities null, byte
// strings {"__buf": hex}; tags and non-text map keys are refused. Object
// members come out ordered by key, a repeated key keeping its last value.
std::expected<nlohmann::json, JsonError> cbor_to_json(const cbor::Value& value);
// What cbor_to_json would refuse in `value` (the same error, the first in
// document order), found without building the JSON; none when it has a
// JSON form.
std::optional<JsonError> cbor_json_refusal(const cbor::Value& value);
// The reverse; a one-member object {"__buf": "<hex>"} becomes a byte string.
std::expected<cbor::Value, JsonError> json_to_cbor(const nlohmann::json& json);

// Compact JSON text of cbor_to_json.
std::expected<std::string, JsonError> cbor_to_json_string(const cbor::Value& value);
// Parses exactly one JSON value, then json_to_cbor.
std::expected<cbor::Value, JsonError> json_string_to_cbor(std::string_view text);
// json_string_to_cbor with, of a map, only the entries whose keys are in
// `keys` (in its order); the same error, and any other value whole. For a
// reader of a few entries, whose text is then checked but not built.
std::expected<cbor::Value, JsonError> json_string_entries_to_cbor(std::string_view text,
                                                                  std::span<const std::string_view> keys);

}  // namespace document_store
