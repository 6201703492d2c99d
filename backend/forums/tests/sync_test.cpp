// Forum sync between two real stores (their signers fakes): the pulling
// side's Rpc carries its frames straight into the serving side's peer
// server. What reaches the other store and its listings, pages past one
// answer's budget, the marks kept per forum and peer, the serving side's
// refusals and argument readings, and what the intake refuses.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app-base/tasks.h"
#include "app-base/tests/rpc_client.h"
#include "backend/forums/sync.h"
#include "backend/forums/tests/fixture.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums::testing {
namespace {

using app_base::testing::Client;
using app_base::testing::field;
using app_base::testing::Strings;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

const Bytes kHost(32, 0x0b);

// Progress kept in memory; each flush is the event a test waits for.
class CountingProgress final : public sdk::SyncProgressStore {
 public:
  std::uint64_t get(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) override {
    return inner_.get(uid, root, peer);
  }
  void set(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer, std::uint64_t since) override {
    inner_.set(uid, root, peer, since);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
    cv_.notify_all();
  }
  bool wait_flushes(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return flushes_ >= n; });
  }

 private:
  sdk::MemorySyncProgress inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int flushes_ = 0;
};

struct Node {
  explicit Node(const std::filesystem::path& dir) {
    EXPECT_EQ(fixture.open(dir), "");
    client = std::make_unique<Client>(fixture.server);
    {
      // The sync's threads are the node's: waited for when it goes, so
      // none outlives the test with the store in hand.
      app_base::TaskGroup::Scope in_group(group);
      sync = ForumSync::create(fixture.services->store, progress);
    }
    sync->listen(*fixture.bus);
    // Every session of the peer server is the peer Alice on the host.
    sync->register_peer_endpoint(*peer_server, [](std::uint64_t) {
      return std::optional<sdk::Peer>(sdk::Peer{kAlice, kAlice, kHost, kHost, "ostrel"});
    });
  }
  ~Node() {
    for (const auto& rpc : peers) rpc->shutdown();
    group->wait();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // `peer` online through `rpc`, which the node ends when it goes.
  void online(const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>& rpc) {
    peers.push_back(rpc);
    sync->peer_online(peer, rpc);
  }
  Value ok(std::string_view op, Map args) { return client->ok(op, arg(std::move(args))); }
  Bytes follow() {
    return field(ok("forum.follow", Map{{"uid", kAlice}, {"title", "Forum"},
                                        {"license", bytes_of(FORUM_LICENSE_V1())}}),
                 "key")
        ->as_bytes();
  }
  Value list(std::string_view op, const Bytes& key, Map more = {}) {
    Map args{{"uid", kAlice}, {"key", key}};
    for (auto& e : more) args.push_back(std::move(e));
    return ok(op, std::move(args));
  }

  std::shared_ptr<app_base::TaskGroup> group = app_base::TaskGroup::create();
  std::vector<std::shared_ptr<sdk::Rpc>> peers;
  StoreFixture fixture;
  std::unique_ptr<Client> client;
  std::shared_ptr<CountingProgress> progress = std::make_shared<CountingProgress>();
  std::shared_ptr<ForumSync> sync;
  std::shared_ptr<sdk::Server> peer_server = sdk::Server::create();
};

// An Rpc toward `server`: each request frame is parsed by the server in a
// session of its own, and its answer frames come back to the Rpc.
std::shared_ptr<sdk::Rpc> rpc_into(const std::shared_ptr<sdk::Server>& server) {
  auto holder = std::make_shared<std::weak_ptr<sdk::Rpc>>();
  const std::uint64_t session = server->open();
  auto back = std::make_shared<const sdk::ReplySender>([holder](const Value& frame) -> sdk::RpcResult<void> {
    if (auto rpc = holder->lock()) rpc->handle_frame(frame);
    return {};
  });
  auto rpc = sdk::Rpc::with_sender([server, back, session](const Value& frame) -> sdk::RpcResult<void> {
    server->parse_with_bulk(frame, back, nullptr, session);
    return {};
  });
  *holder = rpc;
  return rpc;
}

class ForumSyncTest : public ::testing::Test {
 protected:
  app_base::testing::ScratchDir scratch_a, scratch_b;
  Node a{scratch_a.path()};
  Node b{scratch_b.path()};
  const sdk::Peer peer_a{kAlice, kAlice, kHost, kHost, "ostrel"};

  // One run of B against A, waited for through its flush.
  void pull(int run) {
    if (run == 1) b.online(peer_a, rpc_into(a.peer_server));
    else b.sync->trigger(kAlice);
    ASSERT_TRUE(b.progress->wait_flushes(run));
  }
};

TEST_F(ForumSyncTest, ContributionsAndWithdrawalReachTheOtherStore) {
  const Bytes key = a.follow();
  ASSERT_EQ(b.follow(), key);
  const Value post = a.ok("forum.post", Map{{"uid", kAlice}, {"key", key}, {"title", "Hello"}});
  const Bytes post_hash = field(post, "hash")->as_bytes();
  a.ok("forum.comment", Map{{"uid", kAlice}, {"key", key}, {"post", post_hash}, {"body", "first"}});
  const Value statement = a.ok("forum.react", Map{{"uid", kAlice}, {"key", key}, {"kind", "score"},
                                                  {"subjectType", "forumPost"}, {"subject", post_hash}, {"score", 1}});
  pull(1);
  const Value posts = b.list("forum.posts", key);
  ASSERT_TRUE(posts.is_array()) << cb::diagnostic(posts);
  ASSERT_EQ(posts.as_array().size(), 1u) << cb::diagnostic(posts);
  const Value comments = b.list("forum.comments", key, Map{{"post", post_hash}});
  EXPECT_NE(cb::diagnostic(comments).find("first"), std::string::npos) << cb::diagnostic(comments);
  const Value statements = b.list("forum.statements", key, Map{{"subjects", Array{Value(post_hash)}}});
  ASSERT_TRUE(statements.is_array()) << cb::diagnostic(statements);
  ASSERT_EQ(statements.as_array().size(), 1u) << cb::diagnostic(statements);
  // One summary of the post: the score, and the statement as the caller's.
  const Value& summary = statements.as_array()[0];
  EXPECT_EQ(*field(summary, "scoreUp"), Value(1)) << cb::diagnostic(summary);
  const Value* mine = field(summary, "mine");
  ASSERT_TRUE(mine != nullptr && mine->is_array() && mine->as_array().size() == 1) << cb::diagnostic(summary);
  EXPECT_EQ(*field(mine->as_array()[0], "hash"), *field(statement, "hash"));

  // A withdrawal is an edit; the next run takes only what came later.
  a.ok("forum.withdraw", Map{{"uid", kAlice}, {"hash", post_hash}});
  pull(2);
  const Value after = b.list("forum.posts", key);
  EXPECT_NE(cb::diagnostic(after).find("\"withdrawn\": true"), std::string::npos) << cb::diagnostic(after);
}

TEST_F(ForumSyncTest, HistoryPastOneAnswerArrivesInPages) {
  const Bytes key = a.follow();
  b.follow();
  // 40,000 four-byte characters, the longest body: 28 posts pass 4 MiB.
  const std::string body = repeat("\xF0\x9F\x98\x80", 40000);
  constexpr int kPosts = 28;
  for (int i = 0; i < kPosts; ++i)
    a.ok("forum.post", Map{{"uid", kAlice}, {"key", key}, {"title", "p" + std::to_string(i)}, {"body", body}});
  pull(1);
  const Value posts = b.list("forum.posts", key, Map{{"limit", 100}});
  ASSERT_TRUE(posts.is_array()) << cb::diagnostic(posts).substr(0, 200);
  EXPECT_EQ(posts.as_array().size(), static_cast<std::size_t>(kPosts));
}

TEST_F(ForumSyncTest, ServerRefusalsAndSinceReadings) {
  const Bytes key = a.follow();
  a.ok("forum.post", Map{{"uid", kAlice}, {"key", key}, {"title", "One"}});
  // No peer on the session: 401 before the arguments are looked at.
  auto stranger = sdk::Server::create();
  a.sync->register_peer_endpoint(*stranger, [](std::uint64_t) { return std::optional<sdk::Peer>(); });
  Client nobody(stranger);
  EXPECT_EQ(nobody.error("forum.sync", Value(Map{})), "401 unknown peer");

  Client peer(a.peer_server);
  struct Case {
    const char* name;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"map", Value(Map{}), "400 expected [forumKey, since]"},
      {"empty", Value(Array{}), "400 expected [forumKey: 32 bytes, since]"},
      {"short key", Value(Array{Value(Bytes(31, 1))}), "400 expected [forumKey: 32 bytes, since]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer.error("forum.sync", c.args), c.want) << c.name;

  // Every reading of since that is no unsigned 64-bit value serves from 0.
  const Value sinces[] = {Value(-5), Value("x"), Value(static_cast<cb::i128>(1) << 64)};
  auto count = [&](Value args) {
    const Value frame = peer.call("forum.sync", std::move(args)).frame;
    const Value* data = field(frame, "data");
    return data && data->is_array() ? data->as_array().size() : 999;
  };
  const Value first = *field(peer.call("forum.sync", Value(Array{Value(key)})).frame, "data");
  ASSERT_EQ(first.as_array().size(), 1u) << cb::diagnostic(first);  // the post's genesis; a follow is no contribution
  const Value& served = first.as_array()[0];
  Strings keys;
  for (const auto& [k, v] : served.as_map()) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (Strings{"hash", "data", "time", "receivedAt", "signed"}));
  for (const Value& s : sinces) EXPECT_EQ(count(Value(Array{Value(key), s})), 1u) << cb::diagnostic(s);
  // From the receive time of the last item served, nothing is sent again.
  EXPECT_EQ(count(Value(Array{Value(key), *field(served, "receivedAt"), Value("extra")})), 0u);
  EXPECT_EQ(count(Value(Array{Value(Bytes(32, 7))})), 0u);  // not followed here
  // The largest mark is past every receive time: nothing, not the history
  // a wrapped signed reading of it would give.
  EXPECT_EQ(count(Value(Array{Value(key), Value(static_cast<cb::i128>(UINT64_MAX))})), 0u);
}

TEST_F(ForumSyncTest, IntakeRefusesVersionsOfOtherDocuments) {
  const Bytes key = a.follow();
  b.follow();
  // A's own follow document is no forum contribution.
  auto follows = a.fixture.store().find(ds::Filter().eq("_type", Value("forumFollow")));
  ASSERT_TRUE(follows.has_value() && !follows->empty());
  auto log = a.fixture.store().changes_for_root_since(follows->front().first, 0);
  ASSERT_TRUE(log.has_value() && !log->empty());
  std::array<std::uint8_t, 32> kb{};
  std::copy(key.begin(), key.end(), kb.begin());
  const Value answer(Array{ds::sync_item_to_value(DocumentStore::change_to_sync_item(log->front()))});
  const Intake intake = take_in(b.fixture.store(), kAlice, Hash(kb), 0, answer);
  EXPECT_TRUE(intake.decoded);
  EXPECT_EQ(intake.items, 1u);
  auto held = b.fixture.store().get(follows->front().first);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value()) << "a foreign document was taken in";

  // Not an array of sync items: nothing is taken and the mark stays.
  const Intake bad = take_in(b.fixture.store(), kAlice, Hash(kb), 5, Value(Map{}));
  EXPECT_FALSE(bad.decoded);
  EXPECT_EQ(bad.since, 5u);
}

// A peer whose `forum.sync` answers [] once the test opens its gate, and
// which refuses "signals".
class ScriptedPeer {
 public:
  ScriptedPeer() {
    // The signal thread may send after the test is over: the sender keeps
    // what it touches.
    auto state = state_;
    rpc = sdk::Rpc::with_sender([state](const Value& frame) -> sdk::RpcResult<void> {
      if (!field(frame, "op") || !field(frame, "id")) return {};  // the end of the refused stream
      const Value id = *field(frame, "id");
      const bool sync = field(frame, "op")->as_text() == "forum.sync";
      std::unique_lock lock(state->mutex);
      if (sync) {
        ++state->calls;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->open; });
      }
      auto target = state->rpc.lock();
      lock.unlock();
      if (!target) return {};
      const Value answer = sync ? Value(Map{{"ack", id}, {"data", Value(Array{})}})
                                : Value(Map{{"err", id}, {"data", Value(Map{{"code", 404}, {"msg", "no"}})}});
      std::thread([target, answer] { target->handle_frame(answer); }).detach();
      return {};
    });
    state_->rpc = rpc;
  }
  ~ScriptedPeer() { open(); }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }
  bool wait_calls(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(120), [&] { return state_->calls >= n; });
  }
  int calls() {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::shared_ptr<sdk::Rpc> rpc;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
    std::weak_ptr<sdk::Rpc> rpc;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(ForumSyncTest, RequestsDuringARunFoldIntoOneMoreRun) {
  b.follow();
  auto peer = std::make_shared<ScriptedPeer>();
  b.online(peer_a, peer->rpc);
  ASSERT_TRUE(peer->wait_calls(1));
  for (int i = 0; i < 10; ++i) b.sync->sync_peer(peer_a.url());
  b.sync->trigger(Bytes(32, 0x99));  // another identity's peers only
  b.fixture.bus->emit("forum.trigger_sync", Array{Value("text")});
  b.fixture.bus->emit("forum.trigger_sync", Array{});
  peer->open();
  ASSERT_TRUE(b.progress->wait_flushes(2));
  // The burst gave one further run; a trigger of Alice gives the third.
  b.fixture.bus->emit("forum.trigger_sync", Array{Value(kAlice)});
  ASSERT_TRUE(b.progress->wait_flushes(3));
  EXPECT_EQ(peer->calls(), 3);
}

TEST_F(ForumSyncTest, NoRerunAfterThePeerWentOffline) {
  b.follow();
  auto first = std::make_shared<ScriptedPeer>();
  b.online(peer_a, first->rpc);
  ASSERT_TRUE(first->wait_calls(1));
  b.sync->sync_peer(peer_a.url());  // asks for a rerun ...
  b.sync->peer_offline(peer_a);     // ... which offline cancels
  first->open();
  ASSERT_TRUE(b.progress->wait_flushes(1));
  b.sync->sync_peer(peer_a.url());  // absent: nothing
  auto second = std::make_shared<ScriptedPeer>();
  second->open();
  b.online(peer_a, second->rpc);
  ASSERT_TRUE(b.progress->wait_flushes(2));
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->calls(), 1);
}

TEST_F(ForumSyncTest, TwoFollowsOfOneForumGiveOneCallPerRun) {
  const Bytes key = b.follow();
  // The same forum followed again, as another of the identity's devices
  // may have done.
  Map again{{"uid", kAlice},
            {"forum", key},
            {"title", "Forum"},
            {"description", ""},
            {"license", bytes_of(FORUM_LICENSE_V1())},
            {"followedAt", 1},
            {"share", Map{{"self", true}}},
            {"write", ds::extract_write_rules(*b.fixture.store().get_schema("forumFollow"))}};
  auto added = b.fixture.store().insert("forumFollow", ds::Document(Value(std::move(again))), kAlice);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  std::array<std::uint8_t, 32> kb{};
  std::copy(key.begin(), key.end(), kb.begin());
  ASSERT_EQ(follows(b.fixture.store(), kAlice, Hash(kb)).size(), 2u);

  auto peer = std::make_shared<ScriptedPeer>();
  peer->open();
  b.online(peer_a, peer->rpc);
  ASSERT_TRUE(b.progress->wait_flushes(1));
  EXPECT_EQ(peer->calls(), 1);
}

// ---- The intake over scripted store answers ----------------------------------

const Hash kForum = hash_filled(0xf0);

// An item of the forum (or `forum`) whose data is a genesis of `type`, or
// an edit of `root` when one is given.
Value item(std::uint8_t n, std::uint64_t received, std::optional<Hash> root = std::nullopt,
           std::string type = "forumPost", Hash forum = kForum) {
  Map doc = root ? Map{{"root", bytes_of(*root)}, {"intent", "edit"}}
                 : Map{{"_type", type}, {"forum", bytes_of(forum)}};
  ds::SyncItem it{.hash = hash_filled(n), .data = cb::encode(Value(std::move(doc))), .time = 1,
                  .received_at = received, .signed_ = std::nullopt};
  return ds::sync_item_to_value(it);
}

using Outcome = ds::InjectOutcome;

TEST(ForumIntake, MarkStopsBeforeTheFirstFailedGroup) {
  const Outcome ok = Outcome::accepted();
  const Outcome rejected = Outcome::rejected("no");
  const Outcome unknown = Outcome::unknown_signer(kAlice, std::nullopt);
  const Outcome failed = Outcome::failed(ds::StoreError::not_found());
  struct Case {
    const char* name;
    std::uint64_t since;
    std::vector<std::uint64_t> received;
    std::vector<Outcome> outcomes;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"all stored", 0, {10, 20, 20, 30}, {ok, ok, ok, ok}, 30},
      {"last rejected", 0, {10, 20, 20, 30}, {ok, ok, ok, rejected}, 20},
      {"first of a group rejected", 0, {10, 20, 20, 30}, {ok, rejected, ok, ok}, 10},
      {"unknown signer holds nothing back", 0, {10, 20, 20, 30}, {unknown, ok, ok, ok}, 30},
      {"store error at once", 5, {10, 20}, {failed, ok}, 5},
      {"already present counts as taken", 0, {987}, {Outcome::already_present()}, 987},
      {"empty answer", 7, {}, {}, 7},
  };
  for (const Case& c : cases) {
    Array answer;
    for (std::size_t i = 0; i < c.received.size(); ++i)
      answer.push_back(item(static_cast<std::uint8_t>(i + 1), c.received[i]));
    std::size_t at = 0;
    const IntakeStore store{.holds_root = [](const Hash&) { return false; },
                            .inject = [&](ds::SyncItem) { return c.outcomes.at(at++); }};
    const Intake got = take_in_with(store, kForum, c.since, Value(std::move(answer)));
    EXPECT_TRUE(got.decoded) << c.name;
    EXPECT_EQ(got.since, c.want) << c.name;
    EXPECT_EQ(at, c.outcomes.size()) << c.name;
  }
}

TEST(ForumIntake, OnlyVersionsOfTheForumReachTheStore) {
  const Hash held = hash_filled(0x44);
  const Array answer{
      item(1, 10),                                          // a post of the forum
      item(2, 11, hash_filled(1)),                          // its edit, root earlier in the answer
      item(3, 12, held),                                    // an edit of a forum document held here
      item(4, 13, hash_filled(0x99)),                       // an edit of something else
      item(5, 14, std::nullopt, "profile"),                 // another type
      item(6, 15, std::nullopt, "forumPost", hash_filled(1)),  // another forum
      item(7, 16, std::nullopt, "forumStatement"),
  };
  std::vector<std::uint8_t> injected;
  const IntakeStore store{.holds_root = [&](const Hash& root) { return root == held; },
                          .inject = [&](ds::SyncItem it) {
                            injected.push_back(it.hash.bytes()[0]);
                            return Outcome::accepted();
                          }};
  const Intake got = take_in_with(store, kForum, 0, Value(answer));
  EXPECT_EQ(injected, (std::vector<std::uint8_t>{1, 2, 3, 7}));
  EXPECT_EQ(got.since, 16u);  // refused versions are not asked for again
}

TEST(ForumIntake, ServerArgumentReadings) {
  const Bytes key(32, 3);
  struct Case {
    const char* name;
    Value args;
    std::optional<std::uint64_t> since;  // none: refused
  };
  const Case cases[] = {
      {"map", Value(Map{}), std::nullopt},
      {"empty", Value(Array{}), std::nullopt},
      {"tagged key", Value(Array{Value::tag(2, Value(key))}), std::nullopt},
      {"no since", Value(Array{Value(key)}), 0},
      {"negative", Value(Array{Value(key), Value(-5)}), 0},
      {"text", Value(Array{Value(key), Value("x")}), 0},
      {"2^64", Value(Array{Value(key), Value(static_cast<cb::i128>(1) << 64)}), 0},
      {"max", Value(Array{Value(key), Value(static_cast<cb::i128>(UINT64_MAX))}), UINT64_MAX},
      {"extra", Value(Array{Value(key), Value(7), Value("extra")}), 7},
  };
  for (const Case& c : cases) {
    auto read = read_sync_args(c.args);
    ASSERT_EQ(read.has_value(), c.since.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->since, *c.since) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel_backend::forums::testing
