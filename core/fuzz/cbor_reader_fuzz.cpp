// The core's in-place CBOR reader, checked against the project's codec: the
// size it gives an item is the size the codec reads, and walking the item
// through the reader's iterators, typed getters and path lookups finds what
// the codec decoded. The reader skips the checks the codec makes on text
// (UTF-8) and on the depth of empty containers, and nothing else.
#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "core/base/cbor.h"

namespace cb = common::cbor;
using namespace quon;

namespace {

void same(const cbor_value_t& at, const cb::Value& v);

void same_string(const cbor_value_t& at, const cb::Value& v, bool text) {
  const std::size_t n = text ? v.as_text().size() : v.as_bytes().size();
  std::vector<std::uint8_t> buf(n + 1, 0xAA);
  std::size_t got = 0;
  if (text) {
    FUZZ_CHECK(cbor_reader_get_string(&at, reinterpret_cast<char*>(buf.data()), buf.size(), &got) == 0);
    FUZZ_CHECK(got == n && std::memcmp(buf.data(), v.as_text().data(), n) == 0 && buf[n] == 0);
    // One byte short of the contents is refused.
    if (n > 0) FUZZ_CHECK(cbor_reader_get_string(&at, reinterpret_cast<char*>(buf.data()), n - 1, &got) != 0);
  } else {
    FUZZ_CHECK(cbor_reader_get_binary(&at, buf.data(), buf.size(), &got) == 0);
    FUZZ_CHECK(got == n && (n == 0 || std::memcmp(buf.data(), v.as_bytes().data(), n) == 0));
    std::size_t direct = 0;
    const std::uint8_t* p = cbor_reader_get_binary_ptr(&at, &direct);
    if (p != nullptr) FUZZ_CHECK(direct == n && (n == 0 || std::memcmp(p, v.as_bytes().data(), n) == 0));
  }
}

void same_container(const cbor_value_t& at, const cb::Value& v, bool map) {
  cbor_value_t it;
  FUZZ_CHECK((map ? cbor_reader_enter_map(&at, &it) : cbor_reader_enter_array(&at, &it)) == 0);
  std::size_t count = 0;
  const std::size_t expected = map ? v.as_map().size() * 2 : v.as_array().size();
  while (!cbor_reader_at_end(&it)) {
    FUZZ_CHECK(count < expected);
    if (map) {
      const cb::Entry& e = v.as_map()[count / 2];
      same(it, count % 2 == 0 ? e.first : e.second);
    } else {
      same(it, v.as_array()[count]);
    }
    FUZZ_CHECK(cbor_reader_advance(&it) == 0);
    ++count;
  }
  FUZZ_CHECK(count == expected);
  FUZZ_CHECK(cbor_reader_advance(&it) != 0);
}

// The reader's item at `at` is the codec's value `v`.
void same(const cbor_value_t& at, const cb::Value& v) {
  switch (cbor_reader_type(&at)) {
    case CBOR_TYPE_INTEGER: {
      FUZZ_CHECK(v.is_integer());
      std::int64_t n = 0;
      FUZZ_CHECK(cbor_reader_get_long(&at, &n) == 0);
      // The reader keeps the low 64 bits of -2^64 .. 2^64-1.
      FUZZ_CHECK(static_cast<std::uint64_t>(n) == static_cast<std::uint64_t>(v.as_integer()));
      break;
    }
    case CBOR_TYPE_BYTES: FUZZ_CHECK(v.is_bytes()); same_string(at, v, false); break;
    case CBOR_TYPE_TEXT: FUZZ_CHECK(v.is_text()); same_string(at, v, true); break;
    case CBOR_TYPE_ARRAY: FUZZ_CHECK(v.is_array()); same_container(at, v, false); break;
    case CBOR_TYPE_MAP: FUZZ_CHECK(v.is_map()); same_container(at, v, true); break;
    case CBOR_TYPE_TAG: FUZZ_CHECK(v.is_tag() || v.is_integer()); break;  // bignums become integers
    case CBOR_TYPE_BOOL: {
      std::uint8_t b = 2;
      FUZZ_CHECK(v.is_bool() && cbor_reader_get_bool(&at, &b) == 0 && b == (v.as_bool() ? 1 : 0));
      break;
    }
    case CBOR_TYPE_NULL: FUZZ_CHECK(v.is_null()); break;
    case CBOR_TYPE_UNDEFINED: FUZZ_CHECK(v.is_simple() && v.as_simple().value == 23); break;
    case CBOR_TYPE_HALF:
    case CBOR_TYPE_FLOAT:
    case CBOR_TYPE_DOUBLE: FUZZ_CHECK(v.is_float()); break;
    case CBOR_TYPE_SIMPLE: FUZZ_CHECK(v.is_simple()); break;
    default: FUZZ_CHECK(false);
  }
}

// A key the path syntax can name: no '.', no NUL, not empty, short enough.
bool pathable(const std::string& key) {
  return !key.empty() && key.size() < kCborMaxPath && key.find('.') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = cbor_data_size(data, size);
  auto decoded = cb::decode_prefix(std::span<const std::uint8_t>(data, size));
  if (decoded) {
    FUZZ_CHECK(n == decoded->second);
  } else if (n > 0) {
    // Only the codec's own checks may refuse what the reader measures.
    const std::string& why = decoded.error().message;
    FUZZ_CHECK(why == "invalid UTF-8 in text string" || why == "nesting limit exceeded");
    return 0;
  }
  if (!decoded) return 0;

  const cb::Value& v = decoded->first;
  same(cbor_value_t{data, size, 0, 1, 0}, v);

  cbor_reader_t reader;
  cbor_value_t found;
  const bool container = v.is_map() || v.is_array();
  FUZZ_CHECK((cbor_reader_init(&reader, data, size) == 0) == container);
  FUZZ_CHECK((cbor_reader_find(&reader, data, size, "", &found) == 0) == container);
  if (v.is_map()) {
    // Every key a path can name finds the value of its first entry.
    for (const cb::Entry& e : v.as_map()) {
      if (!e.first.is_text() || !pathable(e.first.as_text())) continue;
      FUZZ_CHECK(cbor_reader_find(&reader, data, size, e.first.as_text().c_str(), &found) == 0);
      same(found, *v.find(e.first.as_text()));
    }
  } else if (v.is_array()) {
    const cb::Array& a = v.as_array();
    for (std::size_t i = 0; i <= a.size() && i < 64; ++i) {
      const bool present = i < a.size();
      FUZZ_CHECK((cbor_reader_array_at(&reader, data, size, static_cast<int>(i), &found) == 0) == present);
      if (present) same(found, a[i]);
      const std::string path = std::to_string(i);
      FUZZ_CHECK((cbor_reader_find(&reader, data, size, path.c_str(), &found) == 0) == present);
      if (present) same(found, a[i]);
    }
  }
  return 0;
}
