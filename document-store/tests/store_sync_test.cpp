// DocumentStore: sync items of logged versions, the history of a tree, the
// trash listing, signature checks of a logged version and render_for.
#include <mutex>
#include <set>
#include <thread>

#include "document-store/internal/json.h"
#include "document-store/sync_item.h"
#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

Document decoded(const LogEntry& entry) { return Document::from_cbor(entry.cbor).value(); }

TreeHistory history_of(Node& n, const Hash& root, std::size_t limit = 100, std::size_t offset = 0) {
  auto h = n.store.history(root, limit, offset);
  EXPECT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h && *h);
  return h && *h ? std::move(**h) : TreeHistory{};
}

std::vector<Hash> hashes(const std::vector<LogEntry>& edits) {
  std::vector<Hash> out;
  for (const LogEntry& e : edits) out.push_back(e.hash);
  return out;
}

TEST(SyncItems, OfStoredVersions) {
  Node a(1);
  const Hash g = a.insert(Map{{"title", "x"}});
  const SyncItem item = DocumentStore::change_to_sync_item(a.log(g));
  EXPECT_EQ(item.hash, g);
  EXPECT_EQ(Hash::of_bytes(item.data), g);
  EXPECT_EQ(Document::from_cbor(item.data)->get("signed"), nullptr);
  EXPECT_EQ(item.signed_, a.log(g).signed_);
  EXPECT_EQ(decode_sync_item(encode_sync_item(item)).value(), item);
}

TEST(SyncItems, UnsignedEntryHasNoSignedKey) {
  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  DocumentStore store(persistence);
  const Hash u = store.insert("note", Document(Map{{"uid", Value(kAlice)}}), {1}).value();
  const LogEntry entry = persistence->get_log(u).value().value();
  const Value map = sync_item_to_value(DocumentStore::change_to_sync_item(entry));
  EXPECT_EQ(map.find("signed"), nullptr);
  ASSERT_NE(map.find("receivedAt"), nullptr);
  EXPECT_EQ(*map.find("receivedAt"), Value(entry.received_at));
}

TEST(SyncItems, NoTwoVersionsShareAReceiveTime) {
  // Many versions land within one millisecond; a peer's since mark taken at
  // one of them must still let every later one through. Writes of several
  // threads, and versions taken in from another node, share one clock.
  Node a(1);
  Node b(2);
  std::vector<Hash> theirs;
  for (int i = 0; i < 20; ++i) theirs.push_back(b.insert({}, 2000 + i));
  std::vector<std::thread> writers;
  std::mutex mu;
  std::vector<Hash> ours;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Hash h = a.insert({}, 1000 + 100 * t + i);
        std::lock_guard lock(mu);
        ours.push_back(h);
      }
    });
  }
  for (const Hash& h : theirs) EXPECT_EQ(a.take(b, h).describe(), "accepted");
  for (std::thread& w : writers) w.join();

  std::set<std::uint64_t> times;
  for (const Hash& h : ours) times.insert(a.log(h).received_at);
  for (const Hash& h : theirs) times.insert(a.log(h).received_at);
  EXPECT_EQ(times.size(), ours.size() + theirs.size());
}

TEST(History, GenesisOnlyAndUnknownRoot) {
  Node a(1);
  const Hash g = a.insert(Map{{"title", "x"}});
  TreeHistory h = history_of(a, g);
  EXPECT_EQ(h.original, decoded(a.log(g)));
  EXPECT_TRUE(h.states.empty());
  EXPECT_TRUE(h.edits.empty());
  EXPECT_EQ(h.edit_count, 0u);

  auto none = a.store.history(Hash::of_bytes(cbor::Bytes{1}), 10, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(History, NewestFirstAndPaged) {
  Node a(1);
  const Hash g = a.insert(Map{{"n", 0}});
  std::vector<Hash> e;
  for (int i = 1; i <= 5; ++i) e.push_back(a.edit(g, set_of("n", i), 2000 + i));

  TreeHistory page = history_of(a, g, 2, 1);
  EXPECT_EQ(hashes(page.edits), (std::vector<Hash>{e[3], e[2]}));
  ASSERT_EQ(page.states.size(), 2u);
  EXPECT_EQ(*page.states[0]->get("n"), Value(4));
  EXPECT_EQ(*page.states[1]->get("n"), Value(3));
  EXPECT_EQ(page.edit_count, 5u);
  EXPECT_EQ(page.edits[0], a.log(e[3]));

  for (auto [limit, offset] : {std::pair<std::size_t, std::size_t>{0, 0}, {3, 5}, {3, 9}}) {
    TreeHistory empty = history_of(a, g, limit, offset);
    EXPECT_TRUE(empty.edits.empty());
    EXPECT_TRUE(empty.states.empty());
    EXPECT_EQ(*empty.original.get("n"), Value(0));
  }
}

TEST(History, NothingAfterADeletion) {
  Node a(1);
  const Hash g = a.insert(Map{{"n", 0}});
  const Hash e1 = a.edit(g, set_of("n", 1), 2000);
  const Hash d = a.edit(g, Map{{"$delete", true}}, 3000);
  ASSERT_TRUE(a.store.restore(g, kAlice));
  const Hash r = a.head(g)->prev_edit.value();
  TreeHistory h = history_of(a, g);
  EXPECT_EQ(hashes(h.edits), (std::vector<Hash>{r, d, e1}));
  EXPECT_FALSE(h.states[0]);
  EXPECT_FALSE(h.states[1]);
  EXPECT_EQ(*h.states[2]->get("n"), Value(1));
}

TEST(History, FollowsTheVersionOrderOfTheMerge) {
  // An edit dated before its genesis: the log's time order puts it first,
  // the merge's version order puts the genesis first.
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"n", 0}}, 1000);
  b.take_all(a, {g});
  const Hash early = b.edit(g, set_of("n", 1), 500);
  TreeHistory h = history_of(b, g);
  EXPECT_EQ(h.original, decoded(b.log(g)));
  EXPECT_EQ(hashes(h.edits), std::vector<Hash>{early});
  EXPECT_EQ(*h.states[0]->get("n"), Value(1));
}

TEST(History, PassesOverAnUnappliableVersion) {
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"tags", Array{}}}, 1000);
  const Hash e1 = a.edit(g, push_of("tags", "x"), 1010);
  b.take_all(a, {g});
  const Hash e0 = b.edit(g, set_of("tags", 5), 1005);
  a.take_all(b, {e0});
  TreeHistory h = history_of(a, g);
  EXPECT_EQ(hashes(h.edits), std::vector<Hash>{e0});
  EXPECT_EQ(h.edit_count, 1u);
  EXPECT_EQ(*h.states[0]->get("tags"), Value(5));
  EXPECT_TRUE(a.logged(e1));
}

TEST(History, ServedFromTheReplayWhileItEndsOnTheHead) {
  // Once a tree's history is worked out it is served without reading the
  // log again, and only while the head still stands where it ended: a local
  // edit, a later inbound edit and one that arrives out of order each show
  // in the next history, which is the one a store replaying the whole log
  // gives.
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"n", 0}});
  std::vector<Hash> e;
  for (int i = 1; i <= 4; ++i) e.push_back(a.edit(g, set_of("n", i), 2000 + i * 10));
  b.take_all(a, {g, e[0], e[1], e[2], e[3]});
  const Hash late = b.edit(g, set_of("n", 9), 2100);
  const Hash early = b.edit(g, set_of("m", 1), 2015);  // between e[0] and e[1]

  const TreeHistory first = history_of(a, g);
  a.persistence->fail("versions_for_root", "not read");
  const TreeHistory again = history_of(a, g);
  EXPECT_EQ(again.edits, first.edits);
  EXPECT_EQ(again.states, first.states);
  EXPECT_EQ(again.original, first.original);

  a.edit(g, set_of("n", 5), 2090);
  EXPECT_FALSE(a.store.history(g, 10, 0));  // the head moved: the log is read again
  a.persistence->clear_failures();
  EXPECT_EQ(history_of(a, g).edit_count, 5u);
  EXPECT_EQ(a.take(b, late).describe(), "accepted");
  EXPECT_EQ(a.take(b, early).describe(), "accepted");

  DocumentStore whole(a.persistence);  // no memo: replays the whole log
  for (auto [limit, offset] : {std::pair<std::size_t, std::size_t>{100, 0}, {3, 2}}) {
    a.persistence->clear_failures();
    auto replayed = whole.history(g, limit, offset);
    ASSERT_TRUE(replayed && *replayed);
    a.persistence->fail("versions_for_root", "not read");
    const TreeHistory served = history_of(a, g, limit, offset);
    EXPECT_EQ(served.edit_count, 7u);
    EXPECT_EQ(served.edits, (*replayed)->edits);
    EXPECT_EQ(served.states, (*replayed)->states);
  }
  const TreeHistory newest = history_of(a, g, 2, 0);
  EXPECT_EQ(hashes(newest.edits)[0], late);
  EXPECT_EQ(*newest.states[0]->get("n"), Value(9));
  EXPECT_EQ(*newest.states[0]->get("m"), Value(1));
}

TEST(History, PersistenceFailure) {
  Node a(1);
  const Hash g = a.insert();
  a.persistence->fail("versions_for_root", "gone");
  auto h = a.store.history(g, 1, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "persistence: backend: gone");
}

TEST(Trash, ListsEveryEntry) {
  Node a(1);
  const Hash t1 = a.insert(Map{{"n", 1}});
  const Hash t2 = a.insert(Map{{"n", 2}});
  a.insert(Map{{"n", 3}});
  ASSERT_TRUE(a.store.delete_(t1, kAlice));
  ASSERT_TRUE(a.store.delete_(t2, kAlice));
  auto trash = a.store.list_trash();
  ASSERT_TRUE(trash);
  std::set<Hash> roots;
  for (const TrashEntry& entry : *trash) roots.insert(entry.root);
  EXPECT_EQ(roots, (std::set<Hash>{t1, t2}));

  a.persistence->fail("list_all_deleted", "gone");
  EXPECT_EQ(a.store.list_trash().error().message(), "persistence: backend: gone");
}

TEST(VerifySignatures, EachSignatureOfALoggedVersion) {
  Node a(1);
  const Hash g = a.insert();
  const Hash e = a.edit(g, set_of("t", 1), 2000);
  EXPECT_EQ(a.store.verify_signatures(g).value(), std::optional<std::vector<bool>>(std::vector<bool>{true}));
  EXPECT_EQ(a.store.verify_signatures(e).value(), std::optional<std::vector<bool>>(std::vector<bool>{true}));
  // The claims checked are the ones signed.
  const auto calls = a.verifier->calls();
  EXPECT_EQ(calls.at(0).claim, build_claim(ClaimIntent::create("note"), 1000).value());
  EXPECT_EQ(calls.at(1).claim, build_claim(ClaimIntent::edit(g), 2000).value());
  EXPECT_EQ(calls.at(1).data, a.log(e).cbor);

  a.verifier->set_known_signers({kBob});
  EXPECT_EQ(a.store.verify_signatures(g).value(), std::optional<std::vector<bool>>(std::vector<bool>{false}));
  EXPECT_EQ(a.store.verify_signatures(Hash{}).error().message(), "document not found");

  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  DocumentStore unsigned_store = DocumentStore(persistence).with_verifier(a.verifier);
  const Hash u = unsigned_store.insert("note", Document(Map{{"uid", Value(kAlice)}}), {1}).value();
  EXPECT_EQ(unsigned_store.verify_signatures(u).value(), std::optional<std::vector<bool>>(std::vector<bool>{}));
  DocumentStore no_verifier(persistence);
  EXPECT_EQ(no_verifier.verify_signatures(u).value(), std::nullopt);
}

// The content of the last Upsert rendered for `root`.
std::optional<Value> last_row(const Node& node, const Hash& root) {
  std::optional<Value> row;
  for (const RenderChange& change : node.renders->changes()) {
    const auto* upsert = std::get_if<RenderChange::Upsert>(&change.change);
    if (upsert != nullptr && upsert->hash == root) row = upsert->content;
  }
  return row;
}

// render_for gives the row the render step wrote, whoever wrote the version
// and whichever path rendered it.
TEST(RenderFor, IsTheRowTheRenderStepWrote) {
  Node a(1);
  const Hash g = a.insert(Map{{"title", "x"}}, 1000);
  const auto matches = [](Node& node, const Hash& root, const char* step) {
    auto row = node.store.render_for(root);
    ASSERT_TRUE(row && *row) << step;
    // Compared as the rendered table keeps them: as JSON text.
    EXPECT_EQ(cbor_to_json_string(**row).value(), cbor_to_json_string(last_row(node, root).value_or(Value())).value())
        << step;
    EXPECT_EQ(*(*row)->find("luid"), Value(node.luid)) << step;
  };
  matches(a, g, "insert");

  a.edit(g, set_of("title", "y"), 5000, kBob);  // another identity
  matches(a, g, "edit by another identity");
  EXPECT_EQ(*(*a.store.render_for(g).value()).find("updatedAt"), Value(5000));

  a.edit(g, set_of("title", "z"), 3000);  // a time older than the newest version
  matches(a, g, "edit at an older time");

  a.edit(g, Map{{"$delete", true}}, 6000);
  EXPECT_EQ(a.store.render_for(g).value(), std::nullopt);
  a.edit(g, Map{{"$restore", true}}, 7000);
  matches(a, g, "restore");
  EXPECT_EQ(*(*a.store.render_for(g).value()).find("updatedAt"), Value(7000));

  // Inbound versions received under another identity than the holder's.
  const Hash h = a.insert(Map{{"title", "p"}}, 1000);
  Node b(2);
  b.take_all(a, {h});
  const Hash e = a.edit(h, set_of("title", "q"), 8000);
  ASSERT_EQ(b.store.inject(a.item(e), cbor::Bytes{9}).describe(), "accepted");
  matches(b, h, "inbound edit");

  a.persistence->fail("get_log", "gone");
  EXPECT_FALSE(a.store.render_for(g).has_value());
  EXPECT_EQ(a.store.render_for(Hash{}).value(), std::nullopt);
}

}  // namespace
}  // namespace document_store
