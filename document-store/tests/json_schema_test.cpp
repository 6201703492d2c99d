// The store's JSON Schema validator: the public JSON-Schema-Test-Suite files,
// pattern translation, and the two custom keywords.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "document-store/internal/ecma_pattern.h"
#include "document-store/json_schema.h"

namespace document_store {
namespace {

using nlohmann::json;

// Whether every keyword of a suite schema is one our validator claims.
bool uses_only_supported_keywords(const json& schema, bool root) {
  // None of these keywords holds a subschema, so the name alone settles them. `properties`,
  // `items` and `additionalProperties` are handled below because their values must be searched in
  // turn.
  static const std::set<std::string> kLeaf{"type",      "enum",      "minimum", "maximum",
                                           "minLength", "maxLength", "pattern", "required"};
  // `true` and `false` are complete schemas in JSON Schema, so they hold no keyword that could be
  // unsupported.
  if (schema.is_boolean()) return true;
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const auto& k = it.key();
    // `$schema` counts as supported at the root alone. The recursive calls pass `false`, so a
    // subschema that carries it makes the whole schema unsupported, and the suite test then
    // expects a refusal.
    if (kLeaf.contains(k) || (root && k == "$schema")) continue;
    if (k == "properties" && it->is_object()) {
      for (const auto& sub : *it) {
        if (!uses_only_supported_keywords(sub, false)) return false;
      }
      continue;
    }
    // When the nested schema is unsupported, control falls through to the `return false` below. An
    // `items` array ends there too, since an array is neither a boolean nor an object.
    if ((k == "items" || k == "additionalProperties") && uses_only_supported_keywords(*it, false)) {
      continue;
    }
    return false;
  }
  return true;
}

class SuiteFile : public ::testing::TestWithParam<std::string> {};

// Each group is compiled first, then uses_only_supported_keywords decides which outcome is right.
// The predicate and the validator must therefore change together: a keyword added to the validator
// alone makes the refusal check fail, and one added to the predicate alone makes the compile check
// fail.
TEST_P(SuiteFile, SupportedCasesPassAndOthersRefuseToCompile) {
  const auto path = std::filesystem::path(OSTREL_TESTDATA_DIR) / "json-schema-2020-12" / GetParam();
  std::ifstream in(path);
  // Stops here with the path when the file can't be opened; otherwise the parse below would throw
  // on an empty stream and hide the cause.
  ASSERT_TRUE(in) << path;
  const json groups = json::parse(in);
  int supported = 0;
  for (const auto& group : groups) {
    const std::string what = group["description"];
    auto compiled = compile_schema(group["schema"]);
    if (!uses_only_supported_keywords(group["schema"], true)) {
      EXPECT_FALSE(compiled.has_value()) << what << ": compiled a schema with unknown keywords";
      continue;
    }
    // Counts groups that reach validation, so that the check after the loop can tell a real pass
    // from a file whose groups were all skipped.
    ++supported;
    // An ASSERT rather than an EXPECT, because the loop below dereferences `compiled`. The error
    // text is read only when the assertion fails, which is when it exists.
    ASSERT_TRUE(compiled.has_value()) << what << ": " << compiled.error();
    for (const auto& test : group["tests"]) {
      const bool expected = test["valid"];
      const auto failures = compiled->validate(test["data"]);
      EXPECT_EQ(failures.empty(), expected) << what << " / " << test["description"].get<std::string>();
      // is_valid and validate must give the same verdict on the same data, so both are held to the
      // suite's `valid` flag.
      EXPECT_EQ(compiled->is_valid(test["data"]), expected)
          << what << " / " << test["description"].get<std::string>() << " (quick check)";
    }
  }
  // Without this, a file in which each group was classed as unsupported would pass without
  // validating a single instance.
  EXPECT_GT(supported, 0) << "no case of this file ran";
}

INSTANTIATE_TEST_SUITE_P(JsonSchemaTestSuite, SuiteFile,
                         ::testing::Values("additionalProperties.json", "enum.json", "items.json",
                                           "maxLength.json", "maximum.json", "minLength.json",
                                           "minimum.json", "pattern.json", "properties.json",
                                           "required.json", "type.json"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the text from the first dot on is dropped:
                           // `enum.json` becomes `enum`.
                           auto name = info.param.substr(0, info.param.find('.'));
                           return name;
                         });

TEST(JsonSchema, ReportsEveryFailureWithItsInstanceLocation) {
  // The instance below breaks four rules at three depths. Checking the failures by index fixes
  // their order as well: members of `properties` come before the root's own `required`.
  auto compiled = compile_schema(json::parse(R"({
    "type": "object",
    "properties": {
      "a/b": {"type": "string", "maxLength": 2},
      "list": {"type": "array", "items": {
          "type": "object", "properties": {"n": {"type": "number", "maximum": 3}},
          "required": ["name"]}}
    },
    "required": ["title"]
  })"));
  ASSERT_TRUE(compiled) << compiled.error();
  const auto failures = compiled->validate(json::parse(R"({
    "a/b": "xyz", "list": [{"n": 4, "name": 1}, {"n": 1}]
  })"));
  // The size must hold before the indexed reads below, or a shorter list would be read past its
  // end.
  ASSERT_EQ(failures.size(), 4u);
  // Locations are JSON Pointers, in which a slash inside a member name is written `~1`, so `a/b`
  // becomes `/a~1b` and can't be taken for two levels.
  EXPECT_EQ(failures[0].instance_location, "/a~1b");
  EXPECT_EQ(failures[0].keyword, "maxLength");
  // `detail` carries the part of the rule that failed as text: the limit for `maxLength` and
  // `maximum`, the absent member's name for `required`.
  EXPECT_EQ(failures[0].detail, "2");
  EXPECT_EQ(failures[1].instance_location, "/list/0/n");
  EXPECT_EQ(failures[1].keyword, "maximum");
  EXPECT_EQ(failures[1].detail, "3");
  // The second list element has `n` equal to 1, within the maximum of 3, but no `name`. The
  // location is that of the object lacking the member, not of the member itself.
  EXPECT_EQ(failures[2].instance_location, "/list/1");
  EXPECT_EQ(failures[2].keyword, "required");
  EXPECT_EQ(failures[2].detail, "name");
  // The empty pointer stands for the whole instance, which lacks `title`.
  EXPECT_EQ(failures[3].instance_location, "");
  EXPECT_EQ(failures[3].keyword, "required");
  EXPECT_EQ(failures[3].detail, "title");
}

TEST(JsonSchema, LengthsCountCodePoints) {
  // With both bounds at 3, exactly three code points pass, so counting bytes instead would fail
  // the first two instances, which take six bytes each.
  auto compiled = compile_schema(json::parse(R"({"minLength": 3, "maxLength": 3})"));
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->is_valid("äöü"));          // 6 bytes, 3 code points
  // The literal is split before `b` because a hex escape takes as many hex digits as follow, and
  // `b` is one.
  EXPECT_TRUE(compiled->is_valid("a\xF0\x9F\x92\xA9" "b"));  // astral code point counts once
  EXPECT_FALSE(compiled->is_valid("äöüå"));
  EXPECT_FALSE(compiled->is_valid("äö"));
  EXPECT_EQ(code_point_count(""), 0u);
}

TEST(JsonSchema, NumberBoundsCompareExactly) {
  // The `.0` makes the bound a floating-point number, while the instances below are integers, so
  // the comparison has to cross number types. 2^53 itself is exact as a double.
  auto compiled = compile_schema(json::parse(R"({"maximum": 9007199254740992.0})"));
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->is_valid(json(9007199254740992ULL)));
  // One above 2^53 rounds to the bound as a double; the exact compare still sees it.
  EXPECT_FALSE(compiled->is_valid(json(9007199254740993ULL)));
  // The largest unsigned 64-bit value would become -1 if it were read as signed, and would then
  // wrongly pass the maximum.
  EXPECT_FALSE(compiled->is_valid(json(18446744073709551615ULL)));
  // Written as a subtraction because 9223372036854775808 doesn't fit in a signed 64-bit literal,
  // even with a minus sign in front.
  EXPECT_TRUE(compiled->is_valid(json(-9223372036854775807LL - 1)));
}

// `schema` is JSON text and `error` is the complete expected message, including the location of
// the faulty keyword as a `#/` path.
struct CompileErrorCase {
  std::string name;
  std::string schema;
  std::string error;
};

class CompileErrors : public ::testing::TestWithParam<CompileErrorCase> {};

TEST_P(CompileErrors, RefusesWithTheFaultAndItsLocation) {
  // The store's options bind `binaryLength` and `binaryType`. With the default options those cases
  // would stop at the unknown keyword and never reach the check of its value.
  auto compiled = compile_schema(json::parse(GetParam().schema), store_compile_options());
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error(), GetParam().error);
}

// Numbers are judged by their JSON kind as well as their value: `binaryLength` of 32.0 is refused
// although it is whole. The look-ahead case needs the `j` delimiter because its text contains a
// closing parenthesis followed by a quote, which would end a plain raw string. In the pattern
// cases `\\1` is JSON's spelling of `\1`.
INSTANTIATE_TEST_SUITE_P(
    JsonSchema, CompileErrors,
    ::testing::Values(
        CompileErrorCase{"UnknownKeyword", R"({"properties": {"a": {"maxItems": 1}}})",
                         "unknown keyword 'maxItems' (at #/properties/a/maxItems)"},
        CompileErrorCase{"AnnotationKeyword", R"({"title": "x"})", "unknown keyword 'title' (at #/title)"},
        CompileErrorCase{"BinaryLengthFloat", R"({"properties": {"u": {"binaryLength": 32.0}}})",
                         "`binaryLength` must be a non-negative integer (at #/properties/u/binaryLength)"},
        CompileErrorCase{"BinaryLengthNegative", R"({"binaryLength": -1})",
                         "`binaryLength` must be a non-negative integer (at #/binaryLength)"},
        CompileErrorCase{"BinaryTypeFalse", R"({"binaryType": false})",
                         "`binaryType` must be `true` (at #/binaryType)"},
        CompileErrorCase{"NullBound", R"({"maximum": null})", "\"maximum\" must be a number (at #/maximum)"},
        CompileErrorCase{"NegativeLength", R"({"maxLength": -1})",
                         "\"maxLength\" must be a non-negative integer (at #/maxLength)"},
        CompileErrorCase{"BackReference", R"j({"pattern": "(a)\\1"})j",
                         "back-references are not supported (at #/pattern)"},
        CompileErrorCase{"LookAhead", R"j({"pattern": "a(?=b)"})j",
                         "look-around assertions are not supported (at #/pattern)"},
        CompileErrorCase{"OtherDialect", R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
                         "unsupported dialect 'http://json-schema.org/draft-07/schema#' (at #/$schema)"},
        CompileErrorCase{"TupleItems", R"({"items": [{}]})",
                         "a schema must be an object or a boolean (at #/items)"},
        CompileErrorCase{"UnknownType", R"({"type": "float"})", "unknown type 'float' (at #/type)"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonSchema, CustomKeywordsOnlyWhenBound) {
  // The same schema is compiled twice, so the options are the sole difference between the refusal
  // and the success.
  EXPECT_FALSE(compile_schema(json::parse(R"({"binaryLength": 32})")).has_value());
  EXPECT_TRUE(compile_schema(json::parse(R"({"binaryLength": 32})"), store_compile_options()).has_value());
}

// `bytes` keeps two results apart: 0 is a buffer that is empty, while nullopt means that the
// instance isn't a buffer at all.
struct BufferCase {
  std::string name;
  std::string instance;
  std::optional<std::size_t> bytes;
};

class Buffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(Buffers, RecognisesOnlyHexBufferObjects) {
  EXPECT_EQ(buffer_byte_count(json::parse(GetParam().instance)), GetParam().bytes);
}

// Two hex digits make one byte, so `00ff` counts 2 and `ABCDEF` counts 3, while the three digits
// of `abc` make it no buffer. The object must have `__buf` as its single member: an extra `x`
// turns it into ordinary data.
INSTANTIATE_TEST_SUITE_P(
    JsonSchema, Buffers,
    ::testing::Values(BufferCase{"Empty", R"({"__buf": ""})", 0},
                      BufferCase{"LowerCase", R"({"__buf": "00ff"})", 2},
                      BufferCase{"UpperCase", R"({"__buf": "ABCDEF"})", 3},
                      BufferCase{"OddLength", R"({"__buf": "abc"})", std::nullopt},
                      BufferCase{"NonHex", R"({"__buf": "zz"})", std::nullopt},
                      BufferCase{"SecondMember", R"({"__buf": "00", "x": 1})", std::nullopt},
                      BufferCase{"NotAString", R"({"__buf": 12})", std::nullopt},
                      BufferCase{"OtherName", R"({"buf": "00"})", std::nullopt},
                      BufferCase{"Text", R"("00")", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(JsonSchema, BinaryKeywordsCheckBuffers) {
  auto schema = compile_schema(json::parse(R"({"properties": {
      "any": {"binaryType": true}, "none": {"binaryLength": 0}, "uid": {"binaryLength": 32}}})"),
                               store_compile_options());
  ASSERT_TRUE(schema) << schema.error();
  // All three members hold an empty buffer. `any` accepts a buffer of whatever length and `none`
  // asks for 0 bytes, so only `uid`, which wants 32, fails.
  const auto failures = schema->validate(json::parse(R"({
      "any": {"__buf": ""}, "none": {"__buf": ""}, "uid": {"__buf": ""}})"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].instance_location, "/uid");
  EXPECT_EQ(failures[0].keyword, "binaryLength");
  EXPECT_EQ(failures[0].message, "must be a Buffer of 32 bytes");

  // A bare string of hex digits isn't a buffer. The absent `none` and `uid` add no failures, since
  // `properties` applies to members that are present.
  const auto text = schema->validate(json::parse(R"({"any": "00"})"));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].keyword, "binaryType");
  EXPECT_EQ(text[0].message, "must be a Buffer");
}

struct PatternCase {
  std::string name;
  std::string pattern;
  std::string text;
  bool matches;
};

class Patterns : public ::testing::TestWithParam<PatternCase> {};

// search looks for a match anywhere in the text, so a pattern that must cover the whole of it
// needs `^` and `$`: `b+` finds a match in `abbbc`, `^b+$` doesn't.
TEST_P(Patterns, SearchAsEcmaScriptDoes) {
  auto p = EcmaPattern::compile(GetParam().pattern);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->search(GetParam().text), GetParam().matches);
}

// These are points where regex dialects differ. `$` doesn't match before a final newline, `.`
// refuses a carriage return, `\s` takes U+2028 and U+00A0, and `\d` refuses the Arabic digit
// U+0663. `[]` matches nothing, whereas `[^]` matches even a newline. Texts are UTF-8, and a dot
// consumes the two bytes of U+00E4 as one character.
INSTANTIATE_TEST_SUITE_P(
    EcmaPattern, Patterns,
    ::testing::Values(
        PatternCase{"Unanchored", "b+", "abbbc", true},
        PatternCase{"Anchored", "^b+$", "abbbc", false},
        PatternCase{"DollarIsEndOfInput", "a$", "a\n", false},
        PatternCase{"DotRefusesLineTerminators", "^a.b$", "a\rb", false},
        PatternCase{"DotTakesOneCodePoint", "^a.b$", "a\xC3\xA4" "b", true},
        PatternCase{"UnicodeSpace", "^\\s$", "\xE2\x80\xA8", true},
        PatternCase{"NotSpace", "^\\S+$", "a\xC2\xA0", false},
        PatternCase{"SpaceInClass", "^[\\sx]+$", "x \xC2\xA0x", true},
        PatternCase{"LetterProperty", "^\\p{Letter}+$", "\xCF\x80z", true},
        PatternCase{"NotLetter", "^\\P{L}$", "1", true},
        PatternCase{"GeneralCategoryForm", "^\\p{gc=Lu}$", "A", true},
        PatternCase{"ScriptForm", "^\\p{Script=Greek}$", "\xCF\x80", true},
        PatternCase{"CasedLetter", "^\\p{LC}$", "a", true},
        PatternCase{"UnicodeEscape", "^\\u00e4$", "\xC3\xA4", true},
        PatternCase{"SurrogatePair", "^\\uD83D\\uDCA9$", "\xF0\x9F\x92\xA9", true},
        PatternCase{"BracedEscape", "^\\u{1F4A9}$", "\xF0\x9F\x92\xA9", true},
        PatternCase{"EmptyClassMatchesNothing", "a[]", "a", false},
        PatternCase{"NegatedEmptyClassMatchesAny", "^[^]$", "\n", true},
        PatternCase{"NamedGroup", "^(?<year>\\d{4})$", "2024", true},
        PatternCase{"EscapedSlash", "^a\\/b$", "a/b", true},
        PatternCase{"BracketInClass", "^[[:a]+$", ":[a", true},
        PatternCase{"DigitIsAscii", "^\\d$", "\xD9\xA3", false}),
    [](const auto& info) { return info.param.name; });

TEST(EcmaPattern, RefusesWhatItCannotCarryOver) {
  for (const char* p : {"(a)\\1", "(?<=a)b", "(?!a)", "\\k<x>", "[\\S]", "\\p{Foo}",
                        "\\q", "[a", "\\", "\\uD800", "\\p{Cn}"}) {
    EXPECT_FALSE(EcmaPattern::compile(p).has_value()) << p;
  }
}

}  // namespace
}  // namespace document_store
