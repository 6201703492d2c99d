// DocumentStore::inject_page: a pulled page taken in as one transaction
// gives each version the outcome inject() gives it, keeps what a refused
// version does not undo, renders once the page stands and leaves nothing
// when the page's commit fails.
#include <set>

#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

std::vector<std::string> described(const std::vector<InjectOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const InjectOutcome& o : outcomes) out.push_back(o.describe());
  return out;
}

// Alice's page: two trees with edits, a version whose signature was
// damaged, one listed twice and an edit of a tree nobody has.
struct Page {
  Node a{1};
  Hash g1, e1, g2, e2, stray;
  std::vector<SyncItem> items;

  Page() {
    g1 = a.insert(Map{{"title", "one"}});
    e1 = a.edit(g1, set_of("title", "one'"), 2000);
    g2 = a.insert(Map{{"title", "two"}}, 1500);
    e2 = a.edit(g2, set_of("title", "two'"), 2500);
    SyncItem damaged = a.item(e2);
    damaged.signed_->at(0).sign.at(0) ^= 0xff;
    Node elsewhere(9);
    stray = elsewhere.insert(Map{{"title", "stray"}});
    const Hash stray_edit = elsewhere.edit(stray, set_of("title", "x"), 3000);
    items = {a.item(g1), damaged, a.item(e1), a.item(g1), a.item(g2), elsewhere.item(stray_edit), a.item(e2)};
  }
};

TEST(InjectPage, OutcomesAsOneByOneRefusalsUndoNothingOneRenderAfterTheCommit) {
  Page page;
  Node one(2), paged(2);
  std::vector<std::string> expected;
  for (const SyncItem& item : page.items) expected.push_back(one.store.inject(item, one.luid).describe());
  EXPECT_EQ(expected, (std::vector<std::string>{"accepted", "rejected: invalid signature", "accepted",
                                                "already present", "accepted",
                                                "rejected: edit references unknown root " + page.stray.to_hex(),
                                                "accepted"}));

  EXPECT_EQ(described(paged.store.inject_page(page.items, paged.luid)), expected);
  for (const Hash& root : {page.g1, page.g2}) {
    EXPECT_EQ(paged.head(root)->doc.value(), one.head(root)->doc.value());
    EXPECT_EQ(paged.head(root)->prev_edit, one.head(root)->prev_edit);
  }
  EXPECT_EQ(paged.persistence->log_size(), one.persistence->log_size());
  // Every write of the page in one batch, in the order written.
  const auto batches = paged.renders->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], one.renders->changes());
  // Each signature was checked once, before the page's transaction.
  EXPECT_EQ(paged.verifier->calls().size(), one.verifier->calls().size());
  EXPECT_EQ(paged.persistence->calls("begin"), paged.persistence->calls("commit") + paged.persistence->calls("rollback"));
}

TEST(InjectPage, FailedCommitLeavesNothingAndRendersNothing) {
  Page page;
  Node b(2);
  b.persistence->fail("commit", "disk full");
  for (const InjectOutcome& o : b.store.inject_page(page.items, b.luid)) {
    EXPECT_TRUE(o.kind() == InjectOutcome::Kind::Failed || o.kind() == InjectOutcome::Kind::Rejected ||
                o.kind() == InjectOutcome::Kind::AlreadyPresent)
        << o.describe();
    EXPECT_FALSE(o.is_accepted());
  }
  EXPECT_EQ(b.persistence->head_count(), 0u);
  EXPECT_EQ(b.persistence->log_size(), 0u);
  EXPECT_TRUE(b.renders->batches().empty());
  // The store is usable again once the disk is.
  b.persistence->clear_failures();
  EXPECT_EQ(described(b.store.inject_page({page.items[0], page.items[2]}, b.luid)),
            (std::vector<std::string>{"accepted", "accepted"}));
}

TEST(InjectPage, UnknownSignerEndsThePageOnlyWhenAsked) {
  Page page;
  Node bob_node(4);
  const Map bobs_note{{"uid", Value(kBob)}, {"time", Value(std::uint64_t{1000})}, {"write", open_rules()}};
  const Hash bobs = bob_node.store.insert("note", Document(Value(bobs_note)), bob_node.luid).value();
  const std::vector<SyncItem> items = {page.items[0], bob_node.item(bobs), page.items[4]};
  struct Case {
    bool stop;
    std::vector<std::string> outcomes;
    bool second_tree;
  };
  const std::string unknown = "unknown signer";
  for (const Case& c : {Case{true, {"accepted", unknown}, false}, Case{false, {"accepted", unknown, "accepted"}, true}}) {
    SCOPED_TRACE(c.stop ? "stop" : "go on");
    Node b(2);
    b.verifier->set_known_signers({kAlice});
    std::vector<std::string> got = described(b.store.inject_page(items, b.luid, c.stop));
    ASSERT_EQ(got.size(), c.outcomes.size());
    EXPECT_EQ(got[0], c.outcomes[0]);
    EXPECT_TRUE(got[1].starts_with(unknown)) << got[1];
    if (got.size() > 2) {
      EXPECT_EQ(got[2], c.outcomes[2]);
    }
    EXPECT_EQ(b.logged(page.g2), c.second_tree);
  }
}

}  // namespace
}  // namespace document_store
