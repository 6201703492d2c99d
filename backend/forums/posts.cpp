#include "backend/forums/posts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/rows.h"
#include "backend/schemas/forum.h"
#include "backend/text.h"
#include "document-store/operators.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums {

namespace ds = document_store;
namespace sq = document_store::sqlite;
using app_base::SignalBus;

namespace {

constexpr std::string_view kExpectedPost = "expected {uid, key: 32 bytes, title, body, crossOf?}";
constexpr std::string_view kExpectedComment = "expected {uid, key, post, replyTo?, body}";
constexpr std::string_view kExpectedPosts = "expected {uid, key: 32 bytes, limit?, before?}";
constexpr std::string_view kExpectedComments = "expected {uid, post: 32 bytes}";
constexpr std::string_view kExpectedWithdraw = "expected {uid, hash: 32 bytes}";
constexpr std::string_view kNotFollowing = "not following this forum";

constexpr std::size_t kMaxPostTitleChars = 300;
constexpr std::size_t kMaxPostBodyChars = 40000;
constexpr std::size_t kMaxCommentChars = 10000;
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;

bool has_type(const ds::Document& doc, std::string_view type) { return doc.doc_type() == type; }

// The row's creation time: its first "createdAt" when an integer in the
// signed 64-bit range, or a float truncated toward zero; else 0.
std::int64_t ordering_key(const Row& row) {
  const cb::Value* value = row.document.find("createdAt");
  if (value == nullptr) return 0;
  if (value->is_integer()) return value->if_i64().value_or(0);
  if (value->is_float()) return saturating_i64(value->as_float());
  return 0;
}

struct Keyed {
  std::int64_t key;
  const Row* row;
};

// The rows `keep` admits, by ordering key, newest first or oldest first;
// rows of one key stay in the listing's order, which is the same from call
// to call.
template <typename Keep>
std::vector<Keyed> sorted(const std::vector<Row>& rows, bool newest_first, Keep keep) {
  std::vector<Keyed> out;
  for (const Row& row : rows) {
    if (keep(row)) out.push_back({ordering_key(row), &row});
  }
  std::stable_sort(out.begin(), out.end(), [newest_first](const Keyed& a, const Keyed& b) {
    return newest_first ? a.key > b.key : a.key < b.key;
  });
  return out;
}

cb::Value hash_reply(const Hash& hash) { return map({{"hash", bytes_value(hash)}}); }

}  // namespace

void post_method(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  if (!uid || !key) return reply.error_msg(400, kExpectedPost);
  const std::string title_arg = args.text("title").value_or("");
  const std::string_view title = text::trim(title_arg);
  std::string body = args.text("body").value_or("");
  const std::size_t title_chars = text::char_count(title);
  if (title_chars == 0 || title_chars > kMaxPostTitleChars) {
    return reply.error_msg(400, "post title must be 1–300 characters");
  }
  if (text::char_count(body) > kMaxPostBodyChars) return reply.error_msg(400, "post body is too long");
  auto follow = follow_of(store, *uid, *key);
  if (!follow) return reply.error_msg(400, kNotFollowing);
  // Any other value of crossOf is no cross-post at all.
  auto cross_of = args.hash("crossOf");
  if (cross_of) {
    auto target = store.get(*cross_of);
    if (!target) return reply.error_msg(500, "crossOf: " + target.error().message());
    if (!*target || !has_type(**target, "forumPost")) return reply.error_msg(404, "crossOf: post not found");
  }
  std::vector<std::pair<std::string, cb::Value>> entries = {
      {"uid", cb::Value(*uid)}, {"forum", bytes_value(*key)}, {"license", bytes_value(follow->license)}};
  if (cross_of) entries.emplace_back("crossOf", bytes_value(*cross_of));
  entries.emplace_back("title", cb::Value(std::string(title)));
  entries.emplace_back("body", cb::Value(std::move(body)));
  entries.emplace_back("share", share_public());
  entries.emplace_back("write", ds::extract_write_rules(schemas::forum_post_schema()));
  auto added = store.insert("forumPost", ds::Document(map(std::move(entries))), *uid);
  if (!added) return reply.error_msg(500, "forum.post: " + added.error().message());
  bus.emit("peer.notify", {});
  reply.send(hash_reply(*added));
}

void comment_method(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  auto post = args.hash("post");
  if (!uid || !key || !post) return reply.error_msg(400, kExpectedComment);
  auto reply_to = args.hash("replyTo");
  std::string body = args.text("body").value_or("");
  // The untrimmed body is what is stored, so it is what is counted.
  if (text::trim(body).empty() || text::char_count(body) > kMaxCommentChars) {
    return reply.error_msg(400, "comment must be 1–10000 characters");
  }
  auto follow = follow_of(store, *uid, *key);
  if (!follow) return reply.error_msg(400, kNotFollowing);
  auto post_doc = store.get(*post);
  if (!post_doc) return reply.error_msg(500, "post lookup: " + post_doc.error().message());
  if (!*post_doc || !has_type(**post_doc, "forumPost")) return reply.error_msg(404, "post not found");
  const Contribution on = Contribution::from_doc(*post, Kind::Post, (*post_doc)->value());
  if (on.forum != *key) return reply.error_msg(400, "post is in another forum");
  if (on.license != follow->license) return reply.error_msg(400, "post is under another license");
  if (reply_to) {
    auto replied = store.get(*reply_to);
    if (!replied) return reply.error_msg(500, "replyTo lookup: " + replied.error().message());
    if (!*replied || !has_type(**replied, "forumComment")) return reply.error_msg(404, "replyTo: comment not found");
    if (Contribution::from_doc(*reply_to, Kind::Comment, (*replied)->value()).post != *post) {
      return reply.error_msg(400, "replyTo is not a comment on this post");
    }
  }
  std::vector<std::pair<std::string, cb::Value>> entries = {{"uid", cb::Value(*uid)},
                                                            {"forum", bytes_value(*key)},
                                                            {"license", bytes_value(follow->license)},
                                                            {"post", bytes_value(*post)}};
  if (reply_to) entries.emplace_back("replyTo", bytes_value(*reply_to));
  entries.emplace_back("body", cb::Value(std::move(body)));
  entries.emplace_back("share", share_public());
  entries.emplace_back("write", ds::extract_write_rules(schemas::forum_comment_schema()));
  auto added = store.insert("forumComment", ds::Document(map(std::move(entries))), *uid);
  if (!added) return reply.error_msg(500, "forum.comment: " + added.error().message());
  bus.emit("peer.notify", {});
  reply.send(hash_reply(*added));
}

void posts_method(DocumentStore& store, RenderedDb& db, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  if (!uid || !key) return reply.error_msg(400, kExpectedPosts);
  const std::int64_t limit = std::clamp<std::int64_t>(args.integer("limit").value_or(kDefaultLimit), 1, kMaxLimit);
  const std::optional<std::int64_t> before = args.integer("before");
  auto follow = follow_of(store, *uid, *key);
  if (!follow) return reply.send(cb::Value(cb::Array{}));
  auto rows = contributions(store, db, *key, follow->license);
  if (!rows) return reply.error_msg(500, rows.error());

  std::unordered_map<Hash, std::int64_t> comment_counts;
  for (const Row& row : *rows) {
    if (row.contribution.kind == Kind::Comment && row.contribution.post) ++comment_counts[*row.contribution.post];
  }
  const std::vector<Keyed> selected = sorted(*rows, true, [&](const Row& row) {
    return row.contribution.kind == Kind::Post && (!before || ordering_key(row) < *before);
  });
  // A page ends after its last row's creation time, never inside it: the
  // next page, which asks for rows before that time, would skip the rest.
  std::size_t end = std::min<std::size_t>(selected.size(), static_cast<std::size_t>(limit));
  while (end > 0 && end < selected.size() && selected[end].key == selected[end - 1].key) ++end;

  cb::Array out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    const Row& row = *selected[i].row;
    auto count = comment_counts.find(row.contribution.hash);
    out.push_back(row.to_cbor({{"commentCount", cb::Value(count == comment_counts.end() ? 0 : count->second)}}));
  }
  reply.send(cb::Value(std::move(out)));
}

void comments_method(DocumentStore& store, RenderedDb& db, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto post = args.hash("post");
  if (!uid || !post) return reply.error_msg(400, kExpectedComments);
  // The forum is the one the rendered post names; a post this node has not
  // rendered lists nothing.
  std::optional<Hash> forum;
  {
    std::lock_guard lock(db.lock);
    const sq::SqlValue params[] = {sq::Blob(post->bytes().begin(), post->bytes().end())};
    auto hex = db.conn.query_first<std::string>(
        fmt::format("SELECT json_extract(content, '$.forum.__buf') FROM \"{}\" WHERE hash = ?1",
                    ds::render_sqlite::table_ident("forumPost")),
        params, [](const sq::Statement& st) { return st.text(0); });
    if (hex && *hex) {
      if (auto decoded = hex_decode(**hex)) forum = Hash::from_bytes(*decoded);
    }
  }
  if (!forum) return reply.send(cb::Value(cb::Array{}));
  auto follow = follow_of(store, *uid, *forum);
  if (!follow) return reply.send(cb::Value(cb::Array{}));
  auto rows = contributions(store, db, *forum, follow->license);
  if (!rows) return reply.error_msg(500, rows.error());

  const std::vector<Keyed> selected = sorted(*rows, false, [&](const Row& row) {
    return row.contribution.kind == Kind::Comment && row.contribution.post == *post;
  });
  cb::Array out;
  out.reserve(selected.size());
  for (const Keyed& k : selected) out.push_back(k.row->to_cbor());
  reply.send(cb::Value(std::move(out)));
}

void withdraw_method(DocumentStore& store, SignalBus& bus, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto hash = args.hash("hash");
  if (!uid || !hash) return reply.error_msg(400, kExpectedWithdraw);
  auto doc = store.get(*hash);
  if (!doc) return reply.error_msg(500, "lookup: " + doc.error().message());
  if (!*doc) return reply.error_msg(404, "not found");
  const ds::Document& found = **doc;
  if (!has_type(found, "forumPost") && !has_type(found, "forumComment") && !has_type(found, "forumStatement")) {
    return reply.error_msg(400, "not a forum post, comment or statement");
  }
  if (found.uid() != *uid) return reply.error_msg(403, "only the author may withdraw");
  const cb::Value* withdrawn = found.get("withdrawn");
  if (withdrawn != nullptr && withdrawn->is_bool() && withdrawn->as_bool()) return reply.send(map({}));
  auto update = ds::Update::from_cbor_map(map({{"$set", map({{"withdrawn", cb::Value(true)}})}}));
  if (!update) return reply.error_msg(500, "withdraw update: " + update.error().message());
  auto edited = store.edit(ds::Filter().by_hash(*hash), *update, *uid);
  if (!edited) return reply.error_msg(500, "withdraw: " + edited.error().message());
  bus.emit("peer.notify", {});
  reply.send(map({}));
}

}  // namespace ostrel_backend::forums
