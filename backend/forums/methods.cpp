/*
 * Connects the forum RPC names to their handlers and implements the ones about a forum as a whole:
 * deriving its key, publishing a card for it, following, unfollowing and listing. A forum's
 * identity is the key computed from title, description and license, so two callers reach the same
 * forum when those agree after normalising. Follow documents in the store are the shared state:
 * follow writes one, list reads its license back to gather contributions, and unfollow deletes it.
 * Handlers answer bad arguments with 400 and store failures with 500, and signal "peer.notify"
 * after a write has succeeded.
 */
#include "backend/forums/methods.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app-base/tasks.h"
#include "backend/forums/forums.h"
#include "backend/forums/posts.h"
#include "backend/forums/statements/statements.h"
#include "backend/rows.h"
#include "backend/schemas/forum.h"
#include "document-store/operators.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums {

namespace ds = document_store;
using app_base::SignalBus;

namespace {

using StorePtr = std::shared_ptr<DocumentStore>;
using DbPtr = std::shared_ptr<RenderedDb>;
using BusPtr = std::shared_ptr<SignalBus>;

// These texts answer a missing or malformed uid, license or key. A missing title or description
// doesn't trigger them: it goes on as empty text, and any refusal then carries the key
// derivation's own message.
constexpr std::string_view kExpectedAnnounce = "expected {uid, title, description}";
constexpr std::string_view kExpectedFollow = "expected {uid, title, description, license: 32 bytes}";
constexpr std::string_view kExpectedUnfollow = "expected {uid, key: 32 bytes}";
constexpr std::string_view kExpectedList = "expected {uid}";

// Registers a method whose body runs as a task of its own.
template <typename F>
void register_task(sdk::Server& server, std::string method, F body) {
  server.register_method(std::move(method), [body = std::move(body)](cb::Value args, sdk::Reply reply) {
    // The method can be called many times, so its body is copied into each task, while the
    // arguments and reply are moved in because they must outlive this call. The lambda is mutable
    // since the body takes the reply by non-const reference.
    app_base::spawn_task([body, args = std::move(args), reply = std::move(reply)]() mutable { body(args, reply); });
  });
}

// Title and description as given (a missing or non-text entry is empty),
// normalised and keyed under `license`.
std::expected<ForumKey, std::string> key_of(const Args& args, const Hash& license) {
  return forum_key(args.text("title").value_or(""), args.text("description").value_or(""), license);
}

void forum_key_method(const cb::Value& value, sdk::Reply& reply) {
  // Uses the same license as announce, so the key returned here is the one announce would put on a
  // card for the same title and description. Passing the returned license to follow gives that key
  // too.
  auto key = key_of(Args(value), FORUM_LICENSE_V1());
  if (!key) return reply.error_msg(400, key.error());
  reply.send(map({{"key", bytes_value(key->key)}, {"license", bytes_value(FORUM_LICENSE_V1())}}));
}

// The forum key goes in as "ref", which is what announce searches by to find an earlier card.
// Title and summary come from the key's normalised text, not from the raw arguments.
cb::Value forum_card(const cb::Bytes& uid, const ForumKey& key) {
  std::vector<std::pair<std::string, cb::Value>> entries = {{"uid", cb::Value(uid)},
                                                            {"ref", bytes_value(key.key)},
                                                            {"refType", cb::Value("forum")},
                                                            {"title", cb::Value(key.title)}};
  // An empty description leaves "summary" out altogether, whereas a follow document keeps its
  // "description" entry even when empty.
  if (!key.description.empty()) entries.emplace_back("summary", cb::Value(key.description));
  entries.emplace_back("license", bytes_value(FORUM_LICENSE_V1()));
  entries.emplace_back("standard", cb::Value("card@1"));
  entries.emplace_back("share", share_public());
  entries.emplace_back("write", map({{"*", cb::Value("uid")}, {"$delete", cb::Value("uid")}}));
  return map(std::move(entries));
}

void announce(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  if (!uid) return reply.error_msg(400, kExpectedAnnounce);
  auto key = key_of(args, FORUM_LICENSE_V1());
  if (!key) return reply.error_msg(400, key.error());
  // The uid is part of the filter, so a card by another user for the same forum doesn't count and
  // this user still gets one of their own.
  auto found = store.find(
      ds::Filter().eq("_type", cb::Value("card")).eq("ref", bytes_value(key->key)).eq("uid", cb::Value(*uid)));
  if (!found) return reply.error_msg(500, "forum card lookup: " + found.error().message());
  // Announcing again is answered with the hash of the card already there: nothing is inserted and
  // no signal goes out.
  if (!found->empty()) {
    return reply.send(map({{"key", bytes_value(key->key)}, {"card", bytes_value(found->front().first)}}));
  }
  auto card = store.insert("card", ds::Document(forum_card(*uid, *key)), *uid);
  if (!card) return reply.error_msg(500, "forum card add: " + card.error().message());
  bus.emit("peer.notify", {});
  reply.send(map({{"key", bytes_value(key->key)}, {"card", bytes_value(*card)}}));
}

// The license is stored with the follow because later calls have only the forum key and can't
// recover the license from it; list, for one, reads it from here. Unlike the card, which is shared
// publicly, this document is shared with "self".
cb::Value follow_document(const cb::Bytes& uid, const ForumKey& key, const Hash& license) {
  return map({{"uid", cb::Value(uid)},
              {"forum", bytes_value(key.key)},
              {"title", cb::Value(key.title)},
              {"description", cb::Value(key.description)},
              {"license", bytes_value(license)},
              {"followedAt", cb::Value(static_cast<std::int64_t>(ds::now_ms()))},
              {"share", map({{"self", cb::Value(true)}})},
              {"write", ds::extract_write_rules(schemas::forum_follow_schema())}});
}

// The license comes from the caller here, not from the built-in constant, so the same title under
// another license is another forum with its own follow.
void follow(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto license = args.hash("license");
  if (!uid || !license) return reply.error_msg(400, kExpectedFollow);
  auto key = key_of(args, *license);
  if (!key) return reply.error_msg(400, key.error());
  // A repeated follow keeps the existing document, including its original followedAt, and goes
  // straight to the sync request.
  if (!follow_of(store, *uid, key->key)) {
    auto added = store.insert("forumFollow", ds::Document(follow_document(*uid, *key, *license)), *uid);
    if (!added) return reply.error_msg(500, "forumFollow add: " + added.error().message());
    bus.emit("peer.notify", {});
  }
  // Emitted for repeated follows as well, so calling follow again also serves to ask for another
  // sync.
  bus.emit("forum.trigger_sync", {cb::Value(*uid)});
  reply.send(map({{"key", bytes_value(key->key)}}));
}

void unfollow(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  if (!uid || !key) return reply.error_msg(400, kExpectedUnfollow);
  std::size_t deleted = 0;
  // Deletes every follow the lookup returns for this forum, not just the first, since a leftover
  // one would keep the forum in the user's list.
  for (const Follow& f : follows(store, *uid, *key)) {
    auto done = store.delete_(f.hash, *uid);
    if (!done) return reply.error_msg(500, "forum.unfollow: " + done.error().message());
    ++deleted;
  }
  // With no follow to delete the reply is the same empty map, but peers aren't notified because
  // nothing changed.
  if (deleted > 0) bus.emit("peer.notify", {});
  reply.send(map({}));
}

// A row's activity time: "updatedAt", else "createdAt", each counting when
// it is an integer in the signed 64-bit range or a float; else 0.
std::int64_t activity_of(const Row& row) {
  for (std::string_view key : {"updatedAt", "createdAt"}) {
    const cb::Value* value = row.document.find(key);
    if (value == nullptr) continue;
    if (value->is_integer()) {
      // An integer too large for 64 bits signed falls through to the next key: updatedAt
      // 18446744073709551615 with createdAt 1700 gives 1700.
      if (auto v = value->if_i64()) return *v;
    } else if (value->is_float()) {
      return ostrel_backend::saturating_i64(value->as_float());
    }
  }
  return 0;
}

// Counts are recomputed from the contributions on each call. A forum with a post from time 100 and
// a comment updated at 250 reports posts 1 and lastActivity 250; one without contributions reports
// 0 for both.
void list(DocumentStore& store, RenderedDb& db, const cb::Value& value, sdk::Reply& reply) {
  auto uid = Args(value).bytes("uid");
  if (!uid) return reply.error_msg(400, kExpectedList);
  cb::Array out;
  HashSet listed;
  for (const Follow& f : follows(store, *uid, std::nullopt)) {
    // If a forum has several follow documents, the first one supplies the title, license and
    // followedAt, and the rest are skipped so the forum appears once.
    if (!listed.insert(f.forum).second) continue;
    auto rows = contributions(store, db, f.forum, f.license);
    // One forum that can't be read fails the whole call; no partial list is sent.
    if (!rows) return reply.error_msg(500, rows.error());
    std::int64_t posts = 0;
    std::int64_t last = 0;
    for (const Row& row : *rows) {
      if (row.contribution.kind == Kind::Post) ++posts;
      last = std::max(last, activity_of(row));
    }
    out.push_back(map({{"key", bytes_value(f.forum)},
                       {"title", cb::Value(f.title)},
                       {"description", cb::Value(f.description)},
                       {"license", bytes_value(f.license)},
                       {"followedAt", cb::Value(f.followed_at)},
                       {"posts", cb::Value(posts)},
                       {"lastActivity", cb::Value(last)}}));
  }
  reply.send(cb::Value(std::move(out)));
}

}  // namespace

// The handlers capture the shared pointers by value, so the store, database, bus and services stay
// alive as long as a registered method or running task holds them.
void register_endpoints(sdk::Server& server, StorePtr store, DbPtr rendered, BusPtr bus,
                        std::shared_ptr<app_base::Services> services) {
  // Runs directly in the server's call, not as a task, because it only computes a key and never
  // touches the store or the database.
  server.register_method("forum.key", [](cb::Value args, sdk::Reply reply) { forum_key_method(args, reply); });
  register_task(server, "forum.announce",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { announce(*store, *bus, args, reply); });
  register_task(server, "forum.follow",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { follow(*store, *bus, args, reply); });
  register_task(server, "forum.unfollow",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { unfollow(*store, *bus, args, reply); });
  register_task(server, "forum.list",
                [store, rendered](const cb::Value& args, sdk::Reply& reply) { list(*store, *rendered, args, reply); });
  register_task(server, "forum.posts", [store, rendered](const cb::Value& args, sdk::Reply& reply) {
    posts_method(*store, *rendered, args, reply);
  });
  register_task(server, "forum.post",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { post_method(*store, *bus, args, reply); });
  register_task(server, "forum.comments", [store, rendered](const cb::Value& args, sdk::Reply& reply) {
    comments_method(*store, *rendered, args, reply);
  });
  register_task(server, "forum.comment",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { comment_method(*store, *bus, args, reply); });
  register_task(server, "forum.react", [services, rendered, bus](const cb::Value& args, sdk::Reply& reply) {
    statements::react_method(*services, *rendered, *bus, args, reply);
  });
  register_task(server, "forum.statements", [services, rendered](const cb::Value& args, sdk::Reply& reply) {
    statements::statements_method(*services, *rendered, args, reply);
  });
  register_task(server, "forum.notes", [store, rendered](const cb::Value& args, sdk::Reply& reply) {
    statements::notes_method(*store, *rendered, args, reply);
  });
  register_task(server, "forum.withdraw",
                [store, bus](const cb::Value& args, sdk::Reply& reply) { withdraw_method(*store, *bus, args, reply); });
}

}  // namespace ostrel_backend::forums
