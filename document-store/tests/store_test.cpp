// DocumentStore: type registry, local insert and reads.
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>

#include "document-store/internal/render_flat.h"
#include "document-store/tests/store_fixture.h"

namespace document_store {
namespace {

using namespace store_testing;

// Tracks the elements of the "members" array as temporal rows in the table "group_members", with
// "userId" telling one element from another.
TypeConfig group_config() {
  TypeConfig config;
  config.temporals.push_back(TemporalField{"members", "group_members", "userId"});
  return config;
}

// ---- Registry ---------------------------------------------------------------------

TEST_F(StoreFixture, RegisteringATypeTwiceKeepsTheFirst) {
  EXPECT_EQ(error_text(store.register_type("group", group_config())), "ok");
  // The second config is empty, so had it replaced the first, the comparison and the field count
  // below would both fail.
  EXPECT_EQ(error_text(store.register_type("group", TypeConfig{})),
            "type 'group' is already registered");
  EXPECT_EQ(store.type_config("group"), group_config());
  EXPECT_EQ(store.temporal_fields("group").size(), 1u);
  // An unregistered name gives an empty list, not an error. "group" was registered without a
  // schema, so it does not appear among the schema names.
  EXPECT_TRUE(store.temporal_fields("unknown").empty());
  EXPECT_TRUE(store.schema_names().empty());
}

// SQLite takes "videoPost" and "videopost" for one table: a second type
// whose table is a registered type's is refused, and a type no one
// registered, which a peer can name, is not rendered into it.
TEST_F(StoreFixture, NoTwoTypesShareARenderedTable) {
  EXPECT_EQ(error_text(store.register_type("videoPost", TypeConfig{})), "ok");
  // The last spelling is the registered name itself. It is refused as well, so the loop checks
  // only for a refusal and leaves the wording for a shared table to the next check.
  for (const char* other : {"videopost", "VIDEOPOST", "videoPost"}) {
    EXPECT_NE(error_text(store.register_type(other, TypeConfig{})), "ok") << other;
  }
  EXPECT_EQ(error_text(store.register_type("videopost", TypeConfig{})),
            "type 'videopost' would share the rendered table of type 'videoPost'");
  EXPECT_EQ(error_text(store.register_type("video-post", TypeConfig{})), "ok");  // "video_post"
  // The hyphen and the space both become an underscore, so "video-post" and "video post" meet in
  // the table "video_post".
  EXPECT_EQ(error_text(store.register_type("video post", TypeConfig{})),
            "type 'video post' would share the rendered table of type 'video-post'");

  const std::size_t before = renders->changes().size();
  // The insert itself goes through, and only the rendering is left out: the number of changes
  // stays the same.
  insert(note(), "VIDEOpost");
  EXPECT_EQ(renders->changes().size(), before);
  insert(note(), "videoPost");
  insert(note(), "elsewhere");
  // One row for the registered spelling and one for "elsewhere", which nobody registered but whose
  // table collides with none.
  EXPECT_EQ(renders->changes().size(), before + 2);
}

// A write cut off before its render leaves its temporal rows behind too:
// rendering the tree again clears them and builds them from its history.
TEST_F(StoreFixture, TemporalRowsOfAnUnrenderedTreeAreBuiltAgain) {
  ASSERT_EQ(error_text(store.register_type("group", group_config())), "ok");
  const Hash g = insert(note(Map{{"members", Array{Map{{"userId", "a"}}}}}), "group");
  edit(g, Map{{"$push", Map{{"members", Map{{"userId", "b"}}}}}}, alice);
  renders->fail_with("rendered.db is gone");
  // The error comes from the render step, after the version was logged. That is why the rebuild
  // further down can still replay this edit and archive "a".
  ASSERT_FALSE(try_edit(g, Map{{"$set", Map{{"members", Array{Map{{"userId", "b"}}}}}}}, alice));
  // The handler has to work again before render_unrendered is called, or the second attempt would
  // fail like the first.
  renders->fail_with(std::nullopt);

  const std::size_t batches = renders->batches().size();
  // The answer counts trees, not versions: one tree with three versions gives 1.
  EXPECT_EQ(must(store.render_unrendered()), 1u);
  ASSERT_EQ(renders->batches().size(), batches + 1);
  // Reduces each change of the batch to a short word, so that the kinds and their order can be
  // compared in one go.
  std::vector<std::string> kinds;
  const std::vector<std::vector<RenderChange>> all = renders->batches();
  for (const RenderChange& change : all.back()) {
    if (const auto* clear = std::get_if<RenderChange::TemporalClear>(&change.change)) {
      EXPECT_EQ(clear->table, "group_members");
      EXPECT_EQ(clear->doc_hash, g);
      kinds.push_back("clear");
    } else if (const auto* added = std::get_if<RenderChange::TemporalInsert>(&change.change)) {
      kinds.push_back("insert " + added->row.find("userId")->as_text());
    } else if (const auto* closed = std::get_if<RenderChange::TemporalArchive>(&change.change)) {
      kinds.push_back("archive " + closed->key_value.as_text());
    } else {
      kinds.push_back(std::holds_alternative<RenderChange::Upsert>(change.change) ? "upsert" : "other");
    }
  }
  // The genesis holds a, the push adds b, and the last edit sets the list to b alone, which
  // archives a. The clear has to precede the inserts, or it would wipe the rows just built.
  EXPECT_EQ(kinds, (std::vector<std::string>{"upsert", "clear", "insert a", "insert b", "archive a"}));
}

TEST_F(StoreFixture, ConcurrentRegistrationsOfOneNameAdmitExactlyOne) {
  // Checking under a read lock and inserting under a separate write lock
  // would let two racing registrations both succeed.
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  // One counter for each name, all starting at zero. They are atomic because different threads may
  // win different names.
  std::atomic<int> successes[kNames] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all have been started, so that they run through the same names at
      // about the same time and really compete.
      while (!go.load()) {
      }
      for (int n = 0; n < kNames; ++n) {
        TypeConfig config;
        // Gives each thread a config of its own, so the competing registrations differ in content
        // and not only in timing.
        config.created_key = RenderKey::named("t" + std::to_string(t));
        if (store.register_type("type" + std::to_string(n), config)) successes[n]++;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Eight threads try 200 names each, 1600 attempts in all, of which exactly 200 may succeed, one
  // for each name.
  for (int n = 0; n < kNames; ++n) EXPECT_EQ(successes[n].load(), 1) << n;
}

TEST_F(StoreFixture, SchemaRegistration) {
  TypeSchema schema;
  schema.name = "note";
  FieldSchema title;
  title.required = true;
  schema.fields.emplace("title", title);
  EXPECT_EQ(error_text(store.register_type_schema(schema, RenderKey::standard(), RenderKey::standard())), "ok");
  ASSERT_NE(store.get_schema("note"), nullptr);
  EXPECT_EQ(store.schema_names(), std::vector<std::string>{"note"});

  // Same name but no fields. The single field found afterwards shows that the refused schema did
  // not replace the stored one.
  TypeSchema other = schema;
  other.fields.clear();
  auto again = store.register_type_schema(other, RenderKey::standard(), RenderKey::standard());
  EXPECT_EQ(error_text(again), "type 'note' is already registered");
  EXPECT_EQ(store.get_schema("note")->fields.size(), 1u);

  // The compiled schema of the first registration stays in force.
  auto missing = store.validate_content_schema("note", Map{{"body", "x"}});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().issues(), nullptr);
  EXPECT_EQ(missing.error().issues()->at(0).code, "required");
  EXPECT_EQ(missing.error().message(), "schema validation failed: 1 error(s)");

  // Content without a JSON form fails as one "cbor_to_json" issue.
  auto tagged = store.validate_content_schema("note", Map{{"title", Value::tag(1, 5)}});
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().issues()->at(0).path, "root");
  EXPECT_EQ(tagged.error().issues()->at(0).code, "cbor_to_json");
  // A type without a compiled schema accepts anything, even that.
  EXPECT_TRUE(store.validate_content_schema("other", Map{{"title", Value::tag(1, 5)}}));
}

TEST_F(StoreFixture, SchemaThatDoesNotCompileLeavesTheTypeRegistered) {
  TypeSchema schema;
  schema.name = "bad";
  FieldSchema text;
  // An unclosed group is no valid regular expression, so compiling the schema fails on this field.
  text.pattern = "(";
  schema.fields.emplace("t", text);
  auto result = store.register_type_schema(schema, RenderKey::standard(), RenderKey::standard());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().issues(), nullptr);
  ASSERT_EQ(result.error().issues()->size(), 1u);
  EXPECT_EQ(result.error().issues()->at(0).path, "bad");
  EXPECT_EQ(result.error().issues()->at(0).code, "schema_compile");
  // The error does not undo the registration: the config and the schema can still be read. Only
  // the compiled form is absent, so content is not checked and the number 5 passes.
  EXPECT_TRUE(store.type_config("bad").has_value());
  EXPECT_NE(store.get_schema("bad"), nullptr);
  EXPECT_TRUE(store.validate_content_schema("bad", Map{{"t", 5}}));
}

TEST(ExtractRules, FirstWriteEntryMustBeAMap) {
  // The key "write" occurs twice. The lookup stops at the first entry, which is text, and does not
  // go on to the usable map behind it, so no rules come out.
  EXPECT_TRUE(DocumentStore::extract_rules(Document(Map{{"write", "x"}, {"write", Map{{"a", "any"}}}})).empty());
  EXPECT_EQ(DocumentStore::extract_rules(Document(Map{{"write", Map{{"a", "any"}}}})).size(), 1u);
}

// ---- Insert -------------------------------------------------------------------------

TEST_F(StoreFixture, InsertStoresHeadLogTemporalRowsAndRenderBatch) {
  ASSERT_TRUE(store.register_type("group", group_config()));
  // "time" and "_id" are given to see what becomes of them in the row: the time turns into
  // createdAt and updatedAt, and "_id" is left out.
  Document doc(Map{{"uid", Value(alice)},
                   {"title", "g"},
                   {"members", Array{Map{{"userId", bytes({1})}, {"role", "admin"}}}},
                   {"time", 5000},
                   {"_id", "local"}});
  const Hash hash = insert(doc, "group");

  // Head: the genesis with its type and one signature, under its own hash.
  StoredDoc stored = head(hash);
  EXPECT_EQ(stored.luid, luid);
  // For a genesis the newest version is the genesis itself, so prev_edit is the document's own
  // hash and not empty.
  EXPECT_EQ(stored.prev_edit, hash);
  EXPECT_EQ(stored.doc.doc_type(), "group");
  // The stored document already carries its signature here, and still hashes to the same value:
  // "signed" is not part of what is hashed.
  EXPECT_EQ(stored.doc.compute_hash().value(), hash);
  const Value* signed_list = stored.doc.get("signed");
  ASSERT_NE(signed_list, nullptr);
  ASSERT_EQ(signed_list->as_array().size(), 1u);

  // Log: the hashable bytes, with the signature and the claim filled in.
  LogEntry entry = log(hash);
  EXPECT_EQ(entry.root, hash);
  // In the log a genesis has no predecessor, unlike the head, whose prev_edit names the genesis.
  EXPECT_FALSE(entry.prev.has_value());
  EXPECT_EQ(entry.doc_type, "group");
  EXPECT_EQ(entry.time, 5000u);
  EXPECT_GT(entry.received_at, 0u);
  EXPECT_EQ(entry.cbor, stored.doc.to_hashable_cbor().value());
  // The claim is built from the intent, here creating a "group", and the document's own time. The
  // signer must be handed the same bytes that the log keeps.
  const cbor::Bytes claim = build_claim(ClaimIntent::create("group"), 5000).value();
  ASSERT_TRUE(entry.signed_.has_value());
  ASSERT_EQ(entry.signed_->size(), 1u);
  EXPECT_EQ(entry.signed_->at(0).claim, claim);
  // The signature is kept twice, as a value inside the head and as a structure in the log, and the
  // two must agree.
  EXPECT_TRUE(values_equal(signed_list->as_array()[0], sig_to_value(entry.signed_->at(0))));
  ASSERT_EQ(signer->calls().size(), 1u);
  EXPECT_EQ(signer->calls()[0].uid, alice);
  EXPECT_EQ(signer->calls()[0].hash, hash);
  EXPECT_EQ(signer->calls()[0].claim, claim);

  // One batch: the row, then the member's temporal row.
  auto batches = renders->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  const auto& upsert = std::get<RenderChange::Upsert>(batches[0][0].change);
  EXPECT_EQ(upsert.hash, hash);
  EXPECT_EQ(upsert.doc_type, "group");
  EXPECT_EQ(cbor::diagnostic(upsert.content),
            R"({"uid": h'a1', "title": "g", "members": [{"userId": h'01', "role": "admin"}], )"
            R"("createdAt": 5000, "updatedAt": 5000, "luid": h'10'})");
  const auto& temporal = std::get<RenderChange::TemporalInsert>(batches[0][1].change);
  EXPECT_EQ(temporal.table, "group_members");
  // The temporal row takes its hash, author and time from the inserted document: addedBy is its
  // uid and addedAt its time of 5000, not the moment of the insert.
  EXPECT_EQ(*temporal.row.find("docHash"), hash_value(hash));
  EXPECT_EQ(*temporal.row.find("addedBy"), Value(alice));
  EXPECT_EQ(*temporal.row.find("addedAt"), Value(5000));
}

TEST_F(StoreFixture, InsertCompletesTypeAndTime) {
  // The type passed to insert wins over the "_type" in the content. A time of 0 counts as a given
  // time and is kept, not filled in.
  const Hash replaced = insert(Document(Map{{"_type", "other"}, {"uid", Value(alice)}, {"time", 0}}));
  EXPECT_EQ(head(replaced).doc.doc_type(), "note");
  EXPECT_EQ(head(replaced).doc.time(), 0u);

  // Taken before the inserts, as the lower bound for the times they fill in.
  const std::uint64_t before = now_ms();
  for (Value time : {Value(-1), Value("soon"), Value(cbor::Null{})}) {
    // A negative number, a text and null are no usable times and are replaced by the current one.
    // The field "n" keeps the three documents apart, which could otherwise get the same
    // millisecond and thus the same hash.
    const Hash h = insert(Document(Map{{"uid", Value(alice)}, {"time", time}, {"n", cbor::diagnostic(time)}}));
    std::optional<std::uint64_t> t = head(h).doc.time();
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, before);
  }
}

TEST_F(StoreFixture, InsertWithoutSignerOrHandler) {
  // Works on the same persistence as the fixture's store, so that the signed insert below meets
  // the tree written here.
  DocumentStore bare(persistence);
  const Hash h = must(bare.insert("note", note(), luid));
  EXPECT_EQ(head(h).doc.get("signed"), nullptr);
  EXPECT_FALSE(log(h).signed_.has_value());
  EXPECT_TRUE(renders->batches().empty());
  // The hash does not depend on the signature: the signed insert finds the
  // same tree and answers its hash.
  EXPECT_EQ(must(store.insert("note", note(), luid)), h);
  // The second insert does not add its signature to the tree that is already held.
  EXPECT_EQ(head(h).doc.get("signed"), nullptr);
}

// One content that insert refuses, with the exact error text it must give. The name also becomes
// the name of the test case.
struct RefusedInsert {
  const char* name;
  Map content;
  const char* message;
};
// Lets GoogleTest print a case by its name in failure messages instead of dumping the bytes of the
// struct.
void PrintTo(const RefusedInsert& c, std::ostream* os) { *os << c.name; }

class InsertRefusals : public StoreFixture, public ::testing::WithParamInterface<RefusedInsert> {};

TEST_P(InsertRefusals, FailWithTheirTextAndStoreNothing) {
  auto result = store.insert("note", Document(Value(GetParam().content)), luid);
  EXPECT_EQ(error_text(result), GetParam().message);
  EXPECT_EQ(persistence->head_count(), 0u);
  EXPECT_EQ(persistence->log_size(), 0u);
  EXPECT_TRUE(renders->batches().empty());
  // The refusal comes before signing, so the signer is not asked about content that will not be
  // stored.
  EXPECT_TRUE(signer->calls().empty());
}

// The paths in the messages join keys and array positions with dots: in RepeatedNestedKey the
// offending map is the second element of "a", hence 'a.1'. Its two entries are equal, and the
// repetition is refused all the same. ShortParent has the right kind of value but 31 bytes instead
// of 32, and is reported by its kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertRefusals,
    ::testing::Values(
        RefusedInsert{"NoUid", Map{{"t", 1}}, "missing required field: uid"},
        RefusedInsert{"TextUid", Map{{"uid", "a1"}}, "missing required field: uid"},
        RefusedInsert{"TextParent", Map{{"uid", bytes({1})}, {"parent", "abc"}},
                      "invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
        RefusedInsert{"ShortParent", Map{{"uid", bytes({1})}, {"parent", Value(cbor::Bytes(31, 1))}},
                      "invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
        // A genesis with edit links would be classified as an edit by peers.
        RefusedInsert{"Prev", Map{{"uid", bytes({1})}, {"prev", Value(cbor::Bytes(32, 1))}},
                      "invalid field shape: a new document must not carry 'prev', which marks an edit"},
        RefusedInsert{"Root", Map{{"uid", bytes({1})}, {"root", "x"}},
                      "invalid field shape: a new document must not carry 'root', which marks an edit"},
        RefusedInsert{"Update", Map{{"uid", bytes({1})}, {"update", Map{}}},
                      "invalid field shape: a new document must not carry 'update', which marks an edit"},
        // What is validated must be what the JSON storage keeps.
        RefusedInsert{"RepeatedTopLevelKey", Map{{"uid", bytes({1})}, {"t", 1}, {"t", 2}},
                      "invalid field shape: map at the document repeats the key 't'"},
        RefusedInsert{"RepeatedNestedKey",
                      Map{{"uid", bytes({1})}, {"a", Array{0, Map{{"k", 1}, {"k", 1}}}}},
                      "invalid field shape: map at 'a.1' repeats the key 'k'"},
        RefusedInsert{"LoneBufKey", Map{{"uid", bytes({1})}, {"b", Map{{"__buf", "00ff"}}}},
                      "invalid field shape: map at 'b' holds only the key '__buf', which reads back as a "
                      "byte string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFixture, InsertChecksTheSchemaAndChildRules) {
  TypeSchema schema;
  schema.name = "note";
  FieldSchema title;
  title.required = true;
  schema.fields.emplace("title", title);
  ASSERT_TRUE(store.register_type_schema(schema, RenderKey::standard(), RenderKey::standard()));
  // The plain note has no title, which the schema just registered requires.
  EXPECT_EQ(error_text(store.insert("note", note(), luid)), "schema validation failed: 1 error(s)");

  // A child is checked against its parent's rules; the same content without
  // a parent is not.
  const Hash parent = insert(Document(Map{{"uid", Value(alice)}, {"title", "p"}, {"write", Map{}}}));
  Document child(Map{{"uid", Value(bob)}, {"parent", hash_value(parent)}});
  EXPECT_EQ(error_text(store.insert("comment", child, luid)),
            "write-rule validation failed: type: Parent has no rules for child type 'comment'");
  EXPECT_EQ(persistence->head_count(), 1u);
  // "comment" has no schema and this one names no parent, so neither check applies and the insert
  // succeeds.
  EXPECT_TRUE(store.insert("comment", Document(Map{{"uid", Value(bob)}}), luid));
}

TEST_F(StoreFixture, InsertReportsLaterFailuresAfterWriting) {
  // Rendering is the last step, so its error reaches the caller although the head and the log
  // entry are already written. Such an error must not be read as nothing having been stored.
  renders->fail_with("table gone");
  auto rendered = store.insert("note", note(), luid);
  EXPECT_EQ(error_text(rendered), "render handler: table gone");
  EXPECT_EQ(persistence->head_count(), 1u);
  EXPECT_EQ(persistence->log_size(), 1u);

  signer->fail_with("no key");
  // The handler is still set to fail, yet the signer's error is the one reported: signing comes
  // before storing and rendering, and the head count stays at 1. The extra field makes this a new
  // document, since one already held would be answered without signing.
  EXPECT_EQ(error_text(store.insert("note", note(Map{{"n", 2}}), luid)), "signer error: no key");
  EXPECT_EQ(persistence->head_count(), 1u);
}

// The same genesis inserted again (same content, same time) succeeds with
// its hash, as callers and peers that insert what they may hold already
// rely on, and leaves its tree as it stands: fresh, edited (the genesis is
// not put back over the edits), deleted, or purged (still banned).
TEST_F(StoreFixture, InsertOfAGenesisHeldAlreadyAnswersItsHashAndLeavesItsTreeAsItIs) {
  // What happens to the tree between the two inserts, and how the second one must be answered.
  struct Case {
    const char* name;
    std::function<void(DocumentStore&, const Hash&)> then;
    const char* refusal;  // with the root's hex in it; none: the hash is answered
  };
  const Case cases[] = {
      {"fresh", [](DocumentStore&, const Hash&) {}, nullptr},
      {"edited",
       [](DocumentStore& s, const Hash& h) {
         ASSERT_TRUE(s.edit(Filter().by_hash(h), Update::from_cbor_map(Map{{"$set", Map{{"t", "new"}}}}).value(),
                            cbor::Bytes{0xa1}));
       },
       nullptr},
      {"deleted", [](DocumentStore& s, const Hash& h) { ASSERT_TRUE(s.delete_(h, cbor::Bytes{0xa1})); }, nullptr},
      {"purged", [](DocumentStore& s, const Hash& h) { ASSERT_TRUE(s.purge(h)); }, "root {} is banned on this node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own persistence and handler, so that no tree carries over. The signer is
    // shared by all cases, which is why its calls are compared with a count taken inside the loop.
    auto memory = std::make_shared<fakes::MemoryPersistence>();
    auto rows = std::make_shared<fakes::RecordingRenderHandler>();
    DocumentStore s = DocumentStore(memory).with_render_handler(rows).with_signer(signer);
    const Document genesis = note(Map{{"t", "old"}});
    const Hash h = must(s.insert("note", genesis, luid));
    c.then(s, h);
    // The head and the trash entry are both recorded. A deleted tree has only the latter and a
    // purged one has neither, and the second insert must not change that.
    auto head_before = memory->find_one(h).value();
    auto trash_before = memory->find_deleted(h).value();
    // The versions the tree's history lists, and the content after each.
    auto versions = [&] {
      std::vector<std::pair<Hash, std::optional<Document>>> out;
      auto history = s.history(h, 100, 0);
      EXPECT_TRUE(history.has_value());
      if (!history || !*history) return out;
      for (std::size_t i = 0; i < (*history)->edits.size(); ++i) {
        out.emplace_back((*history)->edits[i].hash, (*history)->states[i]);
      }
      return out;
    };
    const auto history_before = versions();
    const std::size_t logged = memory->log_size();
    const std::size_t renders_before = rows->batches().size();
    const std::size_t signatures = signer->calls().size();

    // Exactly the same document as before, so the same hash is computed and the tree is found
    // again.
    auto again = s.insert("note", genesis, luid);
    if (c.refusal != nullptr) {
      // The root's hash is known only at run time, so the expected text is a pattern to fill in.
      // fmt::runtime is needed because the pattern comes from a variable and cannot be checked at
      // compile time.
      EXPECT_EQ(error_text(again), fmt::format(fmt::runtime(c.refusal), h.to_hex()));
    } else {
      EXPECT_EQ(error_text(again), "ok");
      // A failed insert falls back to the empty hash, so it shows up as a mismatch and does not
      // end the test run by reading a missing value.
      EXPECT_EQ(again.value_or(Hash{}), h);
    }
    EXPECT_EQ(memory->find_one(h).value(), head_before);
    EXPECT_EQ(memory->find_deleted(h).value(), trash_before);
    // Compared as string_view, since comparing two char pointers would test addresses and not
    // text.
    EXPECT_EQ(memory->is_banned(h).value(), std::string_view(c.name) == "purged");
    EXPECT_EQ(versions(), history_before);
    EXPECT_EQ(memory->log_size(), logged);
    EXPECT_EQ(rows->batches().size(), renders_before) << "nothing rendered again";
    EXPECT_EQ(signer->calls().size(), signatures) << "nothing to sign for a tree held already";
  }
}

// Other bytes logged under the new genesis's hash (a damaged log) are not
// taken for the same document.
TEST_F(StoreFixture, InsertUnderAHashLoggedForOtherBytesIsRefused) {
  const Document genesis = note(Map{{"t", "x"}});
  Document typed = genesis;
  // Insert sets the type before it hashes, so the type has to be set here as well to arrive at the
  // hash it will use.
  typed.set_doc_type("note");
  const Hash h = typed.compute_hash().value();
  LogEntry other;
  other.hash = h;
  other.root = h;
  other.doc_type = "note";
  other.time = 1000;
  other.received_at = 1;
  // A single byte that encodes an empty CBOR map: readable, but not the content whose hash it is
  // logged under.
  other.cbor = {0xa0};
  ASSERT_TRUE(persistence->log_edit(other));
  EXPECT_EQ(error_text(store.insert("note", genesis, luid)), "another version is logged under " + h.to_hex());
  // The conflict is found before a head is written, so the tree does not come into being halfway.
  EXPECT_EQ(persistence->head_count(), 0u);
}

// ---- Reads --------------------------------------------------------------------------

TEST_F(StoreFixture, ReadsSeeCurrentHeadsOnly) {
  // The nested share map gives has_key something to find: it looks for the key "ab12" in the map
  // at the dotted path "share.users".
  const Hash a = insert(note(Map{{"t", "a"}, {"share", Map{{"users", Map{{"ab12", true}}}}}}));
  const Hash b = insert(note(Map{{"t", "b"}}), "task");
  const EditOutcome edited = edit(a, Map{{"$set", Map{{"t", "a2"}}}}, alice);

  EXPECT_EQ(*must(store.get(a))->get("t"), Value("a2"));
  EXPECT_FALSE(must(store.get(edited.hash)).has_value());  // a version, not a document

  auto tasks = must(store.find(Filter().eq("_type", "task")));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, b);
  auto shared = must(store.find(Filter().has_key("share.users", "ab12")));
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].first, a);
  // An empty filter matches all heads. There are two, although the edit has given the first tree a
  // second version.
  EXPECT_EQ(must(store.find(Filter())).size(), 2u);

  // Deleting takes the head out of reach of get, which then answers with no document instead of an
  // error. Restoring brings it back under the same hash.
  must(store.delete_(a, alice));
  EXPECT_FALSE(must(store.get(a)).has_value());
  must(store.restore(a, alice));
  EXPECT_TRUE(must(store.get(a)).has_value());

  // A failing backend must come out as an error, distinct from the empty answer for a document
  // that is not there.
  persistence->fail("find_one", "disk");
  EXPECT_EQ(error_text(store.get(a)), "persistence: backend: disk");
}

}  // namespace
}  // namespace document_store
