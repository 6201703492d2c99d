// DocumentStore: every write is one transaction of the persistence. A write
// whose persistence fails at any step (a full disk) leaves nothing behind,
// so a retry makes exactly one of what it asked for; the trees a write
// changes stay marked until their rows are rendered (the next transaction
// clears the marks, so that a write commits once).
#include <algorithm>
#include <functional>

#include "document-store/internal/json.h"
#include "document-store/internal/render_flat.h"
#include "document-store/tests/store_fixture.h"

namespace document_store {
namespace {

using namespace store_testing;

// Everything the persistence keeps, as comparable text.
struct Kept {
  std::vector<std::string> heads;
  std::vector<std::string> log;
  std::vector<std::string> trash;
  std::vector<Hash> bans;
  std::vector<Hash> unrendered;
  bool operator==(const Kept&) const = default;
};

Kept kept(fakes::MemoryPersistence& p, const std::vector<Hash>& roots) {
  Kept k;
  const auto heads = p.find_docs(Filter()).value();
  for (const auto& [hash, head] : heads) k.heads.push_back(hash.to_hex() + cbor_to_json_string(head.doc.value()).value());
  for (const Hash& root : roots) {
    const std::vector<LogEntry> versions = p.versions_for_root(root).value();
    for (const LogEntry& e : versions) k.log.push_back(e.hash.to_hex());
  }
  const std::vector<TrashEntry> trash = p.list_all_deleted().value();
  for (const TrashEntry& e : trash) k.trash.push_back(e.root.to_hex() + e.grp.to_hex());
  k.bans = p.list_banned().value();
  const auto marks = p.list_unrendered().value();
  for (const auto& mark : marks) k.unrendered.push_back(mark.first);
  std::sort(k.heads.begin(), k.heads.end());
  std::sort(k.log.begin(), k.log.end());
  std::sort(k.trash.begin(), k.trash.end());
  return k;
}

// A parent with a child, and a deleted document to restore, over the
// in-memory persistence with a recording render handler.
struct Scene {
  std::shared_ptr<fakes::MemoryPersistence> persistence = std::make_shared<fakes::MemoryPersistence>();
  std::shared_ptr<fakes::RecordingRenderHandler> renders = std::make_shared<fakes::RecordingRenderHandler>();
  std::shared_ptr<fakes::FakeSigner> signer = std::make_shared<fakes::FakeSigner>();
  DocumentStore store = DocumentStore(persistence).with_render_handler(renders).with_signer(signer);
  const cbor::Bytes alice{0xa1};
  const cbor::Bytes luid{0x10};
  Hash parent, child, gone;

  Scene() {
    parent = insert(Map{{"write", open_parent_rules("note")}, {"title", "parent"}});
    child = insert(Map{{"parent", hash_value(parent)}, {"title", "child"}});
    gone = insert(Map{{"title", "gone"}});
    must(store.delete_(gone, alice));
  }
  Document note(Map extra) const {
    Map m{{"uid", Value(alice)}, {"time", 1000}, {"write", open_rules()}};
    for (auto& e : extra) {
      auto same = std::find_if(m.begin(), m.end(), [&](const cbor::Entry& x) { return x.first == e.first; });
      if (same != m.end()) {
        same->second = e.second;
      } else {
        m.push_back(e);
      }
    }
    return Document(Value(std::move(m)));
  }
  Hash insert(Map extra) { return must(store.insert("note", note(std::move(extra)), luid)); }
  std::vector<Hash> roots() const { return {parent, child, gone}; }
};

struct FailCase {
  std::string name;
  std::string failing;  // the persistence operation that fails
  std::function<bool(Scene&)> write;  // true when the write succeeded
};

TEST(AtomicWrites, AWriteThatFailsInThePersistenceLeavesNothingAndItsRetryMakesOne) {
  auto insert_note = [](Scene& t) {
    return t.store.insert("note", t.note(Map{{"title", "fresh"}}), t.luid).has_value();
  };
  auto retitle = [](Scene& t) { return t.store.edit(Filter().by_hash(t.child), Update::from_cbor_map(Map{{"$set", Map{{"title", "new"}}}}).value(), t.alice)
        .has_value(); };
  auto delete_parent = [](Scene& t) { return t.store.delete_(t.parent, t.alice).has_value(); };
  auto restore_gone = [](Scene& t) { return t.store.restore(t.gone, t.alice).has_value(); };
  auto purge_parent = [](Scene& t) { return t.store.purge(t.parent).has_value(); };
  const std::vector<FailCase> cases = {
      {"insert, log full", "log_edit", insert_note},
      {"insert, commit fails", "commit", insert_note},
      {"edit, head full", "save", retitle},
      {"edit, mark full", "mark_unrendered", retitle},
      {"delete with child, removal fails", "remove_doc", delete_parent},
      {"delete with child, commit fails", "commit", delete_parent},
      {"restore, head full", "save", restore_gone},
      {"purge, bans full", "ban", purge_parent},
      {"purge, commit fails", "commit", purge_parent},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    const Kept before = kept(*t.persistence, t.roots());
    t.persistence->fail(c.failing, "disk full");
    EXPECT_FALSE(c.write(t));
    EXPECT_EQ(kept(*t.persistence, t.roots()), before);
    EXPECT_EQ(t.store.tree_lock_count(), 0u);

    t.persistence->clear_failures();
    EXPECT_TRUE(c.write(t));
    EXPECT_NE(kept(*t.persistence, t.roots()), before);
    // The marks of rendered trees go with the store's next transaction; those
    // a failed commit was to clear wait for the next start.
    const Hash next = t.insert(Map{{"title", "next"}});
    std::vector<Hash> left;
    const auto marks = t.persistence->list_unrendered().value();
    for (const auto& mark : marks) left.push_back(mark.first);
    std::vector<Hash> allowed{next};
    if (c.failing == "commit") allowed.push_back(t.gone);
    for (const Hash& h : left) EXPECT_NE(std::find(allowed.begin(), allowed.end(), h), allowed.end()) << h.to_hex();
    EXPECT_NE(std::find(left.begin(), left.end(), next), left.end());
  }
}

TEST(AtomicWrites, RenderedMarksGoWithTheNextTransactionOrWithTheStore) {
  auto scene = std::make_unique<Scene>();
  auto persistence = scene->persistence;
  auto marks = [&] {
    std::vector<Hash> out;
    const auto listed = persistence->list_unrendered().value();
    for (const auto& mark : listed) out.push_back(mark.first);
    return out;
  };
  // The delete of `gone` was the scene's last write: its mark waits.
  EXPECT_EQ(marks(), std::vector<Hash>{scene->gone});
  // A write that rolls back hands the marks on to the next one.
  persistence->fail("log_edit", "disk full");
  EXPECT_FALSE(scene->store.insert("note", scene->note(Map{{"title", "lost"}}), scene->luid).has_value());
  EXPECT_EQ(marks(), std::vector<Hash>{scene->gone});
  persistence->clear_failures();
  const Hash next = scene->insert(Map{{"title", "next"}});
  EXPECT_EQ(marks(), std::vector<Hash>{next});
  // The last handle to the store clears what is left.
  scene.reset();
  EXPECT_TRUE(marks().empty());
}

TEST(AtomicWrites, AnInsertRetriedAfterAFullDiskMakesOneDocument) {
  Scene t;
  auto& persistence = t.persistence;
  auto& store = t.store;
  const std::size_t heads = persistence->head_count();
  const std::size_t logged = persistence->log_size();
  persistence->fail("log_edit", "database or disk is full");
  auto failed = store.insert("note", t.note(Map{{"title", "once"}}), t.luid);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "persistence: backend: database or disk is full");
  EXPECT_EQ(persistence->head_count(), heads);

  persistence->clear_failures();
  const Hash h = must(store.insert("note", t.note(Map{{"title", "once"}}), t.luid));
  EXPECT_EQ(persistence->head_count(), heads + 1);
  EXPECT_EQ(persistence->log_size(), logged + 1);
  EXPECT_EQ(must(store.find(Filter().eq("title", Value("once")))).size(), 1u);
  EXPECT_EQ(persistence->get_log(h).value()->root, h);
}

TEST(AtomicWrites, AnInjectionThatFailsInThePersistenceLeavesNothing) {
  Scene t;
  auto& persistence = t.persistence;
  auto& renders = t.renders;
  const Hash parent = t.parent, child = t.child, gone = t.gone;
  auto peer_persistence = std::make_shared<fakes::MemoryPersistence>();
  DocumentStore peer = DocumentStore(peer_persistence).with_signer(t.signer);
  const Hash g = must(peer.insert("note", t.note(Map{{"title", "remote"}}), t.luid));
  auto update = Update::from_cbor_map(Map{{"$set", Map{{"title", "edited"}}}}).value();
  const Hash e = must(peer.edit_at(Filter().by_hash(g), update, t.alice, 2000)).hash;
  auto item = [&](const Hash& v) { return DocumentStore::change_to_sync_item(**peer_persistence->get_log(v)); };

  DocumentStore sink = DocumentStore(persistence).with_render_handler(renders).with_verifier(
      std::make_shared<fakes::FakeVerifier>());
  const std::vector<Hash> all = {parent, child, gone, g};
  Kept before = kept(*persistence, all);
  persistence->fail("log_edit", "disk full");
  EXPECT_EQ(sink.inject(item(g), t.luid).kind(), InjectOutcome::Kind::Failed);
  EXPECT_EQ(kept(*persistence, all), before);
  persistence->clear_failures();
  EXPECT_EQ(sink.inject(item(g), t.luid).describe(), "accepted");

  // An edit is logged in the transaction that saves the head: a failed save
  // leaves it unlogged, so that offering it again applies it.
  before = kept(*persistence, all);
  persistence->fail("save", "disk full");
  EXPECT_EQ(sink.inject(item(e), t.luid).kind(), InjectOutcome::Kind::Failed);
  EXPECT_EQ(kept(*persistence, all), before);
  persistence->clear_failures();
  EXPECT_EQ(sink.inject(item(e), t.luid).describe(), "accepted");
  EXPECT_EQ(*persistence->find_one(g).value()->doc.get("title"), Value("edited"));
}

TEST(AtomicWrites, TreesLeftUnrenderedAreRenderedAgain) {
  Scene t;
  auto& persistence = t.persistence;
  auto& store = t.store;
  auto& renders = t.renders;
  const Hash child = t.child;
  // Writes that committed but whose render failed (or never ran: a crash
  // between the two leaves the same state) keep their marks.
  renders->fail_with("rendered.db is gone");
  ASSERT_FALSE(store.insert("note", t.note(Map{{"title", "late"}}), t.luid).has_value());
  ASSERT_FALSE(store.purge(child).has_value());
  const auto found = must(store.find(Filter().eq("title", Value("late"))));
  ASSERT_EQ(found.size(), 1u);
  const Hash h = found.front().first;
  EXPECT_EQ(persistence->list_unrendered().value().size(), 2u);

  renders->fail_with(std::nullopt);
  const std::size_t batches = renders->batches().size();
  EXPECT_EQ(must(store.render_unrendered()), 2u);
  const std::vector<std::vector<RenderChange>> all = renders->batches();
  std::vector<RenderChange> again;
  for (std::size_t i = batches; i < all.size(); ++i) again.insert(again.end(), all[i].begin(), all[i].end());
  const StoredDoc stored = persistence->find_one(h).value().value();
  const RenderChange upsert(RenderChange::Upsert{
      render_flat(stored.doc, RenderKey::standard(), RenderKey::standard(), 1000, t.luid), h, "note"});
  const RenderChange removal(RenderChange::Delete{"note", child});
  EXPECT_NE(std::find(again.begin(), again.end(), upsert), again.end());
  EXPECT_NE(std::find(again.begin(), again.end(), removal), again.end());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(persistence->list_unrendered().value().empty());
  EXPECT_EQ(must(store.render_unrendered()), 0u);
}

}  // namespace
}  // namespace document_store
