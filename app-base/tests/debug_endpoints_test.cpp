// The debug methods over a store on an encrypted on-disk database with the
// fake signer and verifier: argument errors, listing pages, edit history,
// signature checks and inspection, and the plain export with its refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app-base/debug_endpoints.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "document-store/signing.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using cb::Array;
using cb::Map;
using cb::Value;
using ds::Hash;
using testing::Client;
using testing::field;
using Strings = std::vector<std::string>;

// The one identity used here: it is the uid field of each document the fixture inserts and also
// the signer passed to the store for inserts, edits and deletes.
const cb::Bytes kAlice{0xa1};
// SetUp gives this id to the fake signer, so a signature the store makes carries it. Signatures
// built by hand in the verify test leave the signer id empty.
const cb::Bytes kSignerId{0x5e};

Value hash_value(const Hash& h) { return Value::bytes(h.span()); }
// With 32 bytes this is a well-formed hash that no document here has, which reaches the "not
// found" answers. Any other length trips the length check before a lookup matters.
Value bytes_of(std::size_t n) { return Value(cb::Bytes(n, 7)); }

// Keeps the order of the map, so comparing the result with a list checks the order of the keys as
// well as their names. A key that is not text appears in diagnostic form and so shows up as a
// mismatch.
Strings keys_of(const Value& map) {
  Strings keys;
  for (const auto& [k, v] : map.as_map()) keys.push_back(k.is_text() ? k.as_text() : cb::diagnostic(k));
  return keys;
}

// A file that cannot be opened yields an empty string, not an error, so compare the result with
// known, non-empty content.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stock sqlite3 shell's output for one statement (its error included).
std::string stock_sqlite3(const std::filesystem::path& db, const std::string& sql) {
  // The statement stands inside double quotes for the shell, so SQL may hold single quotes, but a
  // dollar sign must come with a backslash or the shell expands it. popen reads only standard
  // output, hence the redirection that brings the error text in.
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A null here means the pipe or process could not be made. A shell that finds no sqlite3 still
  // gives a stream, and its complaint becomes the returned text.
  if (p == nullptr) return "<popen failed>";
  std::string out;
  // fgets takes at most 255 characters a turn, so a longer line arrives in pieces, which the
  // appending joins again.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// Each test gets its own encrypted database, a store over it and a server with all debug methods,
// called through the client. Tests can also reach past the server to the store or the persistence,
// to prepare data or to compare an answer with what is stored.
class DebugEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL's one-time set-up keeps its error state on the thread that
    // runs it: hash once here, before any pool thread does.
    (void)Hash::of_bytes(cb::Bytes{});
    // The key must not be left out: the export test relies on the stock shell being unable to read
    // this database. Its value does not matter, as nothing opens the file a second time with it.
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = ds::sqlite::SqlitePersistence::open_encrypted(scratch / "ds.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    persistence = std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened));
    signer->set_signer_id(kSignerId);
    // The signer and verifier are shared with the fixture, not handed over, so a test can change
    // them after this point and the store follows. The verify test does so when it replaces the
    // known signers.
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(persistence).with_signer(signer).with_verifier(verifier));
    // The store and the services hold the same persistence, so what is written through the store
    // is what the listing and the export read.
    services->persistence = persistence;
    // The last argument is developer mode. It has to be true here, or the export tests would find
    // no such method.
    debug_endpoints::register_on(*server, services, true);
  }

  ds::DocumentStore& store() { return *services->store; }

  // A document of alice's whose children of type note and task anyone may add.
  Hash insert(std::string_view type, Map extra = {}, std::uint64_t time = 1000) {
    // The open rules let the tests edit, delete and add children without being refused. They name
    // only note and task as child types, so a test that needs another child type must extend them.
    Value rules = Map{{"*", "any"},
                      {"$delete", "any"},
                      {"$child", Map{{"note", Map{{"$create", "any"}, {"*", "any"}}}, {"task", Map{{"$create", "any"}}}}}};
    Map doc{{"uid", Value(kAlice)}, {"time", time}, {"write", std::move(rules)}};
    // Extra fields are appended, not merged: passing uid, time or write here would add a second
    // entry with that key and leave the first in place.
    for (auto& e : extra) doc.push_back(std::move(e));
    auto h = store().insert(type, ds::Document(Value(std::move(doc))), kAlice);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    // A failed insert is recorded as a test failure, but the test goes on with a default hash, so
    // later failures in the same test may only be its consequences.
    return h.value_or(Hash{});
  }
  // Sets the given fields as alice's edit at an explicit time, which lets tests predict updatedAt.
  // The assertions leave only this helper when they fail; the calling test continues.
  void edit(const Hash& h, Map set, std::uint64_t time) {
    auto update = ds::Update::from_cbor_map(Value(Map{{"$set", std::move(set)}}));
    ASSERT_TRUE(update.has_value());
    auto edited = store().edit_at(ds::Filter().by_hash(h), *update, kAlice, time);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
  }

  // Declared first and therefore destroyed last, after the persistence and the store that use the
  // database file inside it.
  testing::ScratchDir scratch;
  std::shared_ptr<ds::sqlite::SqlitePersistence> persistence;
  std::shared_ptr<ds::fakes::FakeSigner> signer = std::make_shared<ds::fakes::FakeSigner>();
  std::shared_ptr<ds::fakes::FakeVerifier> verifier = std::make_shared<ds::fakes::FakeVerifier>();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  // Must stay below the server: members are initialised in the order of their declaration, and the
  // client is built from it.
  Client client{server};
};

TEST_F(DebugEndpointsTest, RegistersTheExportFirstAndOnlyInDeveloperMode) {
  const Strings reading = {"debug.ds.get", "debug.ds.list", "debug.document.inspect", "debug.document.edits",
                           "debug.document.verify"};
  Strings with_export = reading;
  with_export.insert(with_export.begin(), "debug.ds.export_plain");
  // The whole list is compared, so the order of registration counts too, and a new debug method
  // must be added to the list above.
  EXPECT_EQ(server->method_names(), with_export);

  auto plain = sdk::Server::create();
  debug_endpoints::register_on(*plain, services, false);
  EXPECT_EQ(plain->method_names(), reading);
}

// Developer mode is read from the environment once, in a fresh process, so
// that each case sees its own value.
TEST(DebugDeveloperMode, IsOnOnlyWhenTheVariableReadsOne) {
  // This style starts the test program anew for each child. A plainly forked child would inherit a
  // value already cached in the parent, and the four cases could not each see their own
  // environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto mode_with = [](const char* value) {
    if (value != nullptr) {
      ::setenv(debug_endpoints::kDeveloperModeVariable, value, 1);
    } else {
      ::unsetenv(debug_endpoints::kDeveloperModeVariable);
    }
    // The first call fixes the mode, then the variable is turned to the opposite. With "1" the
    // mode is on, the variable becomes "0", the second call must still say on, and the child exits
    // with 10. A steady off exits with 20, and a mode that changed exits with 1.
    const bool first = debug_endpoints::developer_mode();
    ::setenv(debug_endpoints::kDeveloperModeVariable, first ? "0" : "1", 1);
    // A later change of the environment changes nothing.
    std::exit(first == debug_endpoints::developer_mode() ? (first ? 10 : 20) : 1);
  };
  EXPECT_EXIT(mode_with("1"), ::testing::ExitedWithCode(10), "");
  EXPECT_EXIT(mode_with(nullptr), ::testing::ExitedWithCode(20), "");
  EXPECT_EXIT(mode_with("true"), ::testing::ExitedWithCode(20), "");
  EXPECT_EXIT(mode_with(""), ::testing::ExitedWithCode(20), "");
}

TEST_F(DebugEndpointsTest, ArgumentErrorsAnswer400WithTheirTexts) {
  struct Case {
    const char* op;
    Value args;
    const char* expected;
  };
  // The texts differ between methods on purpose of the check: get reports the length it got, while
  // edits, verify and inspect do not, and these three tell a missing argument from one of the
  // wrong type. Empty bytes count as bytes and fail on length; 64 hex digits as text fail on type.
  const std::vector<Case> cases = {
      {"debug.ds.get", Map{}, "400 args must be array"},
      {"debug.ds.get", Array{}, "400 expected [hash: bytes]"},
      {"debug.ds.get", Array{"ab"}, "400 expected [hash: bytes]"},
      {"debug.ds.get", Array{bytes_of(16)}, "400 hash must be 32 bytes, got 16"},
      {"debug.ds.list", Array{5}, "400 expected [type?: text, options?]"},
      {"debug.ds.list", Array{bytes_of(32), Map{}}, "400 expected [type?: text, options?]"},
      {"debug.document.edits", "x", "400 args must be array"},
      {"debug.document.edits", Array{}, "400 missing [hash: bytes]"},
      {"debug.document.edits", Array{Value()}, "400 expected [hash: bytes]"},
      {"debug.document.edits", Array{bytes_of(16)}, "400 hash must be 32 bytes"},
      {"debug.document.verify", Map{}, "400 args must be array"},
      {"debug.document.verify", Array{}, "400 missing [hash: bytes]"},
      {"debug.document.verify", Array{1}, "400 expected [hash: bytes]"},
      {"debug.document.verify", Array{bytes_of(33)}, "400 hash must be 32 bytes"},
      {"debug.document.inspect", 7, "400 args must be array"},
      {"debug.document.inspect", Array{}, "400 missing [hash: bytes]"},
      {"debug.document.inspect", Array{std::string(64, 'a')}, "400 expected [hash: bytes]"},
      {"debug.document.inspect", Array{bytes_of(0)}, "400 hash must be 32 bytes"},
      {"debug.ds.export_plain", "/tmp/x.db", "400 args must be array"},
      {"debug.ds.export_plain", Array{}, "400 expected [path: text]"},
      {"debug.ds.export_plain", Array{""}, "400 expected [path: text]"},
      {"debug.ds.export_plain", Array{42}, "400 expected [path: text]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.error(c.op, c.args), c.expected) << c.op << " " << cb::diagnostic(c.args);
  }
}

TEST_F(DebugEndpointsTest, GetAnswersTheCurrentDocumentOrNull) {
  const Hash h = insert("note", {{"title", "a"}});
  edit(h, {{"title", "b"}}, 2000);
  EXPECT_EQ(*field(client.ok("debug.ds.get", Array{hash_value(h)}), "title"), Value("b"));
  // An unknown hash is an ordinary null answer here, unlike in edits and inspect, which refuse it
  // with 404.
  EXPECT_EQ(client.ok("debug.ds.get", Array{bytes_of(32)}), Value());
}

TEST_F(DebugEndpointsTest, ListPagesNewestFirstWithChildCountsAndFilters) {
  const Hash parent = insert("note");
  const Hash child1 = insert("note", {{"parent", hash_value(parent)}, {"title", "1"}});
  const Hash task = insert("task", {{"parent", hash_value(parent)}});
  const Hash child2 = insert("note", {{"parent", hash_value(parent)}, {"title", "2"}});
  std::vector<Hash> newest_first = {child2, task, child1, parent};
  // That makes 52 documents: the 48 new ones at indexes 0 to 47, then child2 at 48, task at 49,
  // child1 at 50 and the parent at 51. All carry the time 1000, so the expected order is that of
  // insertion, reversed, and cannot come from the time field.
  for (int i = 0; i < 48; ++i) newest_first.insert(newest_first.begin(), insert("note", {{"n", i}}));

  const auto hashes = [](const Value& page) {
    std::vector<Hash> out;
    for (const Value& item : field(page, "items")->as_array()) out.push_back(*Hash::from_bytes(field(item, "hash")->as_bytes()));
    return out;
  };
  const auto first = [&](std::size_t n) { return std::vector<Hash>(newest_first.begin(), newest_first.begin() + n); };

  // Everything, 50 at most: for no arguments, a non-array, [null], or
  // limits that are no unsigned integer.
  for (const Value& args : {Value(Array{}), Value(Map{}), Value(Array{Value()}),
                            Value(Array{Value(), Map{{"limit", -5}}}), Value(Array{Value(), Map{{"limit", "10"}}}),
                            Value(Array{Value(), Map{{"parent", bytes_of(31)}}})}) {
    // A parent of 31 bytes is ignored like the unusable limits, not refused: the page comes back
    // unfiltered. With 52 documents and 50 on the page, more must be true.
    const Value page = client.ok("debug.ds.list", args);
    EXPECT_EQ(keys_of(page), (Strings{"items", "more"}));
    EXPECT_EQ(hashes(page), first(50)) << cb::diagnostic(args);
    EXPECT_EQ(*field(page, "more"), Value(true));
  }
  // A limit of zero is raised to one, so a page of this listing still moves forward. The edits
  // method treats zero differently and lists nothing.
  Value page = client.ok("debug.ds.list", Array{Value(), Map{{"limit", 0}}});
  EXPECT_EQ(hashes(page), first(1));
  EXPECT_EQ(*field(page, "more"), Value(true));
  page = client.ok("debug.ds.list", Array{Value(), Map{{"limit", 1000}}});
  EXPECT_EQ(hashes(page), newest_first);
  EXPECT_EQ(*field(page, "more"), Value(false));
  // The first unsigned limit counts; skip pages on.
  page = client.ok("debug.ds.list", Array{Value(), Map{{"limit", -4}, {"limit", 3}, {"skip", 50}, {"limit", 1}}});
  // The limit -4 is passed over, 3 is taken and the later 1 is ignored. Skipping 50 of 52 leaves
  // only two items for a page of three, so more is false.
  EXPECT_EQ(hashes(page), (std::vector<Hash>{newest_first[50], newest_first[51]}));
  EXPECT_EQ(*field(page, "more"), Value(false));

  page = client.ok("debug.ds.list", Array{"task"});
  EXPECT_EQ(hashes(page), std::vector<Hash>{task});
  page = client.ok("debug.ds.list", Array{Value(), Map{{"parent", hash_value(parent)}}});
  // The filter gives the direct children without the parent itself, still newest first. Together
  // with a type, both conditions must hold.
  EXPECT_EQ(hashes(page), (std::vector<Hash>{child2, task, child1}));
  page = client.ok("debug.ds.list", Array{"note", Map{{"parent", hash_value(parent)}}});
  EXPECT_EQ(hashes(page), (std::vector<Hash>{child2, child1}));

  // The parent's item: its stored document and its children by type.
  page = client.ok("debug.ds.list", Array{Value(), Map{{"skip", 51}}});
  // Skipping 51 of 52 leaves the oldest document, the parent. The size is asserted because the
  // next line takes item 0 unconditionally.
  ASSERT_EQ(field(page, "items")->as_array().size(), 1u);
  const Value& item = field(page, "items")->as_array()[0];
  EXPECT_EQ(keys_of(item), (Strings{"hash", "doc", "children"}));
  EXPECT_EQ(*field(item, "hash"), hash_value(parent));
  EXPECT_EQ(*field(*field(item, "doc"), "uid"), Value(kAlice));
  EXPECT_EQ(cb::diagnostic(*field(item, "children")), R"([{"type": "note", "count": 2}, {"type": "task", "count": 1}])");
}

TEST_F(DebugEndpointsTest, EditsPageBackwardsThroughAHundredAndTwentyEdits) {
  const Hash h = insert("note", {{"n", 0}});
  // Edit n sets the field to n at time 1000 + n, so value and time can each be worked out from the
  // other: edit 120 carries the time 1120.
  for (int n = 1; n <= 120; ++n) edit(h, {{"n", n}}, 1000 + n);

  // The numbers after the hash are limit and skip. Of 120 edits, newest first, 100 are skipped, so
  // 20 remain although the limit is 50.
  const Value view = client.ok("debug.document.edits", Array{hash_value(h), 50, 100});
  EXPECT_EQ(keys_of(view), (Strings{"original", "states", "edits", "editCount"}));
  EXPECT_EQ(*field(view, "editCount"), Value(120));
  EXPECT_EQ(*field(*field(view, "original"), "n"), Value(0));
  const Array& states = field(view, "states")->as_array();
  const Array& edits = field(view, "edits")->as_array();
  ASSERT_EQ(states.size(), 20u);
  ASSERT_EQ(edits.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    // Each state is the document as it stood after the edit at the same index. Index 0 is edit 20
    // with time 1020, and index 19 is edit 1 with time 1001.
    const int n = 20 - static_cast<int>(i);  // the 20 oldest edits, oldest last
    EXPECT_EQ(*field(states[i], "n"), Value(n));
    EXPECT_EQ(*field(edits[i], "updatedAt"), Value(1000 + n));
  }

  // Limit 0: the tree without a single edit listed.
  const Value none = client.ok("debug.document.edits", Array{hash_value(h), 0});
  // The count covers the whole history and not the page, so a caller can page by it even when no
  // edit is listed.
  EXPECT_EQ(*field(none, "editCount"), Value(120));
  EXPECT_EQ(*field(none, "states"), Value(Array{}));
  EXPECT_EQ(*field(none, "edits"), Value(Array{}));
  EXPECT_EQ(*field(none, "original"), *field(view, "original"));
  // The default page is 50, newest first.
  const Value latest = client.ok("debug.document.edits", Array{hash_value(h), "x"});
  // Text in place of the limit is not an error: it falls back to the default. The page then starts
  // at edit 120 and, with 50 entries, ends at edit 71.
  ASSERT_EQ(field(latest, "edits")->as_array().size(), 50u);
  EXPECT_EQ(*field(field(latest, "states")->as_array()[0], "n"), Value(120));
}

TEST_F(DebugEndpointsTest, AnEditEntryIsTheEnvelopeThenTheLogsOwnFieldsAndAfterADeleteStatesAreNull) {
  const Hash h = insert("note", {{"title", "a"}});
  edit(h, {{"title", "b"}}, 2000);
  ASSERT_TRUE(store().delete_(h, kAlice).has_value());

  const Value view = client.ok("debug.document.edits", Array{hash_value(h)});
  const Array& states = field(view, "states")->as_array();
  // The create is the original and not an edit, so the list holds the delete at index 0 and the
  // edit of the title at index 1.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], Value());
  EXPECT_EQ(*field(states[1], "title"), Value("b"));

  const Value& entry = field(view, "edits")->as_array()[1];
  // The same page that the method uses by default, so index 1 names the same edit in both.
  auto history = store().history(h, 50, 0);
  ASSERT_TRUE(history && *history);
  const ds::LogEntry& logged = (*history)->edits[1];
  // The expected entry starts from the decoded log record, and the fields kept beside that record
  // are added after it. Their order below matters, as the comparison is by text.
  Map expected = cb::decode(logged.cbor).value().as_map();
  const ds::Signature& sig = logged.signed_.value().at(0);
  ASSERT_TRUE(sig.claim.has_value());
  expected.emplace_back("hash", hash_value(logged.hash));
  // Taken from the log because the test does not choose this time. The updatedAt below can be a
  // constant, since it is the time given to the edit.
  expected.emplace_back("receivedAt", static_cast<std::int64_t>(logged.received_at));
  expected.emplace_back("updatedAt", 2000);
  expected.emplace_back("signed", Array{Map{{"uid", Value(kAlice)},
                                            {"sign", Value(sig.sign)},
                                            {"algo", ds::fakes::kFakeAlgo},
                                            {"signerId", Value(kSignerId)},
                                            {"claim", Value(*sig.claim)}}});
  // Comparing the diagnostic text makes the order of the keys count and shows both entries
  // readably when they differ.
  EXPECT_EQ(cb::diagnostic(entry), cb::diagnostic(Value(expected)));

  // Edits read the tree's log, so a deleted document still has its history.
  EXPECT_EQ(client.error("debug.document.inspect", Array{hash_value(h)}), "404 document not found");
  EXPECT_EQ(client.error("debug.document.edits", Array{bytes_of(32)}), "404 document not found");
}

TEST_F(DebugEndpointsTest, VerifySaysValidInvalidOrNotVerified) {
  // Versions logged as a peer's would arrive: one create of alice's with
  // the signatures of each case.
  const auto logged = [&](std::uint8_t seed, std::vector<bool> good) {
    // The hash comes from the seed alone and not from the content, so each case gets a version of
    // its own. With the root equal to the hash, the entry stands as the start of its own tree.
    ds::LogEntry entry;
    entry.hash = Hash::of_bytes(cb::Bytes{seed});
    entry.root = entry.hash;
    entry.doc_type = "note";
    entry.time = 5000;
    entry.cbor = cb::encode(Value(Map{{"uid", Value(kAlice)}}));
    const cb::Bytes claim = ds::build_claim(ds::ClaimIntent::create("note"), ds::claim_time(entry.time)).value();
    // Makes the list present even when no signature follows, so the last case tests an empty list
    // and not an absent one.
    entry.signed_.emplace();
    for (const bool ok : good) {
      cb::Bytes sign = ds::fakes::fake_signature_bytes(kAlice, entry.hash, claim);
      // Flipping one bit after signing leaves the claim and the signer intact, so only the
      // signature check can reject this entry.
      if (!ok) sign[0] ^= 1;
      entry.signed_->push_back(ds::Signature{kAlice, std::nullopt, ds::fakes::kFakeAlgo, sign, claim});
    }
    // Written straight to the log, past the store, which would add a signature of its own.
    EXPECT_TRUE(persistence->log_edit(entry).has_value());
    return hash_value(entry.hash);
  };
  struct Case {
    std::vector<bool> signatures;
    const char* expected;
  };
  // The overall result needs at least one signature and no bad one. One good and one bad give
  // false while each keeps its own result, and an empty list is false too, although nothing in it
  // failed.
  const std::vector<Case> cases = {
      {{true}, R"({"valid": true, "signatures": [{"valid": true}]})"},
      {{true, true}, R"({"valid": true, "signatures": [{"valid": true}, {"valid": true}]})"},
      {{true, false}, R"({"valid": false, "signatures": [{"valid": true}, {"valid": false}]})"},
      {{}, R"({"valid": false, "signatures": []})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value h = logged(static_cast<std::uint8_t>(i), cases[i].signatures);
    EXPECT_EQ(cb::diagnostic(client.ok("debug.document.verify", Array{h})), cases[i].expected) << i;
  }

  // A version the store signed itself, then with its signer unknown.
  const Value own = hash_value(insert("note"));
  EXPECT_EQ(cb::diagnostic(client.ok("debug.document.verify", Array{own})),
            R"({"valid": true, "signatures": [{"valid": true}]})");
  // The only known signer is now neither alice nor the fixture's signer id. The stored signature
  // is unchanged, yet the answer turns from valid to invalid, so it is worked out at each call and
  // not remembered.
  verifier->set_known_signers({cb::Bytes{0xb0}});
  EXPECT_EQ(cb::diagnostic(client.ok("debug.document.verify", Array{own})),
            R"({"valid": false, "signatures": [{"valid": false}]})");

  // Here an unknown hash is a 500 with the method's name in front, not the 404 of edits and
  // inspect.
  EXPECT_EQ(client.error("debug.document.verify", Array{bytes_of(32)}), "500 debug.document.verify: document not found");

  // Without a verifier nothing was checked, and the answer says so.
  auto unverified = std::make_shared<Services>();
  // Built over the same persistence, so the version checked above is found here as well and the
  // missing verifier is the only difference.
  unverified->store = std::make_shared<ds::DocumentStore>(persistence);
  auto bare = sdk::Server::create();
  debug_endpoints::register_on(*bare, unverified, false);
  Client bare_client(bare);
  EXPECT_EQ(cb::diagnostic(bare_client.ok("debug.document.verify", Array{own})), R"({"valid": false, "verified": false})");
}

TEST_F(DebugEndpointsTest, InspectGathersTheDocumentItsRowAndItsHistory) {
  const Map shared{{"share", Map{{"public", true}}}};
  const Hash never_edited = insert("note", shared, 1234);
  Value view = client.ok("debug.document.inspect", Array{hash_value(never_edited)});
  // Compared in order. The keys are present even without a value: a document with no share field
  // still has the key, with null.
  EXPECT_EQ(keys_of(view), (Strings{"hash", "type", "owner", "created", "updated", "raw", "rendered", "share", "signed",
                                    "versions", "signatures"}));
  EXPECT_EQ(*field(view, "hash"), hash_value(never_edited));
  EXPECT_EQ(*field(view, "type"), Value("note"));
  EXPECT_EQ(*field(view, "owner"), Value(kAlice));
  EXPECT_EQ(*field(view, "created"), Value(1234));
  EXPECT_EQ(*field(view, "updated"), Value(1234));
  EXPECT_EQ(*field(view, "raw"), store().get(never_edited).value()->value());
  EXPECT_EQ(*field(view, "rendered"), *store().render_for(never_edited).value());
  EXPECT_EQ(*field(view, "share"), Value(Map{{"public", true}}));
  EXPECT_TRUE(field(view, "signed")->is_array());
  EXPECT_EQ(*field(view, "signatures"), *field(view, "signed"));
  EXPECT_EQ(*field(*field(view, "versions"), "editCount"), Value(0));

  // After edits, "updated" is the time of the newest edit on the page.
  const Hash h = insert("note");
  edit(h, {{"title", "b"}}, 2000);
  edit(h, {{"title", "c"}}, 3000);
  view = client.ok("debug.document.inspect", Array{hash_value(h)});
  EXPECT_EQ(*field(view, "updated"), Value(3000));
  EXPECT_EQ(*field(view, "share"), Value());
  // Limit 1 and skip 1 pass over the edit of time 3000 and list the one of 2000, which then counts
  // as the update time.
  view = client.ok("debug.document.inspect", Array{hash_value(h), 1, 1});
  EXPECT_EQ(*field(view, "updated"), Value(2000));
  // With no edit on the page, the time falls back to that of the creation, 1000, even though the
  // document has been edited.
  view = client.ok("debug.document.inspect", Array{hash_value(h), 0});
  EXPECT_EQ(*field(view, "updated"), Value(1000));

  EXPECT_EQ(client.error("debug.document.inspect", Array{bytes_of(32)}), "404 document not found");
}

TEST_F(DebugEndpointsTest, ExportWritesAPrivatePlainCopyThatStockSqliteReads) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 shell is not installed";
  insert("note", {{"title", "exported"}});
  insert("task");
  const std::filesystem::path target = scratch / "plain.db";
  EXPECT_EQ(client.ok("debug.ds.export_plain", Array{target.string()}), Value(target.string()));

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The copy is not encrypted, so nobody but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One log row for each of the two inserts, as neither document was edited. More writes before
  // the export would change the second number.
  EXPECT_EQ(stock_sqlite3(target, "SELECT count(*) FROM _ds_documents; SELECT count(*) FROM _ds_log;"), "2\n2\n");
  // The doubled backslash reaches the shell as one, which keeps the dollar sign from being
  // expanded, and sqlite3 sees '$.title'. The task has no title, so the condition leaves the note
  // alone.
  EXPECT_EQ(stock_sqlite3(target, "SELECT json_extract(doc, '\\$.title') FROM _ds_documents WHERE json_extract(doc, "
                                  "'\\$.title') IS NOT NULL;"),
            "exported\n");
  // The source stays encrypted, and is still the store's.
  EXPECT_NE(stock_sqlite3(scratch / "ds.db", "SELECT count(*) FROM _ds_documents;"), "2\n");
  // The helper itself expects success, so this bare call checks that the store can still write
  // after the export.
  insert("note");
}

TEST_F(DebugEndpointsTest, ExportRefusesExistingFilesUrisAndMissingDirectories) {
  const std::filesystem::path existing = scratch / "existing.db";
  { std::ofstream(existing) << "keep me"; }
  const std::filesystem::path missing = scratch / "no" / "such.db";
  // If this were opened as a URI, uri.db would appear in the scratch directory; if it were taken
  // literally, a file with the whole text as its path would. Both are looked for below.
  const std::string uri = "file:" + (scratch / "uri.db").string() + "?mode=rwc";
  struct Case {
    std::string path;
    std::string expected;
  };
  // The first and third texts end in the system's own error messages, as the target is created as
  // a new file before SQLite gets to it. An existing file is therefore never overwritten, and a
  // missing directory is not made.
  const std::vector<Case> cases = {
      {existing.string(), "500 debug.ds.export_plain: backend: sqlite: create export target: File exists"},
      {uri, "500 debug.ds.export_plain: backend: sqlite: invalid path: export target must be a plain file path"},
      {missing.string(), "500 debug.ds.export_plain: backend: sqlite: create export target: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(client.error("debug.ds.export_plain", Array{c.path}), c.expected) << c.path;
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_FALSE(std::filesystem::exists(scratch / "uri.db"));
  EXPECT_FALSE(std::filesystem::exists(uri));

  // Nothing stayed attached: an export to a new file still succeeds.
  const std::string fresh = (scratch / "fresh.db").string();
  EXPECT_EQ(client.ok("debug.ds.export_plain", Array{fresh}), Value(fresh));
}

TEST_F(DebugEndpointsTest, AnExportThatFailsAfterCreatingTheFileRemovesIt) {
  // The file system takes this path, SQLite (which caps paths at 512
  // bytes) cannot open it: the attach fails after the file was created.
  const std::filesystem::path dir = scratch / std::string(200, 'a') / std::string(200, 'b');
  std::filesystem::create_directories(dir);
  // Each name stays below the usual limit of 255 bytes, while together they pass SQLite's: 200,
  // 200 and 153 bytes with their separators make 556, before the scratch directory's own path is
  // added.
  const std::filesystem::path target = dir / (std::string(150, 'c') + ".db");
  ASSERT_GT(target.string().size(), 512u);
  const std::string answer = client.error("debug.ds.export_plain", Array{target.string()});
  // Only the start is compared, since the rest of the message is SQLite's own.
  EXPECT_TRUE(answer.starts_with("500 debug.ds.export_plain: backend: sqlite: ")) << answer;
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DebugEndpointsWithoutDisk, ListAndExportNeedTheOnDiskDatabase) {
  // Left empty, with neither store nor persistence. Registering still works, and the lack is
  // reported only when a method is called.
  auto services = std::make_shared<Services>();
  auto server = sdk::Server::create();
  debug_endpoints::register_on(*server, services, true);
  Client client(server);
  // The directory does not exist either, but the answer speaks of the database, so that check
  // comes before the target is touched.
  EXPECT_EQ(client.error("debug.ds.export_plain", Array{"/nonexistent/x.db"}),
            "500 debug.ds.export_plain: no on-disk DS");
  EXPECT_EQ(client.error("debug.ds.list", Array{}), "500 debug.ds.list: no on-disk DS");
}

}  // namespace
}  // namespace app_base
