#include "common/cbor.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace common::cbor {

// ---- Tagged / Value ------------------------------------------------------

Tagged::Tagged(std::uint64_t number, Value inner)
    : number_(number), inner_(std::make_unique<Value>(std::move(inner))) {}

Tagged::Tagged(const Tagged& other)
    : number_(other.number_),
      inner_(std::make_unique<Value>(other.inner_ ? *other.inner_ : Value())) {}

Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    number_ = other.number_;
    inner_ = std::make_unique<Value>(other.inner_ ? *other.inner_ : Value());
  }
  return *this;
}

Tagged::~Tagged() = default;

namespace {

bool is_container(const Value& v) { return v.is_array() || v.is_map() || v.is_tag(); }

// Moves the children of `v` that are themselves containers onto `stack`,
// leaving `v` with only leaves, so that destroying it does not recurse.
void detach_children(Value& v, std::vector<Value>& stack) {
  if (Array* a = v.if_array()) {
    for (Value& e : *a)
      if (is_container(e)) stack.push_back(std::move(e));
  } else if (Map* m = v.if_map()) {
    for (Entry& e : *m) {
      if (is_container(e.first)) stack.push_back(std::move(e.first));
      if (is_container(e.second)) stack.push_back(std::move(e.second));
    }
  } else if (v.is_tag()) {
    std::unique_ptr<Value> inner = v.as_tag().release_inner();
    if (inner && is_container(*inner)) stack.push_back(std::move(*inner));
  }
}

}  // namespace

Value::~Value() {
  if (!is_container(*this)) return;
  // Shallow values are released the ordinary way; past a fixed depth the
  // rest of the tree is taken apart with an explicit stack instead, so a
  // value of any depth is released without deep recursion.
  thread_local std::size_t depth = 0;
  if (depth < 128) {
    ++depth;
    v_.emplace<Null>();
    --depth;
    return;
  }
  std::vector<Value> stack;
  detach_children(*this, stack);
  while (!stack.empty()) {
    Value top = std::move(stack.back());
    stack.pop_back();
    detach_children(top, stack);
  }
}

std::optional<i128> Value::if_integer() const {
  if (const i128* n = std::get_if<i128>(&v_)) return *n;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::if_u64() const {
  const i128* n = std::get_if<i128>(&v_);
  if (n == nullptr || *n < 0 || *n > static_cast<i128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::optional<std::int64_t> Value::if_i64() const {
  const i128* n = std::get_if<i128>(&v_);
  if (n == nullptr || *n < INT64_MIN || *n > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

const Value* Value::find(std::string_view key) const {
  const Map* m = if_map();
  if (m == nullptr) return nullptr;
  for (const Entry& e : *m) {
    if (const std::string* k = e.first.if_text(); k != nullptr && *k == key) return &e.second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Integer: return a.as_integer() == b.as_integer();
    case Value::Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::Float: return a.as_float() == b.as_float();
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Null: return true;
    case Value::Kind::Simple: return a.as_simple() == b.as_simple();
    case Value::Kind::Tag:
      return a.as_tag().number() == b.as_tag().number() && a.as_tag().inner() == b.as_tag().inner();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    case Value::Kind::Map: return a.as_map() == b.as_map();
  }
  return false;
}

// ---- Writer --------------------------------------------------------------

std::size_t encode_head(std::uint8_t major, std::uint64_t arg, std::uint8_t out[9]) {
  const std::uint8_t top = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out[0] = top | static_cast<std::uint8_t>(arg);
    return 1;
  }
  std::size_t width;
  if (arg <= 0xff) {
    out[0] = top | 24;
    width = 1;
  } else if (arg <= 0xffff) {
    out[0] = top | 25;
    width = 2;
  } else if (arg <= 0xffffffffULL) {
    out[0] = top | 26;
    width = 4;
  } else {
    out[0] = top | 27;
    width = 8;
  }
  for (std::size_t i = 0; i < width; ++i) {
    out[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (width - 1 - i)));
  }
  return 1 + width;
}

void append_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(major << 5 | arg));
    return;
  }
  std::uint8_t buf[9];
  std::size_t n = encode_head(major, arg, buf);
  out.insert(out.end(), buf, buf + n);
}

void append_integer(Bytes& out, i128 n) {
  const i128 two64 = static_cast<i128>(1) << 64;
  if (n >= 0 && n < two64) {
    append_head(out, kUnsigned, static_cast<std::uint64_t>(n));
    return;
  }
  if (n < 0 && n >= -two64) {
    append_head(out, kNegative, static_cast<std::uint64_t>(-1 - n));
    return;
  }
  // Bignum: tag 2 with the magnitude, or tag 3 with -1 - n, big-endian
  // without leading zero bytes.
  u128 magnitude = n >= 0 ? static_cast<u128>(n) : static_cast<u128>(-1 - n);
  append_head(out, kTag, n >= 0 ? 2 : 3);
  std::uint8_t digits[16];
  std::size_t len = 0;
  for (int i = 15; i >= 0; --i) {
    std::uint8_t b = static_cast<std::uint8_t>(magnitude >> (8 * i));
    if (len == 0 && b == 0) continue;
    digits[len++] = b;
  }
  append_head(out, kByteString, len);
  out.insert(out.end(), digits, digits + len);
}

namespace {

// Widening is done on the bits, never by a floating-point cast: a cast
// quiets a signalling NaN, and a value that does not read back as the
// very bits that were written would hash differently after a round trip.

// The double bits of `bits`, a narrower binary float with `exp_bits`
// exponent and `man_bits` mantissa bits (half: 5 and 10, single: 8 and 23),
// exactly: infinities and NaNs keep their payload, subnormals are
// normalised.
std::uint64_t widen(std::uint32_t bits, int exp_bits, int man_bits) {
  const int bias = (1 << (exp_bits - 1)) - 1;
  const std::uint32_t exp_max = (1U << exp_bits) - 1;
  const std::uint64_t man_mask = (1ULL << man_bits) - 1;
  const int shift = 52 - man_bits;
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> (exp_bits + man_bits)) << 63;
  const std::uint32_t exp = (bits >> man_bits) & exp_max;
  std::uint64_t man = bits & man_mask;
  if (exp == exp_max) return sign | 0x7ff0000000000000ULL | (man << shift);
  if (exp != 0) return sign | (static_cast<std::uint64_t>(static_cast<int>(exp) - bias + 1023) << 52) | (man << shift);
  if (man == 0) return sign;  // signed zero
  int e = 1 - bias;
  while ((man & (1ULL << man_bits)) == 0) {
    man <<= 1;
    --e;
  }
  return sign | (static_cast<std::uint64_t>(e + 1023) << 52) | ((man & man_mask) << shift);
}

// The candidate narrower bits of the double `bits` (layout as for widen):
// sign, exponent and the top mantissa bits, or a zero for a value out of
// range. Only a candidate that widens back to `bits` is written.
std::uint32_t narrow(std::uint64_t bits, int exp_bits, int man_bits) {
  const int bias = (1 << (exp_bits - 1)) - 1;
  const std::uint32_t exp_max = (1U << exp_bits) - 1;
  const int shift = 52 - man_bits;
  const int min_normal = 1 - bias;
  const int min_subnormal = min_normal - man_bits;
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << (exp_bits + man_bits);
  const int exp = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t man = bits & ((1ULL << 52) - 1);
  if (exp == 0x7ff) return sign | (exp_max << man_bits) | static_cast<std::uint32_t>(man >> shift);
  const int e = exp - 1023;
  if (exp == 0 || e < min_subnormal || e > bias) return sign;
  if (e >= min_normal) {
    return sign | (static_cast<std::uint32_t>(e + bias) << man_bits) | static_cast<std::uint32_t>(man >> shift);
  }
  return sign | static_cast<std::uint32_t>(((1ULL << 52) | man) >> (52 - (e - min_subnormal)));
}

std::uint64_t widen_half(std::uint16_t h) { return widen(h, 5, 10); }
std::uint64_t widen_single(std::uint32_t s) { return widen(s, 8, 23); }

}  // namespace

namespace {

std::size_t put_single(std::uint32_t s, std::uint8_t out[9]) {
  out[0] = 0xfa;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
  return 5;
}

std::size_t put_half(std::uint16_t h, std::uint8_t out[9]) {
  out[0] = 0xf9;
  out[1] = static_cast<std::uint8_t>(h >> 8);
  out[2] = static_cast<std::uint8_t>(h);
  return 3;
}

// The float forms of numbers (not NaNs, whose payloads take the bit-wise
// path of encode_float): a double that a float holds exactly converts there
// and back unchanged, and a float that is a normal half, a zero or an
// infinity needs only its exponent range and low mantissa bits checked.
// 0 for the values left to the bit-wise path (NaNs, half subnormals).
[[gnu::always_inline]] inline std::size_t encode_number(double f, std::uint8_t out[9]) {
  if (std::isnan(f)) return 0;
  const float single = static_cast<float>(f);
  if (static_cast<double>(single) != f) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(f);
    out[0] = 0xfb;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return 9;
  }
  const std::uint32_t s = std::bit_cast<std::uint32_t>(single);
  const std::uint32_t exp = (s >> 23) & 0xff;
  const std::uint32_t man = s & 0x7fffff;
  const auto sign = static_cast<std::uint16_t>((s >> 16) & 0x8000);
  if (exp == 0xff || (exp == 0 && man == 0)) return put_half(static_cast<std::uint16_t>(sign | (exp == 0 ? 0 : 0x7c00)), out);
  // Exponents -14..15 are a half's normal range.
  if (exp >= 127 - 14 && exp <= 127 + 15) {
    if ((man & 0x1fff) != 0) return put_single(s, out);
    return put_half(static_cast<std::uint16_t>(sign | (exp - 127 + 15) << 10 | man >> 13), out);
  }
  // Below a half's subnormals, or above its range: a single.
  if (exp < 127 - 24 || exp > 127 + 15) return put_single(s, out);
  return 0;
}

}  // namespace

std::size_t encode_float(double f, std::uint8_t out[9]) {
  if (const std::size_t n = encode_number(f, out); n != 0) return n;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(f);
  if (const auto h = static_cast<std::uint16_t>(narrow(bits, 5, 10)); widen_half(h) == bits) {
    out[0] = 0xf9;
    out[1] = static_cast<std::uint8_t>(h >> 8);
    out[2] = static_cast<std::uint8_t>(h);
    return 3;
  }
  if (const std::uint32_t s = narrow(bits, 8, 23); widen_single(s) == bits) {
    out[0] = 0xfa;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
    return 5;
  }
  out[0] = 0xfb;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return 9;
}

void append_float(Bytes& out, double f) {
  std::uint8_t buf[9];
  std::size_t n = encode_float(f, buf);
  out.insert(out.end(), buf, buf + n);
}

void append_bytes(Bytes& out, std::span<const std::uint8_t> b) {
  append_head(out, kByteString, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void append_text(Bytes& out, std::string_view s) {
  append_head(out, kTextString, s.size());
  // As bytes, so that the copy is one memmove.
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), b, b + s.size());
}

void append(Bytes& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Integer: append_integer(out, v.as_integer()); break;
    case Value::Kind::Bytes: append_bytes(out, v.as_bytes()); break;
    case Value::Kind::Float: append_float(out, v.as_float()); break;
    case Value::Kind::Text: append_text(out, v.as_text()); break;
    case Value::Kind::Bool: out.push_back(v.as_bool() ? 0xf5 : 0xf4); break;
    case Value::Kind::Null: out.push_back(0xf6); break;
    case Value::Kind::Simple: append_head(out, kSimple, v.as_simple().value); break;
    case Value::Kind::Tag:
      append_head(out, kTag, v.as_tag().number());
      append(out, v.as_tag().inner());
      break;
    case Value::Kind::Array:
      append_head(out, kArray, v.as_array().size());
      for (const Value& e : v.as_array()) append(out, e);
      break;
    case Value::Kind::Map:
      append_head(out, kMap, v.as_map().size());
      for (const Entry& e : v.as_map()) {
        append(out, e.first);
        append(out, e.second);
      }
      break;
  }
}

Bytes encode(const Value& v) {
  Bytes out;
  out.reserve(256);
  append(out, v);
  return out;
}

std::size_t encoded_length(const Value& value) {
  using Kind = Value::Kind;
  std::uint8_t scratch[9];
  switch (value.kind()) {
    case Kind::Integer: {
      // Beyond 64 bits a bignum, rare enough to be written to be measured.
      Bytes out;
      append_integer(out, value.as_integer());
      return out.size();
    }
    case Kind::Bytes:
      return encode_head(kByteString, value.as_bytes().size(), scratch) + value.as_bytes().size();
    case Kind::Float: return encode_float(value.as_float(), scratch);
    case Kind::Text:
      return encode_head(kTextString, value.as_text().size(), scratch) + value.as_text().size();
    case Kind::Bool:
    case Kind::Null: return 1;
    case Kind::Simple: return encode_head(kSimple, value.as_simple().value, scratch);
    case Kind::Tag:
      return encode_head(kTag, value.as_tag().number(), scratch) + encoded_length(value.as_tag().inner());
    case Kind::Array: {
      std::size_t n = encode_head(kArray, value.as_array().size(), scratch);
      for (const Value& item : value.as_array()) n += encoded_length(item);
      return n;
    }
    case Kind::Map: {
      std::size_t n = encode_head(kMap, value.as_map().size(), scratch);
      for (const Entry& entry : value.as_map()) {
        n += encoded_length(entry.first) + encoded_length(entry.second);
      }
      return n;
    }
  }
  return 0;
}

// ---- Canonical form ------------------------------------------------------

namespace {

// Orders keys by their encoded bytes. Text keys, by far the most common,
// compare without encoding: a shortest head grows with the length, so the
// order is the length first, then the bytes.
bool key_less(const Value& a, const Value& b) {
  const std::string* ta = a.if_text();
  const std::string* tb = b.if_text();
  if (ta != nullptr && tb != nullptr) {
    if (ta->size() != tb->size()) return ta->size() < tb->size();
    // Keys are short: a plain loop beats a call to memcmp.
    const auto* x = reinterpret_cast<const unsigned char*>(ta->data());
    const auto* y = reinterpret_cast<const unsigned char*>(tb->data());
    for (std::size_t i = 0, n = ta->size(); i < n; ++i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
  }
  return encode_canonical(a) < encode_canonical(b);
}

bool all_text_keys(const Map& m) {
  return std::all_of(m.begin(), m.end(), [](const Entry& e) { return e.first.is_text(); });
}

// Orders entries by keys encoded once each: comparing keys that hold maps
// by encoding them at every comparison costs time exponential in how deep
// such keys nest. `encoded[i]` is the canonical encoding of entry i's key.
std::vector<std::size_t> order_by_encoded_keys(const std::vector<Bytes>& encoded) {
  std::vector<std::size_t> order(encoded.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&encoded](std::size_t x, std::size_t y) { return encoded[x] < encoded[y]; });
  return order;
}

void canonicalize_in_place(Value& v) {
  if (v.is_tag()) {
    canonicalize_in_place(v.as_tag().inner());
  } else if (Array* a = v.if_array()) {
    for (Value& e : *a) canonicalize_in_place(e);
  } else if (Map* m = v.if_map()) {
    for (Entry& e : *m) {
      canonicalize_in_place(e.first);
      canonicalize_in_place(e.second);
    }
    if (!all_text_keys(*m)) {
      // The keys are canonical now: their plain encoding is the canonical one.
      std::vector<Bytes> encoded;
      encoded.reserve(m->size());
      for (const Entry& e : *m) encoded.push_back(encode(e.first));
      Map sorted;
      sorted.reserve(m->size());
      for (std::size_t i : order_by_encoded_keys(encoded)) sorted.push_back(std::move((*m)[i]));
      m->swap(sorted);
      return;
    }
    const auto less = [](const Entry& x, const Entry& y) { return key_less(x.first, y.first); };
    if (std::is_sorted(m->begin(), m->end(), less)) return;
    // Sort positions, then move each entry once into its place: cheaper
    // than the many moves of sorting the entries themselves.
    std::vector<std::size_t> order(m->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [m](std::size_t x, std::size_t y) { return key_less((*m)[x].first, (*m)[y].first); });
    Map sorted;
    sorted.reserve(m->size());
    for (std::size_t i : order) sorted.push_back(std::move((*m)[i]));
    m->swap(sorted);
  }
}

}  // namespace

bool canonical_key_less(const Value& a, const Value& b) { return key_less(a, b); }

namespace {

// Writes into `out` as into a plain buffer: grown ahead of need, trimmed to
// what was written at the end, so that each item costs a store or a copy
// rather than a vector insert.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(Bytes& out) : out_(out), pos_(out.size()) { take_buffer(); }
  // Streaming: `window` is the buffer (its size is the window), emptied into
  // `consume` when full; finish() hands over the rest.
  CanonicalWriter(Bytes& window, CanonicalConsumer consume, void* context)
      : out_(window), pos_(0), consume_(consume), context_(context) {
    take_buffer();
  }
  CanonicalWriter(const CanonicalWriter&) = delete;
  CanonicalWriter& operator=(const CanonicalWriter&) = delete;
  ~CanonicalWriter() {
    if (consume_ == nullptr) out_.resize(pos_);
  }

  std::size_t finish() {
    if (pos_ != 0) consume_(context_, buf_, pos_);
    const std::size_t total = handed_ + pos_;
    handed_ = total;
    pos_ = 0;
    return total;
  }

  // The items of a container, written through a cursor held in a local:
  // a store through the buffer may alias any member, so a position kept
  // in the object would go to memory and back at every item. Only what
  // the fast forms cannot write goes through value().
  void items(const Value* first, const Value* last) {
    std::uint8_t* p = buf_ + pos_;
    std::uint8_t* end = buf_ + cap_;
    for (; first != last; ++first) {
      if (put_item(p, end, *first)) continue;
      if (const Map* m = first->if_map()) {
        // Lists of maps are common: straight to map(), not through value().
        pos_ = static_cast<std::size_t>(p - buf_);
        map(*m, nullptr);
        p = buf_ + pos_;
        end = buf_ + cap_;
      } else {
        slow_item(p, end, *first);
      }
    }
    pos_ = static_cast<std::size_t>(p - buf_);
  }

  void value(const Value& v, bool (*leave_out)(const Value&)) {
    switch (v.kind()) {
      case Value::Kind::Integer: {
        const i128 n = v.as_integer();
        if (n >= 0 && n <= static_cast<i128>(UINT64_MAX)) {
          head(kUnsigned, static_cast<std::uint64_t>(n));
        } else if (n < 0 && n >= -static_cast<i128>(UINT64_MAX) - 1) {
          head(kNegative, static_cast<std::uint64_t>(-1 - n));
        } else {
          Bytes big;
          append_integer(big, n);
          raw(big.data(), big.size());
        }
        break;
      }
      case Value::Kind::Bytes:
        head(kByteString, v.as_bytes().size());
        raw(v.as_bytes().data(), v.as_bytes().size());
        break;
      case Value::Kind::Text: text(v.as_text()); break;
      case Value::Kind::Float: {
        std::uint8_t* p = room(9);
        pos_ -= 9 - encode_float(v.as_float(), p);
        break;
      }
      case Value::Kind::Bool: *room(1) = v.as_bool() ? 0xf5 : 0xf4; break;
      case Value::Kind::Null: *room(1) = 0xf6; break;
      case Value::Kind::Simple: head(kSimple, v.as_simple().value); break;
      case Value::Kind::Tag:
        head(kTag, v.as_tag().number());
        value(v.as_tag().inner(), nullptr);
        break;
      case Value::Kind::Array:
        head(kArray, v.as_array().size());
        items(v.as_array().data(), v.as_array().data() + v.as_array().size());
        break;
      case Value::Kind::Map: map(v.as_map(), leave_out); break;
    }
  }

 private:
  // The buffer's start and size are kept here rather than read through
  // `out_` at every item: a store through the buffer could alias them.
  void take_buffer() {
    buf_ = out_.data();
    cap_ = out_.size();
  }
  [[gnu::always_inline]] std::uint8_t* room(std::size_t n) {
    if (cap_ - pos_ < n) [[unlikely]] grow(n);
    std::uint8_t* p = buf_ + pos_;
    pos_ += n;
    return p;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    if (consume_ != nullptr) {
      // Whole blocks go to the consumer; the tail moves to the front.
      const std::size_t whole = pos_ / 64 * 64;
      if (whole != 0) {
        consume_(context_, buf_, whole);
        handed_ += whole;
        std::memmove(buf_, buf_ + whole, pos_ - whole);
        pos_ -= whole;
      }
      if (cap_ - pos_ >= n) return;
    }
    out_.resize(std::max({out_.capacity(), out_.size() * 2, pos_ + n + 256}));
    take_buffer();
  }
  [[gnu::always_inline]] void head(std::uint8_t major, std::uint64_t arg) {
    if (arg < 24) {
      *room(1) = static_cast<std::uint8_t>(major << 5 | arg);
      return;
    }
    std::uint8_t* p = room(9);
    pos_ -= 9 - encode_head(major, arg, p);
  }
  [[gnu::always_inline]] void raw(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(room(n), data, n);
  }

  // A text key as canonical order sees it: its length, then its first
  // eight bytes read big-endian (zero-padded), so that most comparisons
  // are two integer compares; the rest of the bytes only when those tie.
  struct TextKey {
    std::uint64_t size;
    std::uint64_t prefix;
    const Entry* entry;
  };
  static TextKey text_key(const std::string& t, const Entry* e) {
    std::uint64_t prefix = 0;
    const std::size_t n = t.size();
    if (n >= 8) {
      std::memcpy(&prefix, t.data(), 8);
      prefix = __builtin_bswap64(prefix);
    } else if (readable_16(t)) {
      // One load, the bytes past the end masked off.
      std::memcpy(&prefix, t.data(), 8);
      prefix = n == 0 ? 0 : __builtin_bswap64(prefix) & ~(~std::uint64_t{0} >> (8 * n));
    } else {
      for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * i);
    }
    return TextKey{n, prefix, e};
  }
  [[gnu::always_inline]] static bool text_key_equal(const TextKey& a, const TextKey& b) {
    if (a.size != b.size || a.prefix != b.prefix) return false;
    if (a.size <= 8) return true;
    const std::string& x = *a.entry->first.if_text();
    const std::string& y = *b.entry->first.if_text();
    return std::memcmp(x.data() + 8, y.data() + 8, a.size - 8) == 0;
  }
  [[gnu::always_inline]] static bool text_key_less(const TextKey& a, const TextKey& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.size <= 8) return false;
    const std::string& x = *a.entry->first.if_text();
    const std::string& y = *b.entry->first.if_text();
    return std::memcmp(x.data() + 8, y.data() + 8, a.size - 8) < 0;
  }

  // Whether 16 bytes can be read from `t`'s start: a string's storage
  // holds its capacity and a terminator, and a short string's inline
  // buffer is 16 bytes, so short keys and texts copy as one fixed move
  // rather than a call of memcpy with a length.
  static bool readable_16(const std::string& t) { return t.capacity() >= 15; }

  void text(const std::string& t) {
    const std::size_t n = t.size();
    if (n < 16 && cap_ - pos_ >= 17 && readable_16(t)) {
      std::uint8_t* p = buf_ + pos_;
      p[0] = static_cast<std::uint8_t>(kTextString << 5 | n);
      std::memcpy(p + 1, t.data(), 16);
      pos_ += n + 1;
      return;
    }
    if (n < 24) {
      std::uint8_t* p = room(n + 1);
      p[0] = static_cast<std::uint8_t>(kTextString << 5 | n);
      std::memcpy(p + 1, t.data(), n);
      return;
    }
    head(kTextString, n);
    raw(t.data(), n);
  }

  // Text keys (the usual case) are read in one pass over the entries as
  // small records on the stack, their order found by an insertion sort of
  // positions (stable, quick for a few keys, no moves when in order), and
  // written straight from the map. A map with the very keys of the map
  // before it, in the same order (the items of a list, most often), takes
  // that map's order without sorting again.
  void map(const Map& m, bool (*leave_out)(const Value&)) {
    if (m.size() > kSmallMap) return large_map(m, leave_out);
    TextKey keys[kSmallMap];
    std::size_t n = 0;
    bool same = true;
    for (const Entry& e : m) {
      const std::string* t = e.first.if_text();
      if (t == nullptr) return map_by_encoded_keys(m, leave_out);
      if (leave_out != nullptr && leave_out(e.first)) continue;
      keys[n] = text_key(*t, &e);
      same = same && n < last_count_ && text_key_equal(keys[n], last_keys_[n]);
      ++n;
    }
    head(kMap, n);
    std::uint8_t order[kSmallMap];
    if (same && n == last_count_) {
      std::memcpy(order, last_order_, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = i;
        for (; j > 0 && text_key_less(keys[i], keys[order[j - 1]]); --j) order[j] = order[j - 1];
        order[j] = static_cast<std::uint8_t>(i);
      }
      std::copy(keys, keys + n, last_keys_);
      std::memcpy(last_order_, order, n);
      last_count_ = n;
    }
    entries(n, [&](std::size_t i) -> const TextKey& { return keys[order[i]]; });
  }

  // Writes the text-keyed entries of the keys `key(0)` .. `key(n - 1)`.
  template <class KeyAt>
  [[gnu::always_inline]] void entries(std::size_t n, KeyAt key) {
    std::uint8_t* p = buf_ + pos_;
    std::uint8_t* end = buf_ + cap_;
    for (std::size_t i = 0; i < n; ++i) {
      const TextKey& k = key(i);
      const Entry& e = *k.entry;
      if (!put_short_key(p, end, k) && !put_text(p, end, *e.first.if_text())) slow_item(p, end, e.first);
      if (!put_item(p, end, e.second)) slow_item(p, end, e.second);
    }
    pos_ = static_cast<std::size_t>(p - buf_);
  }

  // A key of at most eight bytes is written from its record, which holds
  // all of it: the key's string is not read again.
  [[gnu::always_inline]] static bool put_short_key(std::uint8_t*& p, std::uint8_t* end, const TextKey& k) {
    if (k.size > 8 || end - p < 9) return false;
    const std::uint64_t bytes = __builtin_bswap64(k.prefix);
    p[0] = static_cast<std::uint8_t>(kTextString << 5 | k.size);
    std::memcpy(p + 1, &bytes, 8);
    p += k.size + 1;
    return true;
  }

  // A map of many entries: the records are sorted themselves.
  void large_map(const Map& m, bool (*leave_out)(const Value&)) {
    std::vector<TextKey> keys;
    keys.reserve(m.size());
    bool sorted = true;
    for (const Entry& e : m) {
      const std::string* t = e.first.if_text();
      if (t == nullptr) return map_by_encoded_keys(m, leave_out);
      if (leave_out != nullptr && leave_out(e.first)) continue;
      keys.push_back(text_key(*t, &e));
      if (keys.size() > 1 && sorted && text_key_less(keys.back(), keys[keys.size() - 2])) sorted = false;
    }
    head(kMap, keys.size());
    if (!sorted) std::stable_sort(keys.begin(), keys.end(), text_key_less);
    entries(keys.size(), [&](std::size_t i) -> const TextKey& { return keys[i]; });
  }

  // Writes a text at `p` when there is room for the quick copy; false
  // leaves `p` as it was. Reads the string before any store.
  [[gnu::always_inline]] static bool put_text(std::uint8_t*& p, std::uint8_t* end, const std::string& t) {
    const std::size_t n = t.size();
    const char* s = t.data();
    const std::size_t room = static_cast<std::size_t>(end - p);
    if (n < 16) {
      if (room < 17 || !readable_16(t)) return false;
      std::uint8_t chunk[16];
      std::memcpy(chunk, s, 16);
      p[0] = static_cast<std::uint8_t>(kTextString << 5 | n);
      std::memcpy(p + 1, chunk, 16);
      p += n + 1;
      return true;
    }
    if (n > 255 || room < n + 2) return false;
    std::uint8_t* d = p;
    if (n < 24) {
      *d++ = static_cast<std::uint8_t>(kTextString << 5 | n);
    } else {
      d[0] = static_cast<std::uint8_t>(kTextString << 5 | 24);
      d[1] = static_cast<std::uint8_t>(n);
      d += 2;
    }
    copy_16_to_255(d, s, n);
    p = d + n;
    return true;
  }

  // Copies 16 to 255 bytes in fixed-size moves, the last one overlapping
  // what came before: no call, no byte loop.
  [[gnu::always_inline]] static void copy_16_to_255(std::uint8_t* d, const char* s, std::size_t n) {
    if (n <= 32) {
      std::uint8_t a[16], b[16];
      std::memcpy(a, s, 16);
      std::memcpy(b, s + n - 16, 16);
      std::memcpy(d, a, 16);
      std::memcpy(d + n - 16, b, 16);
      return;
    }
    for (std::size_t i = 0; i + 32 < n; i += 32) std::memcpy(d + i, s + i, 32);
    std::uint8_t b[32];
    std::memcpy(b, s + n - 32, 32);
    std::memcpy(d + n - 32, b, 32);
  }

  // The common items in place: texts, integers that fit 64 bits, booleans,
  // null and floats. False (with `p` unchanged) for anything else, or when
  // the room left may not hold the item.
  [[gnu::always_inline]] static bool put_item(std::uint8_t*& p, std::uint8_t* end, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Text: return put_text(p, end, *v.if_text());
      case Value::Kind::Integer: {
        if (end - p < 9) return false;
        const i128 n = v.as_integer();
        if (n >= 0 && n < 24) {
          *p++ = static_cast<std::uint8_t>(n);
        } else if (n >= 0 && n <= static_cast<i128>(UINT64_MAX)) {
          p += encode_head(kUnsigned, static_cast<std::uint64_t>(n), p);
        } else if (n < 0 && n >= -static_cast<i128>(UINT64_MAX) - 1) {
          p += encode_head(kNegative, static_cast<std::uint64_t>(-1 - n), p);
        } else {
          return false;
        }
        return true;
      }
      case Value::Kind::Bool:
        if (p == end) return false;
        *p++ = v.as_bool() ? 0xf5 : 0xf4;
        return true;
      case Value::Kind::Null:
        if (p == end) return false;
        *p++ = 0xf6;
        return true;
      case Value::Kind::Float:
        if (end - p < 9) return false;
        if (const std::size_t n = encode_number(v.as_float(), p); n != 0) {
          p += n;
        } else {
          p += encode_float(v.as_float(), p);
        }
        return true;
      default: return false;
    }
  }

  // Any item, through the general path. The cursor is handed over and
  // taken back (the buffer may move or be emptied), by value, so that it
  // stays in registers.
  struct Cursor {
    std::uint8_t* p;
    std::uint8_t* end;
  };
  [[gnu::noinline]] Cursor slow_item(std::uint8_t* p, const Value& v) {
    pos_ = static_cast<std::size_t>(p - buf_);
    value(v, nullptr);
    return Cursor{buf_ + pos_, buf_ + cap_};
  }
  [[gnu::always_inline]] void slow_item(std::uint8_t*& p, std::uint8_t*& end, const Value& v) {
    const Cursor c = slow_item(p, v);
    p = c.p;
    end = c.end;
  }

  // Each key is encoded once, sorted by its bytes and written from them.
  void map_by_encoded_keys(const Map& m, bool (*leave_out)(const Value&)) {
    std::vector<const Entry*> kept;
    std::vector<Bytes> encoded;
    for (const Entry& e : m) {
      if (leave_out != nullptr && leave_out(e.first)) continue;
      kept.push_back(&e);
      encoded.push_back(encode_canonical(e.first));
    }
    head(kMap, kept.size());
    for (std::size_t i : order_by_encoded_keys(encoded)) {
      raw(encoded[i].data(), encoded[i].size());
      value(kept[i]->second, nullptr);
    }
  }

  Bytes& out_;
  std::uint8_t* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_;
  CanonicalConsumer consume_ = nullptr;
  void* context_ = nullptr;
  std::size_t handed_ = 0;
  // The keys of the last small map written, in its entries' order, and
  // the order they were written in.
  static constexpr std::size_t kSmallMap = 32;
  TextKey last_keys_[kSmallMap];
  std::uint8_t last_order_[kSmallMap];
  std::size_t last_count_ = 0;
};

}  // namespace

std::size_t stream_canonical(const Value& v, bool (*leave_out)(const Value& key), CanonicalConsumer consume,
                             void* context) {
  // 2 KiB: small enough to stay in the first-level cache beside the value
  // being read, large enough that the consumer is called rarely.
  constexpr std::size_t kWindow = 2048;
  thread_local Bytes window;
  if (window.size() != kWindow) {
    window.assign(kWindow, 0);
    window.shrink_to_fit();
  }
  CanonicalWriter writer(window, consume, context);
  writer.value(v, leave_out);
  const std::size_t total = writer.finish();
  // A large item grew the window to hold it: give the memory back.
  if (window.size() != kWindow) Bytes().swap(window);
  return total;
}

void append_canonical(Bytes& out, const Value& v, bool (*leave_out)(const Value& key)) {
  CanonicalWriter(out).value(v, leave_out);
}

Bytes encode_canonical(const Value& v) {
  Bytes out;
  out.reserve(256);
  append_canonical(out, v);
  return out;
}

Value canonicalize(Value v) {
  canonicalize_in_place(v);
  return v;
}

// ---- Reader --------------------------------------------------------------

namespace {

std::unexpected<DecodeError> fail(std::size_t offset, std::string message) {
  return std::unexpected(DecodeError{std::move(message), offset});
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> in, DecodeOptions options) : in_(in), options_(options) {}

  std::expected<Value, DecodeError> item(std::size_t depth);
  std::size_t pos() const { return pos_; }

 private:
  std::expected<Head, DecodeError> head() {
    auto h = read_head(in_.subspan(pos_));
    if (!h) return fail(pos_ + h.error().offset, h.error().message);
    pos_ += h->size;
    return h;
  }
  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return fail(pos_, "unexpected end of input");
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  std::expected<Bytes, DecodeError> string_body(const Head& h);
  // Takes `n` bytes from the memory budget; false when it has not got them.
  bool spend(std::uint64_t n) {
    if (n > left_) return false;
    left_ -= static_cast<std::size_t>(n);
    return true;
  }

  std::span<const std::uint8_t> in_;
  DecodeOptions options_;
  std::size_t pos_ = 0;
  std::size_t left_ = options_.max_memory;
};

constexpr const char* kOverBudget = "memory budget exceeded";
// Slots reserved ahead for a container before its elements are read: a
// declared length costs nothing to write, so it never reserves more.
constexpr std::size_t kMaxReserve = 1024;

std::expected<Bytes, DecodeError> Reader::string_body(const Head& h) {
  if (!h.indefinite) {
    auto s = take(h.arg);
    if (!s) return std::unexpected(s.error());
    if (!spend(s->size())) return fail(pos_ - s->size(), kOverBudget);
    return Bytes(s->begin(), s->end());
  }
  // Indefinite length: definite chunks of the same major type up to a break.
  Bytes out;
  for (;;) {
    if (pos_ >= in_.size()) return fail(pos_, "unexpected end of input");
    if (in_[pos_] == 0xff) {
      ++pos_;
      return out;
    }
    std::size_t at = pos_;
    auto chunk = head();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->major != h.major || chunk->indefinite) {
      return fail(at, "invalid chunk in indefinite-length string");
    }
    auto s = take(chunk->arg);
    if (!s) return std::unexpected(s.error());
    if (h.major == kTextString && !is_utf8(*s)) return fail(at, "invalid UTF-8 in text string");
    if (!spend(s->size())) return fail(at, kOverBudget);
    out.insert(out.end(), s->begin(), s->end());
  }
}

// The item's own Value is paid by whoever holds it (the container's slot,
// the tag's box, or decode_prefix for the top).
std::expected<Value, DecodeError> Reader::item(std::size_t depth) {
  const std::size_t start = pos_;
  auto h = head();
  if (!h) return std::unexpected(h.error());
  switch (h->major) {
    case kUnsigned:
      return Value(static_cast<i128>(h->arg));
    case kNegative:
      return Value(-1 - static_cast<i128>(h->arg));
    case kByteString: {
      auto b = string_body(*h);
      if (!b) return std::unexpected(b.error());
      return Value(std::move(*b));
    }
    case kTextString: {
      if (!h->indefinite) {
        auto s = take(h->arg);
        if (!s) return std::unexpected(s.error());
        if (!is_utf8(*s)) return fail(start, "invalid UTF-8 in text string");
        if (!spend(s->size())) return fail(start, kOverBudget);
        return Value(std::string(s->begin(), s->end()));
      }
      auto b = string_body(*h);
      if (!b) return std::unexpected(b.error());
      return Value(std::string(b->begin(), b->end()));
    }
    case kArray:
    case kMap: {
      if (depth >= options_.max_depth) return fail(start, "nesting limit exceeded");
      const bool is_map = h->major == kMap;
      Array elems;
      Map entries;
      const std::size_t slot = is_map ? sizeof(Entry) : sizeof(Value);
      std::size_t paid = 0;  // slots already taken from the budget
      if (!h->indefinite) {
        // Each element takes at least one byte, so the input bounds the
        // count; the rest grows with what is really read.
        paid = static_cast<std::size_t>(
            std::min<std::uint64_t>({h->arg, in_.size() - pos_, kMaxReserve}));
        if (!spend(static_cast<std::uint64_t>(paid) * slot)) return fail(start, kOverBudget);
        is_map ? entries.reserve(paid) : elems.reserve(paid);
      }
      for (std::uint64_t i = 0;; ++i) {
        if (h->indefinite) {
          if (pos_ >= in_.size()) return fail(pos_, "unexpected end of input");
          if (in_[pos_] == 0xff) {
            ++pos_;
            break;
          }
        } else if (i == h->arg) {
          break;
        }
        // Every element takes at least one byte: refuse impossible counts
        // before trying to read them.
        if (!h->indefinite && h->arg - i > in_.size() - pos_) {
          return fail(pos_, "unexpected end of input");
        }
        if (i >= paid && !spend(slot)) return fail(pos_, kOverBudget);
        auto first = item(depth + 1);
        if (!first) return std::unexpected(first.error());
        if (is_map) {
          auto second = item(depth + 1);
          if (!second) return std::unexpected(second.error());
          entries.emplace_back(std::move(*first), std::move(*second));
        } else {
          elems.push_back(std::move(*first));
        }
      }
      if (is_map) return Value(std::move(entries));
      return Value(std::move(elems));
    }
    case kTag: {
      if (depth >= options_.max_depth) return fail(start, "nesting limit exceeded");
      if (!spend(sizeof(Value))) return fail(start, kOverBudget);  // the boxed inner value
      auto inner = item(depth + 1);
      if (!inner) return std::unexpected(inner.error());
      // Bignums that fit 128 bits become plain integers.
      if ((h->arg == 2 || h->arg == 3) && inner->is_bytes()) {
        const Bytes& mag = inner->as_bytes();
        std::size_t skip = 0;
        while (skip < mag.size() && mag[skip] == 0) ++skip;
        if (mag.size() - skip <= 16) {
          u128 m = 0;
          for (std::size_t i = skip; i < mag.size(); ++i) m = (m << 8) | mag[i];
          const u128 max_pos = static_cast<u128>(~static_cast<u128>(0) >> 1);  // 2^127 - 1
          if (m <= max_pos) {
            i128 n = static_cast<i128>(m);
            return Value(h->arg == 2 ? n : -1 - n);
          }
        }
      }
      return Value::tag(h->arg, std::move(*inner));
    }
    case kSimple: {
      switch (h->info) {
        case 20: return Value(false);
        case 21: return Value(true);
        case 22: return Value(Null{});
        case 25: return Value(std::bit_cast<double>(widen_half(static_cast<std::uint16_t>(h->arg))));
        case 26: return Value(std::bit_cast<double>(widen_single(static_cast<std::uint32_t>(h->arg))));
        case 27: return Value(std::bit_cast<double>(h->arg));
        case 24:
          // A two-byte form of a value that has a one-byte form is refused;
          // 24..31 are kept, as the published examples carry them.
          if (h->arg < 24) return fail(start, "invalid simple value");
          return Value(Simple{static_cast<std::uint8_t>(h->arg)});
        default:
          return Value(Simple{static_cast<std::uint8_t>(h->arg)});
      }
    }
  }
  return fail(start, "invalid initial byte");
}

}  // namespace

std::expected<Head, DecodeError> read_head(std::span<const std::uint8_t> in) {
  if (in.empty()) return fail(0, "unexpected end of input");
  Head h;
  h.major = in[0] >> 5;
  h.info = in[0] & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
    h.size = 1;
    return h;
  }
  if (h.info == 31) {
    if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) {
      return fail(0, "invalid indefinite length");
    }
    if (h.major == kSimple) return fail(0, "unexpected break");
    h.indefinite = true;
    h.size = 1;
    return h;
  }
  if (h.info > 27) return fail(0, "reserved additional information");
  const std::size_t width = std::size_t{1} << (h.info - 24);
  if (in.size() < 1 + width) return fail(0, "unexpected end of input");
  std::uint64_t arg = 0;
  for (std::size_t i = 0; i < width; ++i) arg = (arg << 8) | in[1 + i];
  h.arg = arg;
  h.size = 1 + width;
  return h;
}

std::expected<std::pair<Value, std::size_t>, DecodeError> decode_prefix(
    std::span<const std::uint8_t> in, DecodeOptions options) {
  if (options.max_memory < sizeof(Value)) return fail(0, kOverBudget);
  options.max_memory -= sizeof(Value);  // the value returned
  Reader r(in, options);
  auto v = r.item(0);
  if (!v) return std::unexpected(v.error());
  return std::pair<Value, std::size_t>(std::move(*v), r.pos());
}

std::expected<Value, DecodeError> decode(std::span<const std::uint8_t> in, DecodeOptions options) {
  auto r = decode_prefix(in, options);
  if (!r) return std::unexpected(r.error());
  if (r->second != in.size()) return fail(r->second, "trailing bytes after the data item");
  return std::move(r->first);
}

// ---- Text renderings -----------------------------------------------------

std::string to_string(i128 n) {
  if (n == 0) return "0";
  const bool neg = n < 0;
  u128 m = neg ? static_cast<u128>(-(n + 1)) + 1 : static_cast<u128>(n);
  std::string digits;
  while (m != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (neg) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string_view kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Integer: return "Integer";
    case Value::Kind::Bytes: return "Bytes";
    case Value::Kind::Float: return "Float";
    case Value::Kind::Text: return "Text";
    case Value::Kind::Bool: return "Bool";
    case Value::Kind::Null: return "Null";
    case Value::Kind::Tag: return "Tag";
    case Value::Kind::Array: return "Array";
    case Value::Kind::Map: return "Map";
    case Value::Kind::Simple: return "Simple";
  }
  return "";
}

namespace {

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  // Shortest text that reads back to the same double, always with a
  // fraction or an exponent.
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void diag(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Integer: out += to_string(v.as_integer()); break;
    case Value::Kind::Bytes: {
      out += "h'";
      static constexpr char kDigits[] = "0123456789abcdef";
      for (std::uint8_t b : v.as_bytes()) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
      }
      out += "'";
      break;
    }
    case Value::Kind::Float: out += float_text(v.as_float()); break;
    case Value::Kind::Text: out += debug_quote(v.as_text()); break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Simple:
      if (v.as_simple().value == 23) {
        out += "undefined";
      } else {
        out += fmt::format("simple({})", v.as_simple().value);
      }
      break;
    case Value::Kind::Tag:
      out += fmt::format("{}(", v.as_tag().number());
      diag(out, v.as_tag().inner());
      out += ")";
      break;
    case Value::Kind::Array: {
      out += "[";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        diag(out, e);
      }
      out += "]";
      break;
    }
    case Value::Kind::Map: {
      out += "{";
      bool first = true;
      for (const Entry& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        diag(out, e.first);
        out += ": ";
        diag(out, e.second);
      }
      out += "}";
      break;
    }
  }
}

void debug(std::string& out, const Value& v) {
  out += kind_name(v.kind());
  switch (v.kind()) {
    case Value::Kind::Integer: out += "(" + to_string(v.as_integer()) + ")"; break;
    case Value::Kind::Bytes: {
      out += "([";
      bool first = true;
      for (std::uint8_t b : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      break;
    }
    case Value::Kind::Float: out += "(" + float_text(v.as_float()) + ")"; break;
    case Value::Kind::Text:
      out += "(" + debug_quote(v.as_text()) + ")";
      break;
    case Value::Kind::Bool: out += v.as_bool() ? "(true)" : "(false)"; break;
    case Value::Kind::Null: break;
    case Value::Kind::Simple: out += fmt::format("({})", v.as_simple().value); break;
    case Value::Kind::Tag:
      out += fmt::format("({}, ", v.as_tag().number());
      debug(out, v.as_tag().inner());
      out += ")";
      break;
    case Value::Kind::Array: {
      out += "([";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug(out, e);
      }
      out += "])";
      break;
    }
    case Value::Kind::Map: {
      out += "([";
      bool first = true;
      for (const Entry& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        debug(out, e.first);
        out += ", ";
        debug(out, e.second);
        out += ")";
      }
      out += "])";
      break;
    }
  }
}

}  // namespace

std::string diagnostic(const Value& v) {
  std::string out;
  diag(out, v);
  return out;
}

std::string debug_string(const Value& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace common::cbor
