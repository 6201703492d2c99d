// The store's interfaces as the test doubles implement them: every
// persistence contract, the parent lookup, render_changes and the fakes.
#include <gtest/gtest.h>

#include <thread>

#include "document-store/persistence.h"
#include "document-store/render_handler.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"
#include "document-store/testing/recording_render_handler.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using fakes::MemoryPersistence;

using testing_util::map;

// Runs the in-memory persistence through heads, log, trash, bans and queries, then tests the
// parent fetcher, render_changes and the signing fakes that work beside it. Small builders fill in
// whole records, and a hash is one byte repeated 32 times, so tests can name keys by number and
// compare complete results. Tests start from a fresh persistence; the query tests share a fixture
// whose save order decides the expected lists. Failures are injected by operation name to show
// where an error is passed on, wrapped or turned into an empty result.
Hash h(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

// The form in which a document refers to another one: a byte string, which is also what by_parent
// compares with.
cbor::Value hash_bytes(const Hash& x) { return cbor::Value::bytes(x.span()); }

// The defaults suit tests that look at the document alone. Replacement tests pass their own luid
// and prev_edit to show that these are replaced too.
StoredDoc head(cbor::Map doc, cbor::Bytes luid = {9}, std::optional<Hash> prev_edit = std::nullopt) {
  return StoredDoc{Document(std::move(doc)), std::move(luid), prev_edit};
}

LogEntry entry(const Hash& hash, const Hash& root, std::optional<Hash> prev, std::uint64_t time,
               std::uint64_t received_at) {
  // The record holds prev before root, while this function takes root before prev. Keep the swap
  // in mind when adding arguments; a genesis is written with hash equal to root and no prev.
  return LogEntry{hash, prev, root, "note", time, received_at, cbor::Bytes{0xa0}, std::nullopt};
}

// Everything but root, group and `by` is fixed, so two entries for one root can be told apart by
// group and `by`.
TrashEntry trashed(const Hash& root, const Hash& group, cbor::Bytes by = {1}) {
  return TrashEntry{root, Document(cbor::Map{{"a", 1}}), {9}, std::nullopt, "note", std::move(by), 77, group};
}

// Keeps the order of the result, so comparisons check the sorting as well as the selection.
std::vector<Hash> keys_of(const std::vector<std::pair<Hash, StoredDoc>>& found) {
  std::vector<Hash> out;
  for (const auto& [k, v] : found) out.push_back(k);
  return out;
}

// ---- heads ---------------------------------------------------------------------

TEST(MemoryHeads, SaveReplacesAndReadsBackThroughJson) {
  MemoryPersistence p;
  ASSERT_TRUE(p.save(h(1), head({{"b", 1}, {"a", cbor::Value(cbor::Bytes{0, 255})}})));
  ASSERT_TRUE(p.save(h(1), head({{"z", 2}}, {7}, h(5))));
  auto found = p.find_one(h(1));
  // Two levels are checked: the outer one says whether storage worked, the inner one whether there
  // is a head for the key.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, head({{"z", 2}}, {7}, h(5)));

  // A cbor::Map can hold "b" twice, but the JSON form cannot, so the value 1 is lost and 3 stays.
  ASSERT_TRUE(p.save(h(2), head({{"b", 1}, {"a", cbor::Value(cbor::Bytes{0, 255})}, {"b", 3}})));
  // As the database gives it back: keys ordered, the last of a repeated key.
  EXPECT_EQ((*p.find_one(h(2)))->doc, Document(cbor::Map{{"a", cbor::Value(cbor::Bytes{0, 255})}, {"b", 3}}));
  // A missing head is a success with an empty inner value, not an error, and removing one succeeds
  // as well.
  EXPECT_FALSE(p.find_one(h(3))->has_value());
  EXPECT_TRUE(p.remove_doc(h(3)).has_value());
}

TEST(MemoryHeads, UnconvertibleDocumentIsRefused) {
  MemoryPersistence p;
  // A tagged value has no JSON form here. The save must fail before it stores anything, which the
  // head count of 0 confirms.
  auto r = p.save(h(1), head({{"t", cbor::Value::tag(1, 2)}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "backend: doc to json: unsupported value: tag 1");
  EXPECT_EQ(p.head_count(), 0u);
}

TEST(MemoryHeads, FindDocIsFindOneReduced) {
  MemoryPersistence p;
  ASSERT_TRUE(p.save(h(1), head({{"a", 1}})));
  EXPECT_EQ(*p.find_doc(h(1)), Document(cbor::Map{{"a", 1}}));
  EXPECT_FALSE(p.find_doc(h(2))->has_value());
  // The failure is set on find_one, yet find_doc reports it: the one is built on the other, so
  // both fail alike.
  p.fail("find_one", "disk on fire");
  EXPECT_EQ(p.find_doc(h(1)).error(), PersistenceError::backend("disk on fire"));
}

// ---- log -----------------------------------------------------------------------

TEST(MemoryLog, FirstWriteWins) {
  MemoryPersistence p;
  ASSERT_TRUE(p.log_edit(entry(h(1), h(1), std::nullopt, 5, 10)));
  // Same hash but another root, predecessor and times, so an overwrite would show in the
  // comparison. The second write still reports success.
  LogEntry other = entry(h(1), h(9), h(8), 6, 11);
  ASSERT_TRUE(p.log_edit(other));
  EXPECT_EQ(*p.get_log(h(1)), entry(h(1), h(1), std::nullopt, 5, 10));
  EXPECT_FALSE(p.get_log(h(2))->has_value());
}

TEST(MemoryLog, VersionsByTimeGenesisFirst) {
  MemoryPersistence p;
  // Hashes chosen so that map order would put the edit first.
  ASSERT_TRUE(p.log_edit(entry(h(9), h(9), std::nullopt, 5, 1)));  // genesis
  ASSERT_TRUE(p.log_edit(entry(h(2), h(9), h(9), 5, 2)));          // edit at the same time
  // Time comes first in the ordering and being the genesis just breaks ties. Time 4 therefore
  // precedes the genesis at 5, which in turn precedes the edit at 5: h(1), h(9), h(2).
  ASSERT_TRUE(p.log_edit(entry(h(1), h(9), h(2), 4, 3)));          // an earlier time
  ASSERT_TRUE(p.log_edit(entry(h(3), h(4), std::nullopt, 1, 1)));  // another tree
  auto versions = p.versions_for_root(h(9));
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].hash, h(1));
  EXPECT_EQ((*versions)[1].hash, h(9));
  EXPECT_EQ((*versions)[2].hash, h(2));
}

TEST(MemoryLog, ChangesSinceAreStrict) {
  MemoryPersistence p;
  // The last two arguments are the version's own time and the time it was received. They run in
  // different orders here, so the test shows which one is used.
  ASSERT_TRUE(p.log_edit(entry(h(1), h(1), std::nullopt, 1, 30)));
  ASSERT_TRUE(p.log_edit(entry(h(2), h(1), h(1), 2, 20)));
  ASSERT_TRUE(p.log_edit(entry(h(3), h(1), h(2), 3, 25)));
  // Received times are 30, 20 and 25. The entry at exactly 20 is left out, and the rest come by
  // received time: h(3) at 25, then h(1) at 30.
  auto changes = p.changes_for_root_since(h(1), 20);
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].hash, h(3));
  EXPECT_EQ((*changes)[1].hash, h(1));

  // Given the root, this removes the edits along with the genesis.
  ASSERT_TRUE(p.remove_log_chain(h(1)));
  EXPECT_EQ(p.log_size(), 0u);
}

// ---- trash and bans --------------------------------------------------------------

TEST(MemoryTrash, SaveAgainReplacesAndMovesGroup) {
  MemoryPersistence p;
  EXPECT_FALSE(p.find_deleted(h(1))->has_value());
  ASSERT_TRUE(p.save_deleted(trashed(h(1), h(10))));
  ASSERT_TRUE(p.save_deleted(trashed(h(2), h(10))));
  // Trashing the same root again moves it from group 10 to group 11. The total stays at 2, and
  // group 10 keeps h(2) alone.
  ASSERT_TRUE(p.save_deleted(trashed(h(1), h(11), {2})));
  EXPECT_EQ(*p.find_deleted(h(1)), trashed(h(1), h(11), {2}));
  EXPECT_EQ(p.list_deleted_group(h(10))->size(), 1u);
  EXPECT_EQ(p.list_deleted_group(h(11))->front().root, h(1));
  EXPECT_EQ(p.list_all_deleted()->size(), 2u);
  EXPECT_TRUE(p.list_deleted_group(h(12))->empty());
  ASSERT_TRUE(p.remove_deleted(h(1)));
  // Removing an entry that is already gone succeeds, so callers may repeat the step.
  ASSERT_TRUE(p.remove_deleted(h(1)));
  EXPECT_EQ(p.list_all_deleted()->size(), 1u);
}

TEST(MemoryBans, IndependentOfTrash) {
  MemoryPersistence p;
  EXPECT_TRUE(p.list_banned()->empty());
  ASSERT_TRUE(p.save_deleted(trashed(h(1), h(10))));
  ASSERT_TRUE(p.ban(h(1)));
  // A second ban succeeds and adds no second entry, as the one-element list below shows.
  ASSERT_TRUE(p.ban(h(1)));
  EXPECT_TRUE(*p.is_banned(h(1)));
  EXPECT_TRUE(p.find_deleted(h(1))->has_value());
  // Taking the root out of the trash must not lift its ban; that needs unban.
  ASSERT_TRUE(p.remove_deleted(h(1)));
  EXPECT_TRUE(*p.is_banned(h(1)));
  EXPECT_EQ(*p.list_banned(), std::vector<Hash>{h(1)});
  ASSERT_TRUE(p.unban(h(1)));
  EXPECT_FALSE(*p.is_banned(h(1)));
  // Lifting a ban that was never set is a success too.
  EXPECT_TRUE(p.unban(h(2)).has_value());
}

// ---- queries -----------------------------------------------------------------------

struct FindCase {
  const char* name;
  Filter filter;
  std::vector<Hash> expected;  // newest first-saved first
};
// Prints the row's name on failure instead of the bytes of the struct.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// Serves both the table of predicates and the paging test. Each test gets its own instance, so no
// saved head carries over.
class MemoryFind : public ::testing::TestWithParam<FindCase> {
 protected:
  // Must not call GetParam(), because the paging test uses this fixture through TEST_F and has no
  // parameter.
  void SetUp() override {
    // Saved in the order 1, 2, 3; head 1 saved again later keeps its place.
    ASSERT_TRUE(p_.save(h(1), head({{"_type", "note"},
                                     {"n", 1},
                                     {"flag", true},
                                     {"parent", hash_bytes(h(7))},
                                     {"x", 1.5},
                                     {"share", map({{"users", map({{"ab12", true}, {"cd34", cbor::Value()}})}})},
                                     {"m", map({{"0", "zero"}})}},
                                    {1}, h(5))));
    // "gone" is stored here as null and is absent from the other two heads, so the IsNull row
    // covers both cases with one filter.
    ASSERT_TRUE(p_.save(h(2), head({{"_type", "task"}, {"n", 2}, {"gone", cbor::Value()}}, {2})));
    ASSERT_TRUE(p_.save(h(3), head({{"_type", "note"}, {"n", 3}, {"parent", hash_bytes(h(7))}}, {1})));
    // Saves the head back unchanged. If that counted as a new first save, h(1) would lead the
    // lists instead of ending them.
    auto again = p_.find_one(h(1));
    ASSERT_TRUE(again.has_value() && again->has_value());
    ASSERT_TRUE(p_.save(h(1), **again));
  }
  MemoryPersistence p_;
};

TEST_P(MemoryFind, Selects) {
  auto found = p_.find_docs(GetParam().filter);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(keys_of(*found), GetParam().expected);
}

// Equality with a float or a null selects nothing, even where the stored value is the same; IsNull
// is the way to ask for null. In the list {3, 1.0, 2} the float does not select n = 1, and the
// result follows save order, not list order. HasKey needs a non-null value, so "cd34" is not
// found. "hash" is compared with the key a head is saved under, so text there selects nothing,
// whereas match_filter lets such a predicate pass.
INSTANTIATE_TEST_SUITE_P(
    Predicates, MemoryFind,
    ::testing::Values(
        FindCase{"EmptySelectsAll", Filter(), {h(3), h(2), h(1)}},
        FindCase{"EqText", Filter().eq("_type", "note"), {h(3), h(1)}},
        FindCase{"EqInteger", Filter().eq("n", 2), {h(2)}},
        FindCase{"EqBool", Filter().eq("flag", true), {h(1)}},
        FindCase{"EqFloatSelectsNothing", Filter().eq("x", 1.5), {}},
        FindCase{"EqNullSelectsNothing", Filter().eq("gone", cbor::Value()), {}},
        FindCase{"ByParent", Filter().by_parent(h(7)), {h(3), h(1)}},
        FindCase{"ByHashIsTheKey", Filter().by_hash(h(2)), {h(2)}},
        FindCase{"HashWithTextSelectsNothing", Filter().eq("hash", "x"), {}},
        FindCase{"Luid", Filter().eq("luid", cbor::Value(cbor::Bytes{1})), {h(3), h(1)}},
        FindCase{"PrevEditIsNull", Filter().with(FilterPredicate::is_null("prev_edit")), {h(3), h(2)}},
        FindCase{"PrevEditEq", Filter().eq("prev_edit", hash_bytes(h(5))), {h(1)}},
        FindCase{"IsNullAbsentOrNull", Filter().with(FilterPredicate::is_null("gone")), {h(3), h(2), h(1)}},
        FindCase{"IsNullPresent", Filter().with(FilterPredicate::is_null("n")), {}},
        FindCase{"HasKeyNonNull", Filter().has_key("share.users", "ab12"), {h(1)}},
        FindCase{"HasKeyNullValue", Filter().has_key("share.users", "cd34"), {}},
        FindCase{"InOneOf", Filter().with(FilterPredicate::in("n", {3, 1.0, 2})), {h(3), h(2)}},
        FindCase{"InEmpty", Filter().with(FilterPredicate::in("n", {})), {}},
        FindCase{"DigitSegmentIsAKey", Filter().eq("m.0", "zero"), {h(1)}},
        FindCase{"Conjunction", Filter().eq("_type", "note").eq("n", 3), {h(3)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryFind, PagesNewestFirstSaved) {
  // The limit comes first, then the offset. Of h(3), h(2), h(1) one is skipped and two are
  // returned.
  auto page = p_.find_docs_page(Filter(), 2, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(keys_of(*page), (std::vector<Hash>{h(2), h(1)}));
  EXPECT_TRUE(p_.find_docs_page(Filter(), 0, 0)->empty());
  // An offset equal to the number of heads gives an empty page, not an error.
  EXPECT_TRUE(p_.find_docs_page(Filter(), 5, 3)->empty());
  // The largest limit simply returns all three heads.
  EXPECT_EQ(keys_of(*p_.find_docs_page(Filter(), UINT64_MAX, 0)).size(), 3u);
}

TEST(MemoryChildCounts, PerTypeOrderedUntypedFirst) {
  MemoryPersistence p;
  // Without a type the document has no "_type" key at all, and such children are counted under the
  // empty string.
  auto child = [](std::optional<const char*> type) {
    cbor::Map m{{"parent", hash_bytes(h(7))}};
    if (type) m.emplace_back("_type", *type);
    return head(std::move(m));
  };
  ASSERT_TRUE(p.save(h(1), child("b")));
  ASSERT_TRUE(p.save(h(2), child("a")));
  ASSERT_TRUE(p.save(h(3), child(std::nullopt)));
  ASSERT_TRUE(p.save(h(4), child("a")));
  // Has type "a" but no parent, so it must stay out of the count; otherwise "a" would reach 3.
  ASSERT_TRUE(p.save(h(5), head({{"_type", "a"}})));
  auto counts = p.child_type_counts(h(7));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"", 1}, {"a", 2}, {"b", 1}}));
}

TEST(MemoryFailures, InjectedAndCounted) {
  MemoryPersistence p;
  p.fail("log_edit", "read-only");
  auto r = p.log_edit(entry(h(1), h(1), std::nullopt, 1, 1));
  ASSERT_FALSE(r.has_value());
  // Each layer adds its prefix: the persistence error gives "backend: " and the store error puts
  // "persistence: " before it.
  EXPECT_EQ(StoreError(r.error()).message(), "persistence: backend: read-only");
  // A call is counted even when the injected failure ends it.
  EXPECT_EQ(p.calls("log_edit"), 1u);
  p.clear_failures();
  EXPECT_TRUE(p.log_edit(entry(h(1), h(1), std::nullopt, 1, 1)).has_value());
}

TEST(MemoryConcurrency, ParallelWritersAllLand) {
  MemoryPersistence p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 50; ++i) {
        std::array<std::uint8_t, 32> b{};
        // Thread and loop number go into separate bytes, so no two writers share a key and 4 times
        // 50 saves must leave 200 heads.
        b[0] = static_cast<std::uint8_t>(t);
        b[1] = static_cast<std::uint8_t>(i);
        (void)p.save(Hash(b), head({{"i", i}}));
        (void)p.find_docs(Filter().eq("i", i));
      }
    });
  }
  // The threads hold a reference to p, so they have to end before the count is read and before p
  // is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.head_count(), 200u);
}

// ---- parent lookup -----------------------------------------------------------------

TEST(StorageParentFetcherTest, WrongLengthNeverTouchesStorage) {
  auto p = std::make_shared<MemoryPersistence>();
  StorageParentFetcher fetcher(p);
  // A hash has 32 bytes. One byte less or more is turned away before the lookup, which the call
  // count of 0 proves.
  EXPECT_FALSE(fetcher.fetch(cbor::Bytes(31, 1)).has_value());
  EXPECT_FALSE(fetcher.fetch(cbor::Bytes(33, 1)).has_value());
  EXPECT_EQ(p->calls("find_one"), 0u);
}

TEST(StorageParentFetcherTest, MissingOrFailingGivesNone) {
  auto p = std::make_shared<MemoryPersistence>();
  StorageParentFetcher fetcher(p);
  EXPECT_FALSE(fetcher.fetch(h(1).span()).has_value());
  ASSERT_TRUE(p->save(h(1), head({{"a", 1}})));
  // The head exists by now, so the empty result can come from the failure alone. The fetcher gives
  // no error, so its caller cannot tell a broken storage from a missing parent.
  p->fail("find_one", "broken");
  EXPECT_FALSE(fetcher.fetch(h(1).span()).has_value());
}

TEST(StorageParentFetcherTest, SetsHashToTheParent) {
  auto p = std::make_shared<MemoryPersistence>();
  // The stored document carries a "hash" of its own, h(2). The fetched one must name the key it
  // was found under, h(1), so the field is replaced.
  ASSERT_TRUE(p->save(h(1), head({{"hash", hash_bytes(h(2))}, {"a", 1}})));
  // Has no "hash" field, to show that the fetcher adds one as well as replacing one.
  ASSERT_TRUE(p->save(h(3), head({{"a", 1}})));
  StorageParentFetcher fetcher(p);
  EXPECT_EQ(*fetcher.fetch(h(1).span()), Document(cbor::Map{{"a", 1}, {"hash", hash_bytes(h(1))}}));
  EXPECT_EQ(*fetcher.fetch(h(3).span()), Document(cbor::Map{{"a", 1}, {"hash", hash_bytes(h(3))}}));
}

// ---- rendering ---------------------------------------------------------------------

TEST(RenderChanges, EmptyBatchOrNoHandlerSucceeds) {
  fakes::RecordingRenderHandler handler;
  // Any call to the handler would now fail, so success with an empty batch shows that it was not
  // called.
  handler.fail_with("never called");
  EXPECT_TRUE(render_changes(&handler, {}).has_value());
  EXPECT_TRUE(handler.batches().empty());
  // Without a handler a non-empty batch succeeds too, and its changes go nowhere.
  EXPECT_TRUE(render_changes(nullptr, {RenderChange::Delete{"note", h(1)}}).has_value());
}

TEST(RenderChanges, PassesTheBatchAndWrapsFailure) {
  fakes::RecordingRenderHandler handler;
  std::vector<RenderChange> batch{RenderChange::Upsert{map({{"a", 1}}), h(1), "note"},
                                  RenderChange::TemporalArchive{"t", h(1), "id", 5, 9, std::nullopt}};
  ASSERT_TRUE(render_changes(&handler, batch).has_value());
  // The handler is called once with the whole batch in order, not once for each change.
  EXPECT_EQ(handler.batches(), std::vector<std::vector<RenderChange>>{batch});

  handler.fail_with("no such table");
  auto r = render_changes(&handler, batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "render handler: no such table");
  // The failed call was recorded as well: two changes from each of the two calls make 4.
  EXPECT_EQ(handler.changes().size(), 4u);
}

// ---- signing fakes -----------------------------------------------------------------

TEST(FakeSigning, SignsAndVerifies) {
  fakes::FakeSigner signer;
  fakes::FakeVerifier verifier;
  const cbor::Bytes uid{1, 2};
  const cbor::Bytes claim{0xa0};
  auto sig = signer.sign(uid, h(1), claim);
  ASSERT_TRUE(sig.has_value());
  // By default the signature does not carry the claim, so the verifier is handed it separately.
  EXPECT_FALSE(sig->claim.has_value());
  EXPECT_EQ(sig->uid, uid);
  EXPECT_EQ(verifier.verify(uid, h(1), *sig, claim, {}), VerifyOutcome::Valid);
  // Another hash, and on the next line another claim, each make the same signature invalid, so it
  // is bound to both.
  EXPECT_EQ(verifier.verify(uid, h(2), *sig, claim, {}), VerifyOutcome::Invalid);
  EXPECT_EQ(verifier.verify(uid, h(1), *sig, cbor::Bytes{0x80}, {}), VerifyOutcome::Invalid);
  // The signer {1, 2} is not in this list, so the signature that was valid above now gives
  // UnknownSigner.
  verifier.set_known_signers({cbor::Bytes{3}});
  EXPECT_EQ(verifier.verify(uid, h(1), *sig, claim, {}), VerifyOutcome::UnknownSigner);
  // All four checks are recorded, whatever their outcome.
  EXPECT_EQ(verifier.calls().size(), 4u);

  signer.set_include_claim(true);
  signer.set_signer_id(cbor::Bytes{7});
  EXPECT_EQ(signer.sign(uid, h(1), claim)->claim, claim);
  signer.fail_with("core unreachable");
  auto failed = signer.sign(uid, h(1), claim);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(StoreError::signer(failed.error()).message(), "signer error: core unreachable");
  // Two signatures were made and one attempt failed; the fake records the failed one too.
  EXPECT_EQ(signer.calls().size(), 3u);
  // Pins the number behind the enumerator, so reordering the enum makes this test fail.
  EXPECT_EQ(static_cast<int>(VerifyOutcome::UnknownSigner), 2);
}

}  // namespace
}  // namespace document_store
