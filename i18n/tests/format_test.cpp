/*
 * Tests the message format in three steps: parse turns a text into Parts or an error, render turns
 * Parts and arguments into a string, and format_number writes the numbers. Error texts are
 * compared whole, parsed messages against Parts built by hand, and rendered ones through the tr
 * helper, which chains parse and render. The edge cases are deep nesting, odd bytes, absent or
 * non-numeric arguments, and doubles no integer type can hold.
 */
#include "i18n/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace i18n::format {
namespace {

// The name ends up in the test's name, so it must be unique and made of letters and digits.
struct ErrorCase {
  const char* name;
  const char* message;
  const char* error;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// The whole text is compared, so a change of wording or of a position fails here.
TEST_P(ParseErrorTest, FailsWithExactText) {
  const auto r = parse(GetParam().message);
  ASSERT_FALSE(r.has_value()) << GetParam().message;
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// Positions count from 0, and an end of input is reported at the length of the text. After '=' the
// position is where the selector's word ends: in "{n, plural, =x {a}" the sign is at 12, x at 13
// and the error at 14, while "= 1" has an empty word and fails at 13. "Unclosed" lacks both its
// 'other' case and its last brace, and the brace is what gets reported. In "NestedError" the error
// names the inner argument m, not n.
INSTANTIATE_TEST_SUITE_P(
    I18n, ParseErrorTest,
    testing::Values(
        ErrorCase{"StrayClose", "a}b", "unexpected '}' at 1"},
        ErrorCase{"EmptyName", "{ }", "expected an argument name at 2"},
        ErrorCase{"EndAfterName", "{n", "expected ',' at 2"},
        ErrorCase{"CloseAfterType", "{n, plural}", "expected ',' at 10"},
        ErrorCase{"UnknownType", "{n, number}", "unknown argument type 'number' (only plural, select)"},
        ErrorCase{"EmptyType", "{n, }", "unknown argument type '' (only plural, select)"},
        ErrorCase{"Unclosed", "{n, plural, one {x}", "unclosed {n, plural, …}"},
        ErrorCase{"UnclosedSelect", "{who, select, a {x} ", "unclosed {who, select, …}"},
        ErrorCase{"NoOther", "{n, plural, one {x}}", "{n, plural, …} needs an 'other' case"},
        ErrorCase{"NoCases", "{n, plural, }", "{n, plural, …} needs an 'other' case"},
        ErrorCase{"SelectNoOther", "{k, select, a {x}}", "{k, select, …} needs an 'other' case"},
        ErrorCase{"EqualsLetters", "{n, plural, =x {a} other {b}}", "expected digits after '=' at 14"},
        ErrorCase{"EqualsSpace", "{n, plural, = 1 {a} other {b}}", "expected digits after '=' at 13"},
        ErrorCase{"EqualsMixed", "{n, plural, =1a {a} other {b}}", "expected digits after '=' at 15"},
        ErrorCase{"NoSelector", "{n, plural, {a} other {b}}", "expected a selector at 12"},
        ErrorCase{"DuplicateSelector", "{n, plural, one {a} one {b} other {c}}", "duplicate selector 'one'"},
        ErrorCase{"DuplicateExact", "{n, plural, =1 {a} =1 {b} other {c}}", "duplicate selector '=1'"},
        ErrorCase{"CaseWithoutBrace", "{n, plural, one a}", "expected '{' at 16"},
        ErrorCase{"CaseNotClosed", "{n, plural, other {x", "expected '}' at 20"},
        // Positions count code points, not bytes: "é" and "€" are one each.
        ErrorCase{"PositionInCodePoints", "é€}", "unexpected '}' at 2"},
        ErrorCase{"NestedError", "{n, plural, other {{m, select, a {b}}}}", "{m, select, …} needs an 'other' case"}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// "{n,select,other{" opened `levels` times, then closed again.
std::string nested_cases(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{n,select,other{";
  text += "x";
  // Two braces a level: one ends the case, the other the argument.
  for (std::size_t i = 0; i < levels; ++i) text += "}}";
  return text;
}

TEST(I18nParseTest, NestingIsCappedBeforeTheStackIs) {
  const auto deepest = parse(nested_cases(kMaxNesting));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
  // No argument is given, so each select falls to its 'other' case, and render goes down through
  // all the levels to the "x".
  EXPECT_EQ(render(*deepest, {}, "en"), "x");

  // The 257th case opens at code point 256 * 16 + 10 (its first '{' lies
  // after 256 openings of 16 code points each).
  const auto too_deep = parse(nested_cases(kMaxNesting + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "cases nested deeper than 256 levels at 4106");

  // Far deeper than any stack would take before the cap.
  EXPECT_FALSE(parse(nested_cases(200000)).has_value());
}

TEST(I18nParseTest, WhitespaceAroundNamesAndTightFormsParse) {
  const auto spaced = parse("{ n , select , a {x} other {y} }");
  ASSERT_TRUE(spaced.has_value());
  const Parts want_spaced{Part::select("n", {{"a", {Part::literal("x")}}, {"other", {Part::literal("y")}}})};
  // The names come out trimmed, so spacing inside the braces can't make two spellings of one
  // argument differ.
  EXPECT_EQ(*spaced, want_spaced);

  const auto tight = parse("{n,plural,other{#}}");
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, (Parts{Part::plural("n", {{"other", {Part::hash()}}})}));

  // Unicode white space (no-break space, ideographic space) is skipped too.
  EXPECT_TRUE(parse("{\u00a0n\u3000}").has_value());
}

TEST(I18nParseTest, BuildsPartsAndKeepsLiteralBytes) {
  // Apostrophes are ordinary text here and don't escape the braces between them. The last '#'
  // stands outside any plural, so it joins the literal before it.
  const auto r = parse("Hi {name}: '{n, plural, =0 {none} other {# of {n}}}' #");
  ASSERT_TRUE(r.has_value());
  const Parts want{
      Part::literal("Hi "),
      Part::arg("name"),
      Part::literal(": '"),
      Part::plural("n", {{"=0", {Part::literal("none")}},
                         {"other", {Part::hash(), Part::literal(" of "), Part::arg("n")}}}),
      Part::literal("' #"),
  };
  EXPECT_EQ(*r, want);

  // '#' in a select nested in a plural case is the plural's number.
  const auto nested = parse("{n, plural, other {{k, select, other {#}}}}");
  ASSERT_TRUE(nested.has_value());
  // The path runs from the plural to its only case, the select in it, that select's only case, and
  // the '#' there.
  EXPECT_EQ(nested->at(0).cases.at(0).parts.at(0).cases.at(0).parts.at(0).kind, Part::Kind::Hash);

  // Bytes that are not UTF-8 stay as they are.
  const std::string raw = "a\xff\xc3(b";
  const auto bytes = parse(raw);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Parts{Part::literal(raw)});

  // An empty message is valid and has no parts, not one empty literal.
  EXPECT_EQ(parse("").value(), Parts{});
}

// Parses and renders in one go. A message that doesn't parse records a failure and gives an empty
// string, so the result is never read from a failed parse.
std::string tr(std::string_view message, const Args& args, std::string_view id = "en") {
  const auto parts = parse(message);
  EXPECT_TRUE(parts.has_value()) << message;
  return parts ? render(*parts, args, id) : std::string();
}

// The id picks the plural rule, not the language of the message: the texts here are English even
// where the rule is French.
struct RenderCase {
  const char* name;
  const char* message;
  Args args;
  const char* id;
  const char* want;
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(tr(c.message, c.args, c.id), c.want);
}

constexpr const char* kNewMessages = "{count, plural, one {# new message} other {# new messages}}";
// English puts 0 under 'other', so without the =0 case this would say "0 comments".
constexpr const char* kComments = "{n, plural, =0 {No comments} one {# comment} other {# comments}}";
constexpr const char* kKind = "{kind, select, channel {a channel} discussion {a discussion} other {something}}";

// A missing count, or text that isn't wholly a number (" 2" with its space included), counts as 0.
// The plural rule looks at the absolute value while '#' prints the sign, so "-1e0" becomes "-1 new
// message". With 1.5, English takes 'other' because of the fraction, but French takes 'one' for
// anything below 2. Exact cases are matched as text: "=01" is not "1", so 1 falls to 'other'.
// After an inner plural ends, '#' is the outer number again, as in "1 2 1".
INSTANTIATE_TEST_SUITE_P(
    I18n, RenderTest,
    testing::Values(
        RenderCase{"One", kNewMessages, {{"count", 1}}, "en", "1 new message"},
        RenderCase{"Three", kNewMessages, {{"count", 3}}, "en", "3 new messages"},
        RenderCase{"Fraction", kNewMessages, {{"count", 1.5}}, "en", "1.5 new messages"},
        RenderCase{"NumericText", kNewMessages, {{"count", "2"}}, "en", "2 new messages"},
        RenderCase{"ExponentText", kNewMessages, {{"count", "-1e0"}}, "en", "-1 new message"},
        RenderCase{"NonNumericText", kNewMessages, {{"count", "x"}}, "en", "0 new messages"},
        RenderCase{"PaddedText", kNewMessages, {{"count", " 2"}}, "en", "0 new messages"},
        RenderCase{"Missing", kNewMessages, {}, "en", "0 new messages"},
        RenderCase{"NegativeOne", kNewMessages, {{"count", -1}}, "en", "-1 new message"},
        RenderCase{"FirstOfTwoWins", kNewMessages, {{"count", 1}, {"count", 5}}, "en", "1 new message"},
        RenderCase{"ExactZero", kComments, {{"n", 0}}, "en", "No comments"},
        RenderCase{"ExactBeforeCategory", "{n, plural, =1 {exactly one} one {one} other {many}}", {{"n", 1}}, "en",
                   "exactly one"},
        RenderCase{"LeadingZeroNeverMatches", "{n, plural, =01 {x} other {y}}", {{"n", 1}}, "en", "y"},
        RenderCase{"CatalogueRuleDecides", "{n, plural, one {one} other {other}}", {{"n", 1.5}}, "fr", "one"},
        RenderCase{"HashOutsidePlural", "50% # off", {}, "en", "50% # off"},
        RenderCase{"MissingArgKeepsPlaceholder", "Hello {name}", {}, "en", "Hello {name}"},
        RenderCase{"MissingArgDropsWhitespace", "Hello { name }!", {}, "en", "Hello {name}!"},
        RenderCase{"TextArg", "Hello {name}", {{"name", "Aino"}}, "en", "Hello Aino"},
        RenderCase{"NumberArg", "{a} and {b}", {{"a", 2.5}, {"b", 1e21}}, "en",
                   "2.5 and 1000000000000000000000"},
        RenderCase{"Select", kKind, {{"kind", "discussion"}}, "en", "a discussion"},
        RenderCase{"SelectFallsToOther", kKind, {{"kind", "album"}}, "en", "something"},
        RenderCase{"SelectMissingTakesOther", kKind, {}, "en", "something"},
        RenderCase{"SelectOnNumber", "{v, select, 2 {two} other {?}}", {{"v", 2}}, "en", "two"},
        RenderCase{"SelectInPluralPrintsPluralNumber",
                   "{n, plural, other {{who, select, self {you and # others} other {# people}}}}",
                   {{"n", 4}, {"who", "self"}}, "en", "you and 4 others"},
        RenderCase{"HashInSelectOutsidePlural", "{k, select, other {#}}", {}, "en", "#"},
        RenderCase{"InnerPluralNumberWins",
                   "{a, plural, other {# {b, plural, other {#}} #}}", {{"a", 1}, {"b", 2}}, "en", "1 2 1"},
        RenderCase{"TwoPluralArguments",
                   "{f, plural, one {# file} other {# files}} in {d, plural, one {# folder} other {# folders}}",
                   {{"f", 3}, {"d", 1}}, "en", "3 files in 1 folder"},
        RenderCase{"Quotes", "It's '{x}'", {{"x", "y"}}, "en", "It's 'y'"}),
    [](const testing::TestParamInfo<RenderCase>& i) { return std::string(i.param.name); });

TEST(I18nFormatNumberTest, ShortestWithoutExponent) {
  EXPECT_EQ(format_number(1), "1");
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_EQ(format_number(-1), "-1");
  EXPECT_EQ(format_number(0.1), "0.1");
  // The fewest digits that read back as the same double, which makes 16 of them here.
  EXPECT_EQ(format_number(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(format_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_number(1e-7), "0.0000001");
  // The sign of a negative zero is dropped.
  EXPECT_EQ(format_number(-0.0), "0");
  // 2^53 + 1 has no double of its own, so the literal is already 2^53 before the call.
  EXPECT_EQ(format_number(9007199254740993.0), "9007199254740992");
  EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_number(std::nan("")), "NaN");
  // The longest texts: the largest double and the smallest subnormal.
  EXPECT_EQ(format_number(std::numeric_limits<double>::max()).size(), 309u);
  const std::string tiny = format_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // The smallest subnormal is about 4.94e-324, but 5e-324 already reads back as the same value, so
  // the text is zeros and a final 5.
  EXPECT_EQ(tiny.back(), '5');
}

TEST(I18nRenderTest, NumbersBeyondTheIntegerRangeAreSafe) {
  // Huge, infinite and NaN counts must not reach an integer conversion.
  EXPECT_EQ(tr(kNewMessages, {{"count", 1e300}}).substr(0, 2), "10");
  // Infinity has no fraction and isn't 1, so English gives it 'other'.
  EXPECT_EQ(tr(kNewMessages, {{"count", std::numeric_limits<double>::infinity()}}), "inf new messages");
  // Text beyond the range of a double becomes infinity and doesn't fall back to 0 as non-numeric
  // text does.
  EXPECT_EQ(tr(kNewMessages, {{"count", "1e400"}}), "inf new messages");
  // The rule treats NaN as 0 and picks 'other', while '#' still prints the value itself.
  EXPECT_EQ(tr(kNewMessages, {{"count", std::nan("")}}), "NaN new messages");
}

}  // namespace
}  // namespace i18n::format
