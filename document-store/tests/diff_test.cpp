// The diff that turns a whole new content into a short update.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "document-store/internal/diff.h"
#include "document-store/operators.h"

namespace document_store {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;

std::string show(const std::optional<Update>& u) {
  return u ? cbor::diagnostic(u->to_cbor_map()) : std::string("none");
}

// What a peer rebuilds: the logged map form parsed again, applied to old.
Value replay(const Value& old_content, const Update& update) {
  auto parsed = Update::from_cbor_map(update.to_cbor_map());
  EXPECT_TRUE(parsed.has_value());
  auto applied = apply(Document(old_content), *parsed);
  EXPECT_TRUE(applied.has_value());
  EXPECT_TRUE(applied->has_value());
  return applied->value().value();
}

struct DiffCase {
  const char* name;
  Value old_content;
  Value new_content;
  const char* expected;  // diagnostic of the update's map form, or "none"
  bool replays_exactly = true;  // apply(old, update) gives new
};
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DiffUpdate : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffUpdate, EmitsTheExpectedUpdateAndItRebuildsTheNewContent) {
  const DiffCase& c = GetParam();
  std::optional<Update> update = diff_update(c.old_content, c.new_content, kSaveDiffLimits);
  EXPECT_EQ(show(update), c.expected);
  if (update && c.replays_exactly) {
    EXPECT_TRUE(values_equal(replay(c.old_content, *update), c.new_content))
        << cbor::diagnostic(replay(c.old_content, *update));
  }
}

Value deep(int levels, Value leaf) {
  Value v = std::move(leaf);
  for (int i = 0; i < levels; ++i) v = Value(Map{{"d", std::move(v)}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffUpdate,
    ::testing::Values(
        DiffCase{"Identical", Map{{"a", 1}, {"b", "x"}}, Map{{"a", 1}, {"b", "x"}}, "none"},
        DiffCase{"OneChangedField", Map{{"a", 1}, {"t", "x"}}, Map{{"a", 1}, {"t", "y"}},
                 R"({"$set": {"t": "y"}})"},
        DiffCase{"RemovedAndChanged", Map{{"a", 1}, {"b", 2}}, Map{{"a", 5}},
                 R"({"$set": {"a": 5}, "$unset": {"b": ""}})"},
        DiffCase{"Nested", Map{{"a", Map{{"b", 1}, {"c", 0}}}}, Map{{"a", Map{{"b", 2}, {"c", 0}}}},
                 R"({"$set": {"a.b": 2}})"},
        DiffCase{"AddedKeyGoesLast", Map{{"a", 1}}, Map{{"z", 0}, {"a", 1}}, R"({"$set": {"z": 0}})"},
        // An element path such as arr.1 is ignored by the operators: the
        // array is replaced instead.
        DiffCase{"ChangedScalarElementReplacesArray", Map{{"arr", Array{1, 2, 3}}},
                 Map{{"arr", Array{1, 5, 3}}}, R"({"$set": {"arr": [1, 5, 3]}})"},
        DiffCase{"ChangedElementKindReplacesArray", Map{{"arr", Array{Map{{"x", 1}}, 2}}},
                 Map{{"arr", Array{"t", 2}}}, R"({"$set": {"arr": ["t", 2]}})"},
        DiffCase{"ChangeInsideMapElementKeepsItsPath",
                 Map{{"arr", Array{Map{{"x", 1}}, Map{{"x", 2}}}}},
                 Map{{"arr", Array{Map{{"x", 1}}, Map{{"x", 3}}}}}, R"({"$set": {"arr.1.x": 3}})"},
        DiffCase{"GrownArray", Map{{"arr", Array{1, 2}}}, Map{{"arr", Array{1, 2, 3}}},
                 R"({"$set": {"arr": [1, 2, 3]}})"},
        DiffCase{"KindChange", Map{{"a", "1"}}, Map{{"a", 1}}, R"({"$set": {"a": 1}})"},
        DiffCase{"FourNestedChangesSetTheMap",
                 Map{{"m", Map{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}}},
                 Map{{"m", Map{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}}}},
                 R"({"$set": {"m": {"a": 2, "b": 2, "c": 2, "d": 2}}})"},
        // Four top-level changes: the whole form, which must also drop the
        // field the new content left out.
        DiffCase{"WholeFormUnsetsRemovedFields",
                 Map{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"gone", 1}},
                 Map{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}},
                 R"({"$set": {"a": 2, "b": 2, "c": 2, "d": 2}, "$unset": {"gone": ""}})"},
        DiffCase{"WholeFormNeverUnsetsUidWriteShare",
                 Map{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"uid", Value(cbor::Bytes{1})},
                     {"write", Map{}}, {"share", Map{}}},
                 Map{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}},
                 R"({"$set": {"a": 2, "b": 2, "c": 2, "d": 2}})", false},
        DiffCase{"NonTextKeysIgnored", Map{{Value(1), "x"}, {"a", 1}}, Map{{Value(1), "y"}, {"a", 1}},
                 "none", false},
        // Keys that no path can name: the enclosing map is set whole.
        DiffCase{"KeyWithFullStop", Map{{"m", Map{{"a.b", 1}}}}, Map{{"m", Map{{"a.b", 2}}}},
                 R"({"$set": {"m": {"a.b": 2}}})"},
        DiffCase{"RemovedKeyWithFullStop", Map{{"m", Map{{"a.b", 1}, {"k", 1}}}},
                 Map{{"m", Map{{"k", 1}}}}, R"({"$set": {"m": {"k": 1}}})"},
        DiffCase{"DollarKey", Map{{"m", Map{{"$", 1}}}}, Map{{"m", Map{{"$", 2}}}},
                 R"({"$set": {"m": {"$": 2}}})"},
        DiffCase{"AtKeyInsideArrayElement", Map{{"l", Array{Map{{"a@b", 1}}}}},
                 Map{{"l", Array{Map{{"a@b", 2}}}}}, R"({"$set": {"l": [{"a@b": 2}]}})", false},
        // The map at depth 10 is set whole rather than compared entry by entry.
        DiffCase{"DepthLimitSetsWhole", deep(10, Map{{"x", 1}, {"y", 1}}),
                 deep(10, Map{{"x", 2}, {"y", 1}}),
                 R"({"$set": {"d.d.d.d.d.d.d.d.d.d": {"x": 2, "y": 1}}})"},
        DiffCase{"NaNIsAlwaysAChange", Map{{"f", std::numeric_limits<double>::quiet_NaN()}},
                 Map{{"f", std::numeric_limits<double>::quiet_NaN()}}, R"({"$set": {"f": NaN}})",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiffValue, ChangesAreCountedAgainAtEachLevel) {
  // Two nested maps with two changes each stay within the limit on their own,
  // but their parent re-emits four paths and is replaced whole.
  Value old_v = Map{{"p", Map{{"x", Map{{"a", 1}, {"b", 1}}}, {"y", Map{{"a", 1}, {"b", 1}}}}}};
  Value new_v = Map{{"p", Map{{"x", Map{{"a", 2}, {"b", 2}}}, {"y", Map{{"a", 2}, {"b", 2}}}}}};
  std::optional<Update> update = diff_update(old_v, new_v, kSaveDiffLimits);
  EXPECT_EQ(show(update), R"({"$set": {"p": {"x": {"a": 2, "b": 2}, "y": {"a": 2, "b": 2}}}})");
}

TEST(DiffValue, NoPathEverEndsInAnArrayIndex) {
  // Arrays of arrays: an inner element change must not surface as a.0.1.
  Value old_v = Map{{"a", Array{Array{1, 2}, Array{3}}}};
  Value new_v = Map{{"a", Array{Array{1, 9}, Array{3}}}};
  std::optional<Update> update = diff_update(old_v, new_v, kSaveDiffLimits);
  EXPECT_EQ(show(update), R"({"$set": {"a": [[1, 9], [3]]}})");
  EXPECT_TRUE(values_equal(replay(old_v, *update), new_v));
}

TEST(DiffValue, UnaddressableKeys) {
  for (const char* key : {"a.b", "a@b", "a:b", "$", ".", "@set"}) EXPECT_TRUE(is_unaddressable_key(key)) << key;
  for (const char* key : {"", "a", "$set", "$$", "0", "a b"}) EXPECT_FALSE(is_unaddressable_key(key)) << key;
}

}  // namespace
}  // namespace document_store
