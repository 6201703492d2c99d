#include "backend/forums/posts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/queries/conventions.h"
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

// ---- A page of posts read off the (forum, createdAt) index ----------------

// A post row in the listing's order. Rows off the index keep their JSON
// until the page takes them: the row after a page's last is read only for
// its time.
struct Candidate {
  std::int64_t key;
  std::int64_t rowid;
  std::optional<Row> row;
  sq::Blob hash;
  std::string content;
};

// The listing's order: newest first, rows of one time in table order (the
// order the forum index gives them to the whole listing).
bool comes_first(const Candidate& a, const Candidate& b) {
  return a.key != b.key ? a.key > b.key : a.rowid < b.rowid;
}

struct PostRow {
  std::int64_t rowid;
  sq::Blob hash;
  std::string content;
  std::optional<std::int64_t> created;
};

std::expected<PostRow, sq::SqlError> read_post_row(const sq::Statement& st) {
  auto rowid = st.integer(0);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  auto hash = st.blob(1);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto content = st.text(2);
  if (!content) return std::unexpected(std::move(content.error()));
  auto created = st.optional_integer(3);
  if (!created) return std::unexpected(std::move(created.error()));
  return PostRow{*rowid, std::move(*hash), std::move(*content), *created};
}

// A forum's posts older than `before`, in the listing's order, read a chunk
// at a time under the connection's lock (released before the caller asks
// the store anything). Rows whose time SQLite reads as a 64-bit integer come
// off the index in order; the others (kCreatedOfRow NULL, rare) are read
// all at once and merged in by the time the listing gives them.
class PostStream {
 public:
  // The first read takes what a page of `limit` valid posts needs: its
  // rows and the one after, whose time tells whether the page may end.
  PostStream(RenderedDb& db, const Hash& forum, std::optional<std::int64_t> before, std::size_t limit)
      : db_(db),
        table_(ds::render_sqlite::table_ident("forumPost")),
        forum_hex_(forum.to_hex()),
        before_(before),
        chunk_(std::min<std::size_t>(limit + 1, kMaxChunk)) {}

  std::expected<std::optional<Candidate>, std::string> next() {
    if (indexed_.empty() && !ended_) {
      if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
    }
    const bool from_untimed =
        !untimed_.empty() && (indexed_.empty() || comes_first(untimed_.back(), indexed_.front()));
    if (from_untimed) {
      Candidate c = std::move(untimed_.back());
      untimed_.pop_back();
      return c;
    }
    if (indexed_.empty()) return std::nullopt;
    Candidate c = std::move(indexed_.front());
    indexed_.pop_front();
    return c;
  }

  // The candidate's row; none when its content is no forum document.
  std::optional<Row> take_row(Candidate& c) {
    if (c.row) return std::move(c.row);
    auto row = row_of(c.hash, c.content, Kind::Post);
    if (row && ordering_key(*row) != c.key) in_order_ = false;
    return row;
  }

  // False once a row's content gave the listing another time than SQLite
  // read (JSON with the key twice, which the renderer never writes): the
  // index's order is then not the listing's.
  bool in_order() const { return in_order_; }

 private:
  std::expected<void, std::string> fill() {
    std::lock_guard lock(db_.lock);
    if (!started_) {
      started_ = true;
      auto untimed = read(fmt::format("SELECT rowid, hash, content, {1} FROM \"{0}\" WHERE {2} = ?1 AND {1} IS NULL",
                                      table_, kCreatedOfRow, kForumOfRow),
                          std::array<sq::SqlValue, 1>{forum_hex_});
      if (!untimed) return std::unexpected(std::move(untimed.error()));
      for (PostRow& r : *untimed) {
        auto row = row_of(r.hash, r.content, Kind::Post);
        if (!row) continue;
        const std::int64_t key = ordering_key(*row);
        if (!before_ || key < *before_) untimed_.push_back({key, r.rowid, std::move(*row), {}, {}});
      }
      // Taken from the back.
      std::sort(untimed_.begin(), untimed_.end(),
                [](const Candidate& a, const Candidate& b) { return comes_first(b, a); });
      if (before_ && *before_ == std::numeric_limits<std::int64_t>::min()) {
        ended_ = true;
        return {};
      }
      return take_older(before_ ? *before_ - 1 : std::numeric_limits<std::int64_t>::max(), chunk_);
    }
    // The rest of the last time's rows, then older times.
    auto ties = read(fmt::format("SELECT rowid, hash, content, {1} FROM \"{0}\" WHERE {2} = ?1 AND {1} = ?2 "
                                 "AND rowid > ?3 ORDER BY rowid LIMIT ?4",
                                 table_, kCreatedOfRow, kForumOfRow),
                     std::array<sq::SqlValue, 4>{forum_hex_, last_key_, last_rowid_, static_cast<std::int64_t>(chunk_)});
    if (!ties) return std::unexpected(std::move(ties.error()));
    const std::size_t got = ties->size();
    take(std::move(*ties));
    if (got == chunk_) return {};
    if (last_key_ == std::numeric_limits<std::int64_t>::min()) {
      ended_ = true;
      return {};
    }
    return take_older(last_key_ - 1, chunk_ - got);
  }

  // Up to `n` rows of times at most `upto`; fewer means the forum ends there.
  std::expected<void, std::string> take_older(std::int64_t upto, std::size_t n) {
    auto rows = read(fmt::format("SELECT rowid, hash, content, {1} FROM \"{0}\" WHERE {2} = ?1 AND {1} <= ?2 "
                                 "ORDER BY {1} DESC, rowid LIMIT ?3",
                                 table_, kCreatedOfRow, kForumOfRow),
                     std::array<sq::SqlValue, 3>{forum_hex_, upto, static_cast<std::int64_t>(n)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->size() < n) ended_ = true;
    take(std::move(*rows));
    // Each chunk twice the last: a page of invalid posts costs as many
    // statements as doublings, not as rows.
    chunk_ = std::min<std::size_t>(chunk_ * 2, kMaxChunk);
    return {};
  }

  void take(std::vector<PostRow> rows) {
    for (PostRow& r : rows) {
      last_key_ = *r.created;
      last_rowid_ = r.rowid;
      indexed_.push_back({*r.created, r.rowid, std::nullopt, std::move(r.hash), std::move(r.content)});
    }
  }

  template <std::size_t N>
  std::expected<std::vector<PostRow>, std::string> read(const std::string& sql, const std::array<sq::SqlValue, N>& params) {
    auto rows = db_.conn.query<PostRow>(sql, params, read_post_row);
    if (!rows) return std::unexpected("forumPost: " + rows.error().message());
    return std::move(*rows);
  }

  RenderedDb& db_;
  const std::string table_;
  const std::string forum_hex_;
  const std::optional<std::int64_t> before_;
  bool started_ = false;
  bool ended_ = false;
  bool in_order_ = true;
  std::int64_t last_key_ = 0;
  std::int64_t last_rowid_ = 0;
  static constexpr std::size_t kMaxChunk = 4096;
  std::size_t chunk_;
  std::deque<Candidate> indexed_;
  std::vector<Candidate> untimed_;
};

// Whether a post's cross-post target keeps it valid: anything but a
// document the store holds that is not a post, unless the target is itself
// a post of this forum's table. Answers are kept for the page.
class CrossTargets {
 public:
  CrossTargets(const DocumentStore& store, RenderedDb& db, const Hash& forum)
      : store_(store), db_(db), forum_(forum) {}

  bool allowed(const Hash& target) {
    if (auto known = answers_.find(target); known != answers_.end()) return known->second;
    const bool ok = !non_post_in_store(target) || post_of_forum(target);
    answers_.emplace(target, ok);
    return ok;
  }

 private:
  bool non_post_in_store(const Hash& target) const {
    auto doc = store_.get(target);
    if (!doc || !doc->has_value()) return false;
    const cb::Value* type = (*doc)->get("_type");
    return !(type != nullptr && type->is_text() && type->as_text() == "forumPost");
  }
  bool post_of_forum(const Hash& target) {
    std::lock_guard lock(db_.lock);
    const sq::SqlValue params[] = {sq::Blob(target.bytes().begin(), target.bytes().end()), forum_.to_hex()};
    auto rows = db_.conn.query<DocRow>(fmt::format("SELECT hash, content FROM \"{}\" WHERE hash = ?1 AND {} = ?2",
                                                   ds::render_sqlite::table_ident("forumPost"), kForumOfRow),
                                       params, read_doc_row);
    if (!rows) return false;
    return std::ranges::any_of(*rows, [](const DocRow& r) { return contribution_of(r.hash, r.content, Kind::Post).has_value(); });
  }

  const DocumentStore& store_;
  RenderedDb& db_;
  const Hash forum_;
  std::unordered_map<Hash, bool> answers_;
};

// The valid comments of each post, read by the post index in one
// statement for the whole page and counted under the post each names, as
// the whole listing counts them. One valid set over the page's posts and
// their comments: a reply chain that leaves its post is cut there as it
// would be in a set of that post alone.
std::expected<std::vector<std::int64_t>, std::string> comment_counts(RenderedDb& db, const Hash& forum,
                                                                     const Hash& license,
                                                                     const std::vector<Row>& posts) {
  std::vector<Contribution> list;
  list.reserve(posts.size() * 2);
  std::unordered_map<Hash, std::int64_t> counts;
  std::string wanted = "[";
  for (const Row& post : posts) {
    list.push_back(post.contribution);
    if (!counts.emplace(post.contribution.hash, 0).second) continue;
    wanted += fmt::format("{}\"{}\"", wanted.size() > 1 ? "," : "", post.contribution.hash.to_hex());
  }
  wanted += ']';
  {
    std::lock_guard lock(db.lock);
    const sq::SqlValue params[] = {std::move(wanted)};
    auto rows = db.conn.query<DocRow>(
        fmt::format("SELECT hash, content FROM \"{}\" WHERE {} IN (SELECT value FROM json_each(?1))",
                    ds::render_sqlite::table_ident("forumComment"), kPostOfRow),
        params, read_doc_row);
    if (!rows) return std::unexpected("forumComment: " + rows.error().message());
    for (const DocRow& r : *rows) {
      auto comment = contribution_of(r.hash, r.content, Kind::Comment);
      if (comment && comment->post && counts.contains(*comment->post)) list.push_back(std::move(*comment));
    }
  }
  // The posts are valid (they are on the page); only comments add.
  const HashSet valid = valid_set(forum, license, list, {});
  for (auto c = list.begin() + static_cast<std::ptrdiff_t>(posts.size()); c != list.end(); ++c) {
    if (valid.contains(c->hash)) ++counts[*c->post];
  }
  std::vector<std::int64_t> out;
  out.reserve(posts.size());
  for (const Row& post : posts) out.push_back(counts[post.contribution.hash]);
  return out;
}

// The page the whole listing gives, from the page's own rows; none when the
// rendered rows are not in the index's order, and the whole listing must
// make it.
std::expected<std::optional<cb::Array>, std::string> indexed_page(const DocumentStore& store, RenderedDb& db,
                                                                  const Hash& forum, const Hash& license,
                                                                  std::size_t limit,
                                                                  std::optional<std::int64_t> before) {
  PostStream stream(db, forum, before, limit);
  CrossTargets cross(store, db, forum);
  std::vector<Row> page;
  std::int64_t last_key = 0;
  for (;;) {
    auto next = stream.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    Candidate& c = **next;
    // A page ends after its last row's creation time, never inside it.
    if (page.size() >= limit && c.key != last_key) break;
    std::optional<Row> row = stream.take_row(c);
    if (!stream.in_order()) return std::nullopt;
    if (!row) continue;
    const Contribution& post = row->contribution;
    if (post.forum != forum || post.license != license) continue;
    if (post.cross_of && !cross.allowed(*post.cross_of)) continue;
    last_key = c.key;
    page.push_back(std::move(*row));
  }
  auto counts = comment_counts(db, forum, license, page);
  if (!counts) return std::unexpected(std::move(counts.error()));
  cb::Array out;
  out.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    out.push_back(std::move(page[i]).to_cbor({{"commentCount", cb::Value((*counts)[i])}}));
  }
  return out;
}

// The same page from the forum's whole listing.
std::expected<cb::Array, std::string> listed_page(const DocumentStore& store, RenderedDb& db, const Hash& forum,
                                                  const Hash& license, std::size_t limit,
                                                  std::optional<std::int64_t> before) {
  auto rows = contributions(store, db, forum, license);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<Hash, std::int64_t> comment_counts;
  for (const Row& row : *rows) {
    if (row.contribution.kind == Kind::Comment && row.contribution.post) ++comment_counts[*row.contribution.post];
  }
  const std::vector<Keyed> selected = sorted(*rows, true, [&](const Row& row) {
    return row.contribution.kind == Kind::Post && (!before || ordering_key(row) < *before);
  });
  std::size_t end = std::min(selected.size(), limit);
  while (end > 0 && end < selected.size() && selected[end].key == selected[end - 1].key) ++end;
  cb::Array out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    const Row& row = *selected[i].row;
    auto count = comment_counts.find(row.contribution.hash);
    out.push_back(row.to_cbor({{"commentCount", cb::Value(count == comment_counts.end() ? 0 : count->second)}}));
  }
  return out;
}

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
  const auto page_size = static_cast<std::size_t>(limit);
  auto page = indexed_page(store, db, *key, follow->license, page_size, before);
  if (!page) return reply.error_msg(500, page.error());
  if (*page) return reply.send(cb::Value(std::move(**page)));
  auto listed = listed_page(store, db, *key, follow->license, page_size, before);
  if (!listed) return reply.error_msg(500, listed.error());
  reply.send(cb::Value(std::move(*listed)));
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
