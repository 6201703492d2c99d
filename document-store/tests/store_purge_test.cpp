// DocumentStore: purge of a tree with its live and trashed descendants.
#include <set>

#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

// True once nothing of the tree is left but its ban: no live head, no trash entry, an empty list
// of logged versions. The ban and the version list must both have been read without an error, so a
// failing read makes this false instead of passing as an absence.
bool gone(Node& n, const Hash& root) {
  auto banned = n.persistence->is_banned(root);
  auto versions = n.persistence->versions_for_root(root);
  return !n.head(root) && !n.trashed(root) && banned && *banned && versions && versions->empty();
}

TEST(Purge, ParentWithLiveAndTrashedChildren) {
  Node a(1);
  const Hash p = a.insert({}, 1000, open_parent_rules("note"));
  const Hash live1 = a.insert(child_of(p), 1001, open_parent_rules("note"));
  const Hash live2 = a.insert(child_of(p), 1002);
  const Hash grandchild = a.insert(child_of(live1), 1003);
  const Hash trashed = a.insert(child_of(p), 1004);
  // Gives live2 a second version. The purge still answers five hashes below, because it names
  // trees by their root and not the versions in them.
  a.edit(live2, set_of("t", 1), 2000);
  ASSERT_TRUE(a.store.delete_(trashed, kAlice));
  // A root outside the tree, which the purge must leave alone.
  const Hash other = a.insert({}, 1005);
  Node b(2);
  // Node b has to copy the tree while a still holds it, since it offers p back to a at the end.
  b.take_all(a, {p});
  // The inserts, the edit and the deletion may have rendered batches already, so the purge is
  // measured against this count.
  const std::size_t batches = a.renders->batches().size();

  auto purged = a.store.purge(p);
  ASSERT_TRUE(purged) << purged.error().message();
  // Descendants before their ancestors, live children before trashed ones,
  // the requested root last.
  ASSERT_EQ(purged->size(), 5u);
  EXPECT_EQ(purged->back(), p);
  // Position of a hash in the answer. A hash that is not in it gives 5, the size.
  auto at = [&](const Hash& h) { return std::find(purged->begin(), purged->end(), h) - purged->begin(); };
  EXPECT_LT(at(grandchild), at(live1));
  EXPECT_LT(at(live1), at(trashed));
  EXPECT_LT(at(live2), at(trashed));
  for (const Hash& h : {p, live1, live2, grandchild, trashed}) EXPECT_TRUE(gone(a, h)) << h.to_hex();
  EXPECT_TRUE(a.head(other));

  // One batch of row deletions, in purge order.
  const auto all = a.renders->batches();
  ASSERT_EQ(all.size(), batches + 1);
  std::vector<RenderChange> expected;
  for (const Hash& h : *purged) expected.emplace_back(RenderChange::Delete{"note", h});
  EXPECT_EQ(all.back(), expected);

  // Sync cannot bring any of them back.
  EXPECT_EQ(a.take(b, p).describe(), "rejected: root " + p.to_hex() + " is banned on this node");
}

TEST(Purge, TrashedOnlyUnknownAndFailures) {
  Node a(1);
  const Hash t = a.insert();
  ASSERT_TRUE(a.store.delete_(t, kAlice));
  auto purged = a.store.purge(t);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, std::vector<Hash>{t});
  EXPECT_EQ(a.renders->batches().back(), (std::vector<RenderChange>{RenderChange::Delete{"note", t}}));
  EXPECT_TRUE(gone(a, t));

  const Hash unknown = Hash::of_bytes(cbor::Bytes{7});
  // An unknown hash is answered with an error and yet banned, so an error here does not mean that
  // nothing was changed.
  EXPECT_EQ(a.store.purge(unknown).error().message(), "document not found");
  EXPECT_TRUE(*a.persistence->is_banned(unknown));

  // A failure undoes the whole purge; nothing is rendered.
  const Hash d = a.insert(Map{{"n", 9}});
  const std::size_t batches = a.renders->batches().size();
  // Set only after the insert, so that the purge alone meets it. Head, log and ban are then
  // checked one by one, as each is kept separately.
  a.persistence->fail("remove_log_chain", "disk full");
  EXPECT_EQ(a.store.purge(d).error().message(), "persistence: backend: disk full");
  EXPECT_TRUE(a.head(d));
  EXPECT_TRUE(a.logged(d));
  EXPECT_FALSE(*a.persistence->is_banned(d));
  EXPECT_EQ(a.renders->batches().size(), batches);
}

TEST(Purge, ParentLinksInACycle) {
  // `parent` is content an edit can change, so two heads can name each
  // other; the purge visits each once.
  Node a(1);
  const Hash x = Hash::of_bytes(cbor::Bytes{1});
  const Hash y = Hash::of_bytes(cbor::Bytes{2});
  // Saved straight into persistence under made-up hashes. A genesis hash covers the parent field,
  // so inserts could not produce two documents that name each other.
  ASSERT_TRUE(a.persistence->save(x, StoredDoc{Document(Map{{"_type", "note"}, {"parent", Value::bytes(y.span())}}), {}, x}));
  ASSERT_TRUE(a.persistence->save(y, StoredDoc{Document(Map{{"_type", "note"}, {"parent", Value::bytes(x.span())}}), {}, y}));
  auto purged = a.store.purge(x);
  ASSERT_TRUE(purged);
  // From x the purge reaches its child y, whose child x is already visited. Descendants come
  // first, which gives y and then x.
  EXPECT_EQ(*purged, (std::vector<Hash>{y, x}));
  EXPECT_EQ(a.persistence->head_count(), 0u);
}

TEST(Purge, TrashedEntryWithAMalformedParentIsNoChild) {
  Node a(1);
  const Hash p = a.insert();
  const Hash stray = Hash::of_bytes(cbor::Bytes{3});
  TrashEntry entry;
  entry.root = stray;
  // The first 31 of the 32 bytes of p. A comparison by prefix, or one that padded the value, would
  // take this entry for a child of p and purge it too.
  entry.doc = Document(Map{{"parent", Value(cbor::Bytes(p.span().begin(), p.span().begin() + 31))}});
  entry.grp = stray;
  ASSERT_TRUE(a.persistence->save_deleted(entry));
  EXPECT_EQ(*a.store.purge(p), std::vector<Hash>{p});
  EXPECT_TRUE(a.trashed(stray));
}

}  // namespace
}  // namespace document_store
