#include "document-store/internal/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <locale.h>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/text.h"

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

// to_json's refusals and nothing else, in its order.
std::optional<JsonError> refusal(const cbor::Value& v, std::size_t depth) {
  using Kind = cbor::Value::Kind;
  switch (v.kind()) {
    case Kind::Tag: return error(JsonError::Kind::Unsupported, fmt::format("tag {}", v.as_tag().number()));
    case Kind::Simple:
      return error(JsonError::Kind::Unsupported, fmt::format("simple value {}", v.as_simple().value));
    case Kind::Array:
      if (depth >= kMaxJsonDepth) return too_deep();
      for (const auto& e : v.as_array()) {
        if (auto r = refusal(e, depth + 1)) return r;
      }
      return std::nullopt;
    case Kind::Map:
      if (depth >= kMaxJsonDepth) return too_deep();
      for (const auto& [key, value] : v.as_map()) {
        if (!key.is_text()) return error(JsonError::Kind::NonTextKey, cbor::debug_string(key));
        if (auto r = refusal(value, depth + 1)) return r;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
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

std::expected<cbor::Value, JsonError> buf_to_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::unexpected(
        error(JsonError::Kind::InvalidBufHex, fmt::format("odd length: {}", hex.size())));
  }
  cbor::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = common::hex_digit_value(hex[i]);
    const int lo = common::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return std::unexpected(
          error(JsonError::Kind::InvalidBufHex,
                fmt::format("invalid char '{}'", byte_as_char(static_cast<unsigned char>(bad)))));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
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

// Writes the compact text that to_json followed by the library's dump
// gives (members ordered by key, bytewise, a repeated key keeping its last
// value; strings escaped as the library escapes them), straight from the
// CBOR value: a write stores documents as this text, and building the JSON
// tree only to print it cost each write more than the rest of its encoding.
// It gives up (false) on anything that path refuses, and on numbers it
// cannot print as integers, which the caller then takes through the library.
class DirectWriter {
 public:
  bool value(const cbor::Value& v, std::size_t depth) {
    using Kind = cbor::Value::Kind;
    switch (v.kind()) {
      case Kind::Integer: {
        if (auto u = v.if_u64()) return integer(*u);
        if (auto s = v.if_i64()) return integer(*s);
        return false;
      }
      case Kind::Bytes: {
        static constexpr char kDigits[] = "0123456789abcdef";
        const cbor::Bytes& b = v.as_bytes();
        out_ += R"({"__buf":")";
        const std::size_t at = out_.size();
        out_.resize(at + 2 * b.size());
        for (std::size_t i = 0; i < b.size(); ++i) {
          out_[at + 2 * i] = kDigits[b[i] >> 4];
          out_[at + 2 * i + 1] = kDigits[b[i] & 0x0f];
        }
        out_ += R"("})";
        return true;
      }
      case Kind::Float:
        if (std::isfinite(v.as_float())) return false;
        out_ += "null";
        return true;
      case Kind::Text:
        return text(v.as_text());
      case Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return true;
      case Kind::Null:
        out_ += "null";
        return true;
      case Kind::Array: {
        if (depth >= kMaxJsonDepth) return false;
        out_ += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
          if (!first) out_ += ',';
          first = false;
          if (!value(e, depth + 1)) return false;
        }
        out_ += ']';
        return true;
      }
      case Kind::Map:
        return depth < kMaxJsonDepth && map(v.as_map(), depth);
      default:
        return false;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  template <typename N>
  bool integer(N n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    if (ec != std::errc()) return false;
    out_.append(buf, end);
    return true;
  }

  bool map(const cbor::Map& m, std::size_t depth) {
    std::vector<const cbor::Entry*> members;
    members.reserve(m.size());
    for (const cbor::Entry& e : m) {
      if (!e.first.is_text()) return false;
      members.push_back(&e);
    }
    std::stable_sort(members.begin(), members.end(), [](const cbor::Entry* a, const cbor::Entry* b) {
      return a->first.as_text() < b->first.as_text();
    });
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Of a repeated key, the last in the map.
      if (i + 1 < members.size() && members[i + 1]->first.as_text() == members[i]->first.as_text()) continue;
      if (!first) out_ += ',';
      first = false;
      if (!text(members[i]->first.as_text())) return false;
      out_ += ':';
      if (!value(members[i]->second, depth + 1)) return false;
    }
    out_ += '}';
    return true;
  }

  // The library refuses text that is not UTF-8; it escapes the two marks,
  // and below U+0020 the five with a short form and the rest in hex.
  bool text(const std::string& t) {
    if (!common::is_utf8(t)) return false;
    out_ += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
      out_.append(t, plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kDigits[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kDigits[static_cast<unsigned char>(c) >> 4];
          out_ += kDigits[c & 0x0f];
        }
      }
    }
    out_.append(t, plain, t.size() - plain);
    out_ += '"';
    return true;
  }

  std::string out_;
};

// Reads JSON text straight into a CBOR value, in one pass, giving what
// json::parse followed by to_cbor gives: members ordered by key (bytewise)
// with a repeated key keeping its last value, {"__buf": hex} as bytes,
// integers that fit 64 bits as integers and other numbers as doubles read by
// strtod. It gives up (nullopt) on anything it does not take exactly as
// that path does, errors included, and the caller takes that path instead.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<cbor::Value> document() {
    // The parser skips a byte order mark at the very start.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    std::optional<cbor::Value> v = value(0);
    skip_space();
    if (!v || p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  std::optional<cbor::Value> value(std::size_t depth) {
    skip_space();
    if (p_ == end_) return std::nullopt;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::optional<std::string> text = string();
        if (!text) return std::nullopt;
        return cbor::Value(std::move(*text));
      }
      case 't': return literal("true") ? std::optional(cbor::Value(true)) : std::nullopt;
      case 'f': return literal("false") ? std::optional(cbor::Value(false)) : std::nullopt;
      case 'n': return literal("null") ? std::optional(cbor::Value(cbor::Null{})) : std::nullopt;
      default: return number();
    }
  }

  // Elements and members are gathered on one stack for the whole document
  // and moved into a container of exactly their number at the end, so that
  // a container costs one allocation however many members it has.
  std::optional<cbor::Value> array(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return std::nullopt;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return cbor::Value(cbor::Array{});
    }
    const std::size_t base = items_.size();
    for (;;) {
      std::optional<cbor::Value> e = value(depth + 1);
      if (!e) return std::nullopt;
      items_.push_back(std::move(*e));
      skip_space();
      if (p_ == end_) return std::nullopt;
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return std::nullopt;
    }
    cbor::Array out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                    std::make_move_iterator(items_.end()));
    items_.resize(base);
    return cbor::Value(std::move(out));
  }

  // {"__buf": "<hex>"} written plainly, the form every byte string takes:
  // read straight into bytes, without the member's text or a map between.
  // Anything else (spaces aside) is left to the general path.
  std::optional<cbor::Value> plain_buf() {
    const char* const start = p_;
    auto give_up = [&] {
      p_ = start;
      return std::nullopt;
    };
    ++p_;
    skip_space();
    if (!literal("\"__buf\"")) return give_up();
    skip_space();
    if (p_ == end_ || *p_++ != ':') return give_up();
    skip_space();
    if (p_ == end_ || *p_++ != '"') return give_up();
    const char* hex = p_;
    while (p_ != end_ && common::hex_digit_value(*p_) >= 0) ++p_;
    const std::string_view digits(hex, static_cast<std::size_t>(p_ - hex));
    if (p_ == end_ || *p_++ != '"' || digits.size() % 2 != 0) return give_up();
    skip_space();
    if (p_ == end_ || *p_++ != '}') return give_up();
    auto bytes = buf_to_bytes(digits);
    if (!bytes) return give_up();
    return std::move(*bytes);
  }

  std::optional<cbor::Value> object(std::size_t depth) {
    if (std::optional<cbor::Value> bytes = plain_buf()) return bytes;
    ObjectScan scan;
    if (!scan_object(depth, nullptr, scan)) return std::nullopt;
    return std::move(scan.kept);
  }

 public:
  // The members named in `keys` of a document that is an object, as
  // document() would give them (ordered by key, a repeated key keeping its
  // last value); the other members are read and checked as document() reads
  // them but not kept. A document that is a byte string's map gives the
  // bytes. Gives up where document() would, and on a document that is no
  // object.
  std::optional<cbor::Value> members(std::span<const std::string_view> keys) {
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    skip_space();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    std::optional<cbor::Value> out = plain_buf();
    if (!out) {
      ObjectScan scan;
      if (!scan_object(0, &keys, scan)) return std::nullopt;
      out = std::move(scan.kept);
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  // What reading an object without building it must keep: the members
  // asked for, and what decides whether the object is a byte string's map
  // (every key "__buf", the last one's value text of valid hex).
  struct ObjectScan {
    cbor::Value kept;
    bool only_buf = true;
    std::optional<std::string> buf;
  };

  // Reads and checks a value as value() does, building nothing that lasts.
  bool skip(std::size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (plain_buf()) return true;
        static constexpr std::span<const std::string_view> kNone;
        ObjectScan scan;
        return scan_object(depth, &kNone, scan);
      }
      case '[': return skip_array(depth);
      case '"': return string().has_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number().has_value();
    }
  }

  bool skip_array(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!skip(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // The object at p_, as object() reads it: its members in `keys` (all of
  // them without `keys`) kept in scan.kept, ordered by key, the others only
  // checked.
  bool scan_object(std::size_t depth, const std::span<const std::string_view>* keys, ObjectScan& scan) {
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      scan.kept = cbor::Value(cbor::Map{});
      return true;
    }
    const std::size_t base = entries_.size();
    bool sorted = true;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::optional<std::string> key = string();
      if (!key) return false;
      skip_space();
      if (p_ == end_ || *p_++ != ':') return false;
      const bool is_buf = *key == "__buf";
      if (!is_buf) scan.only_buf = false;
      const bool keep = keys == nullptr || std::ranges::find(*keys, *key) != keys->end();
      if (keep) {
        std::optional<cbor::Value> v = value(depth + 1);
        if (!v) return false;
        if (is_buf) scan.buf = v->is_text() ? std::optional(v->as_text()) : std::nullopt;
        if (entries_.size() > base && !(entries_.back().first.as_text() < *key)) sorted = false;
        entries_.emplace_back(cbor::Value(std::move(*key)), std::move(*v));
      } else if (is_buf) {
        skip_space();
        if (p_ != end_ && *p_ == '"') {
          scan.buf = string();
          if (!scan.buf) return false;
        } else {
          scan.buf.reset();
          if (!skip(depth + 1)) return false;
        }
      } else if (!skip(depth + 1)) {
        return false;
      }
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return false;
    }
    cbor::Map kept = gathered(base, sorted);
    if (scan.only_buf && scan.buf) {
      auto bytes = buf_to_bytes(*scan.buf);
      if (!bytes) return false;
      scan.kept = std::move(*bytes);
      return true;
    }
    scan.kept = cbor::Value(std::move(kept));
    return true;
  }

  // The members gathered since `base`, taken off the stack in key order, a
  // repeated key keeping its last value.
  cbor::Map gathered(std::size_t base, bool sorted) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!sorted) {
      std::stable_sort(first, entries_.end(),
                       [](const cbor::Entry& a, const cbor::Entry& b) { return a.first.as_text() < b.first.as_text(); });
    }
    cbor::Map out;
    out.reserve(static_cast<std::size_t>(entries_.end() - first));
    for (auto it = first; it != entries_.end(); ++it) {
      if (!sorted && it + 1 != entries_.end() && it->first.as_text() == (it + 1)->first.as_text()) continue;
      out.push_back(std::move(*it));
    }
    entries_.resize(base);
    return out;
  }

  static int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = common::hex_digit_value(p[i]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // At the opening quote. Text without escapes (nearly all) is taken as
  // it stands, and is checked for UTF-8 only when it has a byte beyond ASCII.
  std::optional<std::string> string() {
    ++p_;
    const char* const start = p_;
    unsigned char seen = 0;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
      seen |= static_cast<unsigned char>(*p_);
      ++p_;
    }
    if (p_ != end_ && *p_ == '"') {
      std::string out(start, p_);
      ++p_;
      if (seen >= 0x80 && !common::is_utf8(out)) return std::nullopt;
      return out;
    }
    std::string out(start, p_);
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return std::nullopt;
      if (*p_++ == '"') break;
      if (p_ == end_) return std::nullopt;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (end_ - p_ < 4) return std::nullopt;
          int cp = hex4(p_);
          p_ += 4;
          if (cp < 0 || (cp >= 0xdc00 && cp <= 0xdfff)) return std::nullopt;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
            const int low = hex4(p_ + 2);
            if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
            p_ += 6;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(out, static_cast<std::uint32_t>(cp));
          break;
        }
        default: return std::nullopt;
      }
    }
    if (!common::is_utf8(out)) return std::nullopt;
    return out;
  }

  std::optional<cbor::Value> number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (char c : token.substr(negative ? 1 : 0)) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (fits && !negative) return cbor::Value(static_cast<cbor::i128>(magnitude));
      if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return cbor::Value(-static_cast<cbor::i128>(magnitude));
      }
      // Beyond 64 bits the parser reads the number as a double.
    }
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    if (c_locale == nullptr) return std::nullopt;
    const std::string copy(token);
    const double f = strtod_l(copy.c_str(), nullptr, c_locale);
    // The parser refuses a number beyond the doubles.
    if (!std::isfinite(f)) return std::nullopt;
    return cbor::Value(f);
  }

  const char* p_;
  const char* end_;
  std::vector<cbor::Entry> entries_;
  std::vector<cbor::Value> items_;
};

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

std::optional<JsonError> cbor_json_refusal(const cbor::Value& value) { return refusal(value, 0); }

std::expected<cbor::Value, JsonError> json_to_cbor(const nlohmann::json& j) {
  try {
    return to_cbor(j, 0);
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
}

std::expected<std::string, JsonError> cbor_to_json_string(const cbor::Value& value) {
  if (DirectWriter direct; direct.value(value, 0)) return direct.take();
  auto j = cbor_to_json(value);
  if (!j) return std::unexpected(std::move(j.error()));
  try {
    return j->dump();
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Kind::Json, e.what()));
  }
}

std::expected<cbor::Value, JsonError> json_string_to_cbor(std::string_view text) {
  if (std::optional<cbor::Value> direct = DirectReader(text).document()) return std::move(*direct);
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

std::expected<cbor::Value, JsonError> json_string_entries_to_cbor(std::string_view text,
                                                                  std::span<const std::string_view> keys) {
  if (std::optional<cbor::Value> direct = DirectReader(text).members(keys)) return std::move(*direct);
  auto whole = json_string_to_cbor(text);
  if (!whole || !whole->is_map()) return whole;
  std::erase_if(whole->as_map(), [&](const cbor::Entry& e) {
    return !e.first.is_text() || std::ranges::find(keys, e.first.as_text()) == keys.end();
  });
  return whole;
}

}  // namespace document_store
