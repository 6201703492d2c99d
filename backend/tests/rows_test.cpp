// Hex text, the row-to-reply converters and the numbers read from options
// and from peers' documents.
#include "backend/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;

// The converters' replies are compared as one line of diagnostic text, so an expectation fixes the
// row order, the order of keys within a row and the kind of each value at once: h'01' is a byte
// string, "01" would be text.
std::string diag(const cb::Array& replies) { return cb::diagnostic(cb::Value(replies)); }

TEST(HexTest, Encode) {
  EXPECT_EQ(hex_encode(cb::Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hex_encode(cb::Bytes{}), "");
  // Each byte here has a different weak spot: 0x0f needs its leading zero kept, 0xf0 its trailing
  // one, and 0x5a would read a5 if the two digits were swapped.
  EXPECT_EQ(hex_encode(cb::Bytes{0x0f, 0xf0, 0x5a}), "0ff05a");
}

TEST(HexTest, Decode) {
  struct Case {
    const char* text;
    // Holds either the bytes or the error text, so one comparison below checks both which of the
    // two came back and what it says.
    std::expected<cb::Bytes, std::string> want;
  };
  const Case cases[] = {
      {"", cb::Bytes{}},
      {"AbCd", cb::Bytes{0xab, 0xcd}},
      {"00ff", cb::Bytes{0x00, 0xff}},
      {"0123456789abcdefABCDEF", cb::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
      {"abc", std::unexpected("hex length not even")},
      // Odd length is reported before any character is looked at.
      {"zzz", std::unexpected("hex length not even")},
      {"0g", std::unexpected("invalid hex")},
      // A fault after good pairs gives no partial result.
      {"00ff0x", std::unexpected("invalid hex")},
      {"+1", std::unexpected("invalid hex")},
      {" 1", std::unexpected("invalid hex")},
  };
  // The quotes keep the empty text and the leading space of " 1" visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << '"' << c.text << '"';
}

TEST(HexTest, RoundTripOfEveryByte) {
  cb::Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  // This would miss a mistake that both directions share, such as swapped digits; the fixed texts
  // in the two tests above rule that out.
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

// Fractions are cut towards zero, NaN becomes 0, and values beyond the range stop at the nearer
// limit. A bare cast to a 64-bit integer is undefined in C++ for NaN and for out-of-range values,
// so these cases must be caught before any conversion.
TEST(SaturatingTest, EveryDoubleHasAnInteger) {
  using limits = std::numeric_limits<std::int64_t>;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {1733000000123.75, 1733000000123},
      {std::nan(""), 0},
      {-std::nan(""), 0},
      {inf, limits::max()},
      {-inf, limits::min()},
      {1e300, limits::max()},
      {-1e300, limits::min()},
      // 2^63 is the first double beyond the range; the largest double below
      // it and -2^63 itself convert exactly.
      {9223372036854775808.0, limits::max()},
      {9223372036854774784.0, 9223372036854774784},
      {-9223372036854775808.0, limits::min()},
      {-9223372036854777856.0, limits::min()},
  };
  for (auto [in, want] : cases) EXPECT_EQ(saturating_i64(in), want) << in;
}

// The second row's content is cut off, and the row vanishes without an entry or an error while its
// neighbours stay. The expected text also shows keys put in order ("n" before "name", though
// stored the other way round) and {"__buf":"0aff"} turned into the two bytes it spells.
TEST(RowsTest, DocsKeepRowOrderAndSkipBrokenContent) {
  std::vector<DocRow> rows = {
      {{0x01}, R"({"name":"first","n":1})"},
      {{0x02}, R"({"name":)"},
      {{0x03}, R"({"uid":{"__buf":"0aff"},"name":"third"})"},
  };
  EXPECT_EQ(diag(docs_from_rows(std::move(rows))),
            R"([{"hash": h'01', "n": 1, "name": "first"}, {"hash": h'03', "name": "third", "uid": h'0aff'}])");
}

// Unlike the broken text above, this content parses; it merely has no fields to give, so the row
// is kept.
TEST(RowsTest, ContentThatIsNoObjectGivesTheHashAlone) {
  std::vector<DocRow> rows = {{{0x01}, "[1,2]"}, {{0x02}, "7"}, {{0x03}, "null"}, {{0x04}, R"("text")"}};
  EXPECT_EQ(diag(docs_from_rows(std::move(rows))),
            R"([{"hash": h'01'}, {"hash": h'02'}, {"hash": h'03'}, {"hash": h'04'}])");
  EXPECT_TRUE(docs_from_rows({}).empty());
}

// An absent name adds no key, whereas an empty one is still a name and appears as "". Row 3 is
// dropped for its broken content even though it has a workspace.
TEST(RowsTest, WorkspaceNameComesLastWhenTheJoinFoundOne) {
  std::vector<WorkspaceRow> rows = {
      {{0x01}, R"({"name":"a"})", std::nullopt},
      {{0x02}, R"({"name":"b"})", ""},
      {{0x03}, "not json", "never"},
      {{0x04}, R"({"name":"d"})", "Home"},
  };
  EXPECT_EQ(diag(docs_from_rows_with_workspace(std::move(rows))),
            R"([{"hash": h'01', "name": "a"}, {"hash": h'02', "name": "b", "workspaceName": ""}, )"
            R"({"hash": h'04', "name": "d", "workspaceName": "Home"}])");
}

// For row 3 the content's "kept" wins and the row's 9 appears nowhere, so the key is not doubled.
// Row 5 has no fields of its own but still gets its time.
TEST(RowsTest, DiscussionsEndWithLatestTimeThenWorkspaceName) {
  std::vector<DiscussionRow> rows = {
      {{0x01}, R"({"name":"a"})", 1700000000000, "Home"},
      {{0x02}, R"({"name":"b"})", -5, std::nullopt},
      // The content's own latestMessageTime stays where and as it is.
      {{0x03}, R"({"latestMessageTime":"kept","name":"c"})", 9, "W"},
      {{0x04}, "{", 1, "W"},
      {{0x05}, "[]", 3, std::nullopt},
  };
  EXPECT_EQ(diag(discussions_from_rows(std::move(rows))),
            R"([{"hash": h'01', "name": "a", "latestMessageTime": 1700000000000, "workspaceName": "Home"}, )"
            R"({"hash": h'02', "name": "b", "latestMessageTime": -5}, )"
            R"({"hash": h'03', "latestMessageTime": "kept", "name": "c", "workspaceName": "W"}, )"
            R"({"hash": h'05', "latestMessageTime": 3}])");
}

TEST(RowsTest, VideoProgressDuration) {
  struct Case {
    const char* name;
    cb::Map options;
    std::optional<double> want;
  };
  // Entries under the key that are not numbers are passed over and the search goes on, so "90"
  // followed by 12.5 gives 12.5, while 1 followed by 2.5 stops at 1. Writing the options as a list
  // of pairs is what lets a key occur twice.
  const Case cases[] = {
      {"integer", {{"duration", 90}}, 90.0},
      {"float", {{"duration", 12.5}}, 12.5},
      {"text", {{"duration", "90"}}, std::nullopt},
      {"text then float", {{"duration", "90"}, {"duration", 12.5}}, 12.5},
      {"first number wins", {{"duration", 1}, {"duration", 2.5}}, 1.0},
      {"other keys", {{"progress", 3}, {"Duration", 4}}, std::nullopt},
      {"null and bool", {{"duration", cb::Value()}, {"duration", true}}, std::nullopt},
      {"bytes key", {{cb::Value(cb::Bytes{'d'}), 1}}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"large integer", {{"duration", cb::Value(cb::i128(1) << 100)}}, std::ldexp(1.0, 100)},
      {"negative", {{"duration", -3}}, -3.0},
  };
  // Exact comparison is fine here: each wanted value, 2^100 included, is represented exactly as a
  // double.
  for (const Case& c : cases) EXPECT_EQ(video_progress_duration(c.options), c.want) << c.name;
  // NaN passes through as the float it is.
  auto nan = video_progress_duration({{"duration", std::nan("")}});
  // NaN is unequal to itself, so it cannot be a row of the table above. The assertion ends the
  // test before an empty optional would be read.
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace ostrel_backend
