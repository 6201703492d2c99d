// DocumentStore: the tokens a requester holds and the logged changes of a
// tree it may read.
#include <set>

#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

const std::string kBobHex = bytes_to_lower_hex(kBob);

Map readable_by_bob() { return Map{{"share", Map{{"users", Map{{Value(kBobHex), true}}}}}}; }

std::set<Hash> roots_of(const std::vector<LogEntry>& entries) {
  std::set<Hash> roots;
  for (const LogEntry& e : entries) roots.insert(e.root);
  return roots;
}

class ChangesForPeer : public ::testing::Test {
 protected:
  Node a{1};

  std::vector<LogEntry> changes(const cbor::Bytes& requester, const Hash& root, std::uint64_t since = 0,
                                std::optional<cbor::Bytes> luid = std::nullopt,
                                std::optional<std::string> doc_type = std::nullopt,
                                std::optional<std::size_t> limit = std::nullopt) {
    std::optional<std::span<const std::uint8_t>> luid_span;
    if (luid) luid_span = std::span<const std::uint8_t>(*luid);
    std::optional<std::string_view> type_view;
    if (doc_type) type_view = *doc_type;
    auto result = a.store.changes_for_peer(requester, root, since, luid_span, type_view, limit);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(std::vector<LogEntry>{});
  }
};

TEST_F(ChangesForPeer, ServesTheReadableMembersOfATree) {
  // R is shared with bob; C is not and does not defer to R; G below C is
  // shared with bob again; K defers to R.
  const Hash r = a.insert(readable_by_bob(), 1000, open_parent_rules("note"));
  const Hash c = a.insert(child_of(r), 1001, open_parent_rules("note"));
  const Hash g = a.insert(child_of(c, readable_by_bob()), 1002);
  const Hash k = a.insert(child_of(r, Map{{"share", Map{{"ref", "parent"}}}}), 1003);
  const Hash e = a.edit(r, set_of("title", "t"), 2000);

  const std::vector<LogEntry> served = changes(kBob, r);
  EXPECT_EQ(roots_of(served), (std::set<Hash>{r, g, k}));
  EXPECT_EQ(served.size(), 4u);  // R's genesis and edit, G, K
  for (std::size_t i = 1; i < served.size(); ++i) EXPECT_LE(served[i - 1].received_at, served[i].received_at);

  // The author reads all; a stranger, or a peer that calls itself "*",
  // nothing, and cannot tell the tree from an absent one.
  EXPECT_EQ(roots_of(changes(kAlice, r)), (std::set<Hash>{r, c, g, k}));
  EXPECT_TRUE(changes(cbor::Bytes(32, 0x77), r).empty());
  EXPECT_TRUE(changes(cbor::Bytes{'*'}, r).empty());
  EXPECT_TRUE(changes(kBob, Hash::of_bytes(cbor::Bytes{1})).empty());

  // The filters.
  EXPECT_TRUE(changes(kBob, r, 0, cbor::Bytes{9}).empty());
  EXPECT_EQ(changes(kBob, r, 0, a.luid).size(), 4u);
  EXPECT_TRUE(changes(kBob, r, 0, std::nullopt, "other").empty());
  EXPECT_EQ(changes(kBob, r, 0, std::nullopt, "note").size(), 4u);
  EXPECT_TRUE(changes(kBob, r, 0, std::nullopt, std::nullopt, 0).empty());
  const std::vector<LogEntry> two = changes(kBob, r, 0, std::nullopt, std::nullopt, 2);
  EXPECT_EQ(two, std::vector<LogEntry>(served.begin(), served.begin() + 2));
  EXPECT_TRUE(changes(kBob, r, a.log(e).received_at + 60'000).empty());
}

TEST_F(ChangesForPeer, TrashedMembersNeedAccessOfTheirOwn) {
  const Hash r = a.insert(readable_by_bob(), 1000, open_parent_rules("note"));
  const Hash private_child = a.insert(child_of(r), 1001);
  const Hash deferring_child = a.insert(child_of(r, Map{{"share", Map{{"ref", "parent"}}}}), 1002);
  ASSERT_TRUE(a.store.delete_(private_child, kAlice));
  ASSERT_TRUE(a.store.delete_(deferring_child, kAlice));

  // Sitting in the trash under a readable parent does not make the private
  // child readable.
  EXPECT_EQ(roots_of(changes(kBob, r)), (std::set<Hash>{r, deferring_child}));
  EXPECT_EQ(roots_of(changes(kAlice, r)), (std::set<Hash>{r, private_child, deferring_child}));

  // A deleted root that bob may read still serves its tree.
  ASSERT_TRUE(a.store.delete_(r, kAlice));
  EXPECT_EQ(roots_of(changes(kBob, r)), (std::set<Hash>{r, deferring_child}));
}

TEST_F(ChangesForPeer, MemberTokensOpenSharedDocuments) {
  TypeConfig workspace;
  workspace.membership = MemberDecl{"members", "id", {"owner", "member"}, "role"};
  ASSERT_TRUE(a.store.register_type("workspace", workspace));
  const Hash w = a.insert(Map{{"members", Array{Map{{"id", Value(kBob)}, {"role", "member"}}}}}, 1000,
                          open_parent_rules("note"), "workspace");
  const std::string token = "workspace_" + w.to_hex() + ":member";

  auto tokens = a.store.user_tokens(kBob);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::string>{"user_" + kBobHex, token}));
  EXPECT_EQ(a.store.compute_doc_tokens(a.head(w)->doc, w, std::nullopt),
            (std::vector<std::string>{"workspace_" + w.to_hex() + ":owner", token}));

  const Hash note = a.insert(Map{{"share", Map{{"tokens", Array{Value(token)}}}}});
  EXPECT_EQ(roots_of(changes(kBob, note)), std::set<Hash>{note});
  EXPECT_TRUE(changes(cbor::Bytes(32, 0x77), note).empty());

  // Inside the workspace: a child that takes its sharing from it comes
  // with its tree to a member, whatever the child's own members (alice
  // alone); one that shares nothing itself does not, and neither comes to
  // a stranger.
  const Hash inside = a.insert(
      child_of(w, Map{{"share", Map{{"ref", "parent"}}}, {"members", Array{Map{{"id", Value(kAlice)}}}}}), 1001);
  const Hash apart = a.insert(child_of(w, Map{{"members", Array{Map{{"id", Value(kAlice)}}}}}), 1002);
  EXPECT_EQ(roots_of(changes(kBob, w)), (std::set<Hash>{w, inside}));
  EXPECT_EQ(roots_of(changes(kBob, inside)), std::set<Hash>{inside});
  EXPECT_TRUE(changes(kBob, apart).empty());
  EXPECT_TRUE(changes(cbor::Bytes(32, 0x77), w).empty());

  auto ctx = a.store.share_context(kBob);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->tokens, *tokens);
  EXPECT_TRUE(can_access(kBob, w, a.head(w)->doc, *ctx));

  a.persistence->fail("find_docs", "gone");
  EXPECT_EQ(a.store.share_context(kBob).error().message(), "persistence: backend: gone");
}

}  // namespace
}  // namespace document_store
