// DocumentStore: edit, tombstones and restore envelopes, trash groups,
// delete and restore, save.
#include <cstdint>
#include <thread>

#include "document-store/internal/diff.h"
#include "document-store/internal/render_flat.h"
#include "document-store/tests/store_fixture.h"

namespace document_store {
namespace {

using namespace store_testing;

Value set_of(std::string path, Value v) { return Map{{"$set", Map{{std::move(path), std::move(v)}}}}; }

// ---- Edit ---------------------------------------------------------------------------

TEST_F(StoreFixture, EditLogsASignedEnvelopeAndReplacesTheHead) {
  const Hash doc = insert(note(Map{{"title", "a"}}));
  const EditOutcome first = must(store.edit_at(Filter().by_hash(doc), *Update::from_cbor_map(set_of("title", "b")),
                                               bob, 7000));
  EXPECT_FALSE(first.tombstone);

  // The envelope, byte for byte as logged (canonical, without `signed`).
  LogEntry entry = log(first.hash);
  EXPECT_EQ(cbor::diagnostic(envelope(first.hash).value()),
            "{\"uid\": h'b0', \"prev\": h'" + doc.to_hex() + "', \"root\": h'" + doc.to_hex() +
                "', \"time\": 7000, \"_type\": \"note\", \"update\": {\"$set\": {\"title\": \"b\"}}}");
  EXPECT_EQ(entry.hash, Hash::of_bytes(entry.cbor));
  EXPECT_EQ(entry.prev, doc);
  EXPECT_EQ(entry.root, doc);
  EXPECT_EQ(entry.doc_type, "note");
  EXPECT_EQ(entry.time, 7000u);
  EXPECT_GE(entry.received_at, now_ms() - 60'000);  // the wall clock, not the edit time
  ASSERT_TRUE(entry.signed_.has_value());
  EXPECT_EQ(entry.signed_->at(0).claim, build_claim(ClaimIntent::edit(doc), 7000).value());
  EXPECT_EQ(signer->calls().back().uid, bob);

  StoredDoc after = head(doc);
  EXPECT_EQ(*after.doc.get("title"), Value("b"));
  EXPECT_EQ(after.prev_edit, first.hash);
  EXPECT_EQ(after.luid, luid);
  const auto batches = renders->batches();
  const auto& upsert = std::get<RenderChange::Upsert>(batches.back().at(0).change);
  EXPECT_EQ(*upsert.content.find("updatedAt"), Value(7000));
  EXPECT_EQ(*upsert.content.find("createdAt"), Value(1000));

  // Named by the first edit's hash, the next edit still applies to the head
  // and follows the head's latest version.
  const EditOutcome second = edit(first.hash, set_of("title", "c"), alice);
  EXPECT_EQ(log(second.hash).prev, first.hash);
  EXPECT_EQ(log(second.hash).root, doc);
  EXPECT_EQ(*field(doc, "title"), Value("c"));

  // An update that changes nothing is still a version of its own.
  const EditOutcome same = edit(doc, set_of("title", "c"), alice);
  EXPECT_NE(same.hash, second.hash);
  EXPECT_EQ(head(doc).prev_edit, same.hash);
}

TEST_F(StoreFixture, EditRefusalsAndTheirTexts) {
  const Hash doc = insert(note(Map{{"n", 1}}));
  Update set = *Update::from_cbor_map(set_of("n", 2));
  EXPECT_EQ(error_text(store.edit(Filter().has_key("hash", "x"), set, alice)),
            "filter: invalid filter: edit filter must contain a 'hash' predicate");
  EXPECT_EQ(error_text(store.edit(Filter().eq("hash", Value(cbor::Bytes(31, 0))).by_hash(doc), set, alice)),
            "filter: invalid filter: edit filter 'hash' must be 32 bytes, got Bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  Update both = *Update::from_cbor_map(Map{{"$delete", true}, {"$restore", true}});
  EXPECT_EQ(error_text(store.edit(Filter().by_hash(Hash()), both, alice)),
            "operator: invalid update shape: $restore and $delete are mutually exclusive");
  EXPECT_EQ(error_text(store.edit(Filter().by_hash(Hash()), set, alice)), "document not found");
  EXPECT_EQ(error_text(store.edit(Filter().by_hash(doc).eq("n", 5), set, alice)),
            "filter: filter mismatch: 'n' does not match");
  EXPECT_EQ(error_text(try_edit(doc, Map{{"$push", Map{{"n", 1}}}}, alice)),
            "operator: $push on non-array field 'n'");
  const Hash locked = insert(Document(Map{{"uid", Value(alice)}, {"n", 1}}));
  EXPECT_EQ(error_text(try_edit(locked, set_of("n", 2), alice)),
            "write-rule validation failed: n: No rule found for path (deny by default)");
  EXPECT_EQ(persistence->log_size(), 2u);  // the two genesis versions only

  must(store.delete_(doc, alice));
  EXPECT_EQ(error_text(store.edit(Filter().by_hash(doc), set, alice)), "document not found");
}

TEST_F(StoreFixture, EnvelopeCarriesShareAndWriteOnlyWhenTheyChange) {
  const Hash doc = insert(note(Map{{"share", Map{{"public", true}}}}));
  EXPECT_EQ(envelope(edit(doc, set_of("share", Map{{"public", true}}), alice).hash).get("share"), nullptr);
  Document changed = envelope(edit(doc, set_of("share.self", true), alice).hash);
  ASSERT_NE(changed.get("share"), nullptr);
  EXPECT_EQ(cbor::diagnostic(*changed.get("share")), R"({"self": true, "public": true})");
  EXPECT_EQ(changed.get("write"), nullptr);
  EXPECT_NE(envelope(edit(doc, set_of("write.x", "any"), alice).hash).get("write"), nullptr);
  EXPECT_EQ(envelope(edit(doc, Map{{"$unset", Map{{"share", ""}}}}, alice).hash).get("share"), nullptr);

  // A tombstone carries the deleted version's share (none now) and never write.
  edit(doc, set_of("share", Map{{"public", true}}), alice);
  const EditOutcome tomb = edit(doc, Map{{"$delete", true}, {"$set", Map{{"x", 1}}}}, alice);
  EXPECT_TRUE(tomb.tombstone);
  Document t = envelope(tomb.hash);
  EXPECT_EQ(cbor::diagnostic(*t.get("update")), R"({"$set": {"x": 1}, "$delete": true})");
  ASSERT_NE(t.get("share"), nullptr);
  EXPECT_EQ(t.get("write"), nullptr);
}

TEST_F(StoreFixture, EditWithoutTypeIsSavedButNotRendered) {
  const Hash doc = insert(note());
  // Give the stored head no type, as an inbound genesis might have.
  StoredDoc untyped = head(doc);
  untyped.doc.entries().erase(untyped.doc.entries().begin());  // "_type" sorts first
  ASSERT_FALSE(untyped.doc.doc_type().has_value());
  ASSERT_TRUE(persistence->save(doc, untyped));
  const std::size_t batches = renders->batches().size();
  edit(doc, set_of("n", 1), alice);
  EXPECT_EQ(*field(doc, "n"), Value(1));
  EXPECT_EQ(renders->batches().size(), batches);
}

TEST_F(StoreFixture, TypeIsImmutable) {
  const Hash doc = insert(note());
  EXPECT_EQ(error_text(try_edit(doc, set_of("_type", "task"), alice)),
            "write-rule validation failed: _type: _type is immutable");
  EXPECT_EQ(error_text(try_edit(doc, Map{{"$unset", Map{{"_type", ""}}}}, alice)),
            "write-rule validation failed: _type: _type is immutable");
  EXPECT_EQ(head(doc).doc.doc_type(), "note");
  EXPECT_EQ(persistence->log_size(), 1u);
  EXPECT_TRUE(try_edit(doc, set_of("_type", "note"), alice));
}

TEST_F(StoreFixture, EditAppliesExactlyWhatPeersReplay) {
  // An update built in memory with '@' and ':' in its keys: the log holds its
  // map form, which every reader parses with those characters rewritten.
  const Hash doc = insert(note(Map{{"m", Map{}}}));
  const Document before = head(doc).doc;
  Update update;
  update.set["m:k"] = Value(1);
  const EditOutcome out = must(store.edit(Filter().by_hash(doc), update, alice));

  const Update replayed = *Update::from_cbor_map(*envelope(out.hash).get("update"));
  const Document peer = apply(before, replayed).value().value();
  EXPECT_TRUE(values_equal(head(doc).doc.value(), peer.value()));
  EXPECT_EQ(cbor::diagnostic(*field(doc, "m")), R"({"k": 1})");
  EXPECT_EQ(field(doc, "m:k"), nullptr);
}

// Content that would come back as something else is refused by every local
// write, never rewritten: keys inside values holding '@' or ':' (which an
// update's stored form would read as '$' and '.') and integers beyond 64
// bits (which the head's JSON form keeps as doubles). A new document
// carries its keys unchanged, so only its integers are refused.
TEST_F(StoreFixture, ContentIsStoredAsWrittenOrRefused) {
  const cbor::i128 two64 = static_cast<cbor::i128>(1) << 64;
  struct Case {
    const char* name;
    Value value;
    const char* error;
    bool insert_refused;
  } cases[] = {
      {"AtInNestedKey", Map{{"bob@example.org", true}},
       "operator: invalid update shape: the value of $set.v holds the key 'bob@example.org': "
       "keys inside values cannot hold '@' or ':'",
       false},
      {"ColonInKeyInArray", Array{Map{{"a:b", 1}}},
       "operator: invalid update shape: the value of $set.v holds the key 'a:b': "
       "keys inside values cannot hold '@' or ':'",
       false},
      {"TwoTo64", Value(two64), "invalid field shape: the integer 18446744073709551616 at 'v' does not fit in 64 bits",
       true},
      {"BelowI64", Map{{"n", Value(-two64)}},
       "invalid field shape: the integer -18446744073709551616 at 'v.n' does not fit in 64 bits", true},
  };
  for (const Case& c : cases) {
    const Hash doc = insert(note(Map{{"case", c.name}}));
    const std::size_t logged = persistence->log_size();
    Update update;
    update.set["v"] = c.value;
    EXPECT_EQ(error_text(store.edit(Filter().by_hash(doc), update, alice)), c.error) << c.name;
    EXPECT_EQ(error_text(store.save(doc, Document(Map{{"v", c.value}}), alice)), c.error) << c.name;
    EXPECT_EQ(persistence->log_size(), logged) << c.name;
    EXPECT_EQ(field(doc, "v"), nullptr) << c.name;

    auto inserted = store.insert("note", note(Map{{"v", c.value}}), luid);
    EXPECT_EQ(!inserted, c.insert_refused) << c.name;
    if (c.insert_refused) {
      EXPECT_EQ(error_text(inserted), c.error) << c.name;
    }
  }
  // The largest integers that fit either way are kept exactly.
  const Hash doc = insert(note(Map{{"u", Value(static_cast<cbor::i128>(UINT64_MAX))}, {"i", Value(INT64_MIN)}}));
  EXPECT_EQ(*field(doc, "u"), Value(static_cast<cbor::i128>(UINT64_MAX)));
  EXPECT_EQ(*field(doc, "i"), Value(INT64_MIN));
}

TEST_F(StoreFixture, RefusesEditsThatJsonStorageWouldChange) {
  const Hash doc = insert(note());
  EXPECT_EQ(error_text(try_edit(doc, set_of("m", Map{{"k", 1}, {"k", 2}}), alice)),
            "invalid field shape: map at 'm' repeats the key 'k'");
  EXPECT_EQ(error_text(try_edit(doc, set_of("b", Map{{"__buf", "00"}}), alice)),
            "invalid field shape: map at 'b' holds only the key '__buf', which reads back as a byte string");
  EXPECT_EQ(persistence->log_size(), 1u);
}

TEST_F(StoreFixture, EditsWhoseContentStorageCannotHoldAreNotLogged) {
  // The envelope is logged before the head is saved: a result the head's
  // JSON form cannot hold must be refused before it reaches the log, or
  // every later replay of the tree would fail on it.
  const Hash doc = insert(note());
  EXPECT_EQ(error_text(try_edit(doc, set_of("t", Value::tag(1, 0)), alice)),
            "invalid field shape: content cannot be stored: unsupported value: tag 1");
  EXPECT_EQ(error_text(try_edit(doc, set_of("m", Map{{1, "x"}}), alice)),
            "invalid field shape: content cannot be stored: non-text map key encountered (path: Integer(1))");
  EXPECT_EQ(persistence->log_size(), 1u);
  EXPECT_EQ(field(doc, "t"), nullptr);
}

TEST_F(StoreFixture, AnEditWhoseEnvelopeNoReaderAcceptsIsRefused) {
  // The envelope wraps the value three levels deep (envelope, update,
  // operator): a value the document can still hold may make an envelope
  // that neither peers nor this node's own replay can decode.
  const Hash doc = insert(note());
  auto nested = [](std::size_t levels) {
    Value v = Map{};
    for (std::size_t i = 1; i < levels; ++i) v = Map{{"x", std::move(v)}};
    return v;
  };
  EXPECT_EQ(error_text(try_edit(doc, set_of("deep", nested(cbor::kMaxDepth - 1)), alice)),
            "invalid field shape: edit envelope nests deeper than 256 levels");
  EXPECT_EQ(persistence->log_size(), 1u);
  EXPECT_EQ(field(doc, "deep"), nullptr);

  const EditOutcome fits = edit(doc, set_of("deep", nested(cbor::kMaxDepth - 3)), alice);
  EXPECT_TRUE(Document::from_cbor(log(fits.hash).cbor).has_value());
}

TEST_F(StoreFixture, ConcurrentEditsOfOneTreeLoseNothing) {
  const Hash doc = insert(note(Map{{"n", 0}}));
  constexpr int kThreads = 4;
  constexpr int kEdits = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEdits; ++i) ASSERT_TRUE(try_edit(doc, Map{{"$inc", Map{{"n", 1}}}}, alice));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*field(doc, "n"), Value(kThreads * kEdits));

  // The versions form one chain: no two edits follow the same version.
  auto versions = persistence->versions_for_root(doc).value();
  ASSERT_EQ(versions.size(), 1u + kThreads * kEdits);
  std::set<Hash> prevs;
  for (const LogEntry& v : versions) {
    if (v.prev) {
      EXPECT_TRUE(prevs.insert(*v.prev).second) << "two edits follow " << v.prev->to_hex();
    }
  }
}

// ---- Trash groups, delete and restore ------------------------------------------------

class TrashTest : public StoreFixture {
 protected:
  void SetUp() override {
    TypeConfig config;
    config.temporals.push_back(TemporalField{"members", "members_t", "userId"});
    ASSERT_TRUE(store.register_type("group", config));
    parent = insert(Document(Map{{"uid", Value(alice)},
                                 {"time", 1000},
                                 {"write", open_parent_rules("group")},
                                 {"members", Array{Map{{"userId", bytes({7})}}}}}),
                    "group");
    child = insert(child_of(parent, 2000), "group");
    grandchild = insert(child_of(child, 3000), "group");
  }
  Document child_of(const Hash& p, int time) {
    return Document(Map{{"uid", Value(alice)},
                        {"time", time},
                        {"parent", hash_value(p)},
                        {"write", open_parent_rules("group")}});
  }
  std::vector<Hash> rendered_deletes(const std::vector<RenderChange>& batch) {
    std::vector<Hash> out;
    for (const RenderChange& c : batch) {
      if (auto* d = std::get_if<RenderChange::Delete>(&c.change)) out.push_back(d->hash);
    }
    return out;
  }

  Hash parent, child, grandchild;
};

TEST_F(TrashTest, DeleteTrashesTheTreeAsOneGroupAndRestoreBringsItBack) {
  const std::vector<Hash> deleted = must(store.delete_(parent, bob));
  EXPECT_EQ(std::set<Hash>(deleted.begin(), deleted.end()), (std::set<Hash>{parent, child, grandchild}));
  EXPECT_EQ(persistence->head_count(), 0u);

  // Descendants first in the render batch; the parent's member row is closed
  // by the deleting identity.
  const auto batch = renders->batches().back();
  EXPECT_EQ(rendered_deletes(batch), (std::vector<Hash>{grandchild, child, parent}));
  const auto& archive = std::get<RenderChange::TemporalArchive>(batch.back().change);
  EXPECT_EQ(archive.removed_by, bob);
  EXPECT_EQ(archive.key_value, bytes({7}));

  const TrashEntry entry = persistence->find_deleted(child).value().value();
  const Hash group = entry.grp;
  EXPECT_EQ(entry.deleted_by, bob);
  EXPECT_EQ(entry.doc_type, "group");
  EXPECT_EQ(log(group).root, parent);
  EXPECT_EQ(entry.deleted_at, log(group).time);

  // Any member names the whole group.
  const std::vector<Hash> restored = must(store.restore(grandchild, bob));
  EXPECT_EQ(std::set<Hash>(restored.begin(), restored.end()), (std::set<Hash>{parent, child, grandchild}));
  EXPECT_EQ(persistence->head_count(), 3u);
  const Hash restore_hash = head(parent).prev_edit.value();
  Document r = envelope(restore_hash);
  EXPECT_EQ(*r.get("root"), hash_value(parent));
  EXPECT_EQ(*r.get("prev"), hash_value(group));
  EXPECT_EQ(cbor::diagnostic(*r.get("update")), R"({"$restore": true})");
  EXPECT_EQ(head(child).prev_edit, child);
  EXPECT_EQ(head(grandchild).prev_edit, grandchild);
  // Each row carries the time of the version its head now stands on (the
  // restore for the group's root, a child's own latest version); no
  // temporal rows.
  const auto restore_batches = renders->batches();
  ASSERT_EQ(restore_batches.back().size(), 3u);
  for (const RenderChange& c : restore_batches.back()) {
    const auto& up = std::get<RenderChange::Upsert>(c.change);
    EXPECT_EQ(*up.content.find("updatedAt"), Value(log(head(up.hash).prev_edit.value()).time));
  }
  // The chain goes on from the restore.
  EXPECT_EQ(log(edit(parent, set_of("n", 1), alice).hash).prev, restore_hash);
}

TEST_F(TrashTest, RestoreIgnoresOtherOperatorsAndPreconditions) {
  must(store.delete_(parent, alice));
  Update update = *Update::from_cbor_map(Map{{"$restore", true}, {"$set", Map{{"x", 1}}}});
  const EditOutcome out = must(store.edit(Filter().by_hash(child).eq("nothing", 1), update, alice));
  EXPECT_FALSE(out.tombstone);
  EXPECT_EQ(cbor::diagnostic(*envelope(out.hash).get("update")), R"({"$restore": true})");
  EXPECT_EQ(persistence->head_count(), 3u);
  EXPECT_EQ(field(parent, "x"), nullptr);
}

TEST_F(TrashTest, EarlierDeletionKeepsItsOwnGroup) {
  must(store.delete_(child, alice));
  const std::vector<Hash> later = must(store.delete_(parent, alice));
  EXPECT_EQ(later, std::vector<Hash>{parent});
  EXPECT_EQ(must(store.restore(parent, alice)), std::vector<Hash>{parent});
  EXPECT_FALSE(must(store.get(child)).has_value());
}

TEST_F(TrashTest, ParentCycleIsTrashedOnce) {
  // No edit makes the root a child of its own child; a head stored before
  // that rule can.
  StoredDoc looped = head(parent);
  looped.doc.set("parent", hash_value(child));
  ASSERT_TRUE(persistence->save(parent, looped));
  const std::vector<Hash> deleted = must(store.delete_(parent, alice));
  EXPECT_EQ(std::set<Hash>(deleted.begin(), deleted.end()), (std::set<Hash>{parent, child, grandchild}));
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_EQ(persistence->head_count(), 0u);
}

TEST_F(TrashTest, RestoreRefusals) {
  EXPECT_EQ(error_text(store.restore(parent, alice)), "document not found");
  must(store.delete_(parent, alice));
  // Without the tombstone's log entry the group cannot be found: nothing moves.
  ASSERT_TRUE(persistence->remove_log_chain(parent));
  EXPECT_EQ(error_text(store.restore(child, alice)), "document not found");
  EXPECT_EQ(persistence->head_count(), 0u);
}

TEST_F(TrashTest, UntypedDocumentIsTrashedWithoutRenderChanges) {
  const Hash plain = insert(note());
  StoredDoc untyped = head(plain);
  untyped.doc.entries().erase(untyped.doc.entries().begin());
  ASSERT_TRUE(persistence->save(plain, untyped));
  const std::size_t batches = renders->batches().size();
  must(store.delete_(plain, alice));
  EXPECT_EQ(renders->batches().size(), batches);  // an empty batch is never handed on
  EXPECT_FALSE(persistence->find_deleted(plain).value()->doc_type.has_value());
}

// ---- Save -------------------------------------------------------------------------

TEST_F(StoreFixture, SaveTurnsContentIntoAnEdit) {
  const Hash doc = insert(note(Map{{"title", "a"}, {"share", Map{{"public", true}}}}));
  Document content = head(doc).doc;

  // Unchanged, or changed only in keys the store manages: nothing happens.
  content.set("time", Value(99));
  content.set("_id", Value("x"));
  content.set("createdAt", Value(5));
  EXPECT_FALSE(must(store.save(doc, content, alice)).has_value());
  EXPECT_EQ(persistence->log_size(), 1u);

  // Leaving out uid, write and share keeps them.
  Document fresh(Map{{"title", "b"}});
  const EditOutcome out = must(store.save(doc, fresh, alice)).value();
  EXPECT_EQ(cbor::diagnostic(*envelope(out.hash).get("update")), R"({"$set": {"title": "b"}})");
  EXPECT_NE(field(doc, "share"), nullptr);
  EXPECT_NE(field(doc, "uid"), nullptr);
  EXPECT_NE(field(doc, "write"), nullptr);

  // Only the document hash names a document for a save.
  EXPECT_EQ(error_text(store.save(out.hash, fresh, alice)), "document not found");
}

TEST_F(StoreFixture, SaveIgnoresNamedRenderKeys) {
  TypeConfig config;
  config.created_key = RenderKey::named("made");
  ASSERT_TRUE(store.register_type("card", config));
  const Hash doc = insert(note(Map{{"made", 1}}), "card");
  Document content = head(doc).doc;
  content.set("made", Value(2));
  EXPECT_FALSE(must(store.save(doc, content, alice)).has_value());
}

TEST_F(StoreFixture, SaveOfAChangedArrayElementIsApplied) {
  const Hash doc = insert(note(Map{{"arr", Array{1, 2, 3}}}));
  Document content = head(doc).doc;
  content.set("arr", Array{1, 5, 3});
  const EditOutcome out = must(store.save(doc, content, alice)).value();
  EXPECT_EQ(cbor::diagnostic(*field(doc, "arr")), "[1, 5, 3]");
  EXPECT_EQ(cbor::diagnostic(*envelope(out.hash).get("update")), R"({"$set": {"arr": [1, 5, 3]}})");
}

TEST_F(StoreFixture, SaveOfManyChangesAlsoRemovesLeftOutFields) {
  const Hash doc = insert(note(Map{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"gone", 1}}));
  Document content(Map{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}});
  must(store.save(doc, content, alice));
  EXPECT_EQ(field(doc, "gone"), nullptr);
  EXPECT_EQ(*field(doc, "d"), Value(2));
  EXPECT_NE(field(doc, "write"), nullptr);
}

TEST_F(StoreFixture, SaveOfKeysThatPathsCannotName) {
  const Hash doc = insert(note(Map{{"m", Map{{"a.b", 1}, {"k", 0}}}}));
  // Nested: the enclosing map is set whole.
  must(store.save(doc, Document(Map{{"m", Map{{"a.b", 2}, {"k", 0}}}}), alice));
  EXPECT_EQ(cbor::diagnostic(*field(doc, "m")), R"({"a.b": 2, "k": 0})");
  // At the top level no update can name them.
  EXPECT_EQ(error_text(store.save(doc, Document(Map{{"x.y", 1}}), alice)),
            "invalid field shape: save cannot address the top-level key 'x.y': keys holding '.', '@' or ':', "
            "or equal to '$', need an edit");
  EXPECT_EQ(error_text(store.save(doc, Document(Map{{"t", 1}, {"t", 2}}), alice)),
            "invalid field shape: map at the document repeats the key 't'");
  // A non-text key is out of reach of any path too, and could not be stored.
  const std::size_t logged = persistence->log_size();
  EXPECT_EQ(error_text(store.save(doc, Document(Map{{1, "x"}, {"m", 1}}), alice)),
            "invalid field shape: content cannot be stored: non-text map key encountered (path: Integer(1))");
  EXPECT_EQ(persistence->log_size(), logged);
}

TEST_F(StoreFixture, SaveMakesTheEnvelopeOfTheEquivalentEdit) {
  const Hash doc = insert(note(Map{{"title", "a"}, {"n", Map{{"x", 1}}}}));
  Document content = head(doc).doc;
  content.set("n", Map{{"x", 2}});
  content.set("extra", true);
  const Value old_content = strip_meta_for_diff(head(doc).doc, {});
  const EditOutcome out = must(store.save(doc, content, alice)).value();
  std::optional<Update> expected =
      diff_update(old_content, strip_meta_for_diff(content, {}), kSaveDiffLimits);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(cbor::diagnostic(*envelope(out.hash).get("update")),
            cbor::diagnostic(document_store::canonicalize(expected->to_cbor_map())));
}

}  // namespace
}  // namespace document_store
