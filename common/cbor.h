// CBOR (RFC 8949): the one value type and codec of the whole program.
//
// The writer always produces definite lengths, the shortest integer heads,
// bignums (tags 2/3) beyond 64 bits and floats in the shortest exact width.
// The reader is strict: nesting is limited, truncated input and invalid UTF-8
// in text strings are refused, and bignums that fit 128 bits become integers.
//
// The low-level head routines (encode_head, read_head) are usable on their
// own, for writers and readers that work over fixed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common::cbor {

using i128 = __int128;
using u128 = unsigned __int128;
using Bytes = std::vector<std::uint8_t>;

// Major types of the initial byte (its top three bits).
enum Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kByteString = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// The nesting limit of the reader: arrays, maps and tags count one level each.
inline constexpr std::size_t kMaxDepth = 256;

class Value;
using Array = std::vector<Value>;
using Entry = std::pair<Value, Value>;
using Map = std::vector<Entry>;  // entry order kept, duplicate keys kept

struct Null {
  bool operator==(const Null&) const = default;
};

// A simple value other than false/true/null (undefined is simple 23).
struct Simple {
  std::uint8_t value = 23;
  bool operator==(const Simple&) const = default;
};

class Tagged {
 public:
  Tagged(std::uint64_t number, Value inner);
  Tagged(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(const Tagged& other);
  Tagged& operator=(Tagged&&) noexcept = default;
  ~Tagged();

  std::uint64_t number() const { return number_; }
  const Value& inner() const { return *inner_; }
  Value& inner() { return *inner_; }
  std::unique_ptr<Value> release_inner() { return std::move(inner_); }

 private:
  std::uint64_t number_;
  std::unique_ptr<Value> inner_;
};

class Value {
 public:
  enum class Kind { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map, Simple };

  Value() : v_(Null{}) {}
  Value(i128 n) : v_(n) {}
  Value(int n) : v_(static_cast<i128>(n)) {}
  Value(long n) : v_(static_cast<i128>(n)) {}
  Value(long long n) : v_(static_cast<i128>(n)) {}
  Value(unsigned n) : v_(static_cast<i128>(n)) {}
  Value(unsigned long n) : v_(static_cast<i128>(n)) {}
  Value(unsigned long long n) : v_(static_cast<i128>(n)) {}
  Value(double f) : v_(f) {}
  Value(bool b) : v_(b) {}
  Value(Null) : v_(Null{}) {}
  Value(Simple s) : v_(s) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Tagged t) : v_(std::move(t)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Releases arbitrarily deep values without recursing.
  ~Value();

  static Value bytes(std::span<const std::uint8_t> b) { return Value(Bytes(b.begin(), b.end())); }
  static Value text(std::string_view s) { return Value(std::string(s)); }
  static Value tag(std::uint64_t number, Value inner) { return Value(Tagged(number, std::move(inner))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_tag() const { return kind() == Kind::Tag; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_simple() const { return kind() == Kind::Simple; }

  // Accessors of the matching kind; calling one on another kind is a bug.
  i128 as_integer() const { return std::get<i128>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  Bytes& as_bytes() { return std::get<Bytes>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  std::string& as_text() { return std::get<std::string>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  const Tagged& as_tag() const { return std::get<Tagged>(v_); }
  Tagged& as_tag() { return std::get<Tagged>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }
  Simple as_simple() const { return std::get<Simple>(v_); }

  // Checked accessors: absent when the kind differs.
  const Bytes* if_bytes() const { return std::get_if<Bytes>(&v_); }
  const std::string* if_text() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Map* if_map() const { return std::get_if<Map>(&v_); }
  Map* if_map() { return std::get_if<Map>(&v_); }
  std::optional<i128> if_integer() const;
  // The integer when it lies in 0..2^64-1.
  std::optional<std::uint64_t> if_u64() const;
  // The integer when it lies in -2^63..2^63-1.
  std::optional<std::int64_t> if_i64() const;

  // Map lookup: the first entry whose key is the text `key`.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Structural equality: same kind and equal contents, floats compared by
  // value (so NaN differs from itself), maps entry by entry in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Variant order matches Kind.
  std::variant<i128, Bytes, double, std::string, bool, Null, Tagged, Array, Map, Simple> v_;
};

// ---- Writer --------------------------------------------------------------

// Writes the shortest head for `major` with argument `arg` into `out`;
// returns the number of bytes written (1, 2, 3, 5 or 9).
std::size_t encode_head(std::uint8_t major, std::uint64_t arg, std::uint8_t out[9]);
void append_head(Bytes& out, std::uint8_t major, std::uint64_t arg);

// Integers from -2^64 to 2^64-1 as major type 0/1, others as bignum tags 2/3.
void append_integer(Bytes& out, i128 n);
// The shortest of half, single or double that gives back the same 64 bits.
std::size_t encode_float(double f, std::uint8_t out[9]);
void append_float(Bytes& out, double f);
void append_bytes(Bytes& out, std::span<const std::uint8_t> b);
void append_text(Bytes& out, std::string_view s);

// Encodes `v` as it stands (no sorting) and appends it to `out`.
void append(Bytes& out, const Value& v);
Bytes encode(const Value& v);
// The length of encode(v), so that a buffer can be made to measure: a large
// string followed by more items (a request's arguments, then its id) would
// otherwise move the buffer whole as it grows.
std::size_t encoded_length(const Value& v);

// ---- Canonical form ------------------------------------------------------

// Sorts every map (recursively) by the encoded bytes of its keys with a
// stable sort; duplicate keys are all kept, in input order.
Value canonicalize(Value v);
// True when key `a` sorts before key `b` in canonical order.
bool canonical_key_less(const Value& a, const Value& b);

// Appends the bytes of encode(canonicalize(v)) straight from `v`, without
// copying it. When `leave_out` is given, the entries of the top-level map
// whose key it accepts are not written (nor counted in the map's length).
void append_canonical(Bytes& out, const Value& v, bool (*leave_out)(const Value& key) = nullptr);
// The same bytes handed to `consume` in pieces as they are written, through
// a small buffer of this thread's: a consumer such as a digest reads them
// while they are still in the cache, and no copy of the whole encoding is
// made. Every piece but the last is a whole number of 64-byte blocks.
// Returns how many bytes were written.
using CanonicalConsumer = void (*)(void* context, const std::uint8_t* data, std::size_t size);
std::size_t stream_canonical(const Value& v, bool (*leave_out)(const Value& key), CanonicalConsumer consume,
                             void* context);
Bytes encode_canonical(const Value& v);

// ---- Reader --------------------------------------------------------------

struct DecodeError {
  std::string message;
  std::size_t offset = 0;  // where in the input the fault was found
};

// One decoded initial byte and its argument.
struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;   // the low five bits of the initial byte
  std::uint64_t arg = 0;   // the argument (0 for indefinite lengths)
  bool indefinite = false;
  std::size_t size = 0;    // bytes taken by the head
};

// Reads one head at the start of `in`.
std::expected<Head, DecodeError> read_head(std::span<const std::uint8_t> in);

struct DecodeOptions {
  std::size_t max_depth = kMaxDepth;
  // Bytes the decoded value may take in memory, counted as it is built
  // (each item's Value, each container's slots, each string's bytes); the
  // decode is refused as soon as more would be needed. The real use stays
  // within about twice this (vectors grow by doubling).
  std::size_t max_memory = SIZE_MAX;
};

// Decodes exactly one item; bytes after it are an error.
std::expected<Value, DecodeError> decode(std::span<const std::uint8_t> in,
                                         DecodeOptions options = {});
// Decodes the first item; returns it with the number of bytes it took.
std::expected<std::pair<Value, std::size_t>, DecodeError> decode_prefix(
    std::span<const std::uint8_t> in, DecodeOptions options = {});

// ---- Text renderings -----------------------------------------------------

// RFC 8949 diagnostic notation: 1, -1, 1.5, h'00ff', "a", [1, 2], {"a": 1},
// 1(2), true, null, undefined, simple(16), NaN, Infinity.
std::string diagnostic(const Value& v);
// The kind and value, for error texts: Integer(10), Text("a"), Bytes([0, 255]),
// Float(1.5), Bool(true), Null, Tag(1, Integer(2)), Array([...]), Map([(k, v)]).
std::string debug_string(const Value& v);

// Decimal text of a 128-bit integer.
std::string to_string(i128 n);

// Kind name as used in debug renderings ("Integer", "Bytes", ...).
std::string_view kind_name(Value::Kind k);

}  // namespace common::cbor
