// The CBOR reader. Whatever it accepts must survive the writer: the encoding
// of a decoded value decodes again to a value with the same encoding, and
// the canonical form is a fixed point. (Encodings are compared rather than
// values, since NaN differs from itself.) decode and decode_prefix agree.
#include <algorithm>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  auto prefix = cb::decode_prefix(in);
  auto whole = cb::decode(in);
  if (prefix) {
    FUZZ_CHECK(prefix->second > 0 && prefix->second <= size);
    FUZZ_CHECK(whole.has_value() == (prefix->second == size));
    // The prefix alone decodes whole.
    FUZZ_CHECK(cb::decode(in.first(prefix->second)).has_value());
  } else {
    FUZZ_CHECK(!whole.has_value());
    FUZZ_CHECK(prefix.error().offset <= size);
    return 0;
  }

  const cb::Value& value = prefix->first;
  const cb::Bytes first = cb::encode(value);
  auto again = cb::decode(first);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(cb::encode(*again) == first);
  // The writer's form is the shortest but for one case: a bignum that fits
  // 64 bits becomes the integer it is, and a 5-byte one (7 bytes read) is
  // written as 9. Only an input holding a tag-2 or tag-3 head can hold one,
  // and nothing grows by more than that.
  const bool may_hold_bignum = std::find_if(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(prefix->second),
                                            [](std::uint8_t b) { return b == 0xc2 || b == 0xc3; }) !=
                               in.begin() + static_cast<std::ptrdiff_t>(prefix->second);
  FUZZ_CHECK(may_hold_bignum ? first.size() * 7 <= prefix->second * 9 : first.size() <= prefix->second);

  const cb::Bytes canonical = cb::encode(cb::canonicalize(value));
  // The writer that sorts as it goes agrees with sorting first.
  FUZZ_CHECK(cb::encode_canonical(value) == canonical);
  FUZZ_CHECK(canonical.size() == first.size());
  auto canonical_value = cb::decode(canonical);
  FUZZ_CHECK(canonical_value.has_value());
  FUZZ_CHECK(cb::encode(cb::canonicalize(*canonical_value)) == canonical);

  // The renderings walk every kind.
  FUZZ_CHECK(!cb::diagnostic(value).empty());
  FUZZ_CHECK(!cb::debug_string(value).empty());
  return 0;
}
