#include "common/cbor.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/testing/heap_watch.h"

namespace common::cbor {
namespace {

std::string hex_of(const Value& v) { return hex_encode(encode(v)); }

Value from_hex(std::string_view h) {
  auto bytes = hex_decode(h);
  EXPECT_TRUE(bytes.has_value()) << h;
  auto v = decode(*bytes);
  EXPECT_TRUE(v.has_value()) << h << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : Value();
}

struct EncodeCase {
  const char* name;
  Value value;
  const char* hex;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytesAndReadsThemBack) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(hex_of(c.value), c.hex);
  Value back = from_hex(c.hex);
  if (c.value.is_float() && std::isnan(c.value.as_float())) {
    ASSERT_TRUE(back.is_float());
    EXPECT_TRUE(std::isnan(back.as_float()));
  } else {
    EXPECT_EQ(back, c.value) << diagnostic(back);
  }
}

const i128 kTwo64 = static_cast<i128>(1) << 64;

INSTANTIATE_TEST_SUITE_P(
    Cbor, EncodeTest,
    ::testing::Values(
        EncodeCase{"zero", Value(0), "00"},
        EncodeCase{"max_inline", Value(23), "17"},
        EncodeCase{"one_byte_head", Value(24), "1818"},
        EncodeCase{"two_byte_head", Value(1000), "1903e8"},
        EncodeCase{"four_byte_head", Value(1000000), "1a000f4240"},
        EncodeCase{"u64_max", Value(static_cast<i128>(UINT64_MAX)), "1bffffffffffffffff"},
        EncodeCase{"minus_one", Value(-1), "20"},
        EncodeCase{"minus_2_64", Value(-kTwo64), "3bffffffffffffffff"},
        EncodeCase{"bignum_2_64", Value(kTwo64), "c249010000000000000000"},
        EncodeCase{"neg_bignum", Value(-kTwo64 - 1), "c349010000000000000000"},
        EncodeCase{"i128_max", Value(std::numeric_limits<i128>::max()),
                   "c2507fffffffffffffffffffffffffffffff"},
        EncodeCase{"i128_min", Value(std::numeric_limits<i128>::min()),
                   "c3507fffffffffffffffffffffffffffffff"},
        EncodeCase{"half_1_5", Value(1.5), "f93e00"},
        EncodeCase{"half_zero", Value(0.0), "f90000"},
        EncodeCase{"half_neg_zero", Value(-0.0), "f98000"},
        EncodeCase{"half_subnormal", Value(5.960464477539063e-8), "f90001"},
        EncodeCase{"half_max", Value(65504.0), "f97bff"},
        EncodeCase{"single_100000", Value(100000.0), "fa47c35000"},
        EncodeCase{"single_max", Value(3.4028234663852886e+38), "fa7f7fffff"},
        EncodeCase{"double_0_1", Value(0.1), "fb3fb999999999999a"},
        EncodeCase{"double_1e300", Value(1.0e300), "fb7e37e43c8800759c"},
        EncodeCase{"infinity", Value(std::numeric_limits<double>::infinity()), "f97c00"},
        EncodeCase{"nan", Value(std::numeric_limits<double>::quiet_NaN()), "f97e00"},
        EncodeCase{"false", Value(false), "f4"},
        EncodeCase{"true", Value(true), "f5"},
        EncodeCase{"null", Value(Null{}), "f6"},
        EncodeCase{"bytes", Value(Bytes{0x01, 0x02}), "420102"},
        EncodeCase{"text", Value("IETF"), "6449455446"},
        EncodeCase{"tag", Value::tag(1, Value(1363896240)), "c11a514b67b0"},
        EncodeCase{"array", Value(Array{Value(1), Value(Array{Value(2)})}), "82018102"},
        EncodeCase{"map_keeps_order", Value(Map{{Value("b"), Value(1)}, {Value("a"), Value(2)}}),
                   "a2616201616102"}),
    [](const auto& info) { return std::string(info.param.name); });

// Floats by their exact 64 bits: the bytes written, and the bits read back
// from them, so that decoding and encoding again gives the same bytes
// (NaN payloads and signalling NaNs included).
TEST(FloatBitsTest, NarrowsOnlyWhenWideningGivesTheSameBits) {
  struct Case {
    const char* name;
    std::uint64_t bits;
    const char* hex;
  } cases[] = {
      {"snan_fits_single", 0x7ff0000020000000ULL, "fa7f800001"},
      {"snan_fits_half", 0x7ff0040000000000ULL, "f97c01"},
      {"neg_snan_fits_single", 0xfff0000020000000ULL, "faff800001"},
      {"qnan_payload_single", 0x7ff8000020000000ULL, "fa7fc00001"},
      {"qnan_payload_half", 0x7ffc000000000000ULL, "f97f00"},
      {"nan_low_payload", 0x7ff0000000000001ULL, "fb7ff0000000000001"},
      {"neg_quiet_nan", 0xfff8000000000000ULL, "f9fe00"},
      {"neg_infinity", 0xfff0000000000000ULL, "f9fc00"},
      {"half_subnormal_max", 0x3f0ff80000000000ULL, "f903ff"},
      {"neg_half_subnormal", 0xbe70000000000000ULL, "f98001"},
      {"single_subnormal_min", 0x36a0000000000000ULL, "fa00000001"},
      {"single_subnormal_max", 0x380fffffc0000000ULL, "fa007fffff"},
      {"below_single", 0x3690000000000000ULL, "fb3690000000000000"},
      {"single_not_half", 0x3ff0000020000000ULL, "fa3f800001"},
      {"half_overflow_single", 0x40f0000000000000ULL, "fa47800000"},
      {"neg_zero", 0x8000000000000000ULL, "f98000"},
      {"half_max", 0x40effc0000000000ULL, "f97bff"},
      {"half_min_normal", 0x3f10000000000000ULL, "f90400"},
      {"half_min_subnormal", 0x3e70000000000000ULL, "f90001"},
      {"below_half_subnormal", 0x3e60000000000000ULL, "fa33000000"},
      {"above_half_max", 0x40effe0000000000ULL, "fa477ff000"},
      {"half_last_mantissa_bit", 0x3ff0040000000000ULL, "f93c01"},
      {"single_below_half_bits", 0x3ff0020000000000ULL, "fa3f801000"},
      {"double_only", 0x3ff199999999999aULL, "fb3ff199999999999a"},
  };
  for (const Case& c : cases) {
    const Value value(std::bit_cast<double>(c.bits));
    EXPECT_EQ(hex_of(value), c.hex) << c.name;
    Value back = from_hex(c.hex);
    ASSERT_TRUE(back.is_float()) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.as_float()), c.bits) << c.name;
    EXPECT_EQ(hex_of(back), c.hex) << c.name;
  }
}

TEST(CanonicalTest, SortsMapKeysByEncodedBytes) {
  struct Case {
    const char* name;
    Value in;
    const char* hex;
  } cases[] = {
      {"shorter_first", Value(Map{{Value("b"), Value(1)}, {Value("a"), Value(2)}}), "a2616102616201"},
      {"length_before_bytes", Value(Map{{Value("aa"), Value(1)}, {Value("b"), Value(2)}}),
       "a261620262616101"},
      {"integer_key_first", Value(Map{{Value("a"), Value(1)}, {Value(10), Value(2)}}), "a20a02616101"},
      {"duplicates_kept_in_order",
       Value(Map{{Value("a"), Value(1)}, {Value("b"), Value(0)}, {Value("a"), Value(2)}, {Value(""), Value(3)}}),
       "a46003616101616102616200"},
      {"nested_in_tag_and_array",
       Value::tag(5, Value(Array{Value(Map{{Value("b"), Value(1)}, {Value("a"), Value(2)}}), Value(0)})),
       "c582a261610261620100"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hex_encode(encode(canonicalize(c.in))), c.hex) << c.name;
  }
}

// Keys that are maps holding maps as keys, 64 levels deep and out of order
// at every level: each key is encoded once, not at every comparison (which
// takes time exponential in the depth), and the order is still by bytes.
TEST(CanonicalTest, MapKeysNestedDeepAreOrderedOnce) {
  Value nested(0);
  for (int depth = 0; depth < 64; ++depth) {
    nested = Value(Map{{Value(Map{{nested, Value(1)}, {Value(depth), Value(2)}}), Value("b")},
                       {Value(Map{{Value(depth), Value(3)}}), Value("a")}});
  }
  const Value canonical = canonicalize(nested);
  EXPECT_EQ(encode_canonical(nested), encode(canonical));
  const Value* level = &canonical;
  for (int depth = 63; depth >= 0; --depth) {
    const Map& m = level->as_map();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_LT(encode(m[0].first), encode(m[1].first)) << depth;
    EXPECT_EQ(m[0].second, Value("a")) << depth;
    // The larger key holds the level below as its own first key.
    const Map& key = m[1].first.as_map();
    level = key[0].first.is_map() ? &key[0].first : &key[1].first;
    if (depth == 0) break;
  }
}

TEST(DecodeTest, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"truncated_head", "19"},
      {"truncated_bytes", "430102"},
      {"truncated_map", "a2616101"},
      {"huge_count", "9bffffffffffffffff"},
      {"invalid_utf8", "62c328"},
      {"overlong_utf8", "62c0af"},
      {"surrogate_utf8", "63eda080"},
      {"reserved_info", "1c"},
      {"indefinite_integer", "1f"},
      {"stray_break", "ff"},
      {"trailing_bytes", "0000"},
      {"bad_simple_two_byte", "f801"},
      {"bad_chunk", "5f6161ff"},
  };
  for (auto& c : cases) {
    auto bytes = hex_decode(c.hex);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_FALSE(decode(*bytes).has_value()) << c.name;
  }
}

TEST(DecodeTest, NestingLimitIs256) {
  Bytes ok(256, 0x81);
  ok.push_back(0x00);
  EXPECT_TRUE(decode(ok).has_value());
  Bytes deep(257, 0x81);
  deep.push_back(0x00);
  auto r = decode(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "nesting limit exceeded");
}

using common::testing::heap_bytes_during;

// Inputs of about 1 MiB that are well-formed (or fail only far past the
// point) but would take tens of MiB as values: refused by a 4 MiB budget,
// with no more than a few times the budget allocated on the way.
TEST(DecodeTest, AMemoryBudgetRefusesInputsThatExpand) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto with_head = [](std::vector<std::uint8_t> head, std::size_t count, std::vector<std::uint8_t> unit,
                      std::vector<std::uint8_t> tail = {}) {
    Bytes b = std::move(head);
    for (std::size_t i = 0; i < count; ++i) b.insert(b.end(), unit.begin(), unit.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    bool valid;  // decodes without a budget
  };
  const Case cases[] = {
      {"array of 1 Mi empty arrays", with_head({0x9a, 0x00, 0x10, 0x00, 0x00}, kMiB, {0x80}), true},
      {"map of 512 Ki empty maps", with_head({0xba, 0x00, 0x08, 0x00, 0x00}, kMiB / 2, {0xa0, 0xa0}), true},
      {"indefinite array of empty arrays", with_head({0x9f}, kMiB, {0x80}, {0xff}), true},
      // 256 arrays inside each other, each declaring nearly as many
      // elements as the input has bytes, then filler: each level would
      // reserve room for them all before reading any.
      {"nested large declared lengths", with_head(with_head({}, 256, {0x9a, 0x00, 0x0f, 0x00, 0x00}), kMiB, {0x00}),
       false},
  };
  constexpr std::size_t kBudget = 4 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Value, DecodeError> r;
    auto spent = heap_bytes_during([&] { r = decode(c.input, {.max_memory = kBudget}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "memory budget exceeded");
    if (spent) {
      EXPECT_LT(*spent, 4 * kBudget);
    }
    if (c.valid) {
      EXPECT_TRUE(decode(c.input).has_value());
    }
  }
  // The budget counts what is built, not the input's size: a 1 MiB byte
  // string fits in 2 MiB.
  Bytes blob = with_head({0x5a, 0x00, 0x10, 0x00, 0x00}, kMiB, {0x61});
  EXPECT_TRUE(decode(blob, {.max_memory = 2 * kMiB}).has_value());
  EXPECT_FALSE(decode(blob, {.max_memory = kMiB / 2}).has_value());
}

TEST(DecodeTest, BignumsBeyond128BitsStayTagged) {
  Value v = from_hex("c251" "01" "00000000000000000000000000000000");
  ASSERT_TRUE(v.is_tag());
  EXPECT_EQ(v.as_tag().number(), 2u);
  // Leading zero bytes in a bignum do not matter.
  EXPECT_EQ(from_hex("c243000001"), Value(1));
}

TEST(DecodePrefixTest, ReportsConsumedLength) {
  auto bytes = *hex_decode("8201020304");
  auto r = decode_prefix(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, 3u);
}

TEST(ValueTest, DeepValuesAreReleasedWithoutRecursion) {
  // Initializer lists copy, so the chains are built by moving.
  Value v(Array{});
  for (int i = 0; i < 1000000; ++i) {
    Array outer;
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  Value m(Map{});
  for (int i = 0; i < 1000000; ++i) {
    Map outer;
    outer.emplace_back(Value("k"), std::move(m));
    m = Value(std::move(outer));
  }
  SUCCEED();  // reaching here without a stack overflow is the test
}

TEST(RenderTest, DiagnosticAndDebugForms) {
  Value v(Map{{Value("a"), Value(Array{Value(1), Value(-2), Value(1.5), Value(Bytes{0, 255})})},
              {Value(10), Value::tag(1, Value(Null{}))},
              {Value("t\"x"), Value(Simple{23})}});
  EXPECT_EQ(diagnostic(v), R"({"a": [1, -2, 1.5, h'00ff'], 10: 1(null), "t\"x": undefined})");
  EXPECT_EQ(debug_string(Value(10)), "Integer(10)");
  EXPECT_EQ(debug_string(Value("a")), "Text(\"a\")");
  EXPECT_EQ(debug_string(Value(Bytes{0, 255})), "Bytes([0, 255])");
  EXPECT_EQ(debug_string(Value(2.0)), "Float(2.0)");
  EXPECT_EQ(debug_string(Value(Map{{Value("k"), Value(true)}})), "Map([(Text(\"k\"), Bool(true))])");
  EXPECT_EQ(to_string(std::numeric_limits<i128>::min()), "-170141183460469231731687303715884105728");
}

// What a value is, as the record readers' type errors name it; a text with
// its quotes and control characters escaped.
TEST(RenderTest, DescribeNamesTheKindAndWhatItHolds) {
  const std::pair<Value, std::string_view> cases[] = {
      {Value(-5), "integer `-5`"},
      {Value(Bytes{1}), "byte array"},
      {Value(1.5), "floating point `1.5`"},
      {Value("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\""},
      {Value(true), "boolean `true`"},
      {Value(Null{}), "null"},
      {Value(Simple{16}), "simple value `16`"},
      {Value(Array{}), "sequence"},
      {Value(Map{}), "map"},
      {Value::tag(1, Value(2)), "tagged value"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(common::describe(value), want) << diagnostic(value);
}

// Encoding canonically from the value gives the bytes of encoding its
// canonical copy, for maps in every order, duplicate and non-text keys,
// maps beyond the small sort, nested and tagged values; and a left-out
// top-level key is as if absent.
TEST(CanonicalEncoding, StraightFromTheValueMatchesTheCanonicalCopy) {
  Map wide;
  for (int i = 40; i > 0; --i) wide.emplace_back(Value("k" + std::to_string(i % 7) + std::to_string(i)), Value(i));
  wide.emplace_back(Value("k01"), Value("again"));
  // Keys and texts at each length the writer copies differently, some held
  // on the heap though short (a long string cut down keeps its storage).
  Map lengths;
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 64, 65, 255, 256, 300}) {
    std::string key(400, 'k');
    key.resize(n);
    key += static_cast<char>('a' + n % 26);
    std::string text(n, static_cast<char>('0' + n % 10));
    if (n % 2 == 0) {
      text.reserve(400);
    }
    lengths.emplace_back(Value(std::move(key)), Value(std::move(text)));
  }
  std::reverse(lengths.begin(), lengths.end());
  const std::vector<Value> values = {
      Value(Map{{"b", 1}, {"a", 2}, {"aa", 3}, {"a", 4}, {"", 5}}),
      // Keys alike in their first eight bytes, bytes above 0x7f, a long key.
      Value(Map{{"abcdefgh2x", 1}, {"abcdefgh1x", 2}, {"abcdefgi", 3}, {"abcdefgh", 4}, {"\xc3\xa9", 5}, {"e", 6},
                {"abcdefgh1x", 7}, {std::string(30, 'k') + "b", 8}, {std::string(30, 'k') + "a", 9}}),
      Value(Map{{Value(10), 1}, {Value(-1), 2}, {Value("z"), 3}, {Value(Bytes{1}), 4}, {Value(Array{Value(1)}), 5}}),
      Value(Map{{Value(Map{{"y", 1}, {"x", 2}}), 1}, {Value(Map{{"x", 2}, {"w", 1}}), 2}}),
      Value(wide),
      Value(Array{Value(Map{{"d", 1.5}, {"c", Value::tag(1, Value(Map{{"q", 1}, {"p", Null{}}}))}}),
                  Value(static_cast<i128>(1) << 100), Value(-(static_cast<i128>(1) << 70)), Value(Simple{16}),
                  Value(true), Value(std::string(300, 'x'))}),
      Value(Map{}),
      Value(7),
      Value(lengths),
      // Maps in a row with the same keys in the same order, in another
      // order, and keys alike but for their bytes past the eighth.
      Value(Array{Value(Map{{"bb", 1}, {"a", 2}}), Value(Map{{"bb", 3}, {"a", 4}}), Value(Map{{"a", 5}, {"bb", 6}}),
                  Value(Map{{"bb", 7}, {"a", Map{{"a", 8}, {"c", 9}}}}), Value(Map{{"bb", 10}, {"a", 11}}),
                  Value(Map{{"abcdefgh2x", 1}, {"abcdefgh1x", 2}}), Value(Map{{"abcdefgh1x", 3}, {"abcdefgh2x", 4}}),
                  Value(Map{{"abcdefgh1x", 5}, {"abcdefgh3x", 6}}), Value(Map{{"bb", 12}}), Value(Map{})}),
      Value(Array{Value(lengths), Value(-24), Value(-25), Value(24), Value(UINT64_MAX), Value(-1.5), Null{}}),
  };
  for (const Value& v : values) {
    SCOPED_TRACE(diagnostic(v));
    EXPECT_EQ(encode_canonical(v), encode(canonicalize(v)));
    Bytes appended{0xaa};
    append_canonical(appended, v);
    Bytes expected{0xaa};
    append(expected, canonicalize(v));
    EXPECT_EQ(appended, expected);
  }
  // Streamed, the same bytes arrive in whole 64-byte blocks but the last,
  // also past the writer's window and for one item larger than it.
  Array long_list;
  for (int i = 0; i < 400; ++i) long_list.emplace_back(std::string(static_cast<std::size_t>(i % 90), 'a'));
  std::vector<Value> streamed = values;
  streamed.emplace_back(Map{{"list", Value(long_list)}, {"big", Value(Bytes(5000, 0x5a))}, {"end", 1}});
  for (const Value& v : streamed) {
    SCOPED_TRACE(diagnostic(v));
    std::vector<Bytes> pieces;
    const std::size_t total = stream_canonical(
        v, nullptr,
        [](void* context, const std::uint8_t* data, std::size_t n) {
          static_cast<std::vector<Bytes>*>(context)->emplace_back(data, data + n);
        },
        &pieces);
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].size() % 64, 0u);
      }
      joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    EXPECT_EQ(joined, encode_canonical(v));
    EXPECT_EQ(total, joined.size());
  }
  const Value doc(Map{{"_id", 1}, {"title", "t"}, {"_hash", 2}, {"a", Map{{"_id", 3}}}});
  Bytes out;
  append_canonical(out, doc, [](const Value& key) { return key.if_text() && key.as_text().starts_with("_"); });
  EXPECT_EQ(out, encode(canonicalize(Value(Map{{"title", "t"}, {"a", Map{{"_id", 3}}}}))));
}

// The length measured is the length written, for every kind of item, the
// widths of heads and a large string followed by more items.
TEST(EncodedLength, IsTheLengthOfTheEncoding) {
  const i128 two64 = static_cast<i128>(1) << 64;
  const std::vector<Value> values = {
      Value(0),
      Value(23),
      Value(24),
      Value(1000),
      Value(1000000),
      Value(static_cast<i128>(UINT64_MAX)),
      Value(-1),
      Value(-two64),
      Value(two64),
      Value(-two64 - 1),
      Value(1.5),
      Value(100000.0),
      Value(0.1),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(true),
      Value(Null{}),
      Value(Simple{16}),
      Value(Simple{200}),
      Value(std::string(24, 't')),
      Value(Bytes(300, 1)),
      Value::tag(1, Value(1363896240)),
      Value(Array(30, Value(1))),
      Value(Map{{"op", "store.put.chunk"}, {"args", Array{7, Value(Bytes(70000, 2))}}, {"id", 70000}}),
  };
  for (const Value& value : values) {
    EXPECT_EQ(encoded_length(value), encode(value).size()) << diagnostic(value);
  }
}

}  // namespace
}  // namespace common::cbor
