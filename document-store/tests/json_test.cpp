// The JSON form: byte-string markers, numbers, key order and the error texts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/internal/json.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::arr;
using testing_util::kTwo64;
using testing_util::map;
cbor::Value bytes(cbor::Bytes b) { return cbor::Value(std::move(b)); }
// Counts the arrays themselves, the empty innermost one included: 3 levels give `[[[]]]`. Both 0
// and 1 give a single empty array, because the loop starts at 1.
cbor::Value nested_arrays(std::size_t levels) {
  cbor::Value v = arr({});
  for (std::size_t i = 1; i < levels; ++i) v = arr({std::move(v)});
  return v;
}

// CBOR -> JSON text -> CBOR.
struct RoundTripCase {
  // `back` is kept apart from `input` because the trip through JSON can change a value, as when
  // NaN returns as null.
  const char* name;
  cbor::Value input;
  const char* json_text;
  cbor::Value back;
};
// GoogleTest finds this through argument-dependent lookup and prints the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class JsonRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JsonRoundTrip, WritesAndReadsBack) {
  auto text = cbor_to_json_string(GetParam().input);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The check that only looks for a refusal must agree that the value can be written.
  EXPECT_EQ(cbor_json_refusal(GetParam().input), std::nullopt);
  EXPECT_EQ(*text, GetParam().json_text);
  auto back = json_string_to_cbor(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compared through debug_string, so a mismatch prints both values in readable form.
  EXPECT_EQ(cbor::debug_string(*back), cbor::debug_string(GetParam().back));
}

// Several cases don't return what went in. A map with the one text member `__buf` comes back as
// bytes, 2^64 comes back as a float because it exceeds the unsigned 64-bit range, and a repeated
// key keeps its last value. Keys are sorted by byte, so `Z` (0x5a) precedes `z` (0x7a), and the
// two-byte letter starting with 0xc3 comes last.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRoundTrip,
    ::testing::Values(
        RoundTripCase{"Bytes", bytes({0x00, 0xff}), R"({"__buf":"00ff"})", bytes({0x00, 0xff})},
        RoundTripCase{"EmptyBytes", bytes({}), R"({"__buf":""})", bytes({})},
        RoundTripCase{"BufTextMapBecomesBytes", map({{"__buf", "0a0b"}}), R"({"__buf":"0a0b"})",
                      bytes({0x0a, 0x0b})},
        RoundTripCase{"BufWithSecondMemberStaysMap", map({{"__buf", "0a"}, {"x", 1}}),
                      R"({"__buf":"0a","x":1})", map({{"__buf", "0a"}, {"x", 1}})},
        RoundTripCase{"BufNonStringStaysMap", map({{"__buf", 1}}), R"({"__buf":1})", map({{"__buf", 1}})},
        RoundTripCase{"MaxU64", cbor::Value(kTwo64 - 1), "18446744073709551615", cbor::Value(kTwo64 - 1)},
        RoundTripCase{"MinI64", cbor::Value(std::numeric_limits<std::int64_t>::min()),
                      "-9223372036854775808", cbor::Value(std::numeric_limits<std::int64_t>::min())},
        RoundTripCase{"TwoTo64BecomesFloat", cbor::Value(kTwo64), "1.8446744073709552e+19",
                      cbor::Value(18446744073709551616.0)},
        RoundTripCase{"NaNBecomesNull", cbor::Value(std::nan("")), "null", cbor::Value()},
        RoundTripCase{"InfinityBecomesNull", cbor::Value(-INFINITY), "null", cbor::Value()},
        RoundTripCase{"FloatKeepsFraction", cbor::Value(2.0), "2.0", cbor::Value(2.0)},
        RoundTripCase{"KeysSorted", map({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})", map({{"a", 2}, {"b", 1}})},
        RoundTripCase{"RepeatedKeyKeepsLast", map({{"a", 1}, {"a", 2}}), R"({"a":2})", map({{"a", 2}})},
        RoundTripCase{"KeysByteOrder", map({{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}}),
                      "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}", map({{"Z", 3}, {"z", 2}, {"\xc3\xa9", 1}})},
        RoundTripCase{"Scalars", arr({true, false, cbor::Value(), "a\"\n", -1}),
                      R"([true,false,null,"a\"\n",-1])", arr({true, false, cbor::Value(), "a\"\n", -1})}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  cbor::Value input;
  JsonError::Kind kind;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CborToJsonError : public ::testing::TestWithParam<ErrorCase> {};

// Both the kind and the full message are fixed, so a change of wording in the error texts shows up
// here.
TEST_P(CborToJsonError, Refuses) {
  auto j = cbor_to_json(GetParam().input);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, GetParam().kind);
  EXPECT_EQ(j.error().message(), GetParam().message);
  // The check that builds nothing finds the same refusal.
  EXPECT_EQ(cbor_json_refusal(GetParam().input), j.error());
}

// The refusal reported is the first one met in document order. In FirstInDocumentOrder the tag
// sits inside the value of `a`, ahead of the integer key 1 in the next entry, so the tag is named
// and the key isn't. TooDeep goes exactly one level past cbor::kMaxDepth.
INSTANTIATE_TEST_SUITE_P(
    Cases, CborToJsonError,
    ::testing::Values(
        ErrorCase{"IntegerKey", map({{"a", 1}, {10, 2}}), JsonError::Kind::NonTextKey,
                  "non-text map key encountered (path: Integer(10))"},
        ErrorCase{"NestedTag", map({{"a", arr({1, cbor::Value::tag(32, "x")})}}), JsonError::Kind::Unsupported,
                  "unsupported value: tag 32"},
        ErrorCase{"FirstInDocumentOrder", map({{"a", map({{"b", cbor::Value::tag(1, 0)}})}, {1, 2}}),
                  JsonError::Kind::Unsupported, "unsupported value: tag 1"},
        ErrorCase{"TooDeep", nested_arrays(cbor::kMaxDepth + 1), JsonError::Kind::Json, "json: nesting exceeds 256 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// `message_start` is a prefix, since for syntax errors the parser's own wording follows `json: `.
struct ParseErrorCase {
  const char* name;
  const char* text;
  JsonError::Kind kind;
  const char* message_start;
};
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonStringError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(JsonStringError, Refuses) {
  auto v = json_string_to_cbor(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, GetParam().kind);
  EXPECT_TRUE(v.error().message().starts_with(GetParam().message_start)) << v.error().message();
}

// Bad hex is told apart from bad JSON by its kind. The message names the character at fault: `0x`
// has a valid first digit, so `x` is reported. An odd length is reported with the length, 3 for
// `abc`.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringError,
    ::testing::Values(
        ParseErrorCase{"OddHex", R"({"__buf":"abc"})", JsonError::Kind::InvalidBufHex,
                       "invalid __buf hex: odd length: 3"},
        ParseErrorCase{"BadHexChar", R"({"__buf":"zz"})", JsonError::Kind::InvalidBufHex,
                       "invalid __buf hex: invalid char 'z'"},
        ParseErrorCase{"BadHexSecondChar", R"({"__buf":"0x"})", JsonError::Kind::InvalidBufHex,
                       "invalid __buf hex: invalid char 'x'"},
        ParseErrorCase{"EndsInsideArray", "[1,2", JsonError::Kind::Json, "json: "},
        ParseErrorCase{"TwoValues", "1 2", JsonError::Kind::Json, "json: "},
        ParseErrorCase{"Empty", "", JsonError::Kind::Json, "json: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonString, ParseErrorsNameLineAndColumn) {
  auto v = json_string_to_cbor("[1,\n2");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("line 2, column 2"), std::string::npos) << v.error().message();
}

TEST(JsonString, ReadsNumbersAndBuf) {
  // `a` comes back before `b` although the text has them the other way round. `1.0` and `1e2` stay
  // floats, and 18446744073709551616, one past the unsigned 64-bit maximum, becomes a float too.
  // Upper-case hex is accepted.
  auto v = json_string_to_cbor(R"( {"b":{"__buf":"ABCD"},"a":[1,-2,1.0,1e2,18446744073709551616]} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(cbor::debug_string(*v),
            cbor::debug_string(map({{"a", arr({1, -2, 1.0, 100.0, 18446744073709551616.0})},
                                    {"b", bytes({0xab, 0xcd})}})));
}

TEST(JsonString, InvalidBufCharIsShownAsItsCodePoint) {
  // The byte 0xc3 (the lead byte of a two-byte letter) is shown as U+00C3.
  auto v = json_string_to_cbor("{\"__buf\":\"\xc3\xa9\"}");
  // The letter takes two bytes, so the length is even and the character is what gets refused.
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "invalid __buf hex: invalid char '\xc3\x83'");
}

TEST(JsonDepth, DeepJsonIsRefusedNotRecursedInto) {
  // Far deeper than the limit, so a reader that recursed once per bracket without checking the
  // depth could exhaust the stack before it returned an error.
  const std::size_t levels = 100'000;
  std::string deep(levels, '[');
  deep.append(levels, ']');
  auto v = json_string_to_cbor(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "json: nesting exceeds 256 levels");

  // Exactly 256 levels are still accepted, which places the limit between 256 and 257.
  std::string ok(256, '[');
  ok.append(256, ']');
  EXPECT_TRUE(json_string_to_cbor(ok).has_value());
}

TEST(JsonDepth, DeepCborIsRefused) {
  cbor::Value v(1);
  // Wraps the integer in 300 arrays, well past the 256 levels allowed.
  for (int i = 0; i < 300; ++i) v = arr({std::move(v)});
  auto j = cbor_to_json_string(v);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, JsonError::Kind::Json);
}

TEST(JsonString, InvalidUtf8TextIsAnErrorNotAThrow) {
  // The byte 0xff can't occur in UTF-8. The failure must come back as an error value, because
  // callers test the result and don't expect an exception.
  auto j = cbor_to_json_string(cbor::Value(std::string("\xff")));
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, JsonError::Kind::Json);
}

// json_string_to_cbor(text) is what the JSON library's parse followed by
// json_to_cbor gives: the same value, compared as encoded bytes so that
// float bits (-0.0) count, or the same error.
void expect_read_as_library(std::string_view text) {
  // Holds the reference result. A refusal can arise in two ways, and both end up here: the
  // library's parse throws, while json_to_cbor returns its error as a value.
  std::expected<cbor::Value, JsonError> expected;
  try {
    expected = json_to_cbor(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    // The library's exception text is carried over unchanged, so the comparison below demands the
    // same wording from the text reader, positions included.
    expected = std::unexpected(JsonError{JsonError::Kind::Json, e.what()});
  }
  const auto got = json_string_to_cbor(text);
  // Guards the dereferences and error reads below. A failed ASSERT leaves this helper only, so a
  // calling loop goes on to its next text.
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (got) {
    EXPECT_EQ(cbor::encode(*got), cbor::encode(*expected));
  } else {
    EXPECT_EQ(got.error(), expected.error());
  }
}

// Well-formed text of every shape, and text the library refuses.
const std::vector<std::string>& reading_cases() {
  static const std::vector<std::string> texts = {
      R"({"b":1,"a":2,"a":3,"c":{"z":[],"y":{}}})",
      R"({"__buf":"00ff"})",
      R"({"__buf":"00ff","x":1})",
      R"({"__buf":5})",
      R"({"__buf":"0","__buf":"abcd"})",
      R"([0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([0.5,-0.0,1e2,1E-2,2.5e+3,1e400,-1e400,4.9e-324,1e-400,123456789012345678901234567890])",
      "\xEF\xBB\xBF {\"k\" : [ true , false , null ] }\r\n\t",
      R"(["\"\\\/\b\f\n\r\t","\u0000\u00e9\u20ac\ud83d\ude00","é€😀"])",
      R"({"":"","\u0061":"dup","a":"last"})",
      R"("plain")",
      "42",
      // Byte strings, plainly written and otherwise.
      R"({ "__buf" : "00ff" })",
      R"({"__buf":"ABcd"})",
      R"({"__buf":""})",
      R"({"__buf":"0\u0030"})",
      R"({"__buf":"00","__buf":"11"})",
      R"({"__buf":"00"} )",
      R"([{"__buf":"00"},{"a":{"__buf":"ff"},"__buf":"01"}])",
      // Containers within containers, members out of order and repeated.
      R"({"b":[{"d":1,"c":[1,{"f":2,"e":3,"f":4}]}],"a":[[],[[]],{}],"b":{"z":[{"y":[]}]}})",
      R"({"k9":9,"k8":8,"k7":7,"k6":6,"k5":5,"k4":4,"k3":3,"k2":2,"k1":1,"k0":0,"k5":"five"})",
      // Text beyond ASCII and past the short-string size, with and without escapes.
      R"(["é","a text long enough to need the heap","a text long enough, and \u00e9scaped"])",
      "\"caf\xc3\xa9 au lait, long enough\"",
      // Refused by the library.
      "",
      "{",
      R"({"a":1,})",
      "[1,]",
      "01",
      "-",
      "1.",
      "1e",
      "tru",
      "nul",
      "[1] x",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\x")",
      "\"\x01\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      R"({"__buf":"zz"})",
      R"({"__buf":"abc"})",
      "\xEF\xBB",
      R"({"__buf":"0g"})",
      R"({"__buf":"0"} )",
      R"({"__buf":"00")",
      R"({"__buf":"00",})",
      R"({"__buf":"00",)",
      "\"a long text that ends in half a character \xc3\"",
      "\"\xc3\\n\"",
      "[\"\xc3\xa9\",\"\xe9\"]",
  };
  return texts;
}

// The text reader gives exactly what the JSON library's parse followed by
// json_to_cbor gives, for well-formed text of every shape and for text the
// library refuses (the same error).
TEST(JsonText, ReadsAsTheLibraryParseThenConvert) {
  for (const std::string& text : reading_cases()) {
    // Attaches the text to failures raised inside the helper, which would otherwise show the
    // helper's own line and not which text was read.
    SCOPED_TRACE(text);
    expect_read_as_library(text);
  }
}

// The text written gives exactly what the library's dump of cbor_to_json
// gives, for values of every shape, and the same error where it refuses.
TEST(JsonText, WritesAsTheLibraryDump) {
  cbor::Value deep(1);
  // Puts cbor::kMaxDepth maps around a scalar, so depth is tried through maps as well as through
  // the arrays of nested_arrays.
  for (std::size_t i = 0; i < cbor::kMaxDepth; ++i) deep = map({{"k", std::move(deep)}});
  // Writable and refused values are mixed, since the loop works out the expected outcome for each.
  // The string with a NUL inside is given its length, or it would be cut after `a`. The refused
  // ones include the byte 0xff, a surrogate encoded as UTF-8, an integer key and a tag.
  const std::vector<cbor::Value> values = {
      map({{"b", 1}, {"a", 2}, {"a", 3}, {"c", map({{"z", arr({})}, {"y", map({})}})}}),
      map({{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}, {"", 4}, {"a\x01", 5}, {"a", 6}, {"\x7f", 7}}),
      arr({cbor::Value(0), cbor::Value(-1), cbor::Value(kTwo64 - 1), cbor::Value(-kTwo64),
           cbor::Value(kTwo64), cbor::Value(std::numeric_limits<std::int64_t>::min())}),
      arr({cbor::Value(0.5), cbor::Value(-0.0), cbor::Value(1e300), cbor::Value(3.0),
           cbor::Value(std::numeric_limits<double>::quiet_NaN()), cbor::Value(-INFINITY)}),
      arr({cbor::Value(std::numeric_limits<double>::infinity()), cbor::Value(true), cbor::Value(false),
           cbor::Value(cbor::Null{}), bytes({}), bytes({0x00, 0xab, 0xff})}),
      cbor::Value(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")),
      cbor::Value(std::string("a\0b", 3)),
      map({{"__buf", "0a"}, {"x", arr({map({{"y", bytes({1})}})})}}),
      nested_arrays(cbor::kMaxDepth),
      nested_arrays(cbor::kMaxDepth + 1),
      deep,
      cbor::Value(std::string("\xff")),
      map({{"ok", 1}, {"bad", cbor::Value(std::string("\xed\xa0\x80"))}}),
      map({{cbor::Value(1), 2}}),
      arr({cbor::Value::tag(1, cbor::Value(0))}),
      arr({cbor::Value(cbor::Simple{})}),
  };
  for (const cbor::Value& v : values) {
    // The trace is cut to 200 characters because the deeply nested values would flood the output.
    SCOPED_TRACE(cbor::debug_string(v).substr(0, 200));
    std::expected<std::string, JsonError> expected;
    // The reference takes two steps, and each can refuse: the conversion returns an error, and the
    // dump may throw.
    auto j = cbor_to_json(v);
    if (!j) {
      expected = std::unexpected(j.error());
    } else {
      // The library's dump throws on strings that aren't valid UTF-8. That becomes an error of
      // kind Json with the library's text, which cbor_to_json_string has to match.
      try {
        expected = j->dump();
      } catch (const std::exception& e) {
        expected = std::unexpected(JsonError{JsonError::Kind::Json, e.what()});
      }
    }
    const auto got = cbor_to_json_string(v);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *expected);
    } else {
      EXPECT_EQ(got.error(), expected.error());
    }
  }
}

// Reading a few entries gives the whole reading's map with the others
// left out, the same error, and any other value as it is.
TEST(JsonText, ReadsEntriesAsTheWholeFiltered) {
  // The sets cover asking for nothing, for one key, for the marker key itself, and for several
  // keys at once. `b`, `k5` and `a` each appear twice in one of the texts, so the last value must
  // win here too.
  const std::vector<std::vector<std::string_view>> key_sets = {{}, {"a"}, {"__buf"}, {"b", "k5", "x", "k"}};
  for (const std::string& text : reading_cases()) {
    for (const auto& keys : key_sets) {
      SCOPED_TRACE(fmt::format("{} / {}", text, fmt::join(keys, ",")));
      auto expected = json_string_to_cbor(text);
      // Filtering applies to a top-level map alone. `{"__buf":"00ff"}` reads as bytes, so it's
      // expected whole even when the key asked for is `a`.
      if (expected && expected->is_map()) {
        // Removes the entries not asked for and keeps the rest in their order. Taking the key as
        // text is sound because JSON member names are strings.
        std::erase_if(expected->as_map(), [&](const cbor::Entry& e) {
          return std::ranges::find(keys, e.first.as_text()) == keys.end();
        });
      }
      // Errors are expected from the whole text, even when the fault lies outside the entries
      // asked for: `{"a":1,}` must fail for an empty key set as well.
      const auto got = json_string_entries_to_cbor(text, keys);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (got) {
        EXPECT_EQ(cbor::encode(*got), cbor::encode(*expected));
      } else {
        EXPECT_EQ(got.error(), expected.error());
      }
    }
  }
}

TEST(JsonText, NestingAtTheLimit) {
  const std::size_t limit = cbor::kMaxDepth;
  // A byte string's map at the bottom is no container of its own.
  for (std::string_view leaf : {"", "{}", R"({"__buf":"00"})", R"({ "__buf": "00" })"}) {
    // Tries one level below the limit, the limit, and one above. The leaf `{}` is a container
    // itself, so inside `limit` arrays it makes limit + 1 levels, while the empty leaf at the same
    // depth stays within the limit. The marker is given both compact and with spaces, and both
    // must count alike.
    for (std::size_t depth : {limit - 1, limit, limit + 1}) {
      SCOPED_TRACE(fmt::format("{} {}", leaf, depth));
      expect_read_as_library(std::string(depth, '[') + std::string(leaf) + std::string(depth, ']'));
    }
  }
}

}  // namespace
}  // namespace document_store
