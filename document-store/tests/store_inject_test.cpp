// DocumentStore: inbound versions: the outcomes of inject, the merge of
// edits, tombstones and restores that arrive out of order, and the per-tree
// queue.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <random>
#include <thread>

#include "document-store/internal/json.h"
#include "document-store/internal/render_flat.h"
#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

std::string rejected(const std::string& text) { return "rejected: " + text; }

Value delete_marker() { return Map{{"$delete", true}}; }

// ---- Genesis versions and the checks before any merge -----------------------------

TEST(Inject, GenesisIsStoredLoggedAndRendered) {
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"title", "x"}});
  SyncItem item = a.item(g);
  // The item's own hash, time and receive time are not taken over.
  item.hash = Hash{};
  item.time = 1;
  item.received_at = 2;
  const std::uint64_t before = now_ms();
  EXPECT_EQ(b.store.inject(item, b.luid).describe(), "accepted");

  const StoredDoc head = b.head(g).value();
  // As stored: the version's own entries (the storage orders the keys).
  const Document version = Document::from_cbor(item.data).value();
  EXPECT_EQ(cbor_to_json_string(head.doc.value()).value(), cbor_to_json_string(version.value()).value());
  EXPECT_EQ(head.doc.get("signed"), nullptr);
  EXPECT_EQ(head.luid, b.luid);
  EXPECT_EQ(head.prev_edit, g);
  const LogEntry entry = b.log(g);
  EXPECT_EQ(entry.hash, g);
  EXPECT_EQ(entry.root, g);
  EXPECT_FALSE(entry.prev);
  EXPECT_EQ(entry.doc_type, "note");
  EXPECT_EQ(entry.time, 1000u);
  EXPECT_GE(entry.received_at, before);
  EXPECT_EQ(entry.cbor, item.data);
  EXPECT_EQ(entry.signed_, a.log(g).signed_);
  const auto batches = b.renders->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at(0), RenderChange(RenderChange::Upsert{
                                  render_flat(version, RenderKey::standard(), RenderKey::standard(), 1000, b.luid),
                                  g, "note"}));
  // The verifier saw the create claim over the version's own time.
  EXPECT_EQ(b.verifier->calls().at(0).claim, build_claim(ClaimIntent::create("note"), 1000).value());

  // Once logged, a version is a duplicate before anything else is looked at.
  ASSERT_TRUE(b.persistence->ban(g));
  EXPECT_EQ(b.take(a, g).describe(), "already present");
  EXPECT_EQ(b.verifier->calls().size(), 1u);
}

TEST(Inject, SignatureOutcomes) {
  Node a(1);
  const Hash g = a.insert();
  const SyncItem good = a.item(g);
  struct Case {
    const char* name;
    SyncItem item;
    std::string outcome;
    bool only_alice_known = false;
  };
  std::vector<Case> cases;
  {
    SyncItem it = good;
    it.signed_.reset();
    cases.push_back({"no signed", it, rejected("invalid signature")});
    it.signed_ = std::vector<Signature>{};
    cases.push_back({"empty signed", it, rejected("invalid signature")});
  }
  {
    SyncItem it = good;
    (*it.signed_)[0].sign[0] ^= 1;
    cases.push_back({"tampered", it, rejected("invalid signature")});
  }
  {
    SyncItem it = good;
    Signature stranger{kBob, cbor::Bytes{9}, fakes::kFakeAlgo, cbor::Bytes{1}, std::nullopt};
    it.signed_->push_back(stranger);
    cases.push_back({"second signer unknown", it, "unknown signer " + bytes_to_lower_hex(kBob) + "/09", true});
  }
  // Every signature verifies, but none is by the author the version names:
  // anyone could otherwise sign a version in someone else's name.
  cases.push_back({"signed by another than the author",
                   signed_item(Map{{"_type", "note"}, {"uid", Value(kAlice)}, {"time", 1000}}, kBob,
                               ClaimIntent::create("note"), 1000),
                   rejected("no valid signature by the version's uid")});
  for (Case& c : cases) {
    Node b(2);
    if (c.only_alice_known) b.verifier->set_known_signers({kAlice});
    EXPECT_EQ(b.store.inject(c.item, b.luid).describe(), c.outcome) << c.name;
    EXPECT_EQ(b.persistence->head_count(), 0u) << c.name;
    EXPECT_EQ(b.persistence->log_size(), 0u) << c.name;
  }
}

TEST(Inject, RefusedWithoutAVerifier) {
  Node a(1);
  const Hash g = a.insert();
  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  DocumentStore unverified(persistence);
  EXPECT_EQ(unverified.inject(a.item(g), {2}).describe(),
            rejected("no signature verifier: inbound versions cannot be checked"));
  EXPECT_EQ(persistence->log_size(), 0u);
}

TEST(Inject, DataMustBeOneMap) {
  Node b(2);
  SyncItem array_item;
  array_item.data = cbor::encode(Value(Array{1}));
  EXPECT_EQ(b.store.inject(array_item, b.luid).describe(),
            "failed: document: document must be a CBOR map at the top level");
  EXPECT_EQ(b.persistence->calls("get_log"), 0u);

  // Bytes after the map would be signed and hashed but never validated or
  // stored; the version is refused, signature and all.
  SyncItem trailing = signed_item(Map{{"_type", "note"}, {"uid", Value(kAlice)}, {"time", 5}}, kAlice,
                                  ClaimIntent::create("note"), 5);
  trailing.data.push_back(0x00);
  trailing.hash = Hash::of_bytes(trailing.data);
  (*trailing.signed_)[0].sign = fakes::fake_signature_bytes(
      kAlice, trailing.hash, build_claim(ClaimIntent::create("note"), 5).value());
  const std::string outcome = b.store.inject(trailing, b.luid).describe();
  EXPECT_EQ(outcome.rfind("failed: document: cbor: decode:", 0), 0u) << outcome;
  EXPECT_EQ(b.persistence->log_size(), 0u);
}

TEST(Inject, GenesisChecks) {
  Node b(2);
  // Without `_type` no create claim can be built.
  EXPECT_EQ(b.store.inject(signed_item(Map{{"uid", Value(kAlice)}, {"time", 5}}, kAlice, ClaimIntent::create(""), 5),
                           b.luid)
                .describe(),
            "failed: missing required field: _type");

  // Without `time` the claim carries 0 and the records the local clock.
  const std::uint64_t before = now_ms();
  SyncItem timeless = signed_item(Map{{"_type", "note"}, {"uid", Value(kAlice)}}, kAlice, ClaimIntent::create("note"), 0);
  EXPECT_EQ(b.store.inject(timeless, b.luid).describe(), "accepted");
  EXPECT_GE(b.log(timeless.hash).time, before);

  // The type's schema.
  TypeSchema schema;
  schema.name = "task";
  FieldSchema title;
  title.required = true;
  schema.fields.emplace("title", title);
  ASSERT_TRUE(b.store.register_type_schema(schema, RenderKey::standard(), RenderKey::standard()));
  EXPECT_EQ(b.store.inject(signed_item(Map{{"_type", "task"}, {"uid", Value(kAlice)}, {"time", 5}}, kAlice,
                                       ClaimIntent::create("task"), 5),
                           b.luid)
                .describe(),
            rejected("inbound genesis schema validation failed: 1 error(s)"));

  // A child against its parent's child rules (here: none for its type).
  const Hash parent = timeless.hash;
  SyncItem child = signed_item(Map{{"_type", "comment"}, {"uid", Value(kAlice)}, {"time", 6},
                                   {"parent", Value::bytes(parent.span())}},
                               kAlice, ClaimIntent::create("comment"), 6);
  EXPECT_EQ(b.store.inject(child, b.luid).describe(), rejected("child-doc validation failed: 1 error(s)"));

  // A repeated key would be checked as its first value and stored as its last.
  SyncItem repeated = signed_item(Map{{"_type", "note"}, {"uid", Value(kAlice)}, {"time", 7}, {"a", 1}, {"a", 2}},
                                  kAlice, ClaimIntent::create("note"), 7);
  EXPECT_EQ(b.store.inject(repeated, b.luid).describe(),
            rejected("inbound version cannot be stored faithfully: map at the document repeats the key 'a'"));
}

// A peer's version whose content no node can store as written is refused,
// whether its genesis holds it or an edit would set it.
TEST(Inject, ContentThatCannotBeStoredAsWrittenIsRefused) {
  const cbor::i128 two64 = static_cast<cbor::i128>(1) << 64;
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"n", 0}}, 1000);
  b.take_all(a, {g});
  const auto edit_setting = [&](Value value, std::uint64_t time) {
    return signed_item(Map{{"root", Value::bytes(g.span())},
                           {"prev", Value::bytes(g.span())},
                           {"uid", Value(kAlice)},
                           {"time", time},
                           {"_type", "note"},
                           {"update", set_of("v", std::move(value))}},
                       kAlice, ClaimIntent::edit(g), time);
  };
  struct Case {
    const char* name;
    SyncItem item;
    const char* reason;
  } cases[] = {
      {"KeyWithAt", edit_setting(Map{{"bob@example.org", true}}, 1010),
       "the value of $set.v holds the key 'bob@example.org': keys inside values cannot hold '@' or ':'"},
      {"KeyWithColon", edit_setting(Array{Map{{"x:y", 1}}}, 1011),
       "the value of $set.v holds the key 'x:y': keys inside values cannot hold '@' or ':'"},
      {"EditBeyond64Bits", edit_setting(Value(two64), 1012),
       "the integer 18446744073709551616 at 'v' does not fit in 64 bits"},
      {"GenesisBeyond64Bits",
       signed_item(Map{{"_type", "note"}, {"uid", Value(kAlice)}, {"time", 9}, {"big", Value(-two64 - 1)}}, kAlice,
                   ClaimIntent::create("note"), 9),
       "the integer -18446744073709551617 at 'big' does not fit in 64 bits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.store.inject(c.item, b.luid).describe(),
              rejected(std::string("inbound version cannot be stored faithfully: ") + c.reason))
        << c.name;
    EXPECT_FALSE(b.logged(c.item.hash)) << c.name;
  }
  EXPECT_EQ(b.field(g, "v"), Value("<absent>"));
}

TEST(Inject, BannedRoot) {
  Node a(1), b(2);
  const Hash g = a.insert();
  const Hash e = a.edit(g, set_of("title", "t"), 2000);
  ASSERT_TRUE(b.persistence->ban(g));
  EXPECT_EQ(b.take(a, g).describe(), rejected("root " + g.to_hex() + " is banned on this node"));
  EXPECT_EQ(b.take(a, e).describe(), rejected("root " + g.to_hex() + " is banned on this node"));
}

TEST(Inject, EnvelopeWithoutRootIsCheckedUnderItsTree) {
  // An edit that names its tree only through `prev` is merged into that
  // tree, so the ban of that tree must stop it too.
  Node a(1), b(2);
  const Hash g = a.insert();
  b.take_all(a, {g});
  ASSERT_TRUE(b.persistence->ban(g));
  SyncItem edit = signed_item(Map{{"prev", Value::bytes(g.span())},
                                  {"uid", Value(kAlice)},
                                  {"time", 2000},
                                  {"_type", "note"},
                                  {"update", set_of("title", "sneaked in")}},
                              kAlice, ClaimIntent::edit(g), 2000);
  EXPECT_EQ(b.store.inject(edit, b.luid).describe(), rejected("root " + g.to_hex() + " is banned on this node"));
  EXPECT_EQ(b.field(g, "title"), Value("<absent>"));
}

TEST(Inject, TreeQueuesAreDroppedWhenUnused) {
  Node a(1), b(2);
  for (int i = 0; i < 5; ++i) {
    const Hash g = a.insert(Map{{"n", i}});
    b.take_all(a, {g, a.edit(g, set_of("n", i + 1), 2000)});
  }
  EXPECT_EQ(a.store.tree_lock_count(), 0u);
  EXPECT_EQ(b.store.tree_lock_count(), 0u);
}

// Once armed, holds the first caller of pass() until released, to keep one
// write inside its tree's lock; counts the calls made while armed.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    if (armed_) ++calls_;
    if (armed_ && !entered_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// A verifier that passes the gate before each check: holds an injection.
class GateVerifier final : public Verifier, public Gate {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                       std::span<const std::uint8_t> claim, std::span<const std::uint8_t> data) override {
    pass();
    return inner_.verify(uid, hash, signature, claim, data);
  }

 private:
  fakes::FakeVerifier inner_;
};

// A signer that passes the gate before each signature: holds a local write.
class GateSigner final : public Signer, public Gate {
 public:
  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                             std::span<const std::uint8_t> claim) override {
    pass();
    return inner_.sign(uid, hash, claim);
  }

 private:
  fakes::FakeSigner inner_;
};

// Records every tree whose lock a write of `store` found busy, so a test can
// wait, with a deadline, until a writer is known to be blocked on it.
class LockWaits {
 public:
  explicit LockWaits(DocumentStore& store) {
    store.set_lock_wait_hook([this](const Hash& root) {
      std::lock_guard lock(mu_);
      waited_.push_back(root);
      cv_.notify_all();
    });
  }
  bool wait_for(const Hash& root) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120),
                        [&] { return std::find(waited_.begin(), waited_.end(), root) != waited_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Hash> waited_;
};

TEST(Inject, InjectionsIntoOneTreeAreSerialised) {
  Node a(1);
  const Hash g = a.insert(Map{{"log", Array{}}});
  const Hash e1 = a.edit(g, push_of("log", "e1"), 2000);
  const Hash e2 = a.edit(g, push_of("log", "e2"), 3000);

  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  auto gate = std::make_shared<GateVerifier>();
  DocumentStore sink = DocumentStore(persistence).with_verifier(gate);
  LockWaits waits(sink);
  ASSERT_TRUE(sink.inject(a.item(g), {2}).is_accepted());

  gate->arm();
  std::string first, second;
  std::thread t1([&] { first = sink.inject(a.item(e1), {2}).describe(); });
  gate->wait_entered();
  const std::size_t logs_read = persistence->calls("get_log");
  std::thread t2([&] { second = sink.inject(a.item(e2), {2}).describe(); });
  // The second injection finds the tree's lock held by the first, which
  // sits inside it, and has not looked at the log.
  EXPECT_TRUE(waits.wait_for(g));
  EXPECT_EQ(persistence->calls("get_log"), logs_read);
  EXPECT_EQ(gate->calls(), 1);
  gate->release();
  t1.join();
  t2.join();
  EXPECT_EQ(first, "accepted");
  EXPECT_EQ(second, "accepted");
  auto head = persistence->find_one(g);
  EXPECT_EQ(*(*head)->doc.get("log"), Value(Array{"e1", "e2"}));
  EXPECT_EQ(sink.tree_lock_count(), 0u);
}

TEST(Inject, PurgeWaitsForAnInjectionIntoTheTree) {
  Node a(1);
  const Hash g = a.insert(Map{{"log", Array{}}});
  const Hash e1 = a.edit(g, push_of("log", "e1"), 2000);

  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  auto gate = std::make_shared<GateVerifier>();
  DocumentStore sink = DocumentStore(persistence).with_verifier(gate);
  LockWaits waits(sink);
  ASSERT_TRUE(sink.inject(a.item(g), {2}).is_accepted());

  // The injection has passed the ban check and waits inside the lock; the
  // purge must not remove the tree under it, or its save would bring the
  // tree back live.
  gate->arm();
  std::string injected;
  std::thread t1([&] { injected = sink.inject(a.item(e1), {2}).describe(); });
  gate->wait_entered();
  std::expected<std::vector<Hash>, StoreError> purged;
  std::thread t2([&] { purged = sink.purge(g); });
  EXPECT_TRUE(waits.wait_for(g));
  gate->release();
  t1.join();
  t2.join();
  EXPECT_EQ(injected, "accepted");
  ASSERT_TRUE(purged.has_value()) << purged.error().message();
  EXPECT_EQ(*purged, std::vector<Hash>{g});
  EXPECT_FALSE(persistence->find_one(g).value().has_value());
  EXPECT_TRUE(persistence->versions_for_root(g).value().empty());
  EXPECT_TRUE(persistence->is_banned(g).value());
  // Offered again, the edit finds the ban.
  EXPECT_EQ(sink.inject(a.item(e1), {2}).describe(), rejected("root " + g.to_hex() + " is banned on this node"));
}

TEST(Inject, DeletingAParentWaitsForAnEditOfItsChild) {
  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  auto gate = std::make_shared<GateSigner>();
  DocumentStore store = DocumentStore(persistence).with_signer(gate);
  LockWaits waits(store);
  auto insert = [&](Map m) { return store.insert("note", Document(Value(std::move(m))), {1}).value(); };
  const Hash parent = insert(Map{{"uid", Value(kAlice)}, {"time", 1000}, {"write", open_parent_rules("note")}});
  const Hash child = insert(Map{{"uid", Value(kAlice)},
                                {"time", 1001},
                                {"parent", Value::bytes(parent.span())},
                                {"write", open_rules()},
                                {"title", "old"}});

  // The child's edit holds the child's lock while it signs.
  gate->arm();
  std::thread t1([&] {
    auto update = Update::from_cbor_map(set_of("title", "new")).value();
    EXPECT_TRUE(store.edit_at(Filter().by_hash(child), update, kAlice, 2000).has_value());
  });
  gate->wait_entered();
  std::expected<std::vector<Hash>, StoreError> deleted;
  std::thread t2([&] { deleted = store.delete_(parent, kAlice); });
  EXPECT_TRUE(waits.wait_for(child));
  gate->release();
  t1.join();
  t2.join();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->size(), 2u);
  // The trash holds the child as edited, and no head was left behind, so
  // the restore brings back the newer content.
  EXPECT_FALSE(persistence->find_one(child).value().has_value());
  ASSERT_TRUE(store.restore(parent, kAlice).has_value());
  EXPECT_EQ(*persistence->find_one(child).value()->doc.get("title"), Value("new"));
  EXPECT_EQ(store.tree_lock_count(), 0u);
}

TEST(Inject, DeletionsAcrossCyclicParentsNeverWaitOnEachOther) {
  // Two documents that name each other as parent: each deletion takes the
  // other as a child. Held in one fixed order, the locks let one deletion
  // finish; the other then finds its document gone.
  auto persistence = std::make_shared<fakes::MemoryPersistence>();
  auto gate = std::make_shared<GateSigner>();
  DocumentStore store = DocumentStore(persistence).with_signer(gate);
  LockWaits waits(store);
  auto insert = [&](Map m) { return store.insert("note", Document(Value(std::move(m))), {1}).value(); };
  const Hash x = insert(Map{{"uid", Value(kAlice)}, {"time", 1000}, {"write", open_parent_rules("note")}});
  const Hash y = insert(Map{{"uid", Value(kAlice)},
                            {"time", 1001},
                            {"parent", Value::bytes(x.span())},
                            {"write", open_parent_rules("note")}});
  // No edit makes such a loop; one stored before that rule can hold one.
  StoredDoc looped = persistence->find_one(x).value().value();
  looped.doc.set("parent", Value::bytes(y.span()));
  ASSERT_TRUE(persistence->save(x, looped));

  gate->arm();  // the deletion of x signs its tombstone holding x's lock
  std::expected<std::vector<Hash>, StoreError> first, second;
  std::thread t1([&] { first = store.delete_(x, kAlice); });
  gate->wait_entered();
  std::thread t2([&] { second = store.delete_(y, kAlice); });
  EXPECT_TRUE(waits.wait_for(x));  // y's deletion reaches x, which is busy
  gate->release();
  t1.join();
  t2.join();
  const int done = int(first.has_value()) + int(second.has_value());
  EXPECT_EQ(done, 1) << (first ? "" : first.error().message()) << " / " << (second ? "" : second.error().message());
  EXPECT_FALSE(persistence->find_one(x).value().has_value());
  EXPECT_FALSE(persistence->find_one(y).value().has_value());
  EXPECT_EQ(persistence->list_all_deleted().value().size(), 2u);
  EXPECT_EQ(store.tree_lock_count(), 0u);
}

// ---- The merge of edits -----------------------------------------------------------------

TEST(InboundMerge, OutOfOrderEditsReplayInVersionOrder) {
  Node a(1), b(2), sink(3);
  const Hash g = a.insert(Map{{"log", Array{}}}, 1000);
  const Hash e1 = a.edit(g, push_of("log", "e1"), 1010);
  b.take_all(a, {g, e1});
  const Hash e4 = b.edit(g, push_of("log", "e4"), 1020);  // made on E1
  const Hash e2 = a.edit(g, push_of("log", "e2"), 1030);
  sink.take_all(a, {g, e1, e2});

  // Made on E1 and sorting before E2: the head is rebuilt, E2 applied last.
  const std::size_t replays = sink.persistence->calls("versions_for_root");
  EXPECT_EQ(sink.take(b, e4).describe(), "accepted");
  EXPECT_EQ(sink.persistence->calls("versions_for_root"), replays + 1);
  EXPECT_EQ(sink.field(g, "log"), Value(Array{"e1", "e4", "e2"}));
  EXPECT_EQ(sink.head(g)->prev_edit, e2);
  EXPECT_EQ(sink.log(e4).prev, e1);
  EXPECT_EQ(sink.log(e4).root, g);

  // Made on the head's latest version and later: applied on top.
  const Hash e3 = a.edit(g, push_of("log", "e3"), 1040);
  EXPECT_EQ(sink.take(a, e3).describe(), "accepted");
  EXPECT_EQ(sink.persistence->calls("versions_for_root"), replays + 1);
  EXPECT_EQ(sink.field(g, "log"), Value(Array{"e1", "e4", "e2", "e3"}));
  EXPECT_EQ(sink.head(g)->prev_edit, e3);

  // The author of E2 and E3 converges on the same head.
  EXPECT_EQ(a.take(b, e4).describe(), "accepted");
  EXPECT_EQ(a.field(g, "log"), sink.field(g, "log"));

  // Made on E3 but with a time before it: replayed, E3 applied after it.
  b.take_all(a, {e2, e3});
  const Hash e5 = b.edit(g, push_of("log", "e5"), 1035);
  EXPECT_EQ(sink.take(b, e5).describe(), "accepted");
  EXPECT_EQ(sink.field(g, "log"), Value(Array{"e1", "e4", "e2", "e5", "e3"}));
}

TEST(InboundMerge, EqualTimesAreBrokenByHash) {
  Node a(1), b(2), x(3), y(4);
  const Hash g = a.insert(Map{{"log", Array{}}});
  b.take_all(a, {g});
  x.take_all(a, {g});
  y.take_all(a, {g});
  const Hash ea = a.edit(g, push_of("log", "a"), 5000);
  const Hash eb = b.edit(g, push_of("log", "b"), 5000);
  x.take_all(a, {ea});
  x.take_all(b, {eb});
  y.take_all(b, {eb});
  y.take_all(a, {ea});
  const Value expected = ea < eb ? Value(Array{"a", "b"}) : Value(Array{"b", "a"});
  EXPECT_EQ(x.field(g, "log"), expected);
  EXPECT_EQ(y.field(g, "log"), expected);
  EXPECT_EQ(x.head(g)->prev_edit, std::max(ea, eb));
  EXPECT_EQ(y.head(g)->prev_edit, std::max(ea, eb));
}

TEST(InboundMerge, AnUnappliableVersionIsSkippedNotFatal) {
  // E0 sorts before E1 but turns the list E1 pushes to into a number. The
  // replay passes over E1 (logging why) instead of failing for good.
  Node a(1), b(2), sink(3);
  const Hash g = a.insert(Map{{"tags", Array{}}}, 1000);
  const Hash e1 = a.edit(g, push_of("tags", "x"), 1010);
  b.take_all(a, {g});
  const Hash e0 = b.edit(g, set_of("tags", 5), 1005);
  sink.take_all(a, {g, e1});
  EXPECT_EQ(sink.take(b, e0).describe(), "accepted");
  EXPECT_EQ(sink.field(g, "tags"), Value(5));
  EXPECT_EQ(sink.head(g)->prev_edit, e0);

  // The tree keeps taking edits, including ones made on the skipped version.
  const Hash e2 = a.edit(g, set_of("done", true), 1020);
  EXPECT_EQ(sink.take(a, e2).describe(), "accepted");
  EXPECT_EQ(sink.field(g, "tags"), Value(5));
  EXPECT_EQ(sink.field(g, "done"), Value(true));
  // The author of E1 reaches the same head.
  a.take_all(b, {e0});
  EXPECT_EQ(a.head(g)->doc, sink.head(g)->doc);
}

TEST(InboundMerge, AnEditWhoseResultStorageCannotHoldIsNotLogged) {
  // Logged first and unsavable after, such a version would break every
  // later replay of the tree for good.
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"n", 0}}, 1000);
  const Hash e1 = a.edit(g, set_of("n", 1), 1010);
  b.take_all(a, {g, e1});
  SyncItem tagged = signed_item(Map{{"root", Value::bytes(g.span())},
                                    {"prev", Value::bytes(e1.span())},
                                    {"uid", Value(kAlice)},
                                    {"time", 1020},
                                    {"_type", "note"},
                                    {"update", set_of("t", Value::tag(1, 0))}},
                                kAlice, ClaimIntent::edit(g), 1020);
  EXPECT_EQ(b.store.inject(tagged, b.luid).describe(),
            rejected("inbound version cannot be stored faithfully: unsupported value: tag 1"));
  EXPECT_FALSE(b.logged(tagged.hash));

  // An edit that sorts before the head's latest version still replays.
  const Hash e0 = a.edit(g, set_of("early", true), 1005);
  EXPECT_EQ(b.take(a, e0).describe(), "accepted");
  EXPECT_EQ(b.field(g, "early"), Value(true));
  EXPECT_EQ(b.field(g, "n"), Value(1));
}

TEST(InboundMerge, EditChecks) {
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"title", "t"}}, 1000);
  b.take_all(a, {g});
  auto envelope = [&](Value update) {
    return signed_item(Map{{"root", Value::bytes(g.span())},
                           {"prev", Value::bytes(g.span())},
                           {"uid", Value(kAlice)},
                           {"time", 2000},
                           {"_type", "note"},
                           {"update", std::move(update)}},
                       kAlice, ClaimIntent::edit(g), 2000);
  };
  EXPECT_EQ(b.store.inject(envelope(set_of("_type", "other")), b.luid).describe(),
            rejected("edit validation failed: 1 error(s)"));
  EXPECT_EQ(b.store.inject(envelope(Map{{"$inc", Map{{"title", 1}}}}), b.luid).describe(),
            "failed: operator: $inc on non-numeric field 'title'");
  SyncItem no_update = signed_item(Map{{"root", Value::bytes(g.span())}, {"prev", Value::bytes(g.span())},
                                       {"uid", Value(kAlice)}, {"time", 2000}},
                                   kAlice, ClaimIntent::edit(g), 2000);
  EXPECT_EQ(b.store.inject(no_update, b.luid).describe(),
            "failed: operator: invalid update shape: edit envelope missing `update`");
  EXPECT_EQ(b.persistence->log_size(), 1u);
  EXPECT_EQ(b.field(g, "_type"), Value("note"));
}

// ---- Tombstones and restores ----------------------------------------------------------------

TEST(InboundMerge, TombstonesAndRestoresFromPeers) {
  Node a(1), b(2), sink(3);
  const Hash g = a.insert({}, 1000, open_parent_rules("note"));
  const Hash c = a.insert(Map{{"parent", Value::bytes(g.span())}}, 1001);
  sink.take_all(a, {g, c});
  b.take_all(a, {g, c});

  const Hash d = a.edit(g, delete_marker(), 4000);
  EXPECT_EQ(sink.take(a, d).describe(), "accepted");
  EXPECT_FALSE(sink.head(g));
  EXPECT_FALSE(sink.head(c));
  const TrashEntry entry = sink.trashed(g).value();
  EXPECT_EQ(entry.grp, d);
  EXPECT_EQ(entry.deleted_at, 4000u);
  EXPECT_EQ(entry.deleted_by, kAlice);
  EXPECT_EQ(sink.trashed(c)->grp, d);
  const auto deletes = sink.renders->batches().back();
  EXPECT_EQ(deletes.at(0), RenderChange(RenderChange::Delete{"note", c}));
  EXPECT_EQ(deletes.at(1), RenderChange(RenderChange::Delete{"note", g}));

  // An edit of the trashed tree is refused and not logged.
  const Hash late = b.edit(g, set_of("title", "late"), 3000);
  EXPECT_EQ(sink.take(b, late).describe(), rejected("edit references unknown root " + g.to_hex()));
  EXPECT_FALSE(sink.logged(late));

  ASSERT_TRUE(a.store.restore(g, kAlice));
  const Hash r = a.head(g)->prev_edit.value();
  EXPECT_EQ(sink.take(a, r).describe(), "accepted");
  EXPECT_EQ(sink.head(g)->prev_edit, r);
  EXPECT_TRUE(sink.head(c));
  EXPECT_FALSE(sink.trashed(g));

  // A restore of a live tree is logged and changes nothing.
  const StoredDoc before = b.head(g).value();
  EXPECT_EQ(b.take(a, r).describe(), "accepted");
  EXPECT_TRUE(b.logged(r));
  EXPECT_EQ(b.head(g), before);
}

TEST(InboundMerge, DeletionReplayedBetweenEdits) {
  Node a(1), b(2), sink(3);
  const Hash g = a.insert(Map{{"log", Array{}}}, 1000);
  const Hash e1 = a.edit(g, push_of("log", "e1"), 1010);
  b.take_all(a, {g, e1});
  const Hash d = b.edit(g, delete_marker(), 1020, kBob);
  const Hash e2 = a.edit(g, push_of("log", "e2"), 1030);
  sink.take_all(a, {g, e1, e2});
  EXPECT_EQ(sink.take(b, d).describe(), "accepted");
  EXPECT_FALSE(sink.head(g));
  const TrashEntry entry = sink.trashed(g).value();
  EXPECT_EQ(entry.grp, d);
  EXPECT_EQ(entry.deleted_at, 1020u);
  EXPECT_EQ(entry.deleted_by, kBob);
}

TEST(InboundMerge, AnEnvelopeCarryingBothMarkersIsRefused) {
  // The restore path would bring the tree back while every replay applies
  // the same update as a deletion: nodes would disagree on the tree.
  Node a(1), b(2);
  const Hash g = a.insert({}, 1000);
  const Hash d = a.edit(g, delete_marker(), 2000);
  b.take_all(a, {g, d});
  SyncItem both = signed_item(Map{{"root", Value::bytes(g.span())},
                                  {"prev", Value::bytes(d.span())},
                                  {"uid", Value(kAlice)},
                                  {"time", 3000},
                                  {"_type", "note"},
                                  {"update", Map{{"$delete", true}, {"$restore", true}}}},
                              kAlice, ClaimIntent::edit(g), 3000);
  EXPECT_EQ(b.store.inject(both, b.luid).describe(),
            "failed: operator: invalid update shape: $restore and $delete are mutually exclusive");
  EXPECT_FALSE(b.logged(both.hash));
  EXPECT_TRUE(b.trashed(g));
}

TEST(InboundMerge, ARestoreMustNameTheTombstoneOfItsTree) {
  Node a(1), sink(3);
  const Hash t1 = a.insert(Map{{"title", "one"}});
  const Hash t2 = a.insert(Map{{"title", "two"}});
  const Hash d1 = a.edit(t1, delete_marker(), 2000);
  const Hash d2 = a.edit(t2, delete_marker(), 2000);
  sink.take_all(a, {t1, t2, d1, d2});

  // Naming T2's deletion while restoring T1 would bring T2 back.
  Update marker;
  marker.restore = true;
  SyncItem forged = signed_item(Map{{"root", Value::bytes(t1.span())},
                                    {"prev", Value::bytes(d2.span())},
                                    {"uid", Value(kAlice)},
                                    {"time", 3000},
                                    {"_type", "note"},
                                    {"update", marker.to_cbor_map()}},
                                kAlice, ClaimIntent::edit(t1), 3000);
  EXPECT_EQ(sink.store.inject(forged, sink.luid).describe(),
            rejected("restore names tombstone " + d2.to_hex() + ", which did not delete root " + t1.to_hex()));
  EXPECT_TRUE(sink.trashed(t1));
  EXPECT_TRUE(sink.trashed(t2));
  EXPECT_FALSE(sink.logged(forged.hash));

  // The same for a tree that is live: the named tombstone is another tree's.
  const Hash t3 = a.insert(Map{{"title", "three"}});
  sink.take_all(a, {t3});
  SyncItem live = signed_item(Map{{"root", Value::bytes(t3.span())},
                                  {"prev", Value::bytes(d2.span())},
                                  {"uid", Value(kAlice)},
                                  {"time", 3000},
                                  {"update", marker.to_cbor_map()}},
                              kAlice, ClaimIntent::edit(t3), 3000);
  EXPECT_EQ(sink.store.inject(live, sink.luid).describe(),
            rejected("restore names tombstone " + d2.to_hex() + ", which did not delete root " + t3.to_hex()));

  SyncItem unknown = signed_item(Map{{"root", Value::bytes(d2.span())},
                                     {"prev", Value::bytes(d2.span())},
                                     {"uid", Value(kAlice)},
                                     {"time", 3000},
                                     {"update", marker.to_cbor_map()}},
                                 kAlice, ClaimIntent::edit(d2), 3000);
  EXPECT_EQ(sink.store.inject(unknown, sink.luid).describe(),
            rejected("restore references unknown root " + d2.to_hex()));
}

// ---- Replays that build on earlier ones ---------------------------------------------

// The newest content a replay of every version from the genesis gives.
Value replayed_log(const Node& n, const Hash& root) {
  auto h = n.store.history(root, 1, 0);
  EXPECT_TRUE(h && *h && !(*h)->states.empty());
  if (!h || !*h || (*h)->states.empty() || !(*h)->states.front()) return Value("<none>");
  const Value* log = (*h)->states.front()->get("log");
  return log ? *log : Value("<absent>");
}

TEST(InboundMerge, OutOfOrderArrivalsReachTheHeadOfAWholeReplay) {
  // Two authors' edits interleaved in time, one of them resetting the list
  // (so later states meet what an earlier replay worked out), arriving in a
  // random order, with a local edit and a restore of the live tree between
  // arrivals. After every arrival the head is what a replay of every version
  // from the genesis gives.
  Node a(1), b(2), c(5), sink(3);
  const Hash g = a.insert(Map{{"log", Array{}}}, 1000);
  b.take_all(a, {g});
  c.take_all(a, {g});
  sink.take_all(a, {g});
  std::vector<Hash> versions;
  for (int i = 0; i < 30; ++i) versions.push_back(a.edit(g, push_of("log", "a" + std::to_string(i)), 2000 + 10 * i));
  for (int i = 0; i < 8; ++i) {
    versions.push_back(b.edit(g, push_of("log", "b" + std::to_string(i)), 2005 + 37 * i, kBob));
  }
  versions.push_back(b.edit(g, set_of("log", Array{"reset"}), 2153, kBob));
  std::shuffle(versions.begin(), versions.end(), std::mt19937(11));
  c.edit(g, delete_marker(), 2600);
  ASSERT_TRUE(c.store.restore(g, kAlice));
  const Hash restore = c.head(g)->prev_edit.value();

  std::optional<Hash> local;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const Node& from = a.logged(versions[i]) ? a : b;
    ASSERT_EQ(sink.take(from, versions[i]).describe(), "accepted") << i;
    // Between arrivals, the tree changes by other means than a replay.
    if (i == versions.size() / 3) local = sink.edit(g, push_of("log", "local"), 9000);
    if (i == versions.size() / 2) {
      ASSERT_EQ(sink.take(c, restore).describe(), "accepted");
    }
    ASSERT_EQ(sink.field(g, "log"), replayed_log(sink, g)) << i;
  }
  // A node that took the same versions in the order they were made agrees.
  Node ordered(4);
  ordered.take_all(a, {g});
  for (const Hash& v : versions) {
    if (a.logged(v)) {
      ASSERT_EQ(ordered.take(a, v).describe(), "accepted");
    }
  }
  for (const Hash& v : versions) {
    if (!a.logged(v)) {
      ASSERT_EQ(ordered.take(b, v).describe(), "accepted");
    }
  }
  ASSERT_EQ(ordered.take(sink, *local).describe(), "accepted");
  ASSERT_EQ(ordered.take(c, restore).describe(), "accepted");
  EXPECT_EQ(ordered.field(g, "log"), sink.field(g, "log"));
  EXPECT_EQ(ordered.head(g)->prev_edit, sink.head(g)->prev_edit);
}

// The states' canonical bytes: a state worked out on top of a stored head
// holds its keys in the order storage gave them.
std::vector<cbor::Bytes> canonical(const std::vector<std::optional<Document>>& states) {
  std::vector<cbor::Bytes> out;
  for (const std::optional<Document>& s : states) out.push_back(s ? to_canonical_bytes(s->value()).value() : cbor::Bytes{});
  return out;
}

TEST(InboundMerge, EveryArrivalOrderReachesOneHead) {
  // Edits of two fields, one resetting the list the others push to, taken
  // in every order: a replay that starts at the arrival and stops where
  // the states meet the earlier ones ends where the versions in order end.
  Node a(1);
  const Hash g = a.insert(Map{{"log", Array{}}, {"title", "t"}}, 1000);
  const std::vector<Hash> made = {
      a.edit(g, push_of("log", "1"), 1010), a.edit(g, set_of("title", "x"), 1020),
      a.edit(g, set_of("log", Array{}), 1030), a.edit(g, push_of("log", "4"), 1040),
      a.edit(g, set_of("title", "y"), 1050),
  };
  // Made in time order: a node that takes them so applies each on top.
  Node ordered(4);
  ordered.take_all(a, {g});
  for (const Hash& v : made) ASSERT_EQ(ordered.take(a, v).describe(), "accepted");
  const TreeHistory expected = ordered.store.history(g, SIZE_MAX, 0).value().value();
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  do {
    SCOPED_TRACE(::testing::Message() << "order " << ::testing::PrintToString(order));
    Node sink(3);
    sink.take_all(a, {g});
    for (std::size_t i : order) ASSERT_EQ(sink.take(a, made[i]).describe(), "accepted");
    EXPECT_EQ(sink.head(g)->doc, ordered.head(g)->doc);
    EXPECT_EQ(sink.head(g)->prev_edit, ordered.head(g)->prev_edit);
    EXPECT_EQ(canonical(sink.store.history(g, SIZE_MAX, 0).value()->states), canonical(expected.states));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(InboundMerge, ChangedParentRulesHaveEveryVersionJudgedAgain) {
  // A replay's verdicts rest on the parent's rules. Once the parent no
  // longer lets titles change, a version arriving out of order has the
  // title edit before it passed over, though an earlier replay applied it.
  Node a(1), sink(3);
  const Hash p = a.insert({}, 900, open_parent_rules("note"));
  const Hash c = a.insert(Map{{"parent", Value::bytes(p.span())}, {"title", "t0"}, {"body", "b0"}}, 1000);
  const Hash e1 = a.edit(c, set_of("title", "t1"), 1010);
  const Hash e3 = a.edit(c, set_of("body", "b3"), 1030);
  const Hash e2 = a.edit(c, set_of("body", "b2"), 1020);
  sink.take_all(a, {p, c, e3, e1});
  ASSERT_EQ(sink.field(c, "title"), Value("t1"));

  const Value bodies_only = Map{{"*", "any"},
                                {"$delete", "any"},
                                {"$child", Map{{"note", Map{{"$create", "any"}, {"$delete", "any"}, {"body", "any"}}}}}};
  sink.edit(p, set_of("write", bodies_only), 2000);
  EXPECT_EQ(sink.take(a, e2).describe(), "accepted");
  EXPECT_EQ(sink.field(c, "title"), Value("t0"));
  EXPECT_EQ(sink.field(c, "body"), Value("b3"));
}

// ---- Local versions among the tree's ------------------------------------------------

// The content a node's head holds for `root`, as canonical bytes (storage
// orders keys its own way; the genesis's signature, kept in the head of the
// node that made it, is no content), with the version it stands on.
std::pair<cbor::Bytes, std::optional<Hash>> head_of(const Node& n, const Hash& root) {
  std::optional<StoredDoc> h = n.head(root);
  if (!h) return {cbor::Bytes{}, std::nullopt};
  std::erase_if(h->doc.entries(), [](const cbor::Entry& e) { return e.first == Value("signed"); });
  return {to_canonical_bytes(h->doc.value()).value(), h->prev_edit};
}

// A node that took every version `from` holds of `root` (the genesis first,
// then the rest in a shuffled order; an edit refused while its tree is in
// the trash offered again after the others, as a later pull would, and
// left out when the tree stays there) and the head it reached.
std::pair<cbor::Bytes, std::optional<Hash>> head_after_taking(const Node& from, const Hash& root, unsigned seed) {
  std::vector<LogEntry> versions = from.persistence->versions_for_root(root).value();
  auto genesis = std::ranges::find_if(versions, [&](const LogEntry& v) { return v.hash == root; });
  EXPECT_NE(genesis, versions.end());
  std::iter_swap(versions.begin(), genesis);
  std::shuffle(versions.begin() + 1, versions.end(), std::mt19937(seed));
  Node sink(9);
  while (!versions.empty()) {
    std::vector<LogEntry> refused;
    for (const LogEntry& v : versions) {
      if (!sink.store.inject(DocumentStore::change_to_sync_item(v), sink.luid).is_accepted()) refused.push_back(v);
    }
    if (refused.size() == versions.size()) break;
    versions = std::move(refused);
  }
  return head_of(sink, root);
}

// The content the node's own history ends on, as canonical bytes.
cbor::Bytes replayed_here(const Node& n, const Hash& root) {
  auto h = n.store.history(root, 1, 0);
  if (!h || !*h || (*h)->states.empty() || !(*h)->states.front()) return {};
  return to_canonical_bytes((*h)->states.front()->value()).value();
}

// Edits made here are dated after every version of their tree: many within
// one millisecond of the clock (a burst: hundreds of edits take a few
// milliseconds, so many share one), and after a version a peer dated an
// hour ahead (every edit then falls before the newest by the clock). The
// order they were written in is the order this node's replay, its history
// and every peer apply them, whatever order the peers take them in; with
// equal times the versions would apply in the order of their hashes.
TEST(LocalOrder, EditsMadeHereApplyInTheOrderWrittenEverywhere) {
  for (const bool dated_ahead : {false, true}) {
    SCOPED_TRACE(dated_ahead ? "after a version dated ahead" : "a burst on the clock");
    Node a(1), peer(2);
    const Hash g = a.insert(Map{{"log", Array{}}, {"title", "t"}}, 1000);
    std::uint64_t last = a.log(g).time;
    if (dated_ahead) {
      peer.take_all(a, {g});
      const Hash ahead = peer.edit(g, set_of("title", "ahead"), now_ms() + 3'600'000, kBob);
      ASSERT_EQ(a.take(peer, ahead).describe(), "accepted");
      last = a.log(ahead).time;
    }
    constexpr int kEdits = 150;
    std::vector<Hash> written;
    for (int i = 0; i < kEdits; ++i) {
      const Value update = i % 3 == 0 ? set_of("title", "t" + std::to_string(i)) : push_of("log", i);
      auto edited = a.store.edit(Filter().by_hash(g), Update::from_cbor_map(update).value(), kAlice);
      ASSERT_TRUE(edited) << edited.error().message();
      written.push_back(edited->hash);
    }
    for (const Hash& v : written) {
      EXPECT_GT(a.log(v).time, last) << "each version after the one before";
      last = a.log(v).time;
    }
    EXPECT_EQ(a.field(g, "title"), Value("t" + std::to_string((kEdits - 1) / 3 * 3)));
    EXPECT_EQ(a.field(g, "log").as_array().size(), static_cast<std::size_t>(kEdits - (kEdits + 2) / 3));
    EXPECT_EQ(a.head(g)->prev_edit, written.back());
    EXPECT_EQ(replayed_here(a, g), head_of(a, g).first);
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(seed);
      EXPECT_EQ(head_after_taking(a, g, seed), head_of(a, g));
    }
  }
}

// Every local write that makes a version, after a version dated ahead: the
// new version's time comes after it, and the head here is the head every
// node that takes the tree reaches. An edit whose time the caller fixed
// before the newest version goes where that time puts it.
TEST(LocalOrder, EveryLocalWriteFollowsTheNewestVersionOrMergesWhereItsTimePutsIt) {
  struct Case {
    const char* name;
    // Writes after the version dated ahead; returns the version it made.
    std::function<Hash(Node&, const Hash&)> write;
    bool after_ahead;  // the version made is dated after the one ahead
  };
  const auto edit_of = [](Node& n, const Hash& g, const Value& update) {
    auto edited = n.store.edit(Filter().by_hash(g), Update::from_cbor_map(update).value(), kAlice);
    EXPECT_TRUE(edited) << edited.error().message();
    return edited ? edited->hash : Hash{};
  };
  const Case cases[] = {
      {"edit", [&](Node& n, const Hash& g) { return edit_of(n, g, set_of("title", "local")); }, true},
      {"save",
       [](Node& n, const Hash& g) {
         Document content = n.head(g)->doc;
         content.set("title", Value("saved"));
         auto saved = n.store.save(g, content, kAlice);
         EXPECT_TRUE(saved && *saved);
         return saved && *saved ? (*saved)->hash : Hash{};
       },
       true},
      {"delete",
       [](Node& n, const Hash& g) {
         EXPECT_TRUE(n.store.delete_(g, kAlice));
         return n.trashed(g).value().grp;
       },
       true},
      {"restore",
       [&](Node& n, const Hash& g) {
         edit_of(n, g, delete_marker());
         EXPECT_TRUE(n.store.restore(g, kAlice));
         return n.head(g)->prev_edit.value();
       },
       true},
      {"edit at a fixed earlier time", [](Node& n, const Hash& g) { return n.edit(g, set_of("title", "early"), 5000); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(1), peer(2);
    const Hash g = a.insert(Map{{"log", Array{}}, {"title", "t"}}, 1000);
    peer.take_all(a, {g});
    const Hash ahead = peer.edit(g, set_of("title", "ahead"), now_ms() + 3'600'000, kBob);
    ASSERT_EQ(a.take(peer, ahead).describe(), "accepted");
    const Hash made = c.write(a, g);
    ASSERT_TRUE(a.logged(made));
    EXPECT_EQ(a.log(made).time > a.log(ahead).time, c.after_ahead);
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      EXPECT_EQ(head_after_taking(a, g, seed), head_of(a, g));
    }
  }
  // The earlier fixed time: the version dated ahead stays the last applied.
  Node a(1);
  const Hash g = a.insert(Map{{"title", "t"}}, 1000);
  a.edit(g, set_of("title", "late"), 9000);
  const Hash early = a.edit(g, set_of("title", "early"), 5000);
  EXPECT_EQ(a.field(g, "title"), Value("late"));
  EXPECT_TRUE(a.logged(early));
}

// A version logged without changing the head (a restore that reached a live
// tree before the deletion it lifts) sorts after the head's latest version:
// a version that comes in between is merged by the replay, not applied on
// top, so this node ends where every node ends.
TEST(InboundMerge, AVersionLoggedAfterTheHeadsLatestSendsTheNextOneToTheReplay) {
  Node a(1), b(2);
  const Hash g = a.insert(Map{{"title", "t"}}, 1000);
  const Hash tombstone = a.edit(g, delete_marker(), 2000);
  ASSERT_TRUE(a.store.restore(g, kAlice));
  const Hash restore = a.head(g)->prev_edit.value();
  ASSERT_GT(a.log(restore).time, a.log(tombstone).time);
  b.take_all(a, {g, restore, tombstone});
  EXPECT_TRUE(b.head(g).has_value()) << "the restore after the deletion lifts it";
  EXPECT_EQ(head_of(b, g), head_of(a, g));
}

TEST(History, PagesAreSlicesOfTheWholeListing) {
  Node a(1);
  const Hash g = a.insert(Map{{"log", Array{}}}, 1000);
  for (int i = 0; i < 6; ++i) a.edit(g, push_of("log", i), 2000 + i);
  a.edit(g, delete_marker(), 3000);
  const TreeHistory all = a.store.history(g, SIZE_MAX, 0).value().value();
  ASSERT_EQ(all.edit_count, 7u);
  ASSERT_EQ(all.states.size(), 7u);
  for (std::size_t offset : {0u, 1u, 3u, 6u, 7u, 9u}) {
    for (std::size_t limit : {0u, 1u, 2u, 5u, 100u}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " limit " << limit);
      const TreeHistory page = a.store.history(g, limit, offset).value().value();
      const std::size_t begin = std::min<std::size_t>(offset, 7);
      const std::size_t end = std::min<std::size_t>(begin + limit, 7);
      EXPECT_EQ(page.edit_count, 7u);
      EXPECT_EQ(page.original, all.original);
      EXPECT_EQ(page.states, std::vector<std::optional<Document>>(all.states.begin() + begin, all.states.begin() + end));
      EXPECT_EQ(page.edits, std::vector<LogEntry>(all.edits.begin() + begin, all.edits.begin() + end));
    }
  }
  EXPECT_EQ(a.store.history(g, SIZE_MAX, SIZE_MAX).value()->states.size(), 0u);
}

}  // namespace
}  // namespace document_store
