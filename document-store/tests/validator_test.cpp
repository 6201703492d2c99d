// Write validation: the diff it walks, rule lookup, conditions, and the
// violations of creates, edits and deletes of documents and their children.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "common/hex.h"
#include "document-store/internal/json.h"
#include "document-store/tests/test_util.h"
#include "document-store/validator.h"

namespace document_store {
namespace {

using cbor::Value;

using testing_util::M;
using testing_util::V;

Document D(std::string_view json_text) { return Document(V(json_text)); }

using testing_util::kAlice;
using testing_util::kBob;
const cbor::Bytes kCarol{0xc0};

// ---- Diff ---------------------------------------------------------------------

std::string changes(const Value& a, const Value& b) {
  // Changes are joined in the order Diff::compute lists them, so comparing the text checks the
  // order as well as the paths and types. Equal values give an empty string.
  std::string out;
  for (const auto& c : Diff::compute(a, b).changes) {
    if (!out.empty()) out += ", ";
    out += c.path + " " + std::string(change_type_name(c.type));
  }
  return out;
}

struct DiffCase {
  std::string name;
  Value old_value;
  Value new_value;
  std::string changes;
};

class DiffCompute : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffCompute, ListsChangedPaths) {
  EXPECT_EQ(changes(GetParam().old_value, GetParam().new_value), GetParam().changes);
}

// Arrays are compared as sets of elements, not position by position. For [1, 2, 3] against [4, 2,
// 5, 6], 1 and 3 are gone and reported at their old indexes 0 and 2; then 4, 5 and 6 are reported
// at their new indexes 0, 2 and 3. The shared 2 gives nothing, and neither does a change in the
// order or the number of duplicates. Maps are compared key by key whatever their order, except as
// array elements: there a reordered map is a different element.
INSTANTIATE_TEST_SUITE_P(
    Diff, DiffCompute,
    ::testing::Values(
        DiffCase{"Equal", V(R"({"a": [1, {"b": 2}]})"), V(R"({"a": [1, {"b": 2}]})"), ""},
        DiffCase{"NestedMaps", V(R"({"a": {"b": {"c": 1}}, "d": 1})"), V(R"({"a": {"b": {"c": 2}}, "e": 1})"),
                 "a.b.c Set, d Delete, e Set"},
        DiffCase{"ReplacedElement", V(R"({"tags": ["x", "y", "z"]})"), V(R"({"tags": ["x", "y", "w"]})"),
                 "tags[2] ArrayRemove, tags[2] ArrayAdd"},
        DiffCase{"RemovalsBeforeAdditions", V(R"({"t": [1, 2, 3]})"), V(R"({"t": [4, 2, 5, 6]})"),
                 "t[0] ArrayRemove, t[2] ArrayRemove, t[0] ArrayAdd, t[2] ArrayAdd, t[3] ArrayAdd"},
        DiffCase{"DuplicatesAreNoChange", V(R"({"t": [1, 1, 2]})"), V(R"({"t": [2, 1]})"), ""},
        DiffCase{"IntegerIsNotFloat", V(R"({"t": [1]})"), V(R"({"t": [1.0]})"), "t[0] ArrayRemove, t[0] ArrayAdd"},
        DiffCase{"NegativeZeroEqualsZero", V(R"({"t": [0.0]})"), V(R"({"t": [-0.0]})"), ""},
        DiffCase{"KindChange", V(R"({"a": [1]})"), V(R"({"a": {"0": 1}})"), "a Set"},
        DiffCase{"ScalarChange", V(R"({"a": "x"})"), V(R"({"a": 1})"), "a Set"},
        DiffCase{"SameEntriesOtherOrder", M({{Value("a"), M({{Value("x"), Value(1)}, {Value("y"), Value(2)}})}}),
                 M({{Value("a"), M({{Value("y"), Value(2)}, {Value("x"), Value(1)}})}}), ""},
        DiffCase{"ReorderedMapElementIsReplaced",
                 M({{Value("t"), Value(cbor::Array{M({{Value("x"), Value(1)}, {Value("y"), Value(2)}})})}}),
                 M({{Value("t"), Value(cbor::Array{M({{Value("y"), Value(2)}, {Value("x"), Value(1)}})})}}),
                 "t[0] ArrayRemove, t[0] ArrayAdd"},
        DiffCase{"NanEqualsNothing", M({{Value("t"), Value(cbor::Array{Value(std::nan(""))})}}),
                 M({{Value("t"), Value(cbor::Array{Value(std::nan(""))})}}), "t[0] ArrayRemove, t[0] ArrayAdd"},
        DiffCase{"NonTextKeysIgnored", M({{Value(1), Value(1)}, {Value("a"), Value(1)}}),
                 M({{Value(1), Value(2)}, {Value("a"), Value(1)}}), ""},
        DiffCase{"OrderFollowsOldThenAdded",
                 M({{Value("b"), Value(1)}, {Value("a"), Value(1)}, {Value("c"), Value(1)}}),
                 M({{Value("d"), Value(1)}, {Value("c"), Value(2)}, {Value("b"), Value(2)}}),
                 "b Set, a Delete, c Set, d Set"}),
    [](const auto& info) { return info.param.name; });

// ---- Rule lookup and conditions -----------------------------------------------

struct LookupCase {
  std::string name;
  std::string path;
  std::vector<std::string> keys;  // rule keys present; each rule names itself
  std::string chosen;             // "" for none
};

class RuleLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(RuleLookup, FirstCandidateWins) {
  cbor::Map map;
  // Each rule is a text permission that carries its own key, so the rule that was found can be
  // told from allow->name. The substr(5) below cuts off 'rule:' and leaves the key.
  for (const auto& k : GetParam().keys) map.emplace_back(Value(k), Value("rule:" + k));
  map.emplace_back(Value("bad"), Value(1));  // does not parse: counts as missing
  const WriteRules rules(map);
  auto rule = lookup_rule(rules, GetParam().path);
  EXPECT_EQ(rule ? rule->allow->name.substr(5) : "", GetParam().chosen);
}

// Candidates run from the most specific to the least: for 'a.b.c' the path itself, then 'a.b',
// then 'a', and last '*'. An array element tries the pattern first, so 'tags[2]' looks for
// 'tags[*]', then 'tags', then '*'. The order of the keys in the rule map has no influence, as
// LongerPrefixFirst shows.
INSTANTIATE_TEST_SUITE_P(
    Diff, RuleLookup,
    ::testing::Values(LookupCase{"OuterPrefix", "a.b.c", {"a", "*"}, "a"},
                      LookupCase{"LongerPrefixFirst", "a.b.c", {"a", "a.b"}, "a.b"},
                      LookupCase{"ExactPath", "a.b.c", {"a.b.c", "a.b"}, "a.b.c"},
                      LookupCase{"Star", "a.b.c", {"*"}, "*"},
                      LookupCase{"SuffixesDoNotCount", "a.b.c", {"b", "c", "b.c"}, ""},
                      LookupCase{"ElementRule", "tags[2]", {"tags", "tags[*]"}, "tags[*]"},
                      LookupCase{"ArrayRule", "tags[2]", {"tags", "*"}, "tags"},
                      LookupCase{"ElementStar", "tags[2]", {"*"}, "*"},
                      LookupCase{"ElementUnderPrefix", "a.tags[2]", {"a"}, "a"},
                      LookupCase{"UnparsableIsMissing", "bad", {}, ""},
                      LookupCase{"UnparsableFallsThrough", "bad.x", {"*"}, "*"}),
    [](const auto& info) { return info.param.name; });

// A condition is a map from paths to expected values and holds if each entry does, so an empty one
// holds at once. What cannot be read makes it fail rather than hold: a missing path does not equal
// null, a '^' path fails without a parent, and so do a condition that is no map and a key that is
// no text.
TEST(MatchesUnless, EveryPathMustHold) {
  const Value doc = V(R"({"locked": true, "a": {"b": 1}, "list": [1]})");
  const Value parent = V(R"({"frozen": "yes"})");
  EXPECT_TRUE(matches_unless(V(R"({})"), doc, nullptr));
  EXPECT_TRUE(matches_unless(V(R"({"locked": true, "a.b": 1})"), doc, nullptr));
  EXPECT_FALSE(matches_unless(V(R"({"locked": true, "a.b": 2})"), doc, nullptr));
  EXPECT_FALSE(matches_unless(V(R"({"missing": null})"), doc, nullptr));
  EXPECT_FALSE(matches_unless(V(R"({"list.0": 1})"), doc, nullptr));  // maps only
  EXPECT_TRUE(matches_unless(V(R"({"^frozen": "yes"})"), doc, &parent));
  EXPECT_FALSE(matches_unless(V(R"({"^frozen": "yes"})"), doc, nullptr));
  EXPECT_FALSE(matches_unless(Value(true), doc, nullptr));
  EXPECT_FALSE(matches_unless(M({{Value(1), Value(1)}}), doc, nullptr));
}

// ---- validate_write -------------------------------------------------------------

std::string joined(const std::vector<WriteViolation>& violations) {
  // An empty string means that the write is allowed, which is how the tests below read it.
  // Violations about the document as a whole have no path and show their message alone.
  std::string out;
  for (const auto& v : violations) {
    if (!out.empty()) out += "; ";
    out += v.path.empty() ? v.message : v.path + ": " + v.message;
  }
  return out;
}

// Takes the place of a document store behind ParentLookup: tests fill docs with parents keyed by
// hash and may change them between writes. A hash that is absent gives nullopt, which the
// validator reports as a parent not found. Misses count in calls as well.
class FakeParents final : public ParentFetcher {
 public:
  std::optional<Document> fetch(std::span<const std::uint8_t> parent) override {
    ++calls;
    auto it = docs.find(cbor::Bytes(parent.begin(), parent.end()));
    if (it == docs.end()) return std::nullopt;
    return it->second;
  }
  std::map<cbor::Bytes, Document> docs;
  int calls = 0;
};

// A missing 'write', or one that is no map, gives an empty rule set, under which edits are denied
// by default.
cbor::Map rules_of(const Document& d) {
  const Value* w = d.get("write");
  return w != nullptr && w->is_map() ? w->as_map() : cbor::Map{};
}

// The rules come from the old version, so an edit cannot grant itself permission by changing
// 'write' in the same step. The ParentLookup has no fetcher behind it, which suits documents
// without a parent.
std::string edit(std::string_view old_json, std::string_view new_json, const cbor::Bytes& uid) {
  const Document old_doc = D(old_json);
  const Document new_doc = D(new_json);
  ParentLookup none;
  return joined(validate_write(&old_doc, &new_doc, rules_of(old_doc), uid, none));
}

std::string remove(std::string_view old_json, const cbor::Bytes& uid) {
  const Document old_doc = D(old_json);
  ParentLookup none;
  return joined(validate_write(&old_doc, nullptr, rules_of(old_doc), uid, none));
}

TEST(ValidateWrite, NoDocument) {
  ParentLookup none;
  EXPECT_EQ(joined(validate_write(nullptr, nullptr, {}, kAlice, none)), "No document provided");
}

struct EditCase {
  std::string name;
  std::string write;  // the old version's write map (JSON)
  std::string old_fields;
  std::string new_fields;
  std::string violations;
  // Alice by default, while the documents of this test are authored by Bob (b0), so a rule of
  // 'uid' refuses the writer unless the row names b0.
  cbor::Bytes writer = {0xa1};
};

class TopLevelEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(TopLevelEdit, Violations) {
  const auto& c = GetParam();
  // Both versions get the same uid and write map, so the diff holds nothing but the row's fields.
  // These are JSON members without the braces around them.
  const std::string head = R"({"uid": {"__buf": "b0"}, "write": )" + c.write + ", ";
  EXPECT_EQ(edit(head + c.old_fields + "}", head + c.new_fields + "}", c.writer), c.violations);
}

// Setting, adding and removing are judged apart. In AddNoneRefusesAdditionOnly, replacing 'z' by
// 'w' is a removal and an addition at tags[2]; 'allow' admits the first and 'add' refuses the
// second, hence one violation. Turning the array into a text is a Set, so 'add' has no say. In
// UnlessHoldsOnProposedVersion 'locked' is false before and true after, and the denial shows that
// the condition reads the new version. A rule that has no permission for the kind of change
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    ValidateWrite, TopLevelEdit,
    ::testing::Values(
        EditCase{"StarNoneRefusesEverything", R"({"*": "none"})", R"("a": 1, "b": 2)", R"("a": 2, "c": 3)",
                 "a: Not allowed to modify this field; b: Not allowed to modify this field; "
                 "c: Not allowed to modify this field"},
        EditCase{"NoRulesDenyByDefault", R"({})", R"("a": 1, "b": 2)", R"("a": 2)",
                 "a: No rule found for path (deny by default); b: No rule found for path (deny by default)"},
        EditCase{"ElementRuleFirst", R"({"tags[*]": "any", "tags": "none"})", R"("tags": [1, 2])",
                 R"("tags": [1, 3])", ""},
        EditCase{"AddNoneRefusesAdditionOnly", R"({"tags": {"allow": "any", "add": "none"}})",
                 R"("tags": ["x", "y", "z"])", R"("tags": ["x", "y", "w"])",
                 "tags[2]: Not allowed to modify this field"},
        EditCase{"AddNoneStillAllowsScalar", R"({"tags": {"allow": "any", "add": "none"}})", R"("tags": [1])",
                 R"("tags": "x")", ""},
        EditCase{"PlainAnyAllowsAddAndRemove", R"({"tags": "any"})", R"("tags": [1, 2])", R"("tags": [2, 3])", ""},
        EditCase{"ParentRuleOfNestedPath", R"({"a": "none"})", R"("a": {"b": {"c": 1}})",
                 R"("a": {"b": {"c": 2}})", "a.b.c: Not allowed to modify this field"},
        EditCase{"LongestPrefixWins", R"({"a.b": "any", "a": "none"})", R"("a": {"b": {"c": 1}})",
                 R"("a": {"b": {"c": 2}})", ""},
        EditCase{"ImmutableEvenForAllowedWriter", R"({"x": {"allow": "any", "immutable": true}})", R"("x": 1)",
                 R"("x": 2)", "x: Field is immutable"},
        EditCase{"UnlessHoldsOnProposedVersion", R"({"*": "any", "title": {"allow": "any", "unless": {"locked": true}}})",
                 R"("locked": false, "title": "a")", R"("locked": true, "title": "b")",
                 "title: Change denied by 'unless' condition"},
        EditCase{"UnlessNotHolding", R"({"title": {"allow": "any", "unless": {"locked": true}}})",
                 R"("title": "a")", R"("title": "b")", ""},
        EditCase{"CaretUnlessNeverHoldsWithoutParent", R"({"x": {"allow": "any", "unless": {"^x": 1}}})",
                 R"("x": 1)", R"("x": 2)", ""},
        EditCase{"ParentFieldWithoutParent", R"({"x": "^uid"})", R"("x": 1)", R"("x": 2)",
                 "x: Parent reference ^uid but no parent provided"},
        EditCase{"NoPermissionForSet", R"({"x": {"unless": {"a": 1}}})", R"("x": 1)", R"("x": 2)",
                 "x: No permission specified for change type Set"},
        EditCase{"NoPermissionForArrayAdd", R"({"t": {"remove": "any"}})", R"("t": [1])", R"("t": [2])",
                 "t[0]: No permission specified for change type ArrayAdd"},
        EditCase{"RemovePartWithCondition", R"({"t": {"allow": "any", "remove": {"allow": "any", "unless": {"frozen": true}}}})",
                 R"("frozen": true, "t": [1])", R"("frozen": true, "t": [])", "t[0]: Change denied by 'unless' condition"},
        EditCase{"FieldPermissionChecksTheWriter", R"({"x": "uid"})", R"("x": 1)", R"("x": 2)",
                 "x: Not allowed to modify this field"},
        EditCase{"FieldPermissionAdmitsTheAuthor", R"({"x": "uid"})", R"("x": 1)", R"("x": 2)", "", {0xb0}},
        EditCase{"RoleWithoutMembers", R"({"x": {"role": "admin"}})", R"("x": 1)", R"("x": 2)",
                 "x: No members/signers array for role check"}),
    [](const auto& info) { return info.param.name; });

// 'write.title' is looked up like other paths: 'write.title', then 'write', then '*'. The entry
// 'title' governs the field title and not changes to its own rule, so its 'none' does not stop the
// first edit.
TEST(ValidateWrite, RulesAboutRules) {
  const std::string head = R"({"uid": {"__buf": "b0"}, )";
  // write.title: one level, governed by the rule for "write".
  EXPECT_EQ(edit(head + R"("write": {"write": "any", "title": "none"}})",
                 head + R"("write": {"write": "any", "title": "any"}})", kAlice),
            "");
  EXPECT_EQ(edit(head + R"("write": {"write": "uid", "title": "none"}})",
                 head + R"("write": {"write": "uid", "title": "any"}})", kAlice),
            "write.title: Not allowed to modify this field");
  // write.write.x: two levels, still checked by rule.
  EXPECT_EQ(edit(head + R"("write": {"*": "any", "write": {"x": "none"}}})",
                 head + R"("write": {"*": "any", "write": {"x": "any"}}})", kAlice),
            "");
  // Three levels, counted anywhere in the path ("rewrite" counts too).
  EXPECT_EQ(edit(head + R"("write": {"*": "any", "write": {"write": {"x": "none"}}}})",
                 head + R"("write": {"*": "any", "write": {"write": {"x": "any"}}}})", kAlice),
            "write.write.write.x: Meta-rule depth limit exceeded (max 2 levels of 'write')");
  // 'write.rewrite.write' contains the text 'write' three times, which passes the limit of 2
  // although just two of its segments are named 'write'.
  EXPECT_EQ(edit(head + R"("write": {"*": "any", "rewrite": {"write": 1}}})",
                 head + R"("write": {"*": "any", "rewrite": {"write": 2}}})", kAlice),
            "write.rewrite.write: Meta-rule depth limit exceeded (max 2 levels of 'write')");
  // A field merely named like the rules is an ordinary path.
  EXPECT_EQ(edit(head + R"("write": {"*": "any"}, "writer": {"write": {"write": 1}}})",
                 head + R"("write": {"*": "any"}, "writer": {"write": {"write": 2}}})", kAlice),
            "");
}

// Changing `share` decides who reads the document: only its author or a
// holder of its "$delete" permission may do it, whatever the field rules say.
TEST(ValidateWrite, ShareChangesNeedTheAuthorOrTheDeletePermission) {
  const std::string old_doc = R"({"uid": {"__buf": "b0"}, "share": {"public": false}, "write": )";
  const std::string old_tail = R"(, "title": "a"})";
  const std::string new_tail = R"(, "title": "a", "share": {"public": true, "tokens": ["t"]}})";
  // Puts the same write map into both versions, so that only 'share' differs: 'public' changes and
  // 'tokens' is new, which gives the two violations a refused writer sees.
  auto share_edit = [&](const std::string& write, const cbor::Bytes& uid) {
    return edit(old_doc + write + old_tail,
                R"({"uid": {"__buf": "b0"}, "write": )" + write + new_tail, uid);
  };

  // The author may, whatever the rules say.
  EXPECT_EQ(share_edit(R"({"*": "none"})", kBob), "");
  // Anyone else is refused, even with a rule that admits everybody...
  EXPECT_EQ(share_edit(R"({"*": "any", "share": "any"})", kAlice),
            "share.public: Not allowed to modify this field; share.tokens: Not allowed to modify this field");
  // ...unless they hold the document's $delete permission.
  EXPECT_EQ(share_edit(R"({"$delete": {"__buf": "a1"}})", kAlice), "");
  // Carol is neither the author (b0) nor the holder (a1). The write map has no rule for 'share'
  // here, yet the text is the refusal for sharing and not the deny-by-default one.
  EXPECT_EQ(share_edit(R"({"$delete": {"__buf": "a1"}})", kCarol),
            "share.public: Not allowed to modify this field; share.tokens: Not allowed to modify this field");
  // A $delete rule that does not resolve admits nobody.
  EXPECT_EQ(share_edit(R"({"$delete": {"role": "owner"}})", kCarol),
            "share.public: Not allowed to modify this field; share.tokens: Not allowed to modify this field");

  // Adding or removing the whole share map is the same change.
  EXPECT_EQ(edit(R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}})",
                 R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}, "share": {"public": true}})", kAlice),
            "share: Not allowed to modify this field");
  EXPECT_EQ(edit(R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}, "share": {"public": true}})",
                 R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}})", kBob),
            "");
  // A key that merely starts with "share" is an ordinary field.
  EXPECT_EQ(edit(R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}, "shared": 1})",
                 R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}, "shared": 2})", kAlice),
            "");
}

// A top-level deletion needs a '$delete' rule: a '*' of 'any' does not take its place. The rule is
// resolved against the document being deleted, so 'uid' admits its author, and a role can be
// checked only if the document has a members list.
TEST(ValidateWrite, DeleteWithoutParent) {
  EXPECT_EQ(remove(R"({"uid": {"__buf": "a1"}, "write": {"*": "any"}})", kAlice),
            "No $delete rule - deletion not allowed");
  EXPECT_EQ(remove(R"({"uid": {"__buf": "a1"}, "write": {"$delete": "uid"}})", kAlice), "");
  EXPECT_EQ(remove(R"({"uid": {"__buf": "a1"}, "write": {"$delete": "uid"}})", kBob),
            "Not allowed to delete this document");
  EXPECT_EQ(remove(R"({"uid": {"__buf": "a1"}, "write": {"$delete": {"role": "owner"}}})", kAlice),
            "No members/signers array for role check");
  EXPECT_EQ(remove(R"({"members": [{"uid": {"__buf": "b0"}, "role": "owner"}], "write": {"$delete": {"role": "owner"}}})",
                   kBob),
            "");
}

// The opposite of an edit, where an empty rule set denies by default: a create without a parent
// reports nothing here.
TEST(ValidateWrite, CreateWithoutParentIsLeftToTheTypeSchema) {
  const Document doc = D(R"({"uid": {"__buf": "a1"}, "title": "x"})");
  ParentLookup none;
  EXPECT_TRUE(validate_write(nullptr, &doc, {}, kAlice, none).empty());
}

// ---- Children ---------------------------------------------------------------------

const std::string kParentHex = std::string(64, '1');
// 64 hex digits make the 32 bytes of a hash. The tests put no parent under this one, so a fetch
// finds nothing.
const std::string kMissingHex = std::string(64, '2');

// GoogleTest builds a new fixture for each test, so the parents a test adds or alters, and its
// count of fetches, do not reach the next one.
class ChildWrites : public ::testing::Test {
 protected:
  // The '$child' map has one rule set for each child type, and they differ in what they lack:
  // 'comment' has both '$create' and '$delete', 'note' has neither, 'byfield' has a '$create' that
  // names a field its children do not have, and 'open' lets anyone create and nobody delete.
  void SetUp() override {
    fetcher_ = std::make_shared<FakeParents>();
    // The parent: authored by Bob, Alice a member granted "comment".
    fetcher_->docs.emplace(*common::hex_decode(kParentHex), D(R"({
      "uid": {"__buf": "b0"},
      "locked": false,
      "members": [{"uid": {"__buf": "a1"}, "role": "member", "permissions": {"comment": true}}],
      "write": {"$child": {
        "comment": {"$create": {"require": "comment"}, "$delete": ["uid", "^uid"],
                    "body": "uid", "draft": {"immutable": true},
                    "pinned": {"allow": "^uid", "unless": {"^locked": true}}, "*": "none"},
        "note": {"text": "any"},
        "open": {"$create": "any", "$delete": "none", "text": "any"},
        "byfield": {"$create": "nope"}
      }}
    })"));
  }

  // The fields argument is raw JSON text for further members, added after a comma, or nothing when
  // empty. Type and parent are pasted in unescaped, so they have to be plain words and hex.
  std::string comment(std::string fields, std::string type = "comment", std::string parent = kParentHex) {
    return R"({"_type": ")" + type + R"(", "parent": {"__buf": ")" + parent + R"("}, "time": 5)" +
           (fields.empty() ? "" : ", " + fields) + "}";
  }

  // A nullopt old version is a create, a nullopt new version a deletion, and both present an edit.
  // The rules default to an empty map because a child is judged by its parent's rules; one test
  // passes a '*' of 'any' to show that the argument is ignored.
  std::string run(const std::optional<std::string>& old_json, const std::optional<std::string>& new_json,
                  const cbor::Bytes& uid, const std::string& rules = "{}") {
    const std::optional<Document> old_doc = old_json ? std::optional(D(*old_json)) : std::nullopt;
    const std::optional<Document> new_doc = new_json ? std::optional(D(*new_json)) : std::nullopt;
    ParentLookup lookup(fetcher_);
    const Value rule_map = V(rules);
    return joined(validate_write(old_doc ? &*old_doc : nullptr, new_doc ? &*new_doc : nullptr, rule_map.as_map(),
                                 uid, lookup));
  }

  std::shared_ptr<FakeParents> fetcher_;
};

TEST_F(ChildWrites, CreateThroughTheParentsRules) {
  // 'share' and 'write' pass on creation although the parent's '*' is 'none'. Alice gets in
  // through her 'comment' permission in the parent's members, and 'body' passes because the
  // child's uid is hers.
  const auto by_alice = comment(R"("uid": {"__buf": "a1"}, "body": "hi", "share": {"x": 1}, "write": {})");
  EXPECT_EQ(run(std::nullopt, by_alice, kAlice), "");
  // The create rule and the field rules have to share one fetch of the parent.
  EXPECT_EQ(fetcher_->calls, 1);
  // Carol would fail the 'body' rule too, but a refused create ends the check with that single
  // violation.
  EXPECT_EQ(run(std::nullopt, by_alice, kCarol), "Uid not allowed to create comment documents");
  // Fields are checked in the new child's context: "body" must be the writer's own uid.
  EXPECT_EQ(run(std::nullopt, comment(R"("uid": {"__buf": "c0"}, "body": "hi")"), kAlice),
            "body: Not allowed to set this field");
  EXPECT_EQ(run(std::nullopt, comment(R"("uid": {"__buf": "a1"}, "extra": 1, "draft": true)"), kAlice),
            "extra: Not allowed to set this field");  // "draft" has no allow: unchecked; immutable is ignored
  EXPECT_EQ(run(std::nullopt, comment(R"("uid": {"__buf": "a1"}, "text": 1, "other": 2)", "open"), kCarol),
            "other: No rule found for path (deny by default)");
}

// A create needs a text _type, a parent that can be fetched, rules for that type in its '$child'
// map and a '$create' that resolves; the rows break these one at a time. 'byfield' names the field
// 'nope', which the child lacks, so no uid can be read from it.
TEST_F(ChildWrites, CreateRefusals) {
  EXPECT_EQ(run(std::nullopt, comment("", "note"), kAlice), "No $create rule for type 'note' - creation not allowed");
  EXPECT_EQ(run(std::nullopt, comment("", "byfield"), kAlice), "Field nope is not a Buffer or Buffer[]");
  EXPECT_EQ(run(std::nullopt, comment("", "photo"), kAlice), "type: Parent has no rules for child type 'photo'");
  EXPECT_EQ(run(std::nullopt, comment("", "comment", kMissingHex), kAlice),
            "parent: Parent document not found: " + kMissingHex);
  EXPECT_EQ(run(std::nullopt, R"({"parent": {"__buf": ")" + kParentHex + R"("}, "_type": 3})", kAlice),
            "_type: Child document has no _type");
  // A parent that is no 32-byte hash still makes a child; the fetcher finds nothing.
  EXPECT_EQ(run(std::nullopt, R"({"_type": "comment", "parent": {"__buf": "01"}})", kAlice),
            "parent: Parent document not found: 01");
}

// 'comment' lists 'uid' and '^uid', and either is enough: Alice is the child's author and Bob the
// parent's. 'note' is refused for having no '$delete' rule, while the 'none' of 'open' is a rule
// that admits nobody, hence the different text.
TEST_F(ChildWrites, DeleteThroughTheParentsRules) {
  const auto by_alice = comment(R"("uid": {"__buf": "a1"})");
  EXPECT_EQ(run(by_alice, std::nullopt, kAlice), "");
  EXPECT_EQ(run(by_alice, std::nullopt, kBob), "");  // the parent's author, through "^uid"
  EXPECT_EQ(run(by_alice, std::nullopt, kCarol), "Uid not allowed to delete this comment");
  EXPECT_EQ(run(comment("", "note"), std::nullopt, kAlice), "No $delete rule for type 'note' - deletion not allowed");
  EXPECT_EQ(run(comment("", "open"), std::nullopt, kAlice), "Uid not allowed to delete this open");
}

TEST_F(ChildWrites, EditThroughTheParentsRules) {
  const auto old_doc = comment(R"("uid": {"__buf": "a1"}, "body": "a", "type": "x", "draft": 1, "pinned": false)");
  // Rebuilds the child from scratch with Alice as author, so a field left out of the argument
  // would count as deleted. That is why each call repeats the fields it does not change.
  auto changed = [&](const std::string& fields) { return comment(R"("uid": {"__buf": "a1"}, )" + fields); };

  EXPECT_EQ(run(old_doc, changed(R"("body": "b", "type": "x", "draft": 1, "pinned": false)"), kAlice), "");
  EXPECT_EQ(run(old_doc, changed(R"("body": "b", "type": "x", "draft": 1, "pinned": false)"), kCarol),
            "body: Not allowed to modify this field");
  // "type" is immutable on a child whatever the rules say; so is "_type".
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "y", "draft": 1, "pinned": false)"), kAlice),
            "type: type is immutable");
  EXPECT_EQ(run(old_doc, R"({"_type": "note", "parent": {"__buf": ")" + kParentHex +
                             R"("}, "time": 5, "uid": {"__buf": "a1"}, "body": "a", "type": "x", "draft": 1, "pinned": false})",
                kAlice),
            "_type: _type is immutable");
  // On creation 'draft' is accepted because immutable is ignored there; once the field exists,
  // even the child's author cannot change it.
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 2, "pinned": false)"), kAlice),
            "draft: Field is immutable");
  // "^uid" admits the parent's author; the condition reads the parent.
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 1, "pinned": true)"), kBob), "");
  // The child's own write map and the rules argument play no part.
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 1, "pinned": false, "z": 1, "write": {"*": "any"})"),
                kAlice, R"({"*": "any"})"),
            "write: Not allowed to modify this field; z: Not allowed to modify this field");
  // Sharing a child: its author or a holder of its $delete permission.
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 1, "pinned": false, "share": {})"), kAlice), "");
  // Bob is not the child's author but holds its '$delete' permission through '^uid', and that is
  // enough; the '*' of 'none' is not applied to 'share'.
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 1, "pinned": false, "share": {})"), kBob), "");
  EXPECT_EQ(run(old_doc, changed(R"("body": "a", "type": "x", "draft": 1, "pinned": false, "share": {})"), kCarol),
            "share: Not allowed to modify this field");
}

TEST_F(ChildWrites, ParentConditionHolds) {
  // A reference into the fetcher's own map, so the run below sees the change. Bob still passes
  // '^uid', as in the edit test, but with 'locked' now true in the parent the condition denies
  // him.
  auto& parent = fetcher_->docs.at(*common::hex_decode(kParentHex));
  parent.set("locked", Value(true));
  const auto old_doc = comment(R"("uid": {"__buf": "a1"}, "pinned": false)");
  EXPECT_EQ(run(old_doc, comment(R"("uid": {"__buf": "a1"}, "pinned": true)"), kBob),
            "pinned: Change denied by 'unless' condition");
}

// A changed `parent` leaves the old parent as a deletion there would, and
// enters the new one as a create by the author and by the writer would.
TEST_F(ChildWrites, AMoveIsARemovalAndACreate) {
  const std::string from_hex = std::string(64, '3');
  const std::string to_hex = std::string(64, '4');
  fetcher_->docs.emplace(*common::hex_decode(from_hex), D(R"({"write": {"$child": {"note":
      {"$create": "any", "$delete": {"__buf": "b0"}, "*": "any"}}}})"));
  fetcher_->docs.emplace(*common::hex_decode(to_hex), D(R"({"write": {"$child": {"note":
      {"$create": {"__buf": "a1"}, "$delete": "any", "*": "any", "body": "uid"}}}})"));
  auto note = [&](const std::string& author, const std::string& parent) {
    return comment(R"("uid": {"__buf": ")" + author + R"("}, "body": "b")", "note", parent);
  };
  // The old parent lets Bob remove notes and the new one lets Alice create them, so Alice fails at
  // the removal. Bob may remove her note, but as the writer he is refused at the new parent
  // although the note's author would be admitted. These violations carry the path 'parent', the
  // field that changed.
  EXPECT_EQ(run(note("a1", from_hex), note("a1", to_hex), kAlice), "parent: Uid not allowed to delete this note");
  EXPECT_EQ(run(note("a1", from_hex), note("a1", to_hex), kBob), "parent: Uid not allowed to create note documents");
  EXPECT_EQ(run(note("b0", from_hex), note("b0", to_hex), kBob), "parent: Uid not allowed to create note documents");
  // The new parent's field rules read the moved content, as for a new child.
  fetcher_->docs.at(*common::hex_decode(to_hex)).set("write", V(R"({"$child": {"note":
      {"$create": "any", "$delete": "any", "body": {"__buf": "c0"}}}})"));
  // 'body' is 'b' in both versions, so the diff alone would not raise it. Its new rule admits c0,
  // and the writer is Bob.
  EXPECT_EQ(run(note("b0", from_hex), note("b0", to_hex), kBob), "body: Not allowed to set this field");
  // Leaving for the top level needs only the removal.
  EXPECT_EQ(run(note("b0", from_hex), R"({"_type": "note", "time": 5, "uid": {"__buf": "b0"}, "body": "b"})", kBob),
            "");
}

TEST(ValidateWrite, RulesInsideAMapSetWhole) {
  // Setting 'profile' as a whole is one change at 'profile', which its 'any' would admit. The
  // rules for paths inside it must still be asked, or replacing the whole map would avoid them.
  const std::string head = R"({"uid": {"__buf": "b0"}, "write": {"profile": "any", "profile.tags[*]":
      {"allow": "any", "add": "none"}, "profile.role": "uid"}, )";
  EXPECT_EQ(edit(head + R"("x": 1})", head + R"("x": 1, "profile": {"tags": [1], "name": "n"}})", kAlice),
            "profile.tags[0]: Not allowed to modify this field");
  // Replacing the map by 3 removes 'profile.role', so its 'uid' rule is asked even though the new
  // value has no such key: Alice fails it, and Bob, the author, does not.
  EXPECT_EQ(edit(head + R"("profile": {"role": "r"}})", head + R"("profile": 3})", kAlice),
            "profile.role: Not allowed to modify this field");
  EXPECT_EQ(edit(head + R"("profile": {"role": "r"}})", head + R"("profile": 3})", kBob), "");
  // An empty array brings in no element, so the 'add' of 'none' has nothing to refuse.
  EXPECT_EQ(edit(head + R"("x": 1})", head + R"("x": 1, "profile": {"tags": [], "name": "n"}})", kAlice), "");
}

// Bob is the author and '*' admits everybody, yet the change is refused. Permissions written as
// 'uid' and the check on 'share' read this field to tell who the author is, so a new value would
// hand those rights to someone else.
TEST(ValidateWrite, UidIsImmutable) {
  EXPECT_EQ(edit(R"({"uid": {"__buf": "b0"}, "write": {"*": "any"}})",
                 R"({"uid": {"__buf": "a1"}, "write": {"*": "any"}})", kBob),
            "uid: uid is immutable");
}

}  // namespace
}  // namespace document_store
