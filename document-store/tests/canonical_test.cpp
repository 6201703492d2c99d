// Canonical encoding, the size limit, hashable bytes and hash text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::hex;
using testing_util::unhex;

using testing_util::arr;
using testing_util::map;

struct CanonicalCase {
  const char* name;
  cbor::Value input;
  const char* expected_hex;
};
// GoogleTest finds this by argument lookup and prints the case name on failure instead of a raw
// dump of the struct.
void PrintTo(const CanonicalCase& c, std::ostream* os) { *os << c.name; }

class CanonicalBytes : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalBytes, EncodesExactly) {
  auto bytes = to_canonical_bytes(GetParam().input);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The expected text goes through unhex and back, which drops the spaces that group the table's
  // bytes, so both sides compare as plain hex.
  EXPECT_EQ(hex(*bytes), hex(unhex(GetParam().expected_hex)));
}

using testing_util::kTwo64;

INSTANTIATE_TEST_SUITE_P(
    Rules, CanonicalBytes,
    ::testing::Values(
        CanonicalCase{"ShorterKeyFirst", map({{"b", 1}, {"a", 2}}), "a2 6161 02 6162 01"},
        CanonicalCase{"LengthBeforeBytes", map({{"aa", 1}, {"b", 2}}), "a2 6162 02 626161 01"},
        CanonicalCase{"IntegerKeyBeforeText", map({{"a", 1}, {10, 2}}), "a2 0a 02 6161 01"},
        CanonicalCase{"DuplicateKeysKeptInOrder", map({{"a", 1}, {5, 0}, {"a", 2}}),
                      "a3 05 00 6161 01 6161 02"},
        CanonicalCase{"MapInArrayInTagSorted",
                      cbor::Value::tag(1, arr({map({{"b", 1}, {"a", 2}}), 3, 1})),
                      "c1 83 a2 6161 02 6162 01 03 01"},
        CanonicalCase{"ArrayOrderKept", arr({3, 1, 2}), "83 03 01 02"},
        CanonicalCase{"TwoTo64IsBignum", cbor::Value(kTwo64), "c2 49 01 0000000000000000"},
        CanonicalCase{"MinusTwoTo64IsMajorOne", cbor::Value(-kTwo64), "3b ffffffffffffffff"},
        CanonicalCase{"HalfFloat", cbor::Value(1.5), "f9 3e00"},
        CanonicalCase{"SingleFloat", cbor::Value(100000.0), "fa 47c35000"},
        CanonicalCase{"DoubleFloat", cbor::Value(0.1), "fb 3fb999999999999a"},
        CanonicalCase{"QuietNaN", cbor::Value(std::numeric_limits<double>::quiet_NaN()), "f9 7e00"}),
    [](const auto& info) { return std::string(info.param.name); });

// A byte string whose encoding (5-byte head + payload) is `total` bytes long.
cbor::Value bytes_encoding_to(std::size_t total) { return cbor::Value(cbor::Bytes(total - 5, 0x42)); }

TEST(CanonicalLimit, ExactlyTheLimitIsReturned) {
  // The payload here is 16,777,211 bytes, long enough to need a four-byte length, which is why the
  // helper can count on a 5-byte head.
  auto bytes = to_canonical_bytes(bytes_encoding_to(kMaxCanonicalSize));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 16'777'216u);
}

TEST(CanonicalLimit, OneByteOverIsOversized) {
  auto bytes = to_canonical_bytes(bytes_encoding_to(kMaxCanonicalSize + 1));
  ASSERT_FALSE(bytes.has_value());
  // The error carries the full encoded size, head included, not the limit; message() then shows
  // both numbers.
  EXPECT_EQ(bytes.error(), CborError::oversized(16'777'217));
  EXPECT_EQ(bytes.error().message(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
}

TEST(CborErrorText, EachKind) {
  EXPECT_EQ(CborError::serialize("x").message(), "serialize: x");
  EXPECT_EQ(CborError::encode("x").message(), "encode: x");
  EXPECT_EQ(CborError::decode("x").message(), "decode: x");
}

TEST(NestingDepth, CountsContainersAndTags) {
  EXPECT_EQ(nesting_depth(cbor::Value(1)), 0u);
  EXPECT_EQ(nesting_depth(map({})), 1u);
  // Map, array and tag add one level each, giving 3; the integer inside the tag adds none.
  EXPECT_EQ(nesting_depth(map({{"a", arr({cbor::Value::tag(1, 2)})}})), 3u);
  EXPECT_EQ(nesting_depth(map({{arr({arr({})}), 1}})), 3u);  // keys count too
}

// The depth count and the decoder must stop at the same level. If they differed, a value that
// passed the count could be encoded into bytes that decode then refuses.
TEST(NestingDepth, AgreesWithTheReaderAtTheLimit) {
  auto nest = [](std::size_t levels) {
    cbor::Value v(0);
    // Each pass wraps the value in one more array, so the depth equals `levels`, with the scalar 0
    // at the centre.
    for (std::size_t i = 0; i < levels; ++i) v = arr({std::move(v)});
    return v;
  };
  cbor::Value at_limit = nest(cbor::kMaxDepth);
  EXPECT_EQ(nesting_depth(at_limit), cbor::kMaxDepth);
  EXPECT_TRUE(cbor::decode(cbor::encode(at_limit)).has_value());
  cbor::Value over = nest(cbor::kMaxDepth + 1);
  EXPECT_EQ(nesting_depth(over), cbor::kMaxDepth + 1);
  EXPECT_FALSE(cbor::decode(cbor::encode(over)).has_value());
}

TEST(HashableBytes, LeaveOutIdHashLuidSigned) {
  Document plain(cbor::Map{{"a", 1}, {"uid", cbor::Value(cbor::Bytes{1})}});
  Document extra(cbor::Map{{"_id", "x"},
                           {"a", 1},
                           {"hash", cbor::Value(cbor::Bytes(32, 7))},
                           {"uid", cbor::Value(cbor::Bytes{1})},
                           {"luid", cbor::Value(cbor::Bytes{9})},
                           {"signed", arr({})}});
  EXPECT_EQ(plain.to_hashable_cbor(), extra.to_hashable_cbor());
  // Two entries (a2): "a" is 6161 with value 01, then "uid" is 63756964 with the one-byte string
  // 4101. The shorter key comes first.
  EXPECT_EQ(hex(*plain.to_hashable_cbor()), "a2616101637569644101");
  EXPECT_EQ(plain.compute_hash(), extra.compute_hash());
  EXPECT_EQ(*plain.compute_hash(), Hash::of_bytes(*plain.to_hashable_cbor()));
}

TEST(HashableBytes, HashedWhileEncodedAsOfTheBytes) {
  // Past the encoder's window, and past the size limit (refused as the
  // bytes are).
  cbor::Array items;
  // Text lengths cycle from 0 to 49, so the 300 items give 7,350 payload bytes in many small
  // pieces, while the blob below is a single long one. Both must reach the hash in the same order
  // as in the buffer.
  for (int i = 0; i < 300; ++i) items.push_back(cbor::Value(std::string(static_cast<std::size_t>(i % 50), 'q')));
  Document large(cbor::Map{{"items", cbor::Value(items)}, {"hash", cbor::Value(cbor::Bytes(32, 7))},
                           {"blob", cbor::Value(cbor::Bytes(3000, 1))}});
  EXPECT_EQ(*large.compute_hash(), Hash::of_bytes(*large.to_hashable_cbor()));
  // The blob's payload alone equals the limit, so its head, its key and the map head push the
  // encoding over.
  Document over(cbor::Map{{"blob", cbor::Value(cbor::Bytes(kMaxCanonicalSize, 0))}});
  ASSERT_FALSE(over.compute_hash());
  // Comparing the whole error also checks that both ways report the same size.
  EXPECT_EQ(over.compute_hash().error(), over.to_hashable_cbor().error());
}

// Only top-level keys are left out of the hash. A "hash" key inside a nested map is ordinary
// content, so adding one must change the document's hash.
TEST(HashableBytes, NestedHashKeyCounts) {
  Document a(cbor::Map{{"content", map({{"x", 1}})}});
  Document b(cbor::Map{{"content", map({{"x", 1}, {"hash", 2}})}});
  EXPECT_NE(a.compute_hash(), b.compute_hash());
}

// The left-out keys are matched as text, so an integer key stays in the bytes and counts as
// content.
TEST(HashableBytes, NonTextKeysStay) {
  Document a(cbor::Map{{"a", 1}});
  Document b(cbor::Map{{"a", 1}, {7, 1}});
  EXPECT_NE(a.to_hashable_cbor(), b.to_hashable_cbor());
}

// Sorting happens during encoding, so two documents that differ only in entry order share one
// hash.
TEST(HashableBytes, EntryOrderDoesNotMatter) {
  Document a(cbor::Map{{"a", 1}, {"b", 2}});
  Document b(cbor::Map{{"b", 2}, {"a", 1}});
  EXPECT_EQ(a.compute_hash(), b.compute_hash());
}

TEST(HashText, ParsesAndShows) {
  const std::string upper(64, 'A');
  auto h = Hash::from_hex(upper);
  ASSERT_TRUE(h.has_value());
  // Upper case is accepted on input, but output is lower case, so the text of a hash has one form.
  EXPECT_EQ(h->to_hex(), std::string(64, 'a'));
  EXPECT_EQ(bytes_to_lower_hex(h->span()), std::string(64, 'a'));

  auto short_text = Hash::from_hex(std::string(63, '0'));
  ASSERT_FALSE(short_text.has_value());
  EXPECT_EQ(short_text.error().kind, HashParseError::Kind::WrongLength);
  EXPECT_EQ(short_text.error().length, 63u);
  EXPECT_EQ(short_text.error().message(), "hex string must be 64 chars, got 63");

  std::string with_g(64, '0');
  // The length is still 64, so the check gets past WrongLength and fails on the character.
  with_g[17] = 'g';
  auto bad = Hash::from_hex(with_g);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HashParseError::Kind::InvalidCharacter);
  EXPECT_EQ(bad.error().message(), "invalid hex character");

  // Length is counted in UTF-8 bytes: 62 ASCII digits and one two-byte letter.
  auto utf8 = Hash::from_hex(std::string(62, '0') + "\xc3\xa9");
  // 62 + 2 = 64 bytes passes the length check, so the letter itself is refused. Counting
  // characters would give 63 and WrongLength.
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().kind, HashParseError::Kind::InvalidCharacter);
}

TEST(HashText, LowerHexOfBytes) {
  // Each byte gives two digits, so 0x00 and 0x0a keep their leading zeros.
  EXPECT_EQ(bytes_to_lower_hex(std::vector<std::uint8_t>{0x00, 0xff, 0x0a}), "00ff0a");
  EXPECT_EQ(bytes_to_lower_hex(std::vector<std::uint8_t>{}), "");
}

}  // namespace
}  // namespace document_store
