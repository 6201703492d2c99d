// Member lists and the access tokens they give out.
#include <gtest/gtest.h>

#include "document-store/membership.h"
#include "document-store/testing/memory_persistence.h"

namespace document_store {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;

const Hash kDoc = Hash::of_bytes(std::vector<std::uint8_t>{1});
// Reads kDoc, so it must stay below it: globals in one source file are initialised from top to
// bottom.
const std::string kHex = kDoc.to_hex();
const std::string kAliceHex(64, 'a');
// The order carries meaning, highest role first: a member receives the token of their own role and
// of those listed after it.
const std::vector<std::string> kRoles{"owner", "admin", "member"};

// The arguments are, in order, the field that holds the list, the key of a member's id, the
// declared roles and the key of a member's role.
MemberDecl decl(std::vector<std::string> roles = kRoles) {
  return MemberDecl{"members", "id", std::move(roles), "role"};
}

Document with_members(Value members) { return Document(Map{{"_type", "workspace"}, {"members", std::move(members)}}); }

TEST(Membership, MemberShapes) {
  const std::string upper(64, 'A');
  Document doc = with_members(Array{
      Value(cbor::Bytes{0xab, 0xcd}),                        // bytes of any length
      Value(kAliceHex),                                      // 64 lower-case hex digits
      Value(upper),                                          // upper case: skipped
      Value("abc"),                                          // wrong length: skipped
      Value(Map{{"id", Value(cbor::Bytes{0x01})}, {"role", "admin"}}),
      Value(Map{{"id", Value(kAliceHex)}, {"role", 7}}),     // role not a text: no role
      Value(Map{{"id", 5}}),                                 // id of the wrong kind: skipped
      Value(Map{}),                                          // empty map: skipped
      Value(5), Value(true), Value(Array{Value(kAliceHex)}),  // other kinds: skipped
  });
  auto members = extract_members_from_schema(doc, decl());
  ASSERT_TRUE(members);
  // Ids given as bytes come out as lower-case hex, so 0xab 0xcd becomes `abcd`. Entries keep the
  // list's order and duplicates stay: kAliceHex is there twice, the second time with its non-text
  // role dropped.
  EXPECT_EQ(*members, (std::vector<MemberEntry>{{"abcd", {}},
                                                {kAliceHex, {}},
                                                {"01", "admin"},
                                                {kAliceHex, {}}}));
}

// A missing field, a field that isn't an array, an empty array and an array with no usable entry
// all give the same empty result, so callers have one case to test.
TEST(Membership, NoMembers) {
  EXPECT_FALSE(extract_members_from_schema(Document(Map{}), decl()));
  EXPECT_FALSE(extract_members_from_schema(with_members(Value(Map{})), decl()));
  EXPECT_FALSE(extract_members_from_schema(with_members(Array{}), decl()));
  EXPECT_FALSE(extract_members_from_schema(with_members(Array{Value(5)}), decl()));
  // The first `members` entry decides, even when a later one is an array.
  Document twice(Map{{"members", 1}, {"members", Array{Value(kAliceHex)}}});
  EXPECT_FALSE(extract_members_from_schema(twice, decl()));
}

// These tokens belong to the document and not to one member: one per declared role, or the bare
// token when no roles are declared. With no members there are no tokens.
TEST(Membership, DocumentTokens) {
  const std::vector<MemberEntry> one{{kAliceHex, {}}};
  EXPECT_EQ(compute_tokens_for_members({}, "workspace", kDoc, kRoles), std::vector<std::string>{});
  EXPECT_EQ(compute_tokens_for_members(one, "workspace", kDoc, {}), std::vector<std::string>{"workspace_" + kHex});
  EXPECT_EQ(compute_tokens_for_members(one, "workspace", kDoc, kRoles),
            (std::vector<std::string>{"workspace_" + kHex + ":owner", "workspace_" + kHex + ":admin",
                                      "workspace_" + kHex + ":member"}));
}

TEST(Membership, MemberTokens) {
  const std::string base = "workspace_" + kHex;
  struct Case {
    const char* name;
    std::optional<std::string> role;
    std::vector<std::string> roles;
    std::vector<std::string> expected;
  };
  // A role grants itself and those after it in the list. `admin` is second of three, so it yields
  // the admin and member tokens. An unknown role gets the least, whereas an absent role gets the
  // token without a suffix.
  const std::vector<Case> cases{
      {"owner holds all three", "owner", kRoles, {base + ":owner", base + ":admin", base + ":member"}},
      {"admin holds two", "admin", kRoles, {base + ":admin", base + ":member"}},
      {"unknown role counts as the last", "guest", kRoles, {base + ":member"}},
      {"no role gives the bare token", std::nullopt, kRoles, {base}},
      {"no declared roles gives the bare token", "owner", {}, {base}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_user_tokens_for_doc(c.role, "workspace", kDoc, c.roles), c.expected) << c.name;
  }
}

TEST(Membership, FirstListingCounts) {
  Document doc = with_members(Array{Value(Map{{"id", Value(kAliceHex)}, {"role", "member"}}),
                                    Value(Map{{"id", Value(kAliceHex)}, {"role", "owner"}})});
  // Starts with a token already in place to show that the call appends to the vector and doesn't
  // replace it.
  std::vector<std::string> tokens{"x"};
  collect_user_tokens_from_doc(kAliceHex, doc, kDoc, "workspace", decl(), tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"x", "workspace_" + kHex + ":member"}));
  // An id that isn't listed adds nothing, so the count stays at 2.
  collect_user_tokens_from_doc(std::string(64, 'b'), doc, kDoc, "workspace", decl(), tokens);
  EXPECT_EQ(tokens.size(), 2u);
}

TEST(Membership, DocTokensFindTheirType) {
  // The group type declares no roles, so its tokens carry no role suffix.
  const std::vector<MemberType> types{{"group", MemberDecl{"people", "id", {}, std::nullopt}},
                                      {"workspace", decl()}};
  Document ws = with_members(Array{Value(kAliceHex)});
  EXPECT_EQ(compute_doc_tokens(types, ws, kDoc, std::nullopt).size(), 3u);  // its own `_type`
  // A type passed in takes precedence over the document's `_type`. The group declaration looks for
  // `people`, which this document lacks, and there is no falling back to the workspace tokens.
  EXPECT_EQ(compute_doc_tokens(types, ws, kDoc, std::string_view("group")), std::vector<std::string>{});
  // A type without members borrows the declaration whose field it holds.
  Document note(Map{{"_type", "note"}, {"people", Array{Value(kAliceHex)}}});
  EXPECT_EQ(compute_doc_tokens(types, note, kDoc, std::nullopt), std::vector<std::string>{"group_" + kHex});
  EXPECT_EQ(compute_doc_tokens(types, Document(Map{{"_type", "note"}}), kDoc, std::nullopt),
            std::vector<std::string>{});
}

TEST(Membership, UserTokensOverStoredDocuments) {
  fakes::MemoryPersistence persistence;
  // 32 bytes of 0xaa give 64 hex digits, the length a text id needs.
  const cbor::Bytes alice(32, 0xaa);
  const std::string alice_hex = bytes_to_lower_hex(alice);
  const Hash ws1 = Hash::of_bytes(std::vector<std::uint8_t>{2});
  const Hash ws2 = Hash::of_bytes(std::vector<std::uint8_t>{3});
  ASSERT_TRUE(persistence.save(
      ws1, StoredDoc{with_members(Array{Value(Map{{"id", Value(alice)}, {"role", "admin"}})}), {}, ws1}));
  // The second workspace lists somebody else, so it must leave no trace in the tokens expected
  // below.
  ASSERT_TRUE(persistence.save(ws2, StoredDoc{with_members(Array{Value(std::string(64, 'b'))}), {}, ws2}));
  const std::vector<MemberType> types{{"workspace", decl()}};

  auto tokens = user_tokens(persistence, types, alice);
  ASSERT_TRUE(tokens);
  // The requester's own token comes first, followed by those from the one workspace that lists
  // them, in role order.
  EXPECT_EQ(*tokens, (std::vector<std::string>{"user_" + alice_hex, "workspace_" + ws1.to_hex() + ":admin",
                                               "workspace_" + ws1.to_hex() + ":member"}));

  // Not a member anywhere: the requester token alone.
  auto stranger = user_tokens(persistence, types, cbor::Bytes{0x01, 0x02});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(*stranger, std::vector<std::string>{"user_0102"});

  // Makes the document lookup fail. The call must then return the error, not a shorter list with
  // the requester's token alone, which would look like a user without memberships.
  persistence.fail("find_docs", "disk gone");
  auto failed = user_tokens(persistence, types, alice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persistence: backend: disk gone");
}

}  // namespace
}  // namespace document_store
