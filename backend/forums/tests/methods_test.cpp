// The forum methods over the headless backend's RPC server, its store
// signed by a quon-core process of the test's own: keys that agree, one
// card per identity and forum, follows and their signals, unfollowing every
// follow of a forum, and the list of followed forums.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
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

constexpr char kApp[] = "ostrel-forums-test";

Bytes bytes_of(const Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }
Value arg(Map named) { return Value(Array{Value(std::move(named))}); }

// What a follow that writes emits.
const Strings kFollowSignals = {"peer.notify", "forum.trigger_sync"};

class ForumMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (scratch / "core").string());
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(scratch / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend.emplace(std::move(*started));
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, "alice");
          return held.has_value();
        },
        std::chrono::seconds(120)))
        << held.error();
    uid = held->uid;
    store = backend->services->store;
    client = std::make_unique<Client>(backend->bridge->server());
    // Only the forum methods' own signals; the core's come and go.
    backend->bus->add_listener([this](std::string_view name, std::span<const Value> args) {
      if (name != "peer.notify" && name != "forum.trigger_sync") return;
      std::lock_guard lock(mutex);
      if (!client) return;
      client->note_signal(name);
      if (name == "forum.trigger_sync") sync_args.emplace_back(args.begin(), args.end());
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      client.reset();
    }
    if (backend) backend->stop();
    if (core) core->stop();
  }

  Value ok(std::string_view op, Value args, Strings signals = {}) {
    return client->ok(op, std::move(args), std::move(signals));
  }
  std::string error(std::string_view op, Value args) { return client->error(op, std::move(args)); }

  std::vector<std::pair<Hash, ds::StoredDoc>> find(ds::Filter filter) {
    auto found = store->find(filter);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return found.value_or(std::vector<std::pair<Hash, ds::StoredDoc>>{});
  }
  std::size_t follow_count() { return find(ds::Filter().eq("_type", Value("forumFollow"))).size(); }

  // A document written through the store as this identity at `time`.
  Hash put(std::string_view type, Map fields, std::uint64_t time) {
    fields.emplace_back("uid", uid);
    fields.emplace_back("time", time);
    fields.emplace_back("write", ds::extract_write_rules(*store->get_schema(type)));
    auto hash = store->insert(type, ds::Document(Value(std::move(fields))), uid);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(Hash());
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  fs::path socket = scratch / "core.sock";
  // Before the backend, whose bus listener uses them until it is gone.
  std::mutex mutex;
  std::unique_ptr<Client> client;
  std::vector<std::vector<Value>> sync_args;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  std::shared_ptr<ds::DocumentStore> store;
  Bytes uid;
};

TEST_F(ForumMethodsTest, KeyAnnounceAndFollowAgreeAndRepeatsWriteNothing) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Value key_reply = ok("forum.key", arg(Map{{"title", "  Rust\n"}, {"description", "Systems"}}));
  const Value* key = field(key_reply, "key");
  ASSERT_TRUE(key && key->is_bytes() && key->as_bytes().size() == 32) << cb::diagnostic(key_reply);
  EXPECT_EQ(key_reply, Value(Map{{"key", *key}, {"license", license}}));

  const Value announced = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}}),
                             {"peer.notify"});
  ASSERT_EQ(*field(announced, "key"), *key);
  const Value again = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Rust "}, {"description", "Systems"}}));
  EXPECT_EQ(again, announced);
  auto cards = find(ds::Filter().eq("_type", Value("card")).eq("ref", *key));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(Value(bytes_of(cards[0].first)), *field(announced, "card"));
  const ds::Document& card = cards[0].second.doc;
  EXPECT_EQ(*card.get("refType"), Value("forum"));
  EXPECT_EQ(*card.get("title"), Value("Rust"));
  EXPECT_EQ(*card.get("summary"), Value("Systems"));
  EXPECT_EQ(*card.get("license"), Value(license));
  EXPECT_EQ(*card.get("standard"), Value("card@1"));
  EXPECT_EQ(*card.get("share"), Value(Map{{"public", Map{}}}));
  // The store keeps a write map in its own order.
  const Value* write = card.get("write");
  ASSERT_TRUE(write && write->is_map() && write->as_map().size() == 2) << cb::diagnostic(*write);
  EXPECT_EQ(*write->find("*"), Value("uid"));
  EXPECT_EQ(*write->find("$delete"), Value("uid"));

  // An empty description: no summary.
  const Value bare = ok("forum.announce", arg(Map{{"uid", uid}, {"title", "Go"}}), {"peer.notify"});
  auto bare_card = store->get(*Hash::from_bytes(field(bare, "card")->as_bytes()));
  ASSERT_TRUE(bare_card && bare_card->has_value());
  EXPECT_EQ((*bare_card)->get("summary"), nullptr);

  const Value followed = ok(
      "forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", " Systems"}, {"license", license}}),
      kFollowSignals);
  EXPECT_EQ(followed, Value(Map{{"key", *key}}));
  EXPECT_EQ(follow_count(), 1u);
  EXPECT_EQ(ok("forum.follow",
               arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}, {"license", license}}),
               {"forum.trigger_sync"}),
            followed);
  EXPECT_EQ(follow_count(), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sync_args, (std::vector<std::vector<Value>>{{Value(uid)}, {Value(uid)}}));
  }
  auto follows_now = find(ds::Filter().eq("_type", Value("forumFollow")));
  ASSERT_EQ(follows_now.size(), 1u);
  const ds::Document& follow = follows_now[0].second.doc;
  EXPECT_EQ(*follow.get("description"), Value("Systems"));
  EXPECT_EQ(*follow.get("share"), Value(Map{{"self", true}}));
  EXPECT_EQ(*follow.get("write"), ds::extract_write_rules(*store->get_schema("forumFollow")));
  EXPECT_TRUE(follow.get("followedAt") && follow.get("followedAt")->is_integer());

  // Under another licence the same texts name another forum.
  const Value other = ok(
      "forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"}, {"license", Bytes(32, 7)}}),
      kFollowSignals);
  EXPECT_NE(*field(other, "key"), *key);

  struct Refusal {
    const char* op;
    Map args;
    const char* error;
  };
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
  EXPECT_EQ(error("forum.list", Value(Map{{"uid", uid}})), "400 expected {uid}");
  EXPECT_EQ(follow_count(), 2u);
}

TEST_F(ForumMethodsTest, UnfollowDeletesEveryFollowOfTheForumAndNotifiesOnce) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Value followed =
      ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"license", license}}), kFollowSignals);
  const Bytes key = field(followed, "key")->as_bytes();
  // A second follow of the same forum, as two follows at once could leave.
  put("forumFollow",
      Map{{"forum", key}, {"title", "Rust"}, {"description", ""}, {"license", license}, {"followedAt", 1}},
      1'700'000'000'000);
  ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Kept"}, {"license", license}}), kFollowSignals);
  ASSERT_EQ(follow_count(), 3u);

  EXPECT_EQ(ok("forum.unfollow", arg(Map{{"uid", uid}, {"key", key}}), {"peer.notify"}), Value(Map{}));
  EXPECT_EQ(follow_count(), 1u);
  EXPECT_EQ(ok("forum.unfollow", arg(Map{{"uid", uid}, {"key", key}})), Value(Map{}));
  EXPECT_EQ(follow_count(), 1u);
}

TEST_F(ForumMethodsTest, ListCountsValidPostsAndTakesTheLatestActivity) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  EXPECT_EQ(ok("forum.list", arg(Map{{"uid", uid}})), Value(Array{}));

  const Bytes rust = field(ok("forum.follow", arg(Map{{"uid", uid}, {"title", "Rust"}, {"description", "Systems"},
                                                      {"license", license}}),
                              kFollowSignals),
                           "key")
                         ->as_bytes();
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
  put("forumPost", Map{{"forum", rust}, {"license", Bytes(32, 7)}, {"title", "other licence"}}, 50'000);
  const Hash c =
      put("forumComment", Map{{"forum", rust}, {"license", license}, {"post", bytes_of(p)}, {"body", "c"}}, 1500);
  auto update = ds::Update::from_cbor_map(Value(Map{{"$set", Map{{"body", "edited"}}}}));
  ASSERT_TRUE(update.has_value());
  auto edited = store->edit_at(ds::Filter().by_hash(c), *update, uid, 9000);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // A row whose updatedAt is a text counts with its createdAt.
  {
    const std::string hex = common::hex_encode(rust);
    const std::string lic = common::hex_encode(license);
    std::lock_guard lock(backend->rendered->lock);
    auto done = backend->rendered->conn.execute_batch(fmt::format(
        "INSERT INTO \"{}\" (hash, content) VALUES (x'{}', "
        "'{{\"forum\":{{\"__buf\":\"{}\"}},\"license\":{{\"__buf\":\"{}\"}},\"title\":\"R\",\"updatedAt\":\"soon\","
        "\"createdAt\":8000}}')",
        ds::render_sqlite::table_ident("forumPost"), std::string(64, 'e'), hex, lic));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  const Value listed = ok("forum.list", arg(Map{{"uid", uid}}));
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 2) << cb::diagnostic(listed);
  const Value& first = listed.as_array()[0];
  const Value* followed_at = field(first, "followedAt");
  ASSERT_TRUE(followed_at && followed_at->is_integer());
  EXPECT_EQ(first, Value(Map{{"key", rust},
                             {"title", "Rust"},
                             {"description", "Systems"},
                             {"license", license},
                             {"followedAt", *followed_at},
                             {"posts", 2},
                             {"lastActivity", 9000}}));
  const Value& second = listed.as_array()[1];
  EXPECT_EQ(*field(second, "key"), Value(quiet));
  EXPECT_EQ(*field(second, "posts"), Value(0));
  EXPECT_EQ(*field(second, "lastActivity"), Value(0));

  // A database error answers 500 with its table and no rows.
  {
    std::lock_guard lock(backend->rendered->lock);
    auto done = backend->rendered->conn.execute_batch(
        fmt::format("ALTER TABLE \"{}\" RENAME TO gone", ds::render_sqlite::table_ident("forumComment")));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  const std::string failed = error("forum.list", arg(Map{{"uid", uid}}));
  EXPECT_TRUE(failed.starts_with("500 forumComment: ")) << failed;
}

}  // namespace
}  // namespace ostrel_backend::forums
