// The generic document and trash methods over a store on an on-disk
// database with the fake signer: argument errors, store errors, happy
// paths, and the signal that goes out before each write's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app-base/ds_endpoints.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
using cb::Array;
using cb::Map;
using cb::Value;
using document_store::Hash;
using testing::Client;
using testing::field;
using Strings = std::vector<std::string>;

// The single byte a1 also appears as h'a1' in the diagnostic text the trash list test compares, so
// changing it means changing that string too.
const cb::Bytes kAlice{0xa1};
const cb::Bytes kBob{0xb0};

// A byte string of a chosen length. Lengths such as 5, 31 and 33 are wrong for a hash on purpose,
// while 32 bytes of 0xee form a valid hash under which no test stores a document.
Value bytes_of(std::size_t n, std::uint8_t fill = 7) { return Value(cb::Bytes(n, fill)); }
Value hash_value(const Hash& h) { return Value::bytes(h.span()); }
Value open_rules() { return Map{{"*", "any"}, {"$delete", "any"}}; }
// Open rules plus a "$child" entry for the type "note", which the group test needs so that one
// note can be created beneath another.
Value parent_rules() {
  return Map{{"*", "any"},
             {"$delete", "any"},
             {"$child", Map{{"note", Map{{"$create", "any"}, {"$delete", "any"}, {"*", "any"}}}}}};
}

// A new fixture is built for each test, so each starts with its own database, store, server and
// client. Calls go through the client to the methods registered on the server. What those methods
// work on is held in the shared services, which tests may also reach directly.
class DsEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL keeps the error state of the thread that runs its one-time
    // set-up and frees it at exit only for the main thread: hash once here,
    // before any pool thread does.
    (void)Hash::of_bytes(cb::Bytes{});
    // A fatal failure here leaves SetUp at once and gtest then skips the test body, so no test
    // runs with a null store or client.
    auto opened = document_store::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // One persistence object is shared by the store, the services and the fixture. What a test
    // writes to it directly is therefore what the methods read back.
    persistence = std::make_shared<document_store::sqlite::SqlitePersistence>(std::move(*opened));
    services->store = std::make_shared<document_store::DocumentStore>(
        document_store::DocumentStore(persistence).with_signer(std::make_shared<document_store::fakes::FakeSigner>()));
    services->persistence = persistence;
    // Created before the listener below, which captures the raw pointer. The client must outlive
    // the last signal sent on the bus.
    client = std::make_unique<Client>(server);
    // Noted by a listener rather than through the page's "signals" call: a
    // bus whose target is the server would keep it (and the store) alive.
    bus->add_listener([c = client.get()](std::string_view name, auto) { c->note_signal(name); });
    // Registration comes last, when the services already hold the store and persistence and the
    // listener is on the bus.
    ds_endpoints::register_on(*server, services, bus);
  }

  // A note of alice's with open rules and `extra` entries.
  static Value note(Map extra = {}, Value rules = open_rules()) {
    // "uid" has to stay the first entry: a later test replaces it by position, through
    // as_map()[0].
    Map m{{"uid", Value(kAlice)}, {"time", 1000}, {"write", std::move(rules)}};
    // Entries are appended with no check for duplicates, so an extra "uid", "time" or "write"
    // would become a second entry under the same key rather than replace the first.
    for (auto& e : extra) m.push_back(std::move(e));
    return Value(std::move(m));
  }
  // Adds the document as alice, expects the "peer.notify" signal and returns the new document's
  // hash. The checks are EXPECT because ASSERT needs a function returning void. After a bad reply
  // a default Hash is returned and the test runs on, already marked as failed.
  Hash add(Value doc) {
    Value h = client->ok("document.add", Array{Value(kAlice), "note", std::move(doc)}, {"peer.notify"});
    EXPECT_TRUE(h.is_bytes() && h.as_bytes().size() == 32);
    return h.is_bytes() ? Hash::from_bytes(h.as_bytes()).value_or(Hash{}) : Hash{};
  }

  // Declared first and so destroyed last, after the fixture has let go of the persistence whose
  // database file lies in this directory.
  testing::ScratchDir scratch;
  // Kept under its concrete type so that a test can put trash entries in place with save_deleted,
  // going round the store.
  std::shared_ptr<document_store::sqlite::SqlitePersistence> persistence;
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<SignalBus> bus = SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::unique_ptr<Client> client;
};

// Uses a second server so that the names come from one registration. The comparison is of ordered
// lists, so moving a registration breaks this test as much as renaming a method.
TEST_F(DsEndpointsTest, RegistersTheDocumentThenTheTrashMethods) {
  auto fresh = sdk::Server::create();
  ds_endpoints::register_on(*fresh, services, bus);
  EXPECT_EQ(fresh->method_names(), (Strings{"document.add", "document.edit", "document.save", "document.delete",
                                            "document.get", "document.purge", "trash.list", "trash.restore"}));
}

TEST_F(DsEndpointsTest, ArgumentErrorsAnswer400WithTheReadersText) {
  // Well formed, but the hash of no stored document. Cases using it still expect a 400 about a
  // later argument, which shows that arguments are read before the lookup that would answer 500.
  const Value hash32 = bytes_of(32);
  const Value map_args = Map{{"uid", Value(kAlice)}};
  struct Case {
    const char* op;
    Value args;
    const char* expected;
  };
  // Each case breaks one argument and keeps the earlier ones valid, since the first bad one
  // decides the text. Length is checked before content: 63 characters give the length error, while
  // 63 plus a "g" make 64 and reach the character check. Hex text is taken by document.get but
  // refused by document.delete, even at 64 characters.
  const std::vector<Case> cases = {
      {"document.add", map_args, "400 args must be an array (arg 0)"},
      {"document.add", Array{}, "400 missing argument at index 0"},
      {"document.add", Array{"a1", "note", note()}, "400 arg 0: expected bytes, got text"},
      {"document.add", Array{Value(kAlice), 5, note()}, "400 arg 1: expected text, got integer"},
      {"document.add", Array{Value(kAlice), "note"}, "400 missing argument at index 2"},
      {"document.add", Array{Value(kAlice), "note", Array{1}}, "400 arg 2: document: NotAMap"},
      {"document.get", "a1", "400 args must be an array (arg 0)"},
      {"document.get", Array{std::string(63, 'a')}, "400 arg 0: hex string must be 64 chars, got 63"},
      {"document.get", Array{std::string(63, 'a') + "g"}, "400 arg 0: invalid hex character"},
      {"document.get", Array{bytes_of(31)}, "400 arg 0: hash must be 32 bytes, got 31"},
      {"document.get", Array{Value()}, "400 arg 0: expected bytes, got null"},
      {"document.get", Array{Value::tag(1, 2)}, "400 arg 0: expected bytes, got other"},
      {"document.purge", Array{1.5}, "400 arg 0: expected bytes, got float"},
      {"document.purge", Array{}, "400 missing argument at index 0"},
      {"document.edit", Array{Value(kAlice)}, "400 missing argument at index 1"},
      {"document.edit", Array{Value(kAlice), bytes_of(31), Map{}}, "400 arg 1: hash must be 32 bytes, got 31"},
      {"document.edit", Array{Value(kAlice), Map{{1, 2}}, Map{}}, "400 arg 1: filter keys must be strings"},
      {"document.edit", Array{Value(kAlice), Map{{"hash", "x"}}, Map{}},
       "400 arg 1: filter.hash must be bytes, got text"},
      {"document.edit", Array{Value(kAlice), Map{{"hash", bytes_of(5)}}, Map{}},
       "400 arg 1: hash must be 32 bytes, got 5"},
      {"document.edit", Array{Value(kAlice), true, Map{}},
       "400 arg 1: expected filter object or hash bytes, got bool"},
      {"document.edit", Array{Value(kAlice), Array{}, Map{}},
       "400 arg 1: expected filter object or hash bytes, got array"},
      {"document.edit", Array{Value(kAlice), hash32}, "400 missing argument at index 2"},
      {"document.edit", Array{Value(kAlice), hash32, 5}, R"(400 update: Invalid("update must be a CBOR map"))"},
      {"document.save", Array{Value(kAlice)}, "400 missing argument at index 1"},
      {"document.save", Array{Value(kAlice), bytes_of(33), note()}, "400 arg 1: hash must be 32 bytes, got 33"},
      {"document.save", Array{Value(kAlice), hash32, "doc"}, "400 arg 2: document: NotAMap"},
      {"document.delete", Array{Value(kAlice), std::string(64, 'a')}, "400 arg 1: expected bytes, got text"},
      {"document.delete", Array{true, hash32}, "400 arg 0: expected bytes, got bool"},
      {"trash.restore", Map{}, "400 args must be an array (arg 0)"},
      {"trash.restore", Array{Value(kAlice)}, "400 missing argument at index 1"},
      {"trash.restore", Array{Value(kAlice), bytes_of(31)}, "400 arg 1: hash must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    // The arguments are printed in diagnostic form because many cases share a method and would be
    // hard to tell apart in a failure.
    EXPECT_EQ(client->error(c.op, c.args), c.expected) << c.op << " " << cb::diagnostic(c.args);
  }
}

TEST_F(DsEndpointsTest, AddReadsTheAuthorFromTheDocumentBeforeTheArgument) {
  // A byte-string uid in the document wins over the argument.
  Value own = client->ok("document.add", Array{Value(kBob), "note", note()}, {"peer.notify"});
  Value got = client->ok("document.get", Array{own});
  EXPECT_EQ(*field(got, "uid"), Value(kAlice));

  // A text uid is replaced by the argument's bytes.
  Value doc = note({}, open_rules());
  // Index 0 is the "uid" entry that note() puts first. Its value becomes text, so the document no
  // longer names a usable author.
  doc.as_map()[0].second = "not bytes";
  Value h = client->ok("document.add", Array{Value(kBob), "note", doc}, {"peer.notify"});
  got = client->ok("document.get", Array{h});
  EXPECT_EQ(*field(got, "uid"), Value(kBob));

  // The first argument is read even when the document names its author.
  EXPECT_EQ(client->error("document.add", Array{"a1", "note", note()}), "400 arg 0: expected bytes, got text");
}

TEST_F(DsEndpointsTest, GetTakesTheHashAsBytesOrHexOfEitherCaseAndAnswersNullForNone) {
  const Hash h = add(note({{"title", "a"}}));
  const Value by_bytes = client->ok("document.get", Array{hash_value(h)});
  EXPECT_EQ(*field(by_bytes, "title"), Value("a"));
  std::string upper = h.to_hex();
  // Only the letters a to f change. The parameter is unsigned char because std::toupper is
  // undefined for negative values other than EOF.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(client->ok("document.get", Array{h.to_hex()}), by_bytes);
  EXPECT_EQ(client->ok("document.get", Array{upper}), by_bytes);
  // An unknown hash is a successful null reply here, whereas edit, save, delete and purge answer
  // the same situation with a 500.
  EXPECT_EQ(client->ok("document.get", Array{bytes_of(32, 0xee)}), Value());
}

TEST_F(DsEndpointsTest, EditByHashOrFilterMapAndItsFilterErrors) {
  // The nested "meta" map is there for the filter cases below. The edits touch just "title", so
  // meta.kind remains "x" throughout the test.
  const Hash h = add(note({{"title", "a"}, {"meta", Map{{"kind", "x"}}}}));
  const Value set_b = Map{{"$set", Map{{"title", "b"}}}};
  // The reply is the hash of the new version and differs from h. The document is still addressed
  // by h, which is why the later calls go on using it.
  Value v1 = client->ok("document.edit", Array{Value(kAlice), hash_value(h), set_b}, {"peer.notify"});
  EXPECT_TRUE(v1.is_bytes() && v1.as_bytes().size() == 32 && v1 != hash_value(h));
  EXPECT_EQ(*field(client->ok("document.get", Array{hash_value(h)}), "title"), Value("b"));

  // The filter key "meta:kind" is the dotted path meta.kind.
  const Value set_c = Map{{"$set", Map{{"title", "c"}}}};
  client->ok("document.edit", Array{Value(kAlice), Map{{"hash", hash_value(h)}, {"meta:kind", "x"}}, set_c},
             {"peer.notify"});
  EXPECT_EQ(*field(client->ok("document.get", Array{hash_value(h)}), "title"), Value("c"));

  // meta.kind is "x", so asking for "y" finds the document but fails to match: a 409, distinct
  // from the 400 for a malformed filter and the 500 for an absent document.
  const std::string stale =
      client->error("document.edit", Array{Value(kAlice), Map{{"hash", hash_value(h)}, {"meta:kind", "y"}}, set_b});
  // Only the prefix is compared, as the rest is the store's wording. The next check makes sure the
  // store's own "filter mismatch" label is not repeated behind it.
  EXPECT_TRUE(stale.starts_with("409 document.edit: stale filter: ")) << stale;
  EXPECT_EQ(stale.find("filter mismatch"), std::string::npos) << stale;

  // "@" in a filter key stands for "$"; the store names the rewritten path.
  EXPECT_EQ(client->error("document.edit",
                          Array{Value(kAlice), Map{{"hash", hash_value(h)}, {"meta:@kind", "x"}}, set_b}),
            "409 document.edit: stale filter: 'meta.$kind' does not match: no field '$kind'");

  // An empty map passes the argument reader, so the refusal comes from the edit itself and carries
  // the method name instead of "arg 1".
  const std::string invalid = client->error("document.edit", Array{Value(kAlice), Map{}, set_b});
  EXPECT_TRUE(invalid.starts_with("400 document.edit: invalid filter: ")) << invalid;
  EXPECT_EQ(invalid.find("invalid filter: invalid filter"), std::string::npos) << invalid;

  EXPECT_EQ(client->error("document.edit", Array{Value(kAlice), bytes_of(32, 0xee), set_b}),
            "500 document.edit: document not found");
}

TEST_F(DsEndpointsTest, SaveMakesAVersionOnlyForChangedContent) {
  const Hash h = add(note({{"title", "a"}}));
  const Value current = client->ok("document.get", Array{hash_value(h)});
  // Saving back exactly what was read answers null instead of a hash, and no signal is listed for
  // the call.
  EXPECT_EQ(client->ok("document.save", Array{Value(kAlice), hash_value(h), current}), Value());

  Value changed = current;
  // The binding is by reference, so assigning v alters the copy in place. The other entries stay
  // as they were read, leaving the title as the one difference.
  for (auto& [k, v] : changed.as_map()) {
    if (k == Value("title")) v = "b";
  }
  Value v1 = client->ok("document.save", Array{Value(kAlice), hash_value(h), changed}, {"peer.notify"});
  EXPECT_TRUE(v1.is_bytes() && v1.as_bytes().size() == 32);
  EXPECT_EQ(*field(client->ok("document.get", Array{hash_value(h)}), "title"), Value("b"));

  EXPECT_EQ(client->error("document.save", Array{Value(kAlice), bytes_of(32, 0xee), note()}),
            "500 document.save: document not found");
}

TEST_F(DsEndpointsTest, DeleteListRestoreAndPurgeAGroupWithItsChild) {
  const Hash parent = add(note({}, parent_rules()));
  const Hash child = add(note({{"parent", hash_value(parent)}}));
  // A bystander outside the group, looked up again after the purge to show that it was left alone.
  const Hash other = add(note());

  // Deleting the parent takes the child along, and the reply lists the hashes of both.
  Value group = client->ok("document.delete", Array{Value(kAlice), hash_value(parent)}, {"peer.notify"});
  ASSERT_TRUE(group.is_array());
  Array roots = group.as_array();
  // The order inside a deleted group is not part of what is tested, so both sides are sorted by
  // hash bytes before comparing.
  std::ranges::sort(roots, {}, [](const Value& v) { return v.as_bytes(); });
  Array expected{hash_value(parent), hash_value(child)};
  std::ranges::sort(expected, {}, [](const Value& v) { return v.as_bytes(); });
  EXPECT_EQ(roots, expected);
  EXPECT_EQ(client->ok("document.get", Array{hash_value(child)}), Value());

  Value listed = client->ok("trash.list", Array{});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 2u);
  for (const Value& item : listed.as_array()) {
    Strings keys;
    for (const auto& [k, v] : item.as_map()) keys.push_back(k.as_text());
    // Keys are collected in reply order, so this fixes their sequence as well as their names.
    EXPECT_EQ(keys, (Strings{"hash", "type", "deletedAt", "deletedBy", "content"}));
    EXPECT_EQ(*field(item, "type"), Value("note"));
    EXPECT_EQ(*field(item, "deletedBy"), Value(kAlice));
    EXPECT_TRUE(field(item, "deletedAt")->is_integer());
    EXPECT_EQ(*field(*field(item, "content"), "uid"), Value(kAlice));
  }

  Value restored = client->ok("trash.restore", Array{Value(kAlice), hash_value(parent)}, {"peer.notify"});
  ASSERT_TRUE(field(restored, "restored"));
  Array back = field(restored, "restored")->as_array();
  std::ranges::sort(back, {}, [](const Value& v) { return v.as_bytes(); });
  EXPECT_EQ(back, expected);
  EXPECT_TRUE(field(client->ok("document.get", Array{hash_value(child)}), "uid"));
  // Restoring the parent brought back the whole group, so the trash is empty. A second restore
  // therefore finds nothing, although the document itself is live again.
  EXPECT_EQ(client->ok("trash.list", Array{}), Value(Array{}));
  EXPECT_EQ(client->error("trash.restore", Array{Value(kAlice), hash_value(parent)}),
            "500 trash.restore: document not found");

  // A purge tells the page, not the peers.
  Value removed = client->ok("document.purge", Array{parent.to_hex()}, {"document.changed"});
  ASSERT_TRUE(removed.is_array());
  EXPECT_EQ(removed.as_array().size(), 2u);
  // Unlike the delete reply, order matters here: the child comes first and the purged parent last.
  EXPECT_EQ(removed.as_array().back(), hash_value(parent));
  EXPECT_EQ(client->ok("document.get", Array{hash_value(parent)}), Value());
  EXPECT_TRUE(field(client->ok("document.get", Array{hash_value(other)}), "uid"));

  // After a purge the hash is unknown to the store, so purging or deleting it again is an error
  // rather than a silent success.
  EXPECT_EQ(client->error("document.purge", Array{hash_value(parent)}), "500 document.purge: document not found");
  EXPECT_EQ(client->error("document.delete", Array{Value(kAlice), hash_value(parent)}),
            "500 document.delete: document not found");
}

TEST_F(DsEndpointsTest, TrashListIsLatestFirstAndCutByAWellFormedLimitOnly) {
  // Entries written straight to the persistence, so their times are known:
  // deleted at 30, 10, 50, 20, 50 (the two at 50 keep their store order).
  const std::vector<std::uint64_t> times = {30, 10, 50, 20, 50};
  std::vector<Hash> roots;
  for (std::size_t i = 0; i < times.size(); ++i) {
    document_store::TrashEntry entry;
    // Hashing the single byte i gives each entry a distinct root, and the position in roots serves
    // as the entry's short name in the expectations below.
    entry.root = Hash::of_bytes(cb::Bytes{static_cast<std::uint8_t>(i)});
    entry.doc = document_store::Document(Map{{"uid", Value(kAlice)}, {"n", i}});
    entry.luid = kAlice;
    // Entry 1 has no type. With the lowest time, 10, it also sorts last, which is how the end of
    // the test finds it.
    if (i != 1) entry.doc_type = "note";
    entry.deleted_by = kBob;
    entry.deleted_at = times[i];
    // Each entry is a group of its own.
    entry.grp = entry.root;
    ASSERT_TRUE(persistence->save_deleted(entry));
    roots.push_back(entry.root);
  }
  // Turns a reply into entry indexes: with the times above, an entry deleted at 30 shows as 0. A
  // hash not in roots would give 5, which no expectation contains.
  auto order = [&](const Value& listed) {
    std::vector<std::uint64_t> seen;
    for (const Value& item : listed.as_array()) {
      const auto it = std::ranges::find(roots, *Hash::from_bytes(field(item, "hash")->as_bytes()));
      seen.push_back(static_cast<std::uint64_t>(it - roots.begin()));
    }
    return seen;
  };
  // The store's order of the two entries at 50 is whatever list_trash gives.
  auto stored = services->store->list_trash();
  ASSERT_TRUE(stored);
  std::vector<std::uint64_t> at50;
  for (const auto& e : *stored) {
    if (e.deleted_at == 50) at50.push_back(std::ranges::find(roots, e.root) - roots.begin());
  }
  // The two entries at 50 lead, as either 2, 4 or 4, 2. Then come 0 (time 30), 3 (time 20) and 1
  // (time 10).
  const std::vector<std::uint64_t> all = {at50[0], at50[1], 0, 3, 1};

  // None of these holds a usable limit, and each must list everything rather than answer 400. The
  // last is 2^64, one more than an unsigned 64-bit integer can hold; the cast to i128 comes first
  // so that the shift stays within the type's width.
  for (const Value& args : {Value(Array{}), Value(Map{}), Value(Array{Map{}}), Value(Array{"limit"}),
                            Value(Array{7}), Value(Array{Map{{"limit", -1}}}), Value(Array{Map{{"limit", "2"}}}),
                            Value(Array{Map{{"limit", cb::i128(1) << 64}}})}) {
    EXPECT_EQ(order(client->ok("trash.list", args)), all) << cb::diagnostic(args);
  }
  // Zero is a well-formed limit and gives an empty list; it does not mean "no limit".
  EXPECT_EQ(client->ok("trash.list", Array{Map{{"limit", 0}}}), Value(Array{}));
  EXPECT_EQ(order(client->ok("trash.list", Array{Map{{"limit", 2}}})), (std::vector<std::uint64_t>{at50[0], at50[1]}));
  // The first well-formed "limit" counts.
  EXPECT_EQ(order(client->ok("trash.list", Array{Map{{"limit", -4}, {"limit", 3}, {"limit", 1}}})),
            (std::vector<std::uint64_t>{at50[0], at50[1], 0}));

  const Value full = client->ok("trash.list", Array{});
  // Entry 1, the oldest. Its missing type is reported as empty text, so the "type" key is still
  // present.
  const Value& untyped = full.as_array().back();
  EXPECT_EQ(*field(untyped, "type"), Value(""));
  EXPECT_EQ(*field(untyped, "deletedAt"), Value(10));
  EXPECT_EQ(*field(untyped, "deletedBy"), Value(kBob));
  // The entry was built with "uid" before "n", yet "n" prints first because canonical order puts
  // the shorter key ahead.
  EXPECT_EQ(cb::diagnostic(*field(untyped, "content")), R"({"n": 1, "uid": h'a1'})");  // canonical, as stored
}

// An empty trash answers an empty array, not null.
TEST_F(DsEndpointsTest, EmptyTrashListsNothing) { EXPECT_EQ(client->ok("trash.list", Array{}), Value(Array{})); }

}  // namespace
}  // namespace app_base
