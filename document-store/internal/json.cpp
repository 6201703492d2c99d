#include "document-store/internal/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace document_store {

namespace {

using nlohmann::json;

// JSON nesting beyond what the CBOR reader accepts is refused, so that the
// conversions below (which recurse) stay within a bounded stack whatever
// the input.
constexpr std::size_t kMaxJsonDepth = cbor::kMaxDepth;

JsonError error(JsonError::Kind kind, std::string text) { return JsonError{kind, std::move(text)}; }

JsonError too_deep() {
  return error(JsonError::Kind::Json,
               fmt::format("nesting exceeds {} levels", kMaxJsonDepth));
}

std::expected<json, JsonError> to_json(const cbor::Value& v, std::size_t depth) {
  using Kind = cbor::Value::Kind;
  switch (v.kind()) {
    case Kind::Integer: {
      const cbor::i128 n = v.as_integer();
      if (auto u = v.if_u64()) return json(*u);
      if (auto s = v.if_i64()) return json(*s);
      return json(static_cast<double>(n));
    }
    case Kind::Bytes:
      return json::object({{"__buf", common::hex_encode(v.as_bytes())}});
    case Kind::Float: {
      const double f = v.as_float();
      if (!std::isfinite(f)) return json(nullptr);
      return json(f);
    }
    case Kind::Text:
      return json(v.as_text());
    case Kind::Bool:
      return json(v.as_bool());
    case Kind::Null:
      return json(nullptr);
    case Kind::Tag:
      return std::unexpected(
          error(JsonError::Kind::Unsupported, fmt::format("tag {}", v.as_tag().number())));
    case Kind::Simple:
      return std::unexpected(error(JsonError::Kind::Unsupported,
                                   fmt::format("simple value {}", v.as_simple().value)));
    case Kind::Array: {
      if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
      json out = json::array();
      for (const auto& e : v.as_array()) {
        auto converted = to_json(e, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Kind::Map: {
      if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
      json out = json::object();
      for (const auto& [key, value] : v.as_map()) {
        const std::string* k = key.if_text();
        if (k == nullptr) {
          return std::unexpected(error(JsonError::Kind::NonTextKey, cbor::debug_string(key)));
        }
        auto converted = to_json(value, depth + 1);
        if (!converted) return converted;
        out[*k] = std::move(*converted);
      }
      return out;
    }
  }
  return std::unexpected(error(JsonError::Kind::Unsupported, "unknown value kind"));
}

// The code point of byte `b`, as UTF-8, for the invalid-character text.
std::string byte_as_char(unsigned char b) {
  std::string s;
  if (b < 0x80) {
    s.push_back(static_cast<char>(b));
  } else {
    s.push_back(static_cast<char>(0xc0 | (b >> 6)));
    s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  return s;
}

std::expected<cbor::Value, JsonError> buf_to_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    return std::unexpected(
        error(JsonError::Kind::InvalidBufHex, fmt::format("odd length: {}", hex.size())));
  }
  cbor::Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = common::hex_digit_value(hex[i]);
    const int lo = common::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return std::unexpected(
          error(JsonError::Kind::InvalidBufHex,
                fmt::format("invalid char '{}'", byte_as_char(static_cast<unsigned char>(bad)))));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return cbor::Value(std::move(out));
}

std::expected<cbor::Value, JsonError> to_cbor(const json& j, std::size_t depth) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return cbor::Value(cbor::Null{});
    case json::value_t::boolean:
      return cbor::Value(j.get<bool>());
    case json::value_t::number_unsigned:
      return cbor::Value(static_cast<cbor::i128>(j.get<std::uint64_t>()));
    case json::value_t::number_integer:
      return cbor::Value(static_cast<cbor::i128>(j.get<std::int64_t>()));
    case json::value_t::number_float:
      return cbor::Value(j.get<double>());
    case json::value_t::string:
      return cbor::Value(j.get_ref<const std::string&>());
    case json::value_t::binary:
      return cbor::Value(cbor::Bytes(j.get_binary().begin(), j.get_binary().end()));
    case json::value_t::array: {
      if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
      cbor::Array out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto converted = to_cbor(e, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return cbor::Value(std::move(out));
    }
    case json::value_t::object: {
      if (j.size() == 1) {
        auto it = j.begin();
        if (it.key() == "__buf" && it.value().is_string()) {
          return buf_to_bytes(it.value().get_ref<const std::string&>());
        }
      }
      if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
      cbor::Map out;
      out.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto converted = to_cbor(it.value(), depth + 1);
        if (!converted) return converted;
        out.emplace_back(cbor::Value(it.key()), std::move(*converted));
      }
      return cbor::Value(std::move(out));
    }
  }
  return std::unexpected(error(JsonError::Kind::Unsupported, "unknown JSON kind"));
}

}  // namespace

std::string JsonError::message() const {
  switch (kind) {
    case Kind::NonTextKey: return fmt::format("non-text map key encountered (path: {})", text);
    case Kind::Unsupported: return fmt::format("unsupported value: {}", text);
    case Kind::InvalidBufHex: return fmt::format("invalid __buf hex: {}", text);
    case Kind::Json: return fmt::format("json: {}", text);
  }
  return {};
}

std::expected<nlohmann::json, JsonError> cbor_to_json(const cbor::Value& value) {
  try {
    return to_json(value, 0);
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
}

std::expected<cbor::Value, JsonError> json_to_cbor(const nlohmann::json& j) {
  try {
    return to_cbor(j, 0);
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
}

std::expected<std::string, JsonError> cbor_to_json_string(const cbor::Value& value) {
  auto j = cbor_to_json(value);
  if (!j) return std::unexpected(std::move(j.error()));
  try {
    return j->dump();
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
}

std::expected<cbor::Value, JsonError> json_string_to_cbor(std::string_view text) {
  json parsed;
  try {
    // The parser keeps its own explicit stack, so deep input cannot exhaust
    // ours here; json_to_cbor then refuses nesting beyond the CBOR limit.
    parsed = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
  return json_to_cbor(parsed);
}

}  // namespace document_store
