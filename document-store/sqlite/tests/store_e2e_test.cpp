// The document store over SqlitePersistence on an encrypted file: local
// writes, deletes, restores, a purge and versions injected from another
// node, then the file reopened with the same key must give back the same
// heads, log, trash and bans.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/test_support.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace document_store::sqlite {
namespace {

using cbor::Map;
using cbor::Value;
using testing_support::read_file;
using testing_support::TempDir;

// Parentheses make this 32 bytes of 0xa1, whereas the braces of kLocal make a single byte. The
// peer writes under another local identity, 0x02, than this store's 0x01.
const cbor::Bytes kAlice(32, 0xa1);
const cbor::Bytes kLocal{0x01};

Value open_rules() { return Map{{"*", "any"}, {"$delete", "any"}}; }

// The blob is there to show that a byte string comes back from the file as bytes and not as text;
// the last check of the test reads it.
Document note(const std::string& title, std::uint64_t time) {
  return Document(Value(Map{{"uid", Value(kAlice)},
                            {"time", Value(time)},
                            {"write", open_rules()},
                            {"title", Value(title)},
                            {"blob", Value::bytes(cbor::Bytes{0xde, 0xad})}}));
}

template <class T>
T must(std::expected<T, StoreError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

// Overload for calls made on the persistence layer directly; the error type alone decides which of
// the two is picked.
template <class T>
T must(std::expected<T, PersistenceError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

// Everything the store keeps, in an order that does not depend on SQLite's.
struct Snapshot {
  std::vector<std::pair<Hash, StoredDoc>> heads;
  std::vector<std::vector<LogEntry>> logs;  // per root, in the layer's order
  std::vector<TrashEntry> trash;
  std::vector<Hash> bans;
  // Compares whole stored documents and log entries, not just hashes. A field added here joins the
  // comparison by itself, but snapshot() has to fill it.
  bool operator==(const Snapshot&) const = default;
};

// Reads through the persistence layer alone, so the same function serves before the file is closed
// and after it is reopened.
Snapshot snapshot(PersistenceLayer& p, const std::vector<Hash>& roots) {
  Snapshot s;
  s.heads = must(p.find_docs(Filter()));
  // Sorting by root is enough, as a root has one head.
  std::sort(s.heads.begin(), s.heads.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Left unsorted on purpose of the comparison: the order of versions within a tree must survive
  // the reopen too. logs[i] belongs to roots[i].
  for (const Hash& root : roots) s.logs.push_back(must(p.versions_for_root(root)));
  s.trash = must(p.list_all_deleted());
  std::sort(s.trash.begin(), s.trash.end(),
            [](const TrashEntry& a, const TrashEntry& b) { return a.root < b.root; });
  s.bans = must(p.list_banned());
  std::sort(s.bans.begin(), s.bans.end());
  return s;
}

TEST(SqliteStoreEndToEnd, EncryptedFileReopensWithTheSameHeadsLogTrashAndBans) {
  TempDir dir;
  const std::string path = dir.file("ds.db");
  DbKey key;
  key.fill(0x42);

  // Another node, whose versions arrive through inject.
  auto peer_persistence = std::make_shared<fakes::MemoryPersistence>();
  // The peer needs a signer because the store its versions are injected into is built with a
  // verifier.
  DocumentStore peer =
      DocumentStore(peer_persistence).with_signer(std::make_shared<fakes::FakeSigner>());
  const Hash remote = must(peer.insert("note", note("from the peer", 1500), cbor::Bytes{0x02}));
  auto rename = Update::from_cbor_map(Value(Map{{"$set", Map{{"title", Value("renamed remotely")}}}}));
  ASSERT_TRUE(rename.has_value());
  // This is the hash of the edit's own version, while `remote` stays the root of the tree; the two
  // are looked up separately in the peer's log below.
  const Hash remote_edit = must(peer.edit_at(Filter().by_hash(remote), *rename, kAlice, 1600)).hash;

  std::vector<Hash> roots;
  Snapshot before;
  {
    // The block ends the life of the store and its persistence, so the later snapshot can come
    // only from the file. `roots` and `before` are declared outside it to outlive them.
    auto opened = SqlitePersistence::open_encrypted(path, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto persistence = std::make_shared<SqlitePersistence>(std::move(*opened));
    DocumentStore store = DocumentStore(persistence)
                              .with_signer(std::make_shared<fakes::FakeSigner>())
                              .with_verifier(std::make_shared<fakes::FakeVerifier>());

    const Hash kept = must(store.insert("note", note("kept and edited", 1000), kLocal));
    auto retitle = Update::from_cbor_map(Value(Map{{"$set", Map{{"title", Value("edited")}}}}));
    ASSERT_TRUE(retitle.has_value());
    // An edit leaves the root unchanged, so `kept` goes on naming the document while its log grows
    // to two versions.
    must(store.edit_at(Filter().by_hash(kept), *retitle, kAlice, 1100));
    const Hash trashed = must(store.insert("note", note("deleted", 1200), kLocal));
    must(store.delete_(trashed, kAlice));
    const Hash restored = must(store.insert("note", note("deleted then restored", 1300), kLocal));
    must(store.delete_(restored, kAlice));
    // Ends as a live head again, so this note must appear among the heads and not in the trash.
    must(store.restore(restored, kAlice));
    const Hash purged = must(store.insert("note", note("purged", 1400), kLocal));
    // Purged while live, without a deletion first: head and log go, and the root is left on the
    // ban list.
    must(store.purge(purged));

    // The genesis goes in before the edit that builds on it. The double dereference unwraps first
    // the expected and then the optional log entry.
    auto first = store.inject(DocumentStore::change_to_sync_item(**peer_persistence->get_log(remote)), kLocal);
    EXPECT_EQ(first.describe(), "accepted");
    auto second =
        store.inject(DocumentStore::change_to_sync_item(**peer_persistence->get_log(remote_edit)), kLocal);
    EXPECT_EQ(second.describe(), "accepted");

    // The order matters to the index-based checks: 0 is the edited note, 3 the purged one, 4 the
    // peer's.
    roots = {kept, trashed, restored, purged, remote};
    before = snapshot(*persistence, roots);

    // What the scenario must have left behind, before comparing it with
    // itself after the reopen.
    EXPECT_EQ(before.heads.size(), 3u);  // kept, restored, remote
    // Only the note deleted for good counts: the restored one has left the trash and the purged
    // one never entered it.
    EXPECT_EQ(before.trash.size(), 1u);
    EXPECT_EQ(before.trash.at(0).root, trashed);
    // An ordinary deletion must not ban a root, so neither `trashed` nor `restored` may show up
    // here.
    EXPECT_EQ(before.bans, std::vector<Hash>{purged});
    EXPECT_EQ(before.logs.at(0).size(), 2u);  // genesis and edit
    EXPECT_TRUE(before.logs.at(3).empty());   // the purge removed its chain
    EXPECT_EQ(before.logs.at(4).size(), 2u);  // the peer's genesis and edit
    // Shows that the injected edit was applied to the head and not merely logged.
    auto remote_head = must(persistence->find_one(remote));
    ASSERT_TRUE(remote_head.has_value());
    EXPECT_EQ(*remote_head->doc.get("title"), Value("renamed remotely"));
  }

  const std::string file = read_file(path);
  // The first title is in a current head, the second only in the log's genesis of the edited note,
  // so the search covers both kinds of stored content.
  EXPECT_EQ(file.find("renamed remotely"), std::string::npos);
  EXPECT_EQ(file.find("kept and edited"), std::string::npos);

  auto reopened = SqlitePersistence::open_encrypted(path, key);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto persistence = std::make_shared<SqlitePersistence>(std::move(*reopened));
  // Equal only if heads, each tree's log, trash and bans all came back unchanged; the purged root
  // must again give an empty log.
  EXPECT_EQ(snapshot(*persistence, roots), before);

  // The store built anew over the reopened file reads the same document.
  DocumentStore store(persistence);
  // Index 0 is `kept`, whose title must be the edited one. Reading needs neither signer nor
  // verifier, so this store has none.
  auto doc = must(store.get(roots.at(0)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->get("title"), Value("edited"));
  EXPECT_EQ(*doc->get("blob"), Value::bytes(cbor::Bytes{0xde, 0xad}));
}

}  // namespace
}  // namespace document_store::sqlite
