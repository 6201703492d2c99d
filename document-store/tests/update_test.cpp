// Update operators: parsing, the map form, apply and positional resolution.
#include <gtest/gtest.h>

#include <limits>

#include "document-store/operators.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::arr;
using testing_util::map;

// The ends of the signed 64-bit range. The IncWraps rows step from one end to the other, and
// IncTooLarge goes one past the upper end, in i128 because the sum would overflow std::int64_t.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// ---- apply -------------------------------------------------------------------

struct ApplyCase {
  // Also becomes the last part of the GoogleTest name, so it must be unique within its table and
  // made of letters, digits or underscores.
  const char* name;
  cbor::Value doc;
  cbor::Value update;                 // map form, parsed first
  std::optional<cbor::Value> result;  // nullopt: the update deletes
  // Non-empty means apply must fail with exactly this text. The test then returns before it reads
  // result, so the nullopt in a failing row does not stand for a deletion.
  std::string error;                  // the OperatorError's text, when it fails
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class Apply : public ::testing::TestWithParam<ApplyCase> {};

// Each row runs from the map form through Update::from_cbor_map to apply. The result has two
// layers: the outer one tells failure from success, and inside a success an empty optional stands
// for a deleted document.
TEST_P(Apply, GivesTheNextDocument) {
  const ApplyCase& c = GetParam();
  auto update = Update::from_cbor_map(c.update);
  ASSERT_TRUE(update.has_value()) << update.error().message();
  const Document before(c.doc);
  auto result = apply(before, *update);
  // Comes ahead of the error branch, so updates that fail are held to this too, as in
  // FailureChangesNothing, where a valid $inc stands beside the failing $push.
  EXPECT_EQ(before, Document(c.doc)) << "apply must not change its input";
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  if (!c.result) {
    EXPECT_FALSE(result->has_value());
    return;
  }
  ASSERT_TRUE(result->has_value());
  // Exact equality: entry order is part of the result.
  EXPECT_EQ(cbor::debug_string((*result)->value()), cbor::debug_string(*c.result));
}

const cbor::Value kEmpty = map({});

// The rows about order pin down the phases, whatever order the map form lists them in.
// IncBeforeSet starts at 1, increments to 2 and then sets 5; the other way round would give 6.
// SetBeforeUnset ends empty because the unset comes second. UnsetBeforePush drops [0] first, so
// the push starts a new array and leaves [1]. Within a phase, paths go in sorted order: 'a' is set
// to {x: 1} before 'a.y' adds to it. IncTakesUnsignedModulo treats 2^64 - 1 as -1, so adding 1
// gives 0.
INSTANTIATE_TEST_SUITE_P(
    Operators, Apply,
    ::testing::Values(
        ApplyCase{"SetCreatesMaps", kEmpty, map({{"$set", map({{"a.b.c", 1}})}}),
                  map({{"a", map({{"b", map({{"c", 1}})}})}}), ""},
        ApplyCase{"SetAppendsNewKeysKeepsPlace", map({{"z", 0}, {"a", map({{"x", 1}})}, {"y", 2}}),
                  map({{"$set", map({{"a.b", 1}, {"z", 9}})}}),
                  map({{"z", 9}, {"a", map({{"x", 1}, {"b", 1}})}, {"y", 2}}), ""},
        ApplyCase{"SetThroughScalarIsIgnored", map({{"n", 5}}), map({{"$set", map({{"n.x", 1}})}}), map({{"n", 5}}),
                  ""},
        ApplyCase{"SetIndexOnArrayIsIgnored", map({{"items", arr({1})}}), map({{"$set", map({{"items.0", 9}})}}),
                  map({{"items", arr({1})}}), ""},
        ApplyCase{"SetIndexOnMissingMakesMap", kEmpty, map({{"$set", map({{"items.0", 9}})}}),
                  map({{"items", map({{"0", 9}})}}), ""},
        ApplyCase{"SetInsideArrayElement", map({{"items", arr({map({{"id", 1}})})}}),
                  map({{"$set", map({{"items.0.done", true}})}}),
                  map({{"items", arr({map({{"id", 1}, {"done", true}})})}}), ""},
        ApplyCase{"IncWraps", map({{"n", kI64Max}}), map({{"$inc", map({{"n", 1}})}}), map({{"n", kI64Min}}), ""},
        ApplyCase{"IncWrapsDown", map({{"n", kI64Min}}), map({{"$inc", map({{"n", -1}})}}), map({{"n", kI64Max}}),
                  ""},
        ApplyCase{"IncTakesUnsignedModulo", map({{"n", std::numeric_limits<std::uint64_t>::max()}}),
                  map({{"$inc", map({{"n", 1}})}}), map({{"n", 0}}), ""},
        ApplyCase{"IncOnFloatFails", map({{"n", 1.5}}), map({{"$inc", map({{"n", 1}})}}), std::nullopt,
                  "$inc on non-numeric field 'n'"},
        ApplyCase{"IncOnMissingSets", kEmpty, map({{"$inc", map({{"n", 1}})}}), map({{"n", 1}}), ""},
        ApplyCase{"PushEachIsOneElement", map({{"tags", arr({})}}),
                  map({{"$push", map({{"tags", map({{"$each", arr({1, 2})}})}})}}),
                  map({{"tags", arr({map({{"$each", arr({1, 2})}})})}}), ""},
        ApplyCase{"PushOnMissingMakesArray", kEmpty, map({{"$push", map({{"t", 1}})}}), map({{"t", arr({1})}}),
                  ""},
        ApplyCase{"PushOnTextFails", map({{"t", "x"}}), map({{"$push", map({{"t", 1}})}}), std::nullopt,
                  "$push on non-array field 't'"},
        ApplyCase{"AddToSetEachDeduplicates", kEmpty,
                  map({{"$addToSet", map({{"tags", map({{"$each", arr({1, 2, 1})}})}})}}),
                  map({{"tags", arr({1, 2})}}), ""},
        ApplyCase{"AddToSetMapsCompareUnordered", map({{"s", arr({map({{"b", 2}, {"a", 1}})})}}),
                  map({{"$addToSet", map({{"s", map({{"a", 1}, {"b", 2}})}})}}),
                  map({{"s", arr({map({{"b", 2}, {"a", 1}})})}}), ""},
        ApplyCase{"AddToSetEachEmptyOnMissing", kEmpty,
                  map({{"$addToSet", map({{"t", map({{"$each", arr({})}})}})}}), map({{"t", arr({})}}), ""},
        ApplyCase{"AddToSetOnTextFails", map({{"t", "x"}}),
                  map({{"$addToSet", map({{"t", map({{"$each", arr({})}})}})}}), std::nullopt,
                  "$addToSet on non-array field 't'"},
        ApplyCase{"AddToSetEachNotArrayIsOne", map({{"t", arr({})}}),
                  map({{"$addToSet", map({{"t", map({{"$each", 1}})}})}}),
                  map({{"t", arr({map({{"$each", 1}})})}}), ""},
        ApplyCase{"PullEmptyConditionEmpties", map({{"items", arr({1, map({})})}}),
                  map({{"$pull", map({{"items", map({})}})}}), map({{"items", arr({})}}), ""},
        ApplyCase{"PullByField", map({{"items", arr({map({{"id", 5}}), 5, map({{"id", 6}}), map({{"id", 5}})})}}),
                  map({{"$pull", map({{"items", map({{"id", 5}})}})}}),
                  map({{"items", arr({5, map({{"id", 6}})})}}), ""},
        ApplyCase{"PullByNestedFieldThroughMapsOnly",
                  map({{"l", arr({map({{"a", map({{"b", 1}})}}), map({{"a", arr({map({{"b", 1}})})}})})}}),
                  map({{"$pull", map({{"l", map({{"a.b", 1}})}})}}),
                  map({{"l", arr({map({{"a", arr({map({{"b", 1}})})}})})}}), ""},
        ApplyCase{"PullScalar", map({{"x", arr({1, 2, 1})}}), map({{"$pull", map({{"x", 1}})}}),
                  map({{"x", arr({2})}}), ""},
        ApplyCase{"PullOnMissingOrScalarDoesNothing", map({{"y", 1}}),
                  map({{"$pull", map({{"x", 1}, {"y", 1}})}}), map({{"y", 1}}), ""},
        ApplyCase{"PullAll", map({{"x", arr({1, 2, 3, 2})}}), map({{"$pullAll", map({{"x", arr({2, 3})}})}}),
                  map({{"x", arr({1})}}), ""},
        ApplyCase{"UnsetMissingDoesNothing", map({{"a", map({})}}), map({{"$unset", map({{"a.b", cbor::Value()}})}}),
                  map({{"a", map({})}}), ""},
        ApplyCase{"UnsetRemovesFirstOnly", map({{"a", 1}, {"b", 2}, {"a", 3}}),
                  map({{"$unset", map({{"a", ""}})}}), map({{"b", 2}, {"a", 3}}), ""},
        ApplyCase{"DeleteWinsOverEverything", map({{"a", 0}}),
                  map({{"$delete", true}, {"$set", map({{"a", 1}})}}), std::nullopt, ""},
        ApplyCase{"DeleteFalseAndUnknownIgnored", map({{"a", 0}}),
                  map({{"$delete", false}, {"$rename", map({{"a", "b"}})}}), map({{"a", 0}}), ""},
        ApplyCase{"IncBeforeSet", map({{"n", 1}}), map({{"$set", map({{"n", 5}})}, {"$inc", map({{"n", 1}})}}),
                  map({{"n", 5}}), ""},
        ApplyCase{"UnsetBeforePush", map({{"a", arr({0})}}),
                  map({{"$unset", map({{"a", 1}})}, {"$push", map({{"a", 1}})}}), map({{"a", arr({1})}}), ""},
        ApplyCase{"PathOrderWithinPhase", kEmpty, map({{"$set", map({{"a.y", 2}, {"a", map({{"x", 1}})}})}}),
                  map({{"a", map({{"x", 1}, {"y", 2}})}}), ""},
        ApplyCase{"SetBeforeUnset", kEmpty, map({{"$set", map({{"a", 1}})}, {"$unset", map({{"a", ""}})}}), kEmpty,
                  ""},
        ApplyCase{"FailureChangesNothing", map({{"t", "x"}, {"n", 1}}),
                  map({{"$inc", map({{"n", 1}})}, {"$push", map({{"t", 1}})}}), std::nullopt,
                  "$push on non-array field 't'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- parsing ----------------------------------------------------------------

struct UpdateShapeCase {
  const char* name;
  cbor::Value update;
  const char* error;
};
void PrintTo(const UpdateShapeCase& c, std::ostream* os) { *os << c.name; }

class ParseError : public ::testing::TestWithParam<UpdateShapeCase> {};

TEST_P(ParseError, IsInvalid) {
  auto u = Update::from_cbor_map(GetParam().update);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, OperatorError::Kind::Invalid);
  EXPECT_EQ(u.error().message(), GetParam().error);
}

// A path of that many segments, all named 'a': path_of(3) is 'a.a.a'. The loop starts at 1, so
// path_of(0) gives 'a' as well.
std::string path_of(std::size_t segments) {
  std::string p = "a";
  for (std::size_t i = 1; i < segments; ++i) p += ".a";
  return p;
}

// PathTooLong is one segment over the limit of 256. MillionSegments writes only ':' separators,
// which read as dots, so they would split into 1,000,001 empty segments. FirstErrorEnds has a
// second bad operand, $set with 2, after the bad $push; only the $push is reported, because
// parsing follows the entries in order and stops at the first error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseError,
    ::testing::Values(
        UpdateShapeCase{"NotAMap", arr({}), "invalid update shape: update must be a CBOR map"},
        UpdateShapeCase{"OperatorKeyNotText", map({{1, map({})}}),
                       "invalid update shape: update operator key must be text, got Integer(1)"},
        UpdateShapeCase{"OperandNotMap", map({{"$set", 5}}), "invalid update shape: $set must be a CBOR map"},
        UpdateShapeCase{"OperandKeyNotText", map({{"$unset", map({{1, 2}})}}),
                       "invalid update shape: $unset key must be text, got Integer(1)"},
        UpdateShapeCase{"IncFloat", map({{"$inc", map({{"n", 1.5}})}}),
                       "invalid update shape: $inc.n must be an integer"},
        UpdateShapeCase{"IncTooLarge", map({{"$inc", map({{"n", static_cast<cbor::i128>(kI64Max) + 1}})}}),
                       "invalid update shape: $inc.n value 9223372036854775808 doesn't fit in i64"},
        UpdateShapeCase{"PullAllNotArray", map({{"$pullAll", map({{"a", 1}})}}),
                       "invalid update shape: $pullAll.a must be an array"},
        UpdateShapeCase{"PathTooLong", map({{"$set", map({{path_of(257), 1}})}}),
                       "invalid update shape: $set path has more than 256 segments"},
        UpdateShapeCase{"MillionSegments", map({{"@set", map({{std::string(1'000'000, ':'), 1}})}}),
                       "invalid update shape: $set path has more than 256 segments"},
        UpdateShapeCase{"FirstErrorEnds", map({{"$set", map({{"a", 1}})}, {"$push", 1}, {"$set", 2}}),
                       "invalid update shape: $push must be a CBOR map"}),
    [](const auto& info) { return std::string(info.param.name); });

// Operator names and paths are read with '@' as '$' and ':' as '.', but keys inside values stay as
// given: 'k$.' and 'x.y' remain one key each and are not split into paths. The map under the tag
// keeps its 'p:q' too.
TEST(UpdateParse, OperatorsAndPathsReadTheAliasesValuesKeepTheirKeys) {
  cbor::Value raw = map({{"@set", map({{"a:b", map({{"k$.", arr({map({{"x.y", 1}})})}})},
                                       {"t", cbor::Value::tag(1, map({{"p:q", 1}}))}})},
                         {"@addToSet", map({{"s", map({{"@each", arr({1, 2})}})}})}});
  auto u = Update::from_cbor_map(raw);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  Update expected;
  expected.set["a.b"] = map({{"k$.", arr({map({{"x.y", 1}})})}});
  expected.set["t"] = cbor::Value::tag(1, map({{"p:q", 1}}));
  expected.add_to_set["s"] = AddToSetValue::each({1, 2});
  EXPECT_EQ(*u, expected);
  // A '@' standing alone as a path segment becomes the positional '$'. For $unset only the path is
  // kept; the operand is dropped, since unset is a plain list of paths.
  EXPECT_EQ(Update::from_cbor_map(map({{"@unset", map({{"items:@:done", ""}})}}))->unset,
            std::vector<std::string>{"items.$.done"});
}

// A key inside a value is data: reading its '@' as '$' or its ':' as '.'
// would store the value under another key than the writer gave.
TEST(UpdateParse, ValuesHoldingKeysWithAliasCharactersAreRefused) {
  // The rows put the bad key at different depths: straight in the value, in a nested map, in an
  // array and inside $each. The message gives the path in its '$' and '.' spelling, so '@set' with
  // 'a:b' is reported as $set.a.b, while the refused key is quoted as written.
  struct Case {
    const char* name;
    cbor::Value update;
    const char* error;
  } cases[] = {
      {"SetNested", map({{"$set", map({{"contacts", map({{"bob@example.org", true}})}})}}),
       "invalid update shape: the value of $set.contacts holds the key 'bob@example.org': "
       "keys inside values cannot hold '@' or ':'"},
      {"AliasOperator", map({{"@set", map({{"a:b", map({{"x", map({{"k:1", 1}})}})}})}}),
       "invalid update shape: the value of $set.a.b holds the key 'k:1': keys inside values cannot hold '@' or ':'"},
      {"PushInArray", map({{"$push", map({{"log", arr({map({{"at@", 1}})})}})}}),
       "invalid update shape: the value of $push.log holds the key 'at@': keys inside values cannot hold '@' or ':'"},
      {"PullCondition", map({{"$pull", map({{"items", map({{"a:b", 5}})}})}}),
       "invalid update shape: the value of $pull.items holds the key 'a:b': keys inside values cannot hold '@' or ':'"},
      {"PullAll", map({{"$pullAll", map({{"items", arr({map({{"@", 5}})})}})}}),
       "invalid update shape: the value of $pullAll.items holds the key '@': keys inside values cannot hold '@' or ':'"},
      {"AddToSetEach", map({{"$addToSet", map({{"s", map({{"$each", arr({map({{"a@b", 1}})})}})}})}}),
       "invalid update shape: the value of $addToSet.s holds the key 'a@b': keys inside values cannot hold '@' or ':'"},
      {"AddToSetOne", map({{"$addToSet", map({{"s", map({{"@each", 1}})}})}}),
       "invalid update shape: the value of $addToSet.s holds the key '@each': keys inside values cannot hold '@' or ':'"},
  };
  for (const Case& c : cases) {
    auto u = Update::from_cbor_map(c.update);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().message(), c.error) << c.name;
  }
}

// '$set' and '@set' name the same operator, and their paths land in one std::map. The later entry
// replaces 'a' (1 becomes 2) and 'b' joins it; the second operand does not discard the first as a
// whole.
TEST(UpdateParse, SameOperatorTwiceMerges) {
  auto u = Update::from_cbor_map(map({{"$set", map({{"a", 1}})}, {"@set", map({{"a", 2}, {"b", 3}})}}));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->set, (std::map<std::string, cbor::Value>{{"a", 2}, {"b", 3}}));
}

// A flag is raised by the CBOR value true: the integer 1 leaves delete_ false. A later false does
// not lower it again, so $restore stays on. An unknown operator is skipped without an error and
// leaves the Update empty.
TEST(UpdateParse, FlagsOnlyByTrue) {
  auto u = Update::from_cbor_map(map({{"$delete", 1}, {"$restore", true}, {"$restore", false}}));
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->delete_);
  EXPECT_TRUE(u->restore);
  EXPECT_TRUE(Update::from_cbor_map(map({{"$rename", map({{"a", "b"}})}}))->empty());
}

// The accepted side of the boundary whose other side, 257 segments, is the PathTooLong row.
TEST(UpdateParse, PathAtTheSegmentLimitIsAccepted) {
  EXPECT_TRUE(Update::from_cbor_map(map({{"$set", map({{path_of(256), 1}})}})).has_value());
}

// ---- the map form -----------------------------------------------------------

TEST(UpdateMapForm, FixedOrderAndRoundTrip) {
  // set is a std::map, so 'b' then 'a' comes out as 'a' then 'b', whereas unset is a vector and
  // keeps both its order and its repeated 'z'.
  Update u;
  u.set["b"] = 1;
  u.set["a"] = 2;
  u.unset = {"z", "y", "z"};
  u.inc["n"] = -1;
  u.push["p"] = "x";
  u.pull["q"] = map({{"id", 1}});
  u.pull_all["r"] = {1, 2};
  u.add_to_set["s"] = AddToSetValue::one(3);
  u.add_to_set["t"] = AddToSetValue::each({4, 5});
  u.delete_ = true;
  u.restore = true;

  // Operators come out in a fixed sequence from $set to $restore. $unset is written as a map with
  // an empty string for each path, and the repeated 'z' gives two entries with the same key, which
  // works because a cbor::Map is a list of entries.
  const cbor::Value form = u.to_cbor_map();
  EXPECT_EQ(cbor::diagnostic(form),
            R"({"$set": {"a": 2, "b": 1}, "$unset": {"z": "", "y": "", "z": ""}, "$inc": {"n": -1}, )"
            R"("$push": {"p": "x"}, "$pull": {"q": {"id": 1}}, "$pullAll": {"r": [1, 2]}, )"
            R"("$addToSet": {"s": 3, "t": {"$each": [4, 5]}}, "$delete": true, "$restore": true})");
  auto back = Update::from_cbor_map(form);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u);
  EXPECT_EQ(cbor::diagnostic(Update{}.to_cbor_map()), "{}");
}

// An Update filled directly has not passed through from_cbor_map, so neither the alias reading nor
// the key check has touched it. To apply, 'a:b' is therefore a single key and not a path of two
// segments.
TEST(UpdateMapForm, InMemoryValueKeysWithAliasCharactersDoNotReadBack) {
  Update u;
  u.set["a:b"] = map({{"k@", 1}});
  // Applied locally as written...
  auto local = apply(Document(), u);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(cbor::diagnostic((*local)->value()), R"({"a:b": {"k@": 1}})");
  // ...but its stored form is refused rather than read as another key.
  EXPECT_FALSE(Update::from_cbor_map(u.to_cbor_map()).has_value());
  // With a plain inner key the form is accepted, yet its path is still read through the aliases:
  // 'a:b' returns as 'a.b', two segments instead of one, so the Update read back writes to another
  // place.
  u.set["a:b"] = map({{"k", 1}});
  auto back = Update::from_cbor_map(u.to_cbor_map());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->set, (std::map<std::string, cbor::Value>{{"a.b", map({{"k", 1}})}}));
}

// ---- nesting limit of the result ----------------------------------------------

cbor::Value zero_in_arrays(std::size_t levels) {
  // Wraps the 0 from the inside out: zero levels give the bare 0, two give [[0]], so the argument
  // is the nesting depth that the value adds.
  cbor::Value v(0);
  for (std::size_t i = 0; i < levels; ++i) v = arr({std::move(v)});
  return v;
}

TEST(ApplyDepth, ResultDeeperThanTheReaderLimitIsRefused) {
  // A 200-segment path (200 maps with the document) holding 57 arrays nests
  // 257 levels deep: one more than the reader accepts.
  Update too_deep;
  too_deep.set[path_of(200)] = zero_in_arrays(57);
  auto refused = apply(Document(), too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid update shape: update result nests deeper than 256 levels");

  // One array fewer gives 200 + 56 = 256, the deepest result that apply lets through. The decoder
  // has to accept it as well, or a document could be written that cannot be read.
  Update at_limit;
  at_limit.set[path_of(200)] = zero_in_arrays(56);
  auto ok = apply(Document(), at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(nesting_depth((*ok)->value()), 256u);
  EXPECT_TRUE(cbor::decode(cbor::encode((*ok)->value())).has_value());
}

// A path set in memory has not met the parser's limit of 256 segments, so apply has to stop it by
// itself. One stack frame for each of 200,000 segments could overflow the stack and end the test
// program instead of returning an error.
TEST(ApplyDepth, HugeInMemoryPathIsRefusedWithoutRecursing) {
  Update u;
  u.set[path_of(200'000)] = 1;
  auto refused = apply(Document(), u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OperatorError::Kind::Invalid);
}

// ---- positional resolution ----------------------------------------------------

TEST(Positional, WithoutDollarTheUpdateIsUnchanged) {
  Update u;
  u.set["items.0.done"] = true;
  auto r = resolve_positional(u, {{"items", 2}});
  ASSERT_TRUE(r.has_value());
  // Success with an empty inner optional means there was no '$' to replace, so the caller goes on
  // with the update it already has. The match on 'items' does not touch the explicit index 0.
  EXPECT_FALSE(r->has_value());
}

// A '$' takes the index of the first match whose path equals the part before it: 'items' is listed
// with 2 and then 7, and 2 is used.
TEST(Positional, ResolvesEveryOperatorAndLaterPathWins) {
  Update u;
  u.set["items.$.done"] = 1;
  u.set["items.2.done"] = 2;
  u.inc["items.$.n"] = 1;
  u.push["items.$.tags"] = "x";
  u.unset = {"a", "items.$.old"};
  u.delete_ = true;
  auto r = resolve_positional(u, {{"other", 0}, {"items", 2}, {"items", 7}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  const Update& out = **r;
  // 'items.$.done' resolves to 'items.2.done' and collides with the path written out. Since '$'
  // sorts before '2' in the std::map, the written path is handled second and its value 2 replaces
  // 1.
  EXPECT_EQ(out.set, (std::map<std::string, cbor::Value>{{"items.2.done", 2}}));
  EXPECT_EQ(out.inc, (std::map<std::string, std::int64_t>{{"items.2.n", 1}}));
  EXPECT_EQ(out.push, (std::map<std::string, cbor::Value>{{"items.2.tags", "x"}}));
  EXPECT_EQ(out.unset, (std::vector<std::string>{"a", "items.2.old"}));
  EXPECT_TRUE(out.delete_);
}

struct SubstituteCase {
  const char* name;
  const char* path;
  const char* result;  // or the error text
  bool ok;
};
void PrintTo(const SubstituteCase& c, std::ostream* os) { *os << c.name; }

class Substitute : public ::testing::TestWithParam<SubstituteCase> {};

// Both matches end in 'items', so the Nested row shows that the whole prefix is compared:
// 'a.items.$.x' takes 3 from 'a.items', not the 2 that belongs to 'items'.
TEST_P(Substitute, Resolves) {
  const std::vector<PositionalMatch> matches{{"a.items", 3}, {"items", 2}};
  auto r = substitute_positional(GetParam().path, matches);
  if (GetParam().ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, GetParam().result);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), GetParam().result);
  }
}

// A '$' needs an array path in front of it, a match for exactly that path, and no second '$'
// beside it; each failing row breaks one of these. Without a '$' the path passes through and the
// matches are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, Substitute,
    ::testing::Values(
        SubstituteCase{"NoDollar", "items.0", "items.0", true},
        SubstituteCase{"Nested", "a.items.$.x", "a.items.3.x", true},
        SubstituteCase{"Last", "items.$", "items.2", true},
        SubstituteCase{"TwoDollars", "items.$.l.$", "invalid filter: at most one positional $ per path: 'items.$.l.$'",
                       false},
        SubstituteCase{"AtRoot", "$.a", "invalid filter: cannot resolve $ at root of path '$.a'", false},
        SubstituteCase{"NoMatch", "tags.$",
                       "invalid filter: cannot resolve $ in 'tags.$': no filter predicate matched an element of 'tags'",
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Positional, FirstFailingPathEndsResolution) {
  Update u;
  u.set["x.$"] = 1;
  // With no matches at all, 'x.$' has nothing to take an index from. The failure is a FilterError,
  // not the OperatorError that parsing and apply use.
  auto r = resolve_positional(u, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FilterError::Kind::Invalid);
}

TEST(Positional, EditFlowMatchResolveApply) {
  // The edit filter picks the element whose id is 5; "$" then names it.
  const cbor::Value doc = map({{"items", arr({map({{"id", 3}}), map({{"id", 5}, {"done", false}})})}});
  // The element with id 5 sits at index 1, so the match for 'items' carries 1 and 'items:@:done'
  // ends up as 'items.1.done'.
  auto matches = match_filter(doc, Filter().eq("items.id", 5));
  ASSERT_TRUE(matches.has_value());
  auto update = Update::from_cbor_map(map({{"@set", map({{"items:@:done", true}})}}));
  ASSERT_TRUE(update.has_value());
  auto resolved = resolve_positional(*update, *matches);
  // Both layers are checked because **resolved below looks through both; an empty inner optional
  // would mean that the '$' had been missed.
  ASSERT_TRUE(resolved.has_value() && resolved->has_value());
  auto result = apply(Document(doc), **resolved);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(cbor::diagnostic((*result)->value()), R"({"items": [{"id": 3}, {"id": 5, "done": true}]})");
}

}  // namespace
}  // namespace document_store
