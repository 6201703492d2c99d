// The forum methods over the headless backend's RPC server, its store
// signed by a quon-core process of the test's own: keys that agree, one
// card per identity and forum, follows and their signals, unfollowing every
// follow of a forum, the list of followed forums, posts and comments with
// their targets and lengths, and withdrawal.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/core_bridge.h"
#include "backend/forums/forums.h"
#include "backend/node.h"
#include "backend/start.h"
#include "common/hex.h"
#include "core/tests/core_process.h"
#include "document-store/operators.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

// Both backends started in this file, the fixture's and Bob's in the last test, are given this
// name; what keeps them apart is their state directory and socket.
constexpr char kApp[] = "ostrel-forums-test";

// Documents and RPC arguments hold hashes as plain CBOR byte strings, so a Hash must pass through
// here before it goes into a Map or is compared with a field.
Bytes bytes_of(const Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }
// The methods take their named arguments as the one element of a positional array. A bare map is
// refused, which the last forum.list call of the first test checks.
Value arg(Map named) { return Value(Array{Value(std::move(named))}); }
// n counts copies, not bytes: repeat_text("ä", 300) is 300 characters but 600 bytes of UTF-8,
// which is how the tests tell a limit on characters from one on bytes.
std::string repeat_text(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// What a follow that writes emits.
const Strings kFollowSignals = {"peer.notify", "forum.trigger_sync"};

// Gives each test a core process, a headless backend linked to it over a unix socket, and one
// identity, alice. Tests act through ok and error, which go over the backend's RPC server, and
// check the outcome through store, which reads the documents directly. A bus listener passes the
// two forum signals to client, so that a call can be checked for what it emitted.
class ForumMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    // The core listens on the socket path that the backend is given below. The path lies in this
    // test's scratch directory, so tests do not meet on one socket.
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (scratch / "core").string());
    // The backend connects only after the core has printed this line; started earlier, it could
    // find no socket to connect to.
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
    ::testing::internal::CaptureStderr();
    // What the start writes to stderr is captured and dropped, so a failed start is explained by
    // started.error() alone.
    auto started = setup_headless_named(scratch / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend.emplace(std::move(*started));
    // Starts as an error so that held always has a defined state before the first attempt; each
    // attempt then overwrites it, and the failure message shows the last error.
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    // An attempt that fails is repeated for up to 120 seconds rather than failing the test at
    // once.
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, "alice");
          return held.has_value();
        },
        std::chrono::seconds(120)))
        << held.error();
    uid = held->uid;
    store = backend->services->store;
    // Must be set before the listener is added, since the listener drops every signal that arrives
    // while client is null.
    client = std::make_unique<Client>(backend->bridge->server());
    // Only the forum methods' own signals; the core's come and go.
    backend->bus->add_listener([this](std::string_view name, std::span<const Value> args) {
      // Without this filter a core signal that happened to arrive during a call would be noted
      // along with the signals the call is expected to emit.
      if (name != "peer.notify" && name != "forum.trigger_sync") return;
      std::lock_guard lock(mutex);
      // TearDown resets client while the backend is still running, so a late signal can find it
      // gone. The check and the reset hold the same mutex.
      if (!client) return;
      client->note_signal(name);
      // The span only views the emitter's values, so they are copied to outlast the signal.
      if (name == "forum.trigger_sync") sync_args.emplace_back(args.begin(), args.end());
    });
  }
  // Takes things down in reverse order of use: the client first, then the backend, then the core
  // it is linked to. An ASSERT that fails in SetUp returns early, so backend and core may not
  // exist here.
  void TearDown() override {
    {
      // Held only for the reset. Keeping it while the backend stops could block a listener call
      // that is waiting for the same mutex.
      std::lock_guard lock(mutex);
      client.reset();
    }
    if (backend) backend->stop();
    if (core) core->stop();
  }

  // signals names the forum signals the call is expected to emit. The empty default stands for a
  // call that emits neither of them, such as a listing or a repeated announce.
  Value ok(std::string_view op, Value args, Strings signals = {}) {
    return client->ok(op, std::move(args), std::move(signals));
  }
  // Returns the error text with its status code in front, such as "400 forum title is empty", so
  // tests compare code and message together.
  std::string error(std::string_view op, Value args) { return client->error(op, std::move(args)); }

  // Reads the store without going through a forum method, so a test sees what was written and not
  // just what was answered. A failed search is recorded as a test failure and gives an empty list.
  std::vector<std::pair<Hash, ds::StoredDoc>> find(ds::Filter filter) {
    auto found = store->find(filter);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return found.value_or(std::vector<std::pair<Hash, ds::StoredDoc>>{});
  }
  // Counts documents, not forums: two follows of the same forum count as two.
  std::size_t follow_count() { return find(ds::Filter().eq("_type", Value("forumFollow"))).size(); }

  // A document written through the store as this identity at `time`.
  Hash put(std::string_view type, Map fields, std::uint64_t time) {
    // The caller's fields must not hold uid, time or write, as these are appended without a look
    // for an earlier entry.
    fields.emplace_back("uid", uid);
    fields.emplace_back("time", time);
    // The write rules come from the type's registered schema, which is dereferenced directly, so
    // type must be one the store already knows.
    fields.emplace_back("write", ds::extract_write_rules(*store->get_schema(type)));
    auto hash = store->insert(type, ds::Document(Value(std::move(fields))), uid);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    // A failed insert has been recorded by the EXPECT above; the default Hash only lets the test
    // run on to its end.
    return hash.value_or(Hash());
  }

  // Members are destroyed in reverse order, so the two environment settings outlast the core and
  // the backend declared further down.
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  // Built from scratch, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path socket = scratch / "core.sock";
  // Before the backend, whose bus listener uses them until it is gone.
  std::mutex mutex;
  // Null before SetUp has made it and again once TearDown has begun.
  std::unique_ptr<Client> client;
  // The arguments of each forum.trigger_sync, in order of arrival. The listener appends to it
  // under mutex, so tests read it under mutex too.
  std::vector<std::vector<Value>> sync_args;
  std::unique_ptr<quon::testing::CoreProcess> core;
  // Optional because it can only be made once the core is up, and because TearDown must be able to
  // tell that SetUp never got that far.
  std::optional<HeadlessBackend> backend;
  std::shared_ptr<ds::DocumentStore> store;
  Bytes uid;
};

// Follows one forum through key, announce and follow, giving its texts with different white space
// each time ("  Rust\n", "Rust ", " Systems"). All must lead to the same key, and a repeat must
// leave the number of documents as it was.
TEST_F(ForumMethodsTest, KeyAnnounceAndFollowAgreeAndRepeatsWriteNothing) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Value key_reply = ok("forum.key", arg(Map{{"title", "  Rust\n"}, {"description", "Systems"}}));
  const Value* key = field(key_reply, "key");
  // field is checked for null first, so a reply without a key fails with its diagnostic and is not
  // dereferenced.
  ASSERT_TRUE(key && key->is_bytes() && key->as_bytes().size() == 32) << cb::diagnostic(key_reply);
  // No licence was sent, yet the reply names one: forum.key derives the key under
  // FORUM_LICENSE_V1. Comparing the whole map also rules out further entries.
  EXPECT_EQ(key_reply, Value(Map{{"key", *key}, {"license", license}}));

  const Value announced = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}}),
                             {"peer.notify"});
  ASSERT_EQ(*field(announced, "key"), *key);
  // No signal is expected this time, as the card exists already. The answer must equal the first
  // one, card hash included.
  const Value again = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Rust "}, {"description", "Systems"}}));
  EXPECT_EQ(again, announced);
  // A card points to its forum through ref, which holds the forum key. Exactly one match shows
  // that the second announce added none.
  auto cards = find(ds::Filter().eq("_type", Value("card")).eq("ref", *key));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(Value(bytes_of(cards[0].first)), *field(announced, "card"));
  const ds::Document& card = cards[0].second.doc;
  EXPECT_EQ(*card.get("refType"), Value("forum"));
  EXPECT_EQ(*card.get("title"), Value("Rust"));
  // The forum's description is kept in the card under the name summary.
  EXPECT_EQ(*card.get("summary"), Value("Systems"));
  EXPECT_EQ(*card.get("license"), Value(license));
  EXPECT_EQ(*card.get("standard"), Value("card@1"));
  EXPECT_EQ(*card.get("share"), Value(Map{{"public", Map{}}}));
  // The store keeps a write map in its own order.
  const Value* write = card.get("write");
  // The size of two together with the two lookups below amounts to full equality without depending
  // on the order of the entries.
  ASSERT_TRUE(write && write->is_map() && write->as_map().size() == 2) << cb::diagnostic(*write);
  EXPECT_EQ(*write->find("*"), Value("uid"));
  EXPECT_EQ(*write->find("$delete"), Value("uid"));

  // An empty description: no summary.
  const Value bare = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Go"}}), {"peer.notify"});
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the document was found. Both are checked before use.
  auto bare_card = store->get(*Hash::from_bytes(field(bare, "card")->as_bytes()));
  ASSERT_TRUE(bare_card && bare_card->has_value());
  EXPECT_EQ((*bare_card)->get("summary"), nullptr);

  // The description has a leading space and must still give the announced key, since it is trimmed
  // before the key is derived.
  const Value followed = ok(
      "forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", " Systems"}, {"license", license}}),
      kFollowSignals);
  EXPECT_EQ(followed, Value(Map{{"key", *key}}));
  EXPECT_EQ(follow_count(), 1u);
  // The forum is already followed, so nothing is written and peer.notify stays away, but a sync is
  // still triggered.
  EXPECT_EQ(ok("forum.follow",
               arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}, {"license", license}}),
               {"forum.trigger_sync"}),
            followed);
  EXPECT_EQ(follow_count(), 1u);
  {
    std::lock_guard lock(mutex);
    // Two entries for two calls, each with the uid as its only argument: the repeated follow asks
    // for a sync just as the first one did.
    EXPECT_EQ(sync_args, (std::vector<std::vector<Value>>{{Value(uid)}, {Value(uid)}}));
  }
  auto follows_now = find(ds::Filter().eq("_type", Value("forumFollow")));
  ASSERT_EQ(follows_now.size(), 1u);
  const ds::Document& follow = follows_now[0].second.doc;
  EXPECT_EQ(*follow.get("description"), Value("Systems"));
  // A follow is shared with self, whereas the card of the same forum above is public.
  EXPECT_EQ(*follow.get("share"), Value(Map{{"self", true}}));
  EXPECT_EQ(*follow.get("write"), ds::extract_write_rules(*store->get_schema("forumFollow")));
  // The method sets followedAt itself, so the test can check that it is an integer but not which
  // one.
  EXPECT_TRUE(follow.get("followedAt") && follow.get("followedAt")->is_integer());

  // Under another licence the same texts name another forum.
  const Value other = ok(
      "forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}, {"license", Bytes(32, 7)}}),
      kFollowSignals);
  // The licence goes into the key along with title and description: 32 bytes of 7 in place of the
  // standard licence give a different key.
  EXPECT_NE(*field(other, "key"), *key);

  struct Refusal {
    const char* op;
    Map args;
    const char* error;
  };
  // Each row breaks one rule, and the lengths lie just past their limit: 121 characters of title
  // for 120, 1001 of description for 1000, 31 bytes for 32. A missing title and one of only a
  // space both count as empty, the latter because titles are trimmed first.
  const Refusal refusals[] = {
      {"forum.key", Map{{"description", "only"}}, "400 forum title is empty"},
      {"forum.key", Map{{"title", std::string(121, 'a')}}, "400 forum title is longer than 120 characters"},
      {"forum.announce", Map{{"title", "Rust"}}, "400 expected {uid, title, description}"},
      {"forum.announce", Map{{"uid", "alice"}, {"title", "Rust"}}, "400 expected {uid, title, description}"},
      {"forum.announce", Map{{"uid", uid}, {"title", "Rust"}, {"description", std::string(1001, 'd')}},
       "400 forum description is longer than 1000 characters"},
      {"forum.follow", Map{{"uid", uid}, {"title", "Rust"}, {"license", Bytes(31, 1)}},
       "400 expected {uid, title, description, license: 32 bytes}"},
      {"forum.follow", Map{{"uid", uid}, {"title", " "}, {"license", license}}, "400 forum title is empty"},
      {"forum.unfollow", Map{{"uid", uid}, {"key", Bytes(31, 1)}}, "400 expected {uid, key: 32 bytes}"},
      {"forum.list", Map{{"uid", 5}}, "400 expected {uid}"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error(r.op, arg(r.args)), r.error) << r.op;
  // The map is right but is not wrapped in an argument array, so the method finds no uid.
  EXPECT_EQ(error("forum.list", Value(Map{{"uid", uid}})), "400 expected {uid}");
  // The two are Rust under the standard licence and Rust under the other one; none of the refused
  // calls left a follow behind.
  EXPECT_EQ(follow_count(), 2u);
}

// Checks that unfollow goes by the forum key and removes all of this identity's follows with that
// key, not just the first it finds.
TEST_F(ForumMethodsTest, UnfollowDeletesEveryFollowOfTheForumAndNotifiesOnce) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Value followed =
      ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}), kFollowSignals);
  const Bytes key = field(followed, "key")->as_bytes();
  // A second follow of the same forum, as two follows at once could leave.
  put("forumFollow",
      Map{{"forum", key}, {"title", "Rust"}, {"description", ""}, {"license", license}, {"followedAt", 1}},
      1'700'000'000'000);
  // A follow of another forum, which the unfollow below must leave in place.
  ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Kept"}, {"license", license}}), kFollowSignals);
  // Two follows of Rust and one of Kept.
  ASSERT_EQ(follow_count(), 3u);

  // One peer.notify is expected for the call, although it deletes two documents.
  EXPECT_EQ(ok("forum.unfollow", arg(Map{{"uid", uid}, {"key", key}}), {"peer.notify"}), Value(Map{}));
  EXPECT_EQ(follow_count(), 1u);
  // With no follow left the call still succeeds with an empty map, but nothing changes and so
  // nothing is emitted.
  EXPECT_EQ(ok("forum.unfollow", arg(Map{{"uid", uid}, {"key", key}})), Value(Map{}));
  EXPECT_EQ(follow_count(), 1u);
}

// Builds a forum whose rows each test one rule of the count or of the latest activity, beside a
// second forum that stays empty, then breaks a table to see the error.
TEST_F(ForumMethodsTest, ListCountsValidPostsAndTakesTheLatestActivity) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  // With no follows the answer is an empty array, not an error.
  EXPECT_EQ(ok("forum.list", arg(Map{{"uid", uid}})), Value(Array{}));

  const Bytes rust = field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"},
                                                      {"license", license}}),
                              kFollowSignals),
                           "key")
                         ->as_bytes();
  // Never gets a post, so its row shows what the counters of an empty forum look like.
  const Bytes quiet =
      field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Quiet"}, {"license", license}}),
               kFollowSignals),
            "key")
          ->as_bytes();
  // A later follow of the first forum does not list it twice.
  put("forumFollow",
      Map{{"forum", rust}, {"title", "Rust again"}, {"description", ""}, {"license", license},
          {"followedAt", std::numeric_limits<std::int64_t>::max()}},
      1'700'000'000'000);

  const Hash p = put("forumPost", Map{{"forum", rust}, {"license", license}, {"title", "P"}}, 1000);
  // Its time of 50,000 is the highest in the forum, so if a post under another licence were
  // counted, both posts and lastActivity would come out wrong.
  put("forumPost", Map{{"forum", rust}, {"license", Bytes(32, 7)}, {"title", "other licence"}}, 50'000);
  const Hash c =
      put("forumComment", Map{{"forum", rust}, {"license", license}, {"post", bytes_of(p)}, {"body", "c"}}, 1500);
  auto update = ds::Update::from_cbor_map(Value(Map{{"$set", Map{{"body", "edited"}}}}));
  ASSERT_TRUE(update.has_value());
  // Moves the comment's time from 1500 to 9000. That makes it the latest activity and shows that
  // edits count, and comments as well as posts.
  auto edited = store->edit_at(ds::Filter().by_hash(c), *update, uid, 9000);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // A row whose updatedAt is a text counts with its createdAt.
  {
    // The rendered JSON holds byte strings as {"__buf": "<hex>"}, so key and licence are needed as
    // hex for the row written below.
    const std::string hex = common::hex_encode(rust);
    const std::string lic = common::hex_encode(license);
    std::lock_guard lock(backend->rendered->lock);
    // Written straight into the rendered table, past the store. The doubled braces are fmt's
    // escapes for single ones, and 64 times 'e' makes a hash of 32 bytes.
    auto done = backend->rendered->conn.execute_batch(fmt::format(
        "INSERT INTO \"{}\" (hash, content) VALUES (x'{}', "
        "'{{\"forum\":{{\"__buf\":\"{}\"}},\"license\":{{\"__buf\":\"{}\"}},\"title\":\"R\",\"updatedAt\":\"soon\","
        "\"createdAt\":8000}}')",
        ds::render_sqlite::table_ident("forumPost"), std::string(64, 'e'), hex, lic));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  const Value listed = ok("forum.list", arg(Map{{"uid", uid}}));
  // Three follows are stored, but two of them are for the same forum, so two rows are listed.
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 2) << cb::diagnostic(listed);
  const Value& first = listed.as_array()[0];
  const Value* followed_at = field(first, "followedAt");
  ASSERT_TRUE(followed_at && followed_at->is_integer());
  // posts is 2: P and the inserted R, without the one under another licence. lastActivity is the
  // greatest of 1000 for P, 9000 for the edited comment and 8000 for R. The title is "Rust" and
  // not "Rust again", because the follow with the smaller followedAt stands for the forum.
  EXPECT_EQ(first, Value(Map{{"key", rust},
                             {"title", "Rust"},
                             {"description", "Systems"},
                             {"license", license},
                             {"followedAt", *followed_at},
                             {"posts", 2},
                             {"lastActivity", 9000}}));
  const Value& second = listed.as_array()[1];
  EXPECT_EQ(*field(second, "key"), Value(quiet));
  // An empty forum reports zeros; the fields are not left out.
  EXPECT_EQ(*field(second, "posts"), Value(0));
  EXPECT_EQ(*field(second, "lastActivity"), Value(0));

  // A database error answers 500 with its table and no rows.
  {
    // The block ends before the next call, so the lock is free again when forum.list reads the
    // same database.
    std::lock_guard lock(backend->rendered->lock);
    auto done = backend->rendered->conn.execute_batch(
        fmt::format("ALTER TABLE \"{}\" RENAME TO gone", ds::render_sqlite::table_ident("forumComment")));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  const std::string failed = error("forum.list", arg(Map{{"uid", uid}}));
  // Only the start is compared, as the rest is the database's own wording.
  EXPECT_TRUE(failed.starts_with("500 forumComment: ")) << failed;
}

// The names of the entries a forum method wrote, without those the store
// adds (the store keeps a document's entries in its own order).
std::set<std::string> written_keys(const ds::Document& doc) {
  // Static, so the set is built once, on the first call.
  static const std::set<std::string> kStoreKeys = {"_id",    "_type",  "luid", "hash",      "prev",     "root",
                                                   "parent", "signed", "time", "createdAt", "updatedAt"};
  std::set<std::string> out;
  for (const auto& [key, value] : doc.entries()) {
    if (key.is_text() && !kStoreKeys.contains(key.as_text())) out.insert(key.as_text());
  }
  // A std::set compares without regard to the order of entries, and comparing it whole makes a
  // test fail on an extra field as well as on a missing one.
  return out;
}

// Writes posts, cross-posts, comments and replies and reads each back from the store, so both the
// accepted form and the exact set of stored fields are checked.
TEST_F(ForumMethodsTest, PostsAndCommentsCheckTheirTargetsAndCountCharacters) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes forum =
      field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}), kFollowSignals), "key")
          ->as_bytes();
  const Bytes elsewhere =
      field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Go"}, {"license", license}}), kFollowSignals), "key")
          ->as_bytes();
  // Adds the uid, expects one peer.notify and returns the new document's hash, or a default Hash
  // if the reply had none.
  auto write = [&](std::string_view op, Map args) {
    args.insert(args.begin(), {Value("uid"), Value(uid)});
    const Value written = ok(op, arg(std::move(args)), {"peer.notify"});
    const Value* hash = field(written, "hash");
    EXPECT_TRUE(hash && hash->is_bytes()) << op;
    return hash && hash->is_bytes() ? Hash::from_bytes(hash->as_bytes()).value_or(Hash()) : Hash();
  };
  // Returns a copy of the document, so it does not change with later writes.
  auto stored = [&](const Hash& hash) {
    auto doc = store->get(hash);
    EXPECT_TRUE(doc && doc->has_value());
    return doc && doc->has_value() ? **doc : ds::Document();
  };

  // 300 two-byte characters between white space: trimmed, counted by
  // character; no body is stored as the empty text.
  const std::string title = repeat_text("ä", 300);
  const Hash p = write("forum.post", Map{{"key", forum}, {"title", " \u00a0" + title + "\n"}});
  const ds::Document post = stored(p);
  EXPECT_EQ(written_keys(post), (std::set<std::string>{"uid", "forum", "license", "title", "body", "share", "write"}));
  EXPECT_EQ(*post.get("uid"), Value(uid));
  EXPECT_EQ(*post.get("forum"), Value(forum));
  // The call named no licence; the post carries the one under which the forum was followed.
  EXPECT_EQ(*post.get("license"), Value(license));
  EXPECT_EQ(*post.get("title"), Value(title));
  EXPECT_EQ(*post.get("body"), Value(""));
  EXPECT_EQ(*post.get("share"), Value(Map{{"public", Map{}}}));
  EXPECT_EQ(*post.get("write"), ds::extract_write_rules(*store->get_schema("forumPost")));
  // 40,000 characters are 80,000 bytes here, and the body must come back whole.
  EXPECT_EQ(
      *stored(write("forum.post", Map{{"key", forum}, {"title", "t"}, {"body", repeat_text("é", 40000)}})).get("body"),
      Value(repeat_text("é", 40000)));

  // A cross-post of a post of another forum; a crossOf that is not 32
  // bytes is no cross-post.
  const Hash other = write("forum.post", Map{{"key", elsewhere}, {"title", "elsewhere"}});
  const ds::Document crossing =
      stored(write("forum.post", Map{{"key", forum}, {"title", "x"}, {"crossOf", bytes_of(other)}}));
  EXPECT_EQ(written_keys(crossing),
            (std::set<std::string>{"uid", "forum", "license", "crossOf", "title", "body", "share", "write"}));
  EXPECT_EQ(*crossing.get("crossOf"), Value(bytes_of(other)));
  // A text and a byte string one byte short are both ignored, and the post is written without
  // crossOf. This differs from a well-formed hash that names something other than a post, which is
  // refused further down.
  for (const Value& ignored : {Value("crossOf"), Value(Bytes(31, 1))}) {
    const ds::Document plain = stored(write("forum.post", Map{{"key", forum}, {"title", "y"}, {"crossOf", ignored}}));
    EXPECT_EQ(plain.get("crossOf"), nullptr) << cb::diagnostic(ignored);
  }

  // Comments are stored untrimmed, counted untrimmed, by character.
  const Hash c = write("forum.comment", Map{{"key", forum}, {"post", bytes_of(p)}, {"body", "  a  "}});
  const ds::Document comment = stored(c);
  EXPECT_EQ(written_keys(comment),
            (std::set<std::string>{"uid", "forum", "license", "post", "body", "share", "write"}));
  // The spaces stay, unlike those around a title.
  EXPECT_EQ(*comment.get("body"), Value("  a  "));
  EXPECT_EQ(*comment.get("post"), Value(bytes_of(p)));
  EXPECT_EQ(*comment.get("write"), ds::extract_write_rules(*store->get_schema("forumComment")));
  // Exactly at the limit: 10,000 characters, though 20,000 bytes.
  write("forum.comment", Map{{"key", forum}, {"post", bytes_of(p)}, {"body", repeat_text("é", 10000)}});
  // One space, 9,999 letters and one "é" make 10,001 characters. Counted after trimming it would
  // be 10,000 and pass, so this shows that the leading space counts.
  EXPECT_EQ(
      error(
          "forum.comment",
          arg(Map{{"uid", uid}, {"key", forum}, {"post", bytes_of(p)}, {"body", " " + std::string(9999, 'a') + "é"}})),
      "400 comment must be 1–10000 characters");

  // A reply stays on its comment's post.
  const ds::Document reply = stored(
      write("forum.comment", Map{{"key", forum}, {"post", bytes_of(p)}, {"replyTo", bytes_of(c)}, {"body", "r"}}));
  EXPECT_EQ(written_keys(reply),
            (std::set<std::string>{"uid", "forum", "license", "post", "replyTo", "body", "share", "write"}));
  const Hash q = write("forum.post", Map{{"key", forum}, {"title", "Q"}});
  // c is a comment on p, so a reply to it cannot be placed on q, even though both posts are in the
  // same forum.
  EXPECT_EQ(
      error("forum.comment",
            arg(Map{{"uid", uid}, {"key", forum}, {"post", bytes_of(q)}, {"replyTo", bytes_of(c)}, {"body", "r"}})),
      "400 replyTo is not a comment on this post");

  // A cross-post of a comment or a statement is refused.
  const Hash statement =
      put("forumStatement", Map{{"forum", forum}, {"kind", "mark"}, {"subjectType", "identity"}, {"subject", uid}},
          1'700'000'000'000);
  // Both hashes name documents that exist in this forum, but neither is a post, and the answer is
  // the one for a post that is not found.
  for (const Hash& target : {c, statement}) {
    EXPECT_EQ(
        error("forum.post", arg(Map{{"uid", uid}, {"key", forum}, {"title", "z"}, {"crossOf", bytes_of(target)}})),
        "404 crossOf: post not found");
  }
}

// Withdraws a post, a comment and a statement through the same method, then checks that
// withdrawing marks a document and does not take it out of the listings.
TEST_F(ForumMethodsTest, WithdrawalMarksOnceAndTheListingsShowIt) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes forum =
      field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}), kFollowSignals), "key")
          ->as_bytes();
  auto hash_of = [](const Value& reply) { return Hash::from_bytes(field(reply, "hash")->as_bytes()).value(); };
  const Hash p = hash_of(ok("forum.post", arg(Map{{"uid", uid}, {"key", forum}, {"title", "P"}}), {"peer.notify"}));
  const Hash c = hash_of(ok(
      "forum.comment", arg(Map{{"uid", uid}, {"key", forum}, {"post", bytes_of(p)}, {"body", "c"}}), {"peer.notify"}));
  ok("forum.comment",
     arg(Map{{"uid", uid}, {"key", forum}, {"post", bytes_of(p)}, {"replyTo", bytes_of(c)}, {"body", "d"}}),
     {"peer.notify"});
  // A statement written by another writer, its withdrawn a false.
  const Hash statement =
      put("forumStatement",
          Map{{"forum", forum}, {"kind", "mark"}, {"subjectType", "identity"}, {"subject", uid}, {"withdrawn", false}},
          1'700'000'000'000);

  // For each document the first call writes and notifies; the second gives the same answer but
  // emits nothing, as the mark is already set.
  for (const Hash& hash : {p, c, statement}) {
    const Value args = arg(Map{{"uid", uid}, {"hash", bytes_of(hash)}});
    EXPECT_EQ(ok("forum.withdraw", args, {"peer.notify"}), Value(Map{}));
    EXPECT_EQ(ok("forum.withdraw", args), Value(Map{}));
    auto doc = store->get(hash);
    ASSERT_TRUE(doc && doc->has_value());
    // For the statement this also shows that a stored false counts as not withdrawn and is
    // replaced by true.
    EXPECT_EQ(*(*doc)->get("withdrawn"), Value(true));
  }
  // The author check applies even though p is already withdrawn: another uid gets the error, not
  // the quiet success of a repeat.
  EXPECT_EQ(error("forum.withdraw", arg(Map{{"uid", Bytes(32, 0xb2)}, {"hash", bytes_of(p)}})),
            "403 only the author may withdraw");

  // Withdrawn, still listed: the post with both its comments counted, the
  // withdrawn comment and the reply to it.
  const Value posts = ok("forum.posts", arg(Map{{"uid", uid}, {"key", forum}}));
  ASSERT_TRUE(posts.is_array() && posts.as_array().size() == 1) << cb::diagnostic(posts);
  EXPECT_EQ(*field(posts.as_array()[0], "withdrawn"), Value(true));
  EXPECT_EQ(*field(posts.as_array()[0], "commentCount"), Value(2));
  const Value comments = ok("forum.comments", arg(Map{{"uid", uid}, {"post", bytes_of(p)}}));
  ASSERT_TRUE(comments.is_array() && comments.as_array().size() == 2) << cb::diagnostic(comments);
  std::vector<std::pair<Value, Value>> listed;
  for (const Value& row : comments.as_array()) listed.emplace_back(*field(row, "body"), *field(row, "withdrawn"));
  // Sorted by body so that the comparison below does not depend on the order in which the method
  // lists comments.
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first.as_text() < b.first.as_text(); });
  // Withdrawing c marks only c; the reply d stays unmarked.
  EXPECT_EQ(listed, (std::vector<std::pair<Value, Value>>{{Value("c"), Value(true)}, {Value("d"), Value(false)}}));
}

// The forumStatement documents the store holds.
std::vector<std::pair<Hash, ds::StoredDoc>> statements_of(ds::DocumentStore& store) {
  // Withdrawn statements are included, so the tests can tell a toggled statement from a newly
  // written one by the count.
  auto found = store.find(ds::Filter().eq("_type", Value("forumStatement")));
  EXPECT_TRUE(found.has_value());
  return found.value_or(std::vector<std::pair<Hash, ds::StoredDoc>>{});
}

// Goes through the kinds of reaction to one post and counts the stored statements after each step:
// a repeat must change the statement of its group, not add another.
TEST_F(ForumMethodsTest, ARepeatedReactionTogglesTheOneStatementOfItsGroup) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes forum = field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}),
                               kFollowSignals),
                            "key")
                          ->as_bytes();
  const Value p_reply = ok("forum.post", arg(Map{{"uid", uid}, {"key", forum}, {"title", "P"}}), {"peer.notify"});
  const Bytes p = field(p_reply, "hash")->as_bytes();
  // Expects peer.notify every time, since creating, withdrawing, reviving and changing a statement
  // are all writes.
  auto react = [&](Map more) {
    Map args{{"uid", uid}, {"key", forum}, {"subjectType", "forumPost"}, {"subject", p}};
    for (auto& entry : more) args.push_back(std::move(entry));
    return ok("forum.react", arg(std::move(args)), {"peer.notify"});
  };
  auto answer = [](const Value& hash, bool withdrawn) { return Value(Map{{"hash", hash}, {"withdrawn", withdrawn}}); };

  // A mark: created, withdrawn, revived; one document throughout.
  const Value mark = react(Map{{"kind", "mark"}, {"label", "spam"}});
  const Value mark_hash = *field(mark, "hash");
  EXPECT_EQ(mark, answer(mark_hash, false));
  EXPECT_EQ(react(Map{{"kind", "mark"}, {"label", "spam"}}), answer(mark_hash, true));
  // The note does not make this another statement: the same hash comes back, and the note is
  // stored trimmed as "why".
  EXPECT_EQ(react(Map{{"kind", "mark"}, {"label", "spam"}, {"note", " why "}}), answer(mark_hash, false));
  ASSERT_EQ(statements_of(*store).size(), 1u);
  const ds::Document marked = statements_of(*store)[0].second.doc;
  // The call named no share, and a mark then goes to self. The last test asks for "contacts"
  // explicitly.
  EXPECT_EQ(*marked.get("share"), Value(Map{{"self", true}}));
  EXPECT_EQ(*marked.get("note"), Value("why"));
  // Reviving sets the field to false; it does not remove it.
  EXPECT_EQ(*marked.get("withdrawn"), Value(false));
  EXPECT_EQ(marked.get("effect"), nullptr);
  EXPECT_EQ(*marked.get("write"), ds::extract_write_rules(*store->get_schema("forumStatement")));

  // A score: the same score withdraws, another revives with it, and on a
  // live score another changes it.
  const Value score = react(Map{{"kind", "score"}, {"score", 1}});
  const Value score_hash = *field(score, "hash");
  EXPECT_NE(score_hash, mark_hash);
  EXPECT_EQ(react(Map{{"kind", "score"}, {"score", 1}}), answer(score_hash, true));
  // The statement was withdrawn by the call before, so a different score brings it back to life
  // with the new value.
  EXPECT_EQ(react(Map{{"kind", "score"}, {"score", -1}}), answer(score_hash, false));
  // The statement is live with -1, so a different score changes it in place; only the same score
  // again would withdraw it.
  EXPECT_EQ(react(Map{{"kind", "score"}, {"score", 1.5}}), answer(score_hash, false));
  const Value summary = ok("forum.statements", arg(Map{{"uid", uid}, {"key", forum}, {"subjects", Array{p}}}));
  ASSERT_TRUE(summary.is_array() && summary.as_array().size() == 1) << cb::diagnostic(summary);
  // The last score sent was 1.5. It counts as one vote up, the earlier -1 having been replaced,
  // and myScore below shows it as 1.
  EXPECT_EQ(*field(summary.as_array()[0], "scoreUp"), Value(1));
  EXPECT_EQ(*field(summary.as_array()[0], "myScore"), Value(1));
  EXPECT_EQ(statements_of(*store).size(), 2u);

  // A mark that is only a note is a new statement each time.
  const Value first = react(Map{{"kind", "mark"}, {"note", "a"}});
  const Value second = react(Map{{"kind", "mark"}, {"note", "a"}});
  EXPECT_NE(*field(first, "hash"), *field(second, "hash"));
  // The mark and the score from before, plus the two notes.
  EXPECT_EQ(statements_of(*store).size(), 4u);

  // Two scores of one group written on two devices before they synced, the
  // older first: the repeated reaction withdraws the one the listings show.
  const Bytes q =
      field(ok("forum.post", arg(Map{{"uid", uid}, {"key", forum}, {"title", "Q"}}), {"peer.notify"}), "hash")
          ->as_bytes();
  // Writes through the store, because forum.react would find the first score and toggle it instead
  // of adding a second.
  auto duplicate = [&](std::uint64_t time) {
    return put("forumStatement",
               Map{{"forum", forum},
                   {"kind", "score"},
                   {"subjectType", "forumPost"},
                   {"subject", q},
                   {"score", 1},
                   {"share", Map{{"public", Map{}}}}},
               time);
  };
  const Hash older = duplicate(1'700'000'000'000);
  const Hash newer = duplicate(1'700'000'005'000);
  // A copy taken before the reaction, to show afterwards that the older document was not touched.
  const ds::Document older_before = *store->get(older).value();
  const Value on_q = arg(
      Map{{"uid", uid}, {"key", forum}, {"kind", "score"}, {"subjectType", "forumPost"}, {"subject", q}, {"score", 1}});
  EXPECT_EQ(ok("forum.react", on_q, {"peer.notify"}), answer(Value(bytes_of(newer)), true));
  EXPECT_EQ(*store->get(older).value(), older_before) << "the hidden duplicate is left alone";
  const Value q_summary = ok("forum.statements", arg(Map{{"uid", uid}, {"key", forum}, {"subjects", Array{q}}}));
  ASSERT_TRUE(q_summary.is_array() && q_summary.as_array().size() == 1) << cb::diagnostic(q_summary);
  // The older score is still live with 1, yet the sum is 0: only the newest statement of a group
  // is looked at, and that one is now withdrawn.
  EXPECT_EQ(*field(q_summary.as_array()[0], "scoreUp"), Value(0)) << "the withdrawn newest hides the older";
}

// Reacts before and after a contact is added and compares the stored share, showing that the
// contact list is read at each write and not fixed when a statement is first made.
TEST_F(ForumMethodsTest, ContactsSharesFollowTheCoresContactList) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes forum =
      field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}), kFollowSignals), "key")
          ->as_bytes();
  const Bytes p =
      field(ok("forum.post", arg(Map{{"uid", uid}, {"key", forum}, {"title", "P"}}), {"peer.notify"}), "hash")
          ->as_bytes();
  auto share_of = [&](const Value& reply) {
    auto doc = store->get(*Hash::from_bytes(field(reply, "hash")->as_bytes()));
    EXPECT_TRUE(doc && doc->has_value());
    return doc && doc->has_value() ? *(*doc)->get("share") : Value();
  };
  // Names no share, so the documents show that an annotation goes to contacts by default.
  const Map annotate{{"uid", uid},   {"key", forum},          {"kind", "annotation"}, {"subjectType", "forumPost"},
                     {"subject", p}, {"fallacy", "straw_man"}};

  // No contacts yet: an empty user map.
  const Value annotated = ok("forum.react", arg(annotate), {"peer.notify"});
  EXPECT_EQ(share_of(annotated), Value(Map{{"users", Map{}}}));
  // The same annotation again withdraws it, which sets up the revival after Bob has been added.
  EXPECT_EQ(*field(ok("forum.react", arg(annotate), {"peer.notify"}), "withdrawn"), Value(true));

  // Bob, an identity of another core, becomes Alice's contact.
  const fs::path bob_dir = scratch / "bob";
  const fs::path bob_socket = bob_dir / "core.sock";
  // Bob needs a core of his own with its own directory and socket, so that Alice's core does not
  // hold his identity as one of its own.
  auto bob_core = std::make_unique<quon::testing::CoreProcess>(
      std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + bob_socket.string()},
      (bob_dir / "core").string());
  ASSERT_TRUE(bob_core->wait_for("ICE off (-n)\n")) << bob_core->output();
  ::testing::internal::CaptureStderr();
  auto bob_backend = setup_headless_named(bob_dir / "state", app_base::SocketLink{bob_socket, {"ostrel"}, true}, kApp);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bob_backend.has_value()) << bob_backend.error();
  std::expected<node::HeldIdentity, std::string> bob = std::unexpected(std::string("not tried"));
  ASSERT_TRUE(app_base::testing::eventually(
      [&] {
        bob = node::ensure_identity(*bob_backend->services, "bob");
        return bob.has_value();
      },
      std::chrono::seconds(120)))
      << bob.error();
  // Must come before Bob's backend and core are stopped, as the call goes to that core. Afterwards
  // only the exported identity is needed.
  auto exported = call_quon(*bob_backend->services, "identity.export", Value(Array{Value(bob->uid)}));
  bob_backend->stop();
  bob_core->stop();
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // The export may arrive as bytes or as a CBOR value; the latter is encoded, so that the import
  // gets bytes either way.
  const Value identity = exported->is_bytes() ? *exported : Value(cb::encode(*exported));
  auto imported = call_quon(*backend->services, "identity.contact.import", Value(Array{identity}));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Importing comes first, so that Alice's core knows Bob's identity when it is put on the contact
  // list of her uid.
  auto added = call_quon(*backend->services, "identity.contact.add", Value(Array{Value(uid), Value(bob->uid)}));
  ASSERT_TRUE(added.has_value()) << added.error();

  // The revival writes the new contact list; new statements carry it too.
  const Value users = Value(Map{{"users", Map{{common::hex_encode(bob->uid), Map{}}}}});
  const Value revived = ok("forum.react", arg(annotate), {"peer.notify"});
  // The hash is that of the first annotation: the revival rewrote the share of the existing
  // document, from an empty user map to one with Bob.
  EXPECT_EQ(revived, Value(Map{{"hash", *field(annotated, "hash")}, {"withdrawn", false}}));
  EXPECT_EQ(share_of(revived), users);
  const Map mark{{"uid", uid},   {"key", forum},    {"kind", "mark"},     {"subjectType", "forumPost"},
                 {"subject", p}, {"label", "spam"}, {"share", "contacts"}};
  // A mark goes to contacts only because this one asks for it, and it then gets the same user map.
  EXPECT_EQ(share_of(ok("forum.react", arg(mark), {"peer.notify"})), users);

  // A decision about a person: shared with contacts, with its effect, and
  // no document is looked up for the person.
  const Value decided = ok("forum.react",
                           arg(Map{{"uid", uid},
                                   {"key", forum},
                                   {"kind", "decision"},
                                   {"subjectType", "identity"},
                                   {"subject", bob->uid},
                                   {"label", "abusive"}}),
                           {"peer.notify"});
  auto decision = store->get(*Hash::from_bytes(field(decided, "hash")->as_bytes()));
  ASSERT_TRUE(decision && decision->has_value());
  EXPECT_EQ(*(*decision)->get("share"), users);
  // The call sent no effect; the method set it for this decision.
  EXPECT_EQ(*(*decision)->get("effect"), Value("hide"));
}

}  // namespace
}  // namespace ostrel_backend::forums
