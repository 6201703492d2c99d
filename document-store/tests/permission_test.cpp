// Write rules as documents carry them: parsing permissions and field rules,
// the rule views, and resolving permissions to uids.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cbor.h"
#include "document-store/internal/json.h"
#include "document-store/permission.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using cbor::Value;

using testing_util::M;
using testing_util::V;

// Exercises write permissions in three layers: decoding a CBOR value into a Permission or
// FieldRule, looking rules up through WriteRules, and resolving a Permission against a document
// into uids. Decoding and resolution run mostly as tables whose case names become the gtest names.
// Resolution cases build a document, wrap it with ctx() and turn the outcome into text with
// show(), so one string comparison covers kind, keys and error. The uids are short byte strings
// such as a1 and b0, written as {"__buf": ...} in the JSON text.
cbor::Bytes B(std::initializer_list<std::uint8_t> b) { return cbor::Bytes(b); }

// The name is more than a label: a "RoundTrip" prefix also asks for the reverse conversion. An
// empty expected means the value must be refused, which differs from an any_of without members.
struct PermissionCase {
  std::string name;
  Value value;
  std::optional<Permission> expected;
};

class PermissionParsing : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionParsing, FromValue) {
  EXPECT_EQ(Permission::from_value(GetParam().value), GetParam().expected);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // case whose input is not the form that to_value() writes must not carry the prefix: [1, 2]
  // parses to an empty any_of, and that is written back as [].
  if (GetParam().expected && GetParam().name.rfind("RoundTrip", 0) == 0) {
    EXPECT_EQ(GetParam().expected->to_value(), GetParam().value);
  }
}

// The words "any" and "none" match exactly, so "Any" and "none " become field names. An array of
// byte strings becomes a key list, a mix with text becomes an any_of, and integers inside an array
// are skipped although a bare integer is refused. In a map a text "role" beats "require", while a
// non-text role is passed over. gtest needs the case names to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Permission, PermissionParsing,
    ::testing::Values(
        PermissionCase{"RoundTripAny", Value("any"), Permission::anyone()},
        PermissionCase{"RoundTripNone", Value("none"), Permission::no_one()},
        PermissionCase{"CasedAnyIsAField", Value("Any"), Permission::field("Any")},
        PermissionCase{"TrailingBlankIsAField", Value("none "), Permission::field("none ")},
        PermissionCase{"RoundTripEmptyTextIsAField", Value(""), Permission::field("")},
        PermissionCase{"RoundTripLoneCaretIsParentField", Value("^"), Permission::parent_field("")},
        PermissionCase{"RoundTripParentPath", Value("^a.b"), Permission::parent_field("a.b")},
        PermissionCase{"RoundTripKey", Value(B({1, 2})), Permission::key(B({1, 2}))},
        PermissionCase{"RoundTripOneKeyInArrayIsKeys", Value(cbor::Array{Value(B({1}))}),
                       Permission::key_list({B({1})})},
        PermissionCase{"RoundTripEmptyArrayIsEmptyAnyOf", Value(cbor::Array{}), Permission::any_of({})},
        PermissionCase{"RoundTripKeyAndField", Value(cbor::Array{Value(B({1})), Value("uid")}),
                       Permission::any_of({Permission::key(B({1})), Permission::field("uid")})},
        PermissionCase{"IntegersGiveEmptyAnyOf", V("[1, 2]"), Permission::any_of({})},
        PermissionCase{"RoundTripRole", V(R"({"role": "admin"})"), Permission::role("admin")},
        PermissionCase{"RoundTripRequire", V(R"({"require": "post"})"), Permission::require("post")},
        PermissionCase{"IntegerRoleFallsBackToRequire", V(R"({"role": 1, "require": "post"})"),
                       Permission::require("post")},
        PermissionCase{"TextRoleWins", V(R"({"role": "a", "require": "b"})"), Permission::role("a")},
        PermissionCase{"OnlyNonTextRole", V(R"({"role": 1})"), std::nullopt},
        PermissionCase{"Integer", Value(5), std::nullopt},
        PermissionCase{"Null", V("null"), std::nullopt},
        PermissionCase{"Bool", Value(true), std::nullopt},
        PermissionCase{"Tag", Value::tag(1, Value(1)), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(FieldRule, PlainAndStructuredForms) {
  // None of these is a permission or holds a part that a rule knows, so no rule comes back at all.
  EXPECT_FALSE(FieldRule::from_value(Value(3)));
  EXPECT_FALSE(FieldRule::from_value(V("null")));
  EXPECT_FALSE(FieldRule::from_value(V(R"({"other": "any"})")));

  auto plain = FieldRule::from_value(Value("any"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->allow, Permission::anyone());
  EXPECT_FALSE(plain->add || plain->remove || plain->unless || plain->immutable);

  // A role map is a plain permission, not a structured rule.
  EXPECT_EQ(FieldRule::from_value(V(R"({"role": "admin"})"))->allow, Permission::role("admin"));

  // An unknown key is ignored once a known one stands beside it; on its own, as in the refusals
  // above, it does not make a rule.
  auto structured = FieldRule::from_value(V(R"({"other": 1, "allow": "any"})"));
  ASSERT_TRUE(structured);
  EXPECT_EQ(structured->allow, Permission::anyone());

  // Getting a rule back does not mean that allow is set. Text is no valid value for either part,
  // so both are dropped and the caller must test allow before using it.
  auto odd = FieldRule::from_value(V(R"({"unless": "x", "immutable": "yes"})"));
  ASSERT_TRUE(odd);  // structured, though every part is absent
  EXPECT_FALSE(odd->allow);
  EXPECT_FALSE(odd->unless);
  EXPECT_FALSE(odd->immutable);

  // Each nested part stands or falls alone: the 5 under "add" costs just that part, while "remove"
  // and "immutable" survive. A badly typed "unless" is dropped at the top level, as with "x"
  // above, but kept inside "remove".
  auto parts = FieldRule::from_value(
      V(R"({"allow": "none", "add": {"allow": 5}, "remove": {"allow": "any", "unless": 7}, "immutable": true})"));
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->add);  // its "allow" is no permission
  ASSERT_TRUE(parts->remove);
  EXPECT_EQ(parts->remove->permission, Permission::anyone());
  EXPECT_EQ(parts->remove->unless, Value(7));  // kept, though it can never hold
  EXPECT_TRUE(parts->immutable);

  // A later repeat of a key overwrites the earlier one.
  auto repeated = FieldRule::from_value(M({{Value("allow"), Value("any")}, {Value("allow"), Value("none")}}));
  EXPECT_EQ(repeated->allow, Permission::no_one());
}

// Repeats are settled the opposite way from the keys inside one field rule: here the first "title"
// wins and gives no_one, where a repeated "allow" takes the last value. The map is listed pair by
// pair so that the same key can occur twice.
TEST(WriteRules, ViewsTakeTheFirstEntryOnly) {
  const Value write = M({
      {Value("title"), Value("none")},
      {Value("title"), Value("any")},
      {Value("bad"), Value(1)},
      {Value("$delete"), V(R"({"role": "owner"})")},
      {Value("$child"), M({{Value("c"), Value("text")}, {Value("d"), V(R"({"$create": "any"})")},
                           {Value("d"), V(R"({"$create": "none"})")}})},
      {Value("$child"), M({{Value("c"), V(R"({"$create": "any"})")}})},
  });
  const WriteRules rules(write.as_map());
  EXPECT_EQ(rules.field_rule("title")->allow, Permission::no_one());
  // An entry that is no rule and an entry that is absent look the same to the caller.
  EXPECT_FALSE(rules.field_rule("bad"));
  EXPECT_FALSE(rules.field_rule("missing"));
  EXPECT_EQ(rules.delete_perm(), Permission::role("owner"));
  EXPECT_FALSE(rules.child_rules("c"));  // a text, and only the first "$child" counts
  ASSERT_TRUE(rules.child_rules("d"));
  EXPECT_EQ(rules.child_rules("d")->create_perm(), Permission::anyone());  // the first "d" entry
  // A child's missing "$delete" stays missing; the role rule of the enclosing map is not
  // inherited.
  EXPECT_FALSE(rules.child_rules("d")->delete_perm());

  // A "$child" that is not a map counts as having no children and raises no error.
  const Value array_children = M({{Value("$child"), V("[]")}});
  EXPECT_FALSE(WriteRules(array_children.as_map()).child_rules("d"));
}

// ---- Resolution -------------------------------------------------------------

using testing_util::kAlice;
using testing_util::kBob;

// The member list mixes usable and unusable entries. The first gives a1 through "uid", the second
// has a text "uid" and is found as b0 through "userId", and the last gives c0 through "id". The
// third has no id and the fourth is no map, so neither adds a key. The second member's "post" is 1
// and not true, which must not count as a grant.
Value members_doc() {
  return V(R"({
    "owners": [{"__buf": "a1"}, {"__buf": "b0"}],
    "author": {"__buf": "a1"},
    "mixed": [{"__buf": "a1"}, "b0"],
    "none": [],
    "nested": {"by": {"__buf": "b0"}},
    "members": [
      {"uid": {"__buf": "a1"}, "role": "admin", "permissions": {"post": true}},
      {"uid": "not bytes", "userId": {"__buf": "b0"}, "role": "member", "permissions": {"post": 1}},
      {"role": "admin"},
      "not a map",
      {"id": {"__buf": "c0"}, "role": "admin"}
    ]
  })");
}

// The context stores the address of doc, so the document has to outlive it. The tests here pass
// named locals; a temporary would leave a dangling pointer if the context were kept.
PermissionContext ctx(const Value& doc, const Value* parent, const cbor::Bytes& uid) {
  return {&doc, nullptr, parent, uid};
}

struct ResolveCase {
  std::string name;
  Permission permission;
  std::string resolved;  // "any", "none", "keys:a1,b0" or "error:<text>"
};

// Keeps an empty key list, shown as "keys:", apart from "none", and preserves key order, so a
// change in either shows up in the comparison.
std::string show(const std::expected<Resolved, std::string>& r) {
  if (!r) return "error:" + r.error();
  switch (r->kind) {
    case Resolved::Kind::Anyone: return "any";
    case Resolved::Kind::NoOne: return "none";
    // The one kind that needs more than a fixed word; it leaves the switch for the loop below.
    case Resolved::Kind::Keys: break;
  }
  std::string out = "keys:";
  for (std::size_t i = 0; i < r->keys.size(); ++i) {
    if (i > 0) out += ',';
    // Two digits for each byte, zero-padded, so 0x05 prints as "05" and different byte strings
    // cannot look alike.
    for (auto b : r->keys[i]) out += fmt::format("{:02x}", b);
  }
  return out;
}

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The writer is kAlice throughout, yet results such as "keys:b0" are expected: resolving lists who
// may write and does not filter by the writer.
TEST_P(Resolve, AgainstDocumentAndParent) {
  const Value doc = members_doc();
  const Value parent = V(R"({"uid": {"__buf": "b0"}, "x": 1})");
  EXPECT_EQ(show(resolve_permission(GetParam().permission, ctx(doc, &parent, kAlice))), GetParam().resolved);
}

// A field array fails as a whole if one element is not bytes, as "mixed" shows, whereas an any_of
// drops its failing members. In the concatenation case "nope" fails, "author" gives a1, no_one
// adds nothing and the parent's uid gives b0, hence "keys:a1,b0". A single anyone() inside an
// any_of makes the whole result "any".
INSTANTIATE_TEST_SUITE_P(
    Permission, Resolve,
    ::testing::Values(
        ResolveCase{"Anyone", Permission::anyone(), "any"},
        ResolveCase{"NoOne", Permission::no_one(), "none"},
        ResolveCase{"Keys", Permission::key_list({kBob, kAlice}), "keys:b0,a1"},
        ResolveCase{"FieldBytes", Permission::field("author"), "keys:a1"},
        ResolveCase{"FieldArray", Permission::field("owners"), "keys:a1,b0"},
        ResolveCase{"FieldEmptyArray", Permission::field("none"), "keys:"},
        ResolveCase{"FieldNested", Permission::field("nested.by"), "keys:b0"},
        ResolveCase{"FieldMixedArray", Permission::field("mixed"), "error:Field mixed is not a Buffer or Buffer[]"},
        ResolveCase{"FieldMissing", Permission::field("nope"), "error:Field nope is not a Buffer or Buffer[]"},
        ResolveCase{"ParentField", Permission::parent_field("uid"), "keys:b0"},
        ResolveCase{"ParentFieldNotBytes", Permission::parent_field("x"),
                    "error:Field ^x is not a Buffer or Buffer[]"},
        ResolveCase{"Role", Permission::role("admin"), "keys:a1,c0"},
        ResolveCase{"RoleViaUserId", Permission::role("member"), "keys:b0"},
        ResolveCase{"Require", Permission::require("post"), "keys:a1"},
        ResolveCase{"AnyOfConcatenatesAndDropsErrors",
                    Permission::any_of({Permission::field("nope"), Permission::field("author"),
                                        Permission::no_one(), Permission::parent_field("uid")}),
                    "keys:a1,b0"},
        ResolveCase{"AnyOfWithAnyone", Permission::any_of({Permission::field("author"), Permission::anyone()}),
                    "any"},
        ResolveCase{"EmptyAnyOf", Permission::any_of({}), "keys:"}),
    [](const auto& info) { return info.param.name; });

TEST(ResolvePermission, MembersListAndMissingParent) {
  const Value no_members = V(R"({"uid": {"__buf": "a1"}})");
  EXPECT_EQ(show(resolve_permission(Permission::role("admin"), ctx(no_members, nullptr, kAlice))),
            "error:No members/signers array for role check");
  EXPECT_EQ(show(resolve_permission(Permission::require("p"), ctx(no_members, nullptr, kAlice))),
            "error:No members/signers array for permission check");
  EXPECT_EQ(show(resolve_permission(Permission::parent_field("uid"), ctx(no_members, nullptr, kAlice))),
            "error:Parent reference ^uid but no parent provided");

  // "signers" serves only when there is no "members" key at all.
  const Value signers = V(R"({"signers": [{"uid": {"__buf": "a1"}, "role": "owner"}]})");
  EXPECT_EQ(show(resolve_permission(Permission::role("owner"), ctx(signers, nullptr, kAlice))), "keys:a1");
  // A "members" key of the wrong type still blocks the fallback, so the valid "signers" entry
  // beside it is not consulted.
  const Value bad_members = V(R"({"members": {}, "signers": [{"uid": {"__buf": "a1"}, "role": "owner"}]})");
  EXPECT_EQ(show(resolve_permission(Permission::role("owner"), ctx(bad_members, nullptr, kAlice))),
            "error:No members/signers array for role check");

  // Inside an AnyOf a failed role check falls back to the other members.
  const auto either = Permission::any_of({Permission::role("owner"), Permission::field("uid")});
  EXPECT_EQ(check_permission(either, ctx(no_members, nullptr, kAlice)), true);
  // A std::expected holding an error compares unequal to false, so this proves a clean refusal:
  // the failed role check did not leak out of the any_of.
  EXPECT_EQ(check_permission(either, ctx(no_members, nullptr, kBob)), false);
}

TEST(CheckPermission, MatchesTheWriterByteForByte) {
  const Value doc = members_doc();
  EXPECT_EQ(check_permission(Permission::field("author"), ctx(doc, nullptr, kAlice)), true);
  EXPECT_EQ(check_permission(Permission::field("author"), ctx(doc, nullptr, kBob)), false);
  // Starts with Alice's byte but is one byte longer, so a comparison of the common prefix alone
  // would wrongly match.
  EXPECT_EQ(check_permission(Permission::field("author"), ctx(doc, nullptr, B({0xa1, 0x00}))), false);
  EXPECT_EQ(check_permission(Permission::anyone(), ctx(doc, nullptr, kBob)), true);
  EXPECT_EQ(check_permission(Permission::no_one(), ctx(doc, nullptr, kAlice)), false);
  // A permission that cannot be resolved gives an error and not false, so callers must handle
  // three outcomes: allowed, refused and unresolvable.
  EXPECT_EQ(check_permission(Permission::field("nope"), ctx(doc, nullptr, kAlice)),
            std::unexpected(std::string("Field nope is not a Buffer or Buffer[]")));
}

}  // namespace
}  // namespace document_store
