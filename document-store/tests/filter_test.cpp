// Edit filters in memory: predicates, element search, positional matches.
#include <gtest/gtest.h>

#include <cmath>

#include "document-store/operators.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::arr;
using testing_util::map;

// Checks how filters are evaluated in memory, without a store. Each row of the first table passes
// one document and one filter through match_filter and expects either the positional matches or
// the full error text. The second table runs pairs of values through the loose and the exact
// comparison, and the difference between the two explains why some element searches in the first
// table fail. The closing tests cover index segments, the filter builders and path splitting.
struct MatchCase {
  // Becomes the test's name through the lambda at the end of the table, so it must be unique there
  // and hold just letters, digits or underscores.
  const char* name;
  cbor::Value doc;
  Filter filter;
  // Each entry pairs the path of a searched array with the index of the element chosen in it.
  // Paths resolved without a search add no entry.
  std::vector<PositionalMatch> matches;  // when `error` is empty
  // Empty means the match must succeed. Rows that set it leave `matches` empty, because the
  // failure branch does not read that field.
  std::string error;                     // the FilterError's whole text
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchFilter : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchFilter, Matches) {
  auto result = match_filter(GetParam().doc, GetParam().filter);
  if (GetParam().error.empty()) {
    // This has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, GetParam().matches);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), GetParam().error);
  }
}

// Must give the same hash on each call: the builder tests call it once for the filter and again
// for the expected value.
Hash some_hash() { return Hash::of_bytes(std::vector<std::uint8_t>{1}); }

// Two elements share id 5, so a search for 5 shows which one is taken: index 1, not 2.
const cbor::Value kItems = map({{"items", arr({map({{"id", 3}}), map({{"id", 5}}), map({{"id", 5}})})}});

// Equality on "hash" passes whatever the document holds, while other predicate kinds are refused
// before any matching. Over [1, 2], "items.1" indexes the value 2, but "items.01" is no canonical
// index, so it searches the elements for a field "01" and finds none. A search compares exactly,
// so {a, b} misses {b, a}, whereas the indexed "items.0.p" accepts it. One path searches one array
// at most: "g.m.id" fails at the inner array, and "g.m.0.id" succeeds with the match {"g", 0}.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchFilter,
    ::testing::Values(
        MatchCase{"HashOnlyMatchesAnything", map({{"a", 1}}), Filter().by_hash(some_hash()), {}, ""},
        MatchCase{"HashNeverComparedWithContent", map({{"hash", 1}}), Filter().eq("hash", "whatever"), {}, ""},
        MatchCase{"IsNullIsInvalidEvenOnHash", map({}), Filter().with(FilterPredicate::is_null("hash")), {},
                  "invalid filter: edit filters support only equality predicates, got IsNull(\"hash\")"},
        MatchCase{"HasKeyIsInvalid", map({}), Filter().has_key("share.users", "ab12"), {},
                  "invalid filter: edit filters support only equality predicates, got "
                  "HasKey(\"share.users\", \"ab12\")"},
        MatchCase{"InIsInvalid", map({}), Filter().with(FilterPredicate::in("n", {1, "x"})), {},
                  "invalid filter: edit filters support only equality predicates, got "
                  "In(\"n\", [Integer(1), Text(\"x\")])"},
        MatchCase{"ScalarHolds", map({{"a", map({{"b", 1}})}}), Filter().eq("a.b", 1), {}, ""},
        MatchCase{"NoField", map({{"a", 1}}), Filter().eq("b", 1), {},
                  "filter mismatch: 'b' does not match: no field 'b'"},
        MatchCase{"NonContainer", map({{"a", 5}}), Filter().eq("a.b", 1), {},
                  "filter mismatch: 'a.b' does not match: 'b' traverses a non-container"},
        MatchCase{"ValueDiffers", map({{"a", 1}}), Filter().eq("a", 1.0), {}, "filter mismatch: 'a' does not match"},
        MatchCase{"IndexOutOfRange", map({{"items", arr({1, 2})}}), Filter().eq("items.5", 1), {},
                  "filter mismatch: 'items.5' does not match: index 5 out of range"},
        MatchCase{"IndexInRange", map({{"items", arr({1, 2})}}), Filter().eq("items.1", 2), {}, ""},
        MatchCase{"LeadingZeroSearches", map({{"items", arr({1, 2})}}), Filter().eq("items.01", 1), {},
                  "filter mismatch: 'items.01' does not match: no element of 'items' matches"},
        MatchCase{"FirstElementWins", kItems, Filter().eq("items.id", 5), {{"items", 1}}, ""},
        MatchCase{"ArrayNotSearchedWithoutFurtherSegment", map({{"tags", arr({"x", "y"})}}),
                  Filter().eq("tags", "x"), {}, "filter mismatch: 'tags' does not match"},
        MatchCase{"ElementSearchIsExact", map({{"items", arr({map({{"p", map({{"a", 1}, {"b", 2}})}})})}}),
                  Filter().eq("items.p", map({{"b", 2}, {"a", 1}})), {},
                  "filter mismatch: 'items.p' does not match: no element of 'items' matches"},
        MatchCase{"IndexedPathUsesValuesEqual", map({{"items", arr({map({{"p", map({{"a", 1}, {"b", 2}})}})})}}),
                  Filter().eq("items.0.p", map({{"b", 2}, {"a", 1}})), {}, ""},
        MatchCase{"NoNestedSearch", map({{"g", arr({map({{"m", arr({map({{"id", 1}})})}})})}}),
                  Filter().eq("g.m.id", 1), {},
                  "filter mismatch: 'g.m.id' does not match: no element of 'g' matches"},
        MatchCase{"NestedArrayIndexedInRest", map({{"g", arr({map({{"m", arr({map({{"id", 1}})})}})})}}),
                  Filter().eq("g.m.0.id", 1), {{"g", 0}}, ""},
        MatchCase{"SearchBelowPrefix", map({{"a", map({{"l", arr({1, map({{"k", "v"}})})}})}}),
                  Filter().eq("a.l.k", "v"), {{"a.l", 1}}, ""},
        MatchCase{"MatchesInFilterOrder", kItems,
                  Filter().eq("items.id", 3).eq("hash", 0).eq("items.id", 5),
                  {{"items", 0}, {"items", 1}}, ""},
        MatchCase{"FirstFailureEndsMatch", kItems, Filter().eq("items.id", 3).eq("x", 1), {},
                  "filter mismatch: 'x' does not match: no field 'x'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EqualCase {
  const char* name;
  cbor::Value a;
  cbor::Value b;
  // Expected from values_equal, which ignores the order of map entries, also for maps inside
  // arrays but not for maps inside tags.
  bool equal;
  // Expected from values_exactly_equal, where the order of map entries counts as well. No row is
  // exactly equal without being equal.
  bool exactly;
};
void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.name; }

class Equalities : public ::testing::TestWithParam<EqualCase> {};

TEST_P(Equalities, Compare) {
  EXPECT_EQ(values_equal(GetParam().a, GetParam().b), GetParam().equal);
  EXPECT_EQ(values_exactly_equal(GetParam().a, GetParam().b), GetParam().exactly);
}

// Numbers of different types differ even at the same value, as 1 and 1.0 do. In MapSizesDiffer
// each key and value of one map is found in the other, so just the entry count, 1 against 2, tells
// them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Equalities,
    ::testing::Values(
        EqualCase{"IntegerAndFloat", cbor::Value(1), cbor::Value(1.0), false, false},
        EqualCase{"NaN", cbor::Value(std::nan("")), cbor::Value(std::nan("")), false, false},
        EqualCase{"SignedZeros", cbor::Value(0.0), cbor::Value(-0.0), true, true},
        EqualCase{"ArrayOrderMatters", arr({1, 2}), arr({2, 1}), false, false},
        EqualCase{"MapOrderDoesNot", map({{"a", 1}, {"b", 2}}), map({{"b", 2}, {"a", 1}}), true, false},
        EqualCase{"MapsInArrays", arr({map({{"a", 1}, {"b", 2}})}), arr({map({{"b", 2}, {"a", 1}})}), true, false},
        EqualCase{"MapsInTagsCompareInOrder", cbor::Value::tag(1, map({{"a", 1}, {"b", 2}})),
                  cbor::Value::tag(1, map({{"b", 2}, {"a", 1}})), false, false},
        EqualCase{"MapSizesDiffer", map({{"a", 1}}), map({{"a", 1}, {"a", 1}}), false, false},
        EqualCase{"BytesAndText", cbor::Value(cbor::Bytes{'a'}), cbor::Value("a"), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexSegments, CanonicalFormOnly) {
  EXPECT_EQ(parse_index_segment("0"), 0u);
  // The largest 64-bit value still parses. One more, at the end of the list below, must be refused
  // rather than wrap round to 0.
  EXPECT_EQ(parse_index_segment("18446744073709551615"), UINT64_MAX);
  for (const char* s : {"", "01", "00", "-1", "+1", "1a", "18446744073709551616"}) {
    EXPECT_FALSE(parse_index_segment(s).has_value()) << s;
  }
}

TEST(FilterBuilders, AppendInOrderAndKeepTheOriginal) {
  // Builders return a new filter, so a shared base can be extended in several ways: `base` still
  // has one predicate after `longer` has three.
  const Filter base = Filter().eq("a", 1);
  const Filter longer = base.by_parent(some_hash()).has_key("share.users", "ab");
  EXPECT_EQ(base.predicates().size(), 1u);
  // Stops the test here if the count is wrong, as the lines below index into the list.
  ASSERT_EQ(longer.predicates().size(), 3u);
  EXPECT_EQ(longer.predicates()[1].path, "parent");
  // A parent is stored as the raw bytes of its hash, not as hex text.
  EXPECT_EQ(longer.predicates()[1].value, cbor::Value::bytes(some_hash().span()));
  EXPECT_EQ(longer.predicates()[2].debug(), "HasKey(\"share.users\", \"ab\")");
  EXPECT_EQ(Filter().by_hash(some_hash()).predicates()[0].debug(),
            "Eq(\"hash\", " + cbor::debug_string(cbor::Value::bytes(some_hash().span())) + ")");
}

TEST(Paths, SplitAtEveryDot) {
  // Empty segments are kept, so a path has one segment more than it has dots, and the empty path
  // has one empty segment.
  EXPECT_EQ(split_path("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_path(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace document_store
