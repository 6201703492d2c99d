// Forum sync across processes: two quon-core processes on loopback, each
// with a headless backend of this test and one identity, both following
// one forum. The change signals are the backends' own: a write emits
// "peer.notify", which reaches the other side as "document.changed".
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/forums/sync.h"
#include "backend/forums/tests/fixture.h"
#include "backend/forums/tests/forum_nodes.h"

namespace ostrel_backend::forums::testing {
namespace {

using app_base::testing::field;
using app_base::testing::until_signalled;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

class ForumNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel_backend::testing::start_pair(a, b, scratch.path()), "");
  }

  Bytes follow(ForumNode& n) {
    const Value reply = n.ok("forum.follow", Map{{"uid", n.uid}, {"title", "Forum"},
                                                 {"license", bytes_of(FORUM_LICENSE_V1())}});
    return field(reply, "key")->as_bytes();
  }
  std::string list(ForumNode& n, std::string_view op, const Bytes& key, Map more = {}) {
    Map args{{"uid", n.uid}, {"key", key}};
    for (auto& e : more) args.push_back(std::move(e));
    return cb::diagnostic(n.ok(op, std::move(args)));
  }
  // Waits at `n` until the listing holds `text`.
  bool shows(ForumNode& n, std::string_view op, const Bytes& key, std::string_view text, Map more = {}) {
    return until_signalled(n.bus(), [&] { return list(n, op, key, more).find(text) != std::string::npos; });
  }
  std::size_t posts(ForumNode& n, const Bytes& key) {
    const Value got = n.ok("forum.posts", Map{{"uid", n.uid}, {"key", key}});
    return got.is_array() ? got.as_array().size() : 0;
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  ForumNode a, b;
};

TEST_F(ForumNodesTest, WhatEitherNodeWritesShowsAtTheOther) {
  const Bytes key = follow(a);
  ASSERT_EQ(follow(b), key);
  const Bytes post = field(a.ok("forum.post", Map{{"uid", a.uid}, {"key", key}, {"title", "Hello"}}), "hash")->as_bytes();
  ASSERT_TRUE(shows(b, "forum.posts", key, "\"Hello\"")) << list(b, "forum.posts", key);

  b.ok("forum.comment", Map{{"uid", b.uid}, {"key", key}, {"post", post}, {"body", "first"}});
  ASSERT_TRUE(shows(a, "forum.comments", key, "\"first\"", Map{{"post", post}}))
      << list(a, "forum.comments", key, Map{{"post", post}});

  b.ok("forum.react", Map{{"uid", b.uid}, {"key", key}, {"kind", "score"}, {"subjectType", "forumPost"},
                          {"subject", post}, {"score", 1}});
  const Map subjects{{"subjects", Array{Value(post)}}};
  ASSERT_TRUE(shows(a, "forum.statements", key, "\"scoreUp\": 1", subjects)) << list(a, "forum.statements", key, subjects);

  a.ok("forum.withdraw", Map{{"uid", a.uid}, {"hash", post}});
  ASSERT_TRUE(shows(b, "forum.posts", key, "\"withdrawn\": true")) << list(b, "forum.posts", key);
}

// The forum's peer method at a as the test sees it: the marks b asks from,
// and an answer that carries a foreign document first. The handler keeps
// what it records: b may call again after the test's body.
class Interposed {
 public:
  Interposed(ForumNode& node, std::optional<Value> foreign) {
    auto store = node.backend->services->store;
    auto sessions = node.backend->sync->sessions;
    node.backend->sync->server->register_method(
        std::string(kSyncMethod), [asked = asked_, store, sessions, foreign](Value args, sdk::Reply reply) {
          const auto peer = sessions->find(reply.session());
          auto read = read_sync_args(args);
          if (!peer || !read) return reply.error_msg(400, "interposed: refused");
          {
            std::lock_guard lock(asked->mutex);
            asked->sinces.push_back(read->since);
          }
          auto answer = serve_answer(*store, read->forum, read->since, peer->luid, peer->ruid);
          if (!answer) return reply.error_msg(500, answer.error());
          Array items;
          if (foreign) items.push_back(*foreign);
          for (Value& item : answer->as_array()) items.push_back(std::move(item));
          reply.send(Value(std::move(items)));
        });
  }
  std::vector<std::uint64_t> sinces() {
    std::lock_guard lock(asked_->mutex);
    return asked_->sinces;
  }
  void clear() {
    std::lock_guard lock(asked_->mutex);
    asked_->sinces.clear();
  }

 private:
  struct Asked {
    std::mutex mutex;
    std::vector<std::uint64_t> sinces;
  };
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

TEST_F(ForumNodesTest, ARestartAsksFromTheStoredMarkAndAForeignDocumentIsRefused) {
  const Bytes key = follow(a);
  ASSERT_EQ(follow(b), key);
  // a's own follow, private to a, slipped into every answer.
  auto follows = a.store().find(ds::Filter().eq("_type", Value("forumFollow")));
  ASSERT_TRUE(follows.has_value() && follows->size() == 1);
  const ds::Hash foreign = follows->front().first;
  auto foreign_log = a.store().changes_for_root_since(foreign, 0);
  ASSERT_TRUE(foreign_log.has_value() && foreign_log->size() == 1);
  Interposed peer_method(a, ds::sync_item_to_value(DocumentStore::change_to_sync_item(foreign_log->front())));

  const Bytes first =
      field(a.ok("forum.post", Map{{"uid", a.uid}, {"key", key}, {"title", "before"}}), "hash")->as_bytes();
  ASSERT_TRUE(shows(b, "forum.posts", key, "\"before\"")) << list(b, "forum.posts", key);
  auto held = b.store().get(foreign);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value()) << "b took in a's private follow";
  // The mark b keeps: the receive time at a of the last version it took.
  auto log = a.store().changes_for_root_since(*ds::Hash::from_bytes(first), 0);
  ASSERT_TRUE(log.has_value() && log->size() == 1);
  const std::uint64_t mark = log->front().received_at;
  // The run sets its mark after taking the post in: stop b once it has.
  const std::array<std::uint8_t, 32> forum = [&] {
    std::array<std::uint8_t, 32> bytes{};
    std::copy(key.begin(), key.end(), bytes.begin());
    return bytes;
  }();
  ASSERT_TRUE(app_base::testing::eventually([&] {
    for (const auto& online : b.backend->transfer->online_peers()) {
      if (online.peer.ruid == a.uid &&
          b.backend->progress->get(b.uid, Hash(forum), "forum:" + online.peer.url()) == mark)
        return true;
    }
    return false;
  })) << "b never kept the mark";

  b.stop_backend();
  peer_method.clear();
  a.ok("forum.post", Map{{"uid", a.uid}, {"key", key}, {"title", "while away"}});
  ASSERT_EQ(b.start_backend(), "");
  ASSERT_TRUE(shows(b, "forum.posts", key, "\"while away\"")) << list(b, "forum.posts", key);
  EXPECT_EQ(posts(b, key), 2u);
  const std::vector<std::uint64_t> asked = peer_method.sinces();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), mark) << "the first call after the restart did not ask from the stored mark";
  for (std::uint64_t since : asked) EXPECT_GE(since, mark);
}

}  // namespace
}  // namespace ostrel_backend::forums::testing
