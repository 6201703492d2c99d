/*
 * Derives forum keys, decodes forum documents and decides which posts and comments belong to a
 * forum. For a listing, contributions reads both rendered tables under the connection lock and
 * turns each usable row into a Row. It then asks the store about cross-post targets with the lock
 * released, and keeps the rows whose hashes valid_set returns. Follows take a separate path,
 * straight from the store. Decoding is lenient: a field of the wrong type reads as absent, and a
 * row or follow that can't be decoded is skipped rather than failing the call.
 */
#include "backend/forums/forums.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "backend/text.h"
#include "common/log.h"
#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/internal/json.h"
#include "document-store/operators.h"

namespace ostrel_backend::forums {

namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace {

// A missing entry, a value that isn't bytes and bytes that don't make a Hash all come out as none,
// so callers can't tell these cases apart.
std::optional<Hash> hash_entry(const cb::Value& doc, std::string_view key) {
  const cb::Value* value = doc.find(key);
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return Hash::from_bytes(value->as_bytes());
}

// Absent and non-text entries give the empty string, the same result as an entry that holds empty
// text.
std::string text_entry(const cb::Value& doc, std::string_view key) {
  const cb::Value* value = doc.find(key);
  return value != nullptr && value->is_text() ? value->as_text() : std::string();
}

// An integer in the signed 64-bit range as it is, a float truncated toward
// zero; none for anything else.
std::optional<std::int64_t> i64_of(const cb::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return value->if_i64();
  if (value->is_float()) return saturating_i64(value->as_float());
  return std::nullopt;
}

// Both tables are read under one hold of the connection.
constexpr std::pair<std::string_view, Kind> kTables[] = {{"forumPost", Kind::Post}, {"forumComment", Kind::Comment}};

}  // namespace

std::expected<Normalised, std::string> normalise(std::string_view title, std::string_view description) {
  const std::string_view t = text::trim(title);
  const std::string_view d = text::trim(description);
  // Length is counted after trimming and in characters, not bytes, so surrounding whitespace uses
  // up none of the limit: 120 characters between spaces pass, 121 fail.
  const std::size_t title_chars = text::char_count(t);
  if (title_chars == 0) return std::unexpected(std::string("forum title is empty"));
  if (title_chars > kMaxTitleChars) {
    return std::unexpected(fmt::format("forum title is longer than {} characters", kMaxTitleChars));
  }
  // An empty description is accepted, unlike an empty title.
  if (text::char_count(d) > kMaxDescriptionChars) {
    return std::unexpected(fmt::format("forum description is longer than {} characters", kMaxDescriptionChars));
  }
  return Normalised{std::string(t), std::string(d)};
}

std::expected<ForumKey, std::string> forum_key(std::string_view title, std::string_view description,
                                               const Hash& license) {
  // Normalising first makes a title with stray outer spaces give the same key as the trimmed one.
  auto normalised = normalise(title, description);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  // The entry names, the trimmed texts and the licence as raw bytes all feed the hash. Changing
  // any of them gives an existing forum a different key. The texts are copied in here, which
  // leaves normalised intact for the moves into the result.
  cb::Value fields = cb::Map{
      {"title", normalised->title}, {"description", normalised->description}, {"license", bytes_value(license)}};
  auto encoded = ds::to_canonical_bytes(std::move(fields));
  if (!encoded) return std::unexpected("forum key encode: " + encoded.error().message());
  return ForumKey{std::move(normalised->title), std::move(normalised->description), Hash::of_bytes(*encoded)};
}

const Hash& FORUM_LICENSE_V1() {
  static const Hash kLicense = [] {
    // Hashed byte for byte: changing one character changes the licence hash and with it the keys
    // built from it.
    constexpr std::string_view kText = "quon-license-placeholder:cc-by-4.0:irrevocable:v1";
    return Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()));
  }();
  return kLicense;
}

// Keeps a pointer into args instead of a copy, so the value passed in must outlive this object.
// The pointer stays null when args isn't an array, is empty or doesn't start with a map.
Args::Args(const cb::Value& args) {
  const cb::Array* list = args.if_array();
  if (list != nullptr && !list->empty()) map_ = list->front().if_map();
}

// Scans in entry order, skips keys that aren't text and stops at the first match. With "n" as a
// text and then "n" as 5, integer("n") sees the text and gives none. The result points into the
// caller's value.
const cb::Value* Args::first(std::string_view name) const {
  if (map_ == nullptr) return nullptr;
  for (const auto& [key, value] : *map_) {
    if (const std::string* k = key.if_text(); k != nullptr && *k == name) return &value;
  }
  return nullptr;
}

std::optional<std::int64_t> Args::integer(std::string_view name) const { return i64_of(first(name)); }

std::optional<std::string> Args::text(std::string_view name) const {
  const cb::Value* value = first(name);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->as_text();
}

std::optional<cb::Bytes> Args::bytes(std::string_view name) const {
  const cb::Value* value = first(name);
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return value->as_bytes();
}

std::optional<Hash> Args::hash(std::string_view name) const {
  const cb::Value* value = first(name);
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return Hash::from_bytes(value->as_bytes());
}

// Borrows from the argument value, whereas text and bytes return copies.
const cb::Array* Args::array(std::string_view name) const {
  const cb::Value* value = first(name);
  return value != nullptr ? value->if_array() : nullptr;
}

cb::Value map(std::vector<std::pair<std::string, cb::Value>> entries) {
  cb::Map out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries) out.emplace_back(cb::Value(std::move(key)), std::move(value));
  return cb::Value(std::move(out));
}

cb::Value share_public() { return cb::Map{{"public", cb::Map{}}}; }

cb::Value bytes_value(const Hash& hash) { return cb::Value(cb::Bytes(hash.bytes().begin(), hash.bytes().end())); }

// The kind comes from the caller, which knows the table, and isn't checked against the document.
// All five fields are read for both kinds, though valid_set looks at post and reply_to for
// comments alone.
Contribution Contribution::from_doc(const Hash& hash, Kind kind, const cb::Value& doc) {
  return Contribution{.kind = kind,
                      .forum = hash_entry(doc, "forum"),
                      .license = hash_entry(doc, "license"),
                      .post = hash_entry(doc, "post"),
                      .reply_to = hash_entry(doc, "replyTo"),
                      .cross_of = hash_entry(doc, "crossOf"),
                      .hash = hash};
}

std::optional<Follow> Follow::from_doc(const Hash& hash, const cb::Value& doc) {
  auto forum = hash_entry(doc, "forum");
  auto license = hash_entry(doc, "license");
  // A follow can't be tied to a forum without these two; the remaining fields fall back to empty
  // text or 0. A missing followedAt therefore sorts ahead of any positive time.
  if (!forum || !license) return std::nullopt;
  return Follow{.hash = hash,
                .forum = *forum,
                .license = *license,
                .title = text_entry(doc, "title"),
                .description = text_entry(doc, "description"),
                .followed_at = i64_of(doc.find("followedAt")).value_or(0)};
}

namespace {

cb::Value row_cbor(cb::Value doc, const Hash& hash, std::vector<std::pair<std::string, cb::Value>> extra) {
  const cb::Value* withdrawn = doc.find("withdrawn");
  // Read before set_cbor_entry, which may replace the entry this pointer refers to. A withdrawn of
  // 1 or "true" isn't a boolean and becomes false.
  const bool flag = withdrawn != nullptr && withdrawn->is_bool() && withdrawn->as_bool();
  if (cb::Map* entries = doc.if_map()) set_cbor_entry(*entries, "withdrawn", cb::Value(flag));
  cb::Value out = doc_with_hash(cb::Bytes(hash.bytes().begin(), hash.bytes().end()), std::move(doc));
  // Appended without looking for an entry of the same name, so a name the document already holds
  // would appear twice.
  for (auto& [key, value] : extra) out.as_map().emplace_back(cb::Value(std::move(key)), std::move(value));
  return out;
}

}  // namespace

cb::Value Row::to_cbor(std::vector<std::pair<std::string, cb::Value>> extra) const& {
  return row_cbor(document, contribution.hash, std::move(extra));
}

cb::Value Row::to_cbor(std::vector<std::pair<std::string, cb::Value>> extra) && {
  return row_cbor(std::move(document), contribution.hash, std::move(extra));
}

std::vector<Follow> follows(const DocumentStore& store, const cb::Bytes& uid, const std::optional<Hash>& forum) {
  ds::Filter filter = ds::Filter().eq("_type", cb::Value("forumFollow")).eq("uid", cb::Value(uid));
  if (forum) filter = std::move(filter).eq("forum", bytes_value(*forum));
  auto found = store.find(filter);
  // The caller gets the same empty list for a failed lookup as for an identity with no follows;
  // the log line is the sole difference.
  if (!found) {
    common::logf("[forums] follows: {}", found.error().message());
    return {};
  }
  std::vector<Follow> out;
  for (const auto& [hash, stored] : *found) {
    if (auto follow = Follow::from_doc(hash, stored.doc.value())) out.push_back(std::move(*follow));
  }
  // The sort must be stable to keep store order among equal times, and follow_of relies on the
  // earliest coming first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Follow& a, const Follow& b) { return a.followed_at < b.followed_at; });
  return out;
}

std::optional<Follow> follow_of(const DocumentStore& store, const cb::Bytes& uid, const Hash& forum) {
  std::vector<Follow> all = follows(store, uid, forum);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::expected<std::vector<Row>, std::string> contributions(const DocumentStore& store, RenderedDb& db,
                                                           const Hash& forum, const Hash& license) {
  std::vector<Row> rows;
  // Holds a copy of each row's contribution, because valid_set and non_post_cross_targets take a
  // contiguous span of them.
  std::vector<Contribution> list;
  {
    std::lock_guard lock(db.lock);
    const sq::SqlValue params[] = {forum.to_hex()};
    for (const auto& [table, kind] : kTables) {
      auto read = db.conn.query<DocRow>(
          fmt::format("SELECT hash, content FROM \"{}\" WHERE json_extract(content, '$.forum.__buf') = ?1",
                      ds::render_sqlite::table_ident(table)),
          params, read_doc_row);
      // An error on either table fails the whole call, and rows already read from the other are
      // dropped.
      if (!read) return std::unexpected(fmt::format("{}: {}", table, read.error().message()));
      for (DocRow& row : *read) {
        auto decoded = row_of(row.hash, row.content, kind);
        if (!decoded) continue;
        // Copied before the next line moves the row away.
        list.push_back(decoded->contribution);
        rows.push_back(std::move(*decoded));
      }
    }
  }
  // The lock's block has ended, so the store lookups here don't hold up other users of the
  // connection.
  const HashSet valid = valid_set(forum, license, list, non_post_cross_targets(store, list));
  // Removal keeps the order of the remaining rows, so posts still come before comments.
  std::erase_if(rows, [&](const Row& row) { return !valid.contains(row.contribution.hash); });
  return rows;
}

std::optional<Row> row_of(std::span<const std::uint8_t> hash, std::string_view content, Kind kind) {
  auto h = Hash::from_bytes(hash);
  if (!h) return std::nullopt;
  auto doc = ds::json_string_to_cbor(content);
  if (!doc || !doc->is_map()) return std::nullopt;
  // Built before the document is moved into the row, since it reads its fields from it.
  Contribution contribution = Contribution::from_doc(*h, kind, *doc);
  return Row{std::move(*doc), std::move(contribution)};
}

std::optional<Contribution> contribution_of(std::span<const std::uint8_t> hash, std::string_view content, Kind kind) {
  // These are the names Contribution::from_doc looks up. A field added there must be added here
  // too, or it would read as none here while row_of still finds it.
  static constexpr std::string_view kEntries[] = {"crossOf", "forum", "license", "post", "replyTo"};
  auto h = Hash::from_bytes(hash);
  if (!h) return std::nullopt;
  auto doc = ds::json_string_entries_to_cbor(content, kEntries);
  if (!doc || !doc->is_map()) return std::nullopt;
  return Contribution::from_doc(*h, kind, *doc);
}

HashSet non_post_cross_targets(const DocumentStore& store, std::span<const Contribution> list) {
  HashSet posts;
  // Posts are gathered first so that a target anywhere in the list, even later than the
  // contribution naming it, needs no store lookup.
  for (const Contribution& c : list) {
    if (c.kind == Kind::Post) posts.insert(c.hash);
  }
  HashSet out;
  for (const Contribution& c : list) {
    if (!c.cross_of || posts.contains(*c.cross_of) || out.contains(*c.cross_of)) continue;
    auto doc = store.get(*c.cross_of);
    // A failed lookup is treated like a missing document: the target stays out of the set, so
    // valid_set doesn't reject a post on its account.
    if (!doc || !doc->has_value()) continue;
    const cb::Value* type = (*doc)->get("_type");
    // A stored document whose _type is missing or isn't text falls through and counts as a
    // non-post.
    if (type != nullptr && type->is_text() && type->as_text() == "forumPost") continue;
    out.insert(*c.cross_of);
  }
  return out;
}

HashSet valid_set(const Hash& forum, const Hash& license, std::span<const Contribution> list,
                  const HashSet& non_post_targets) {
  // An absent forum or licence compares unequal to a hash, so such a contribution doesn't match.
  auto in_forum = [&](const Contribution& c) { return c.forum == forum && c.license == license; };
  HashSet valid;
  // Posts must be settled before comments, because a comment is admitted below by finding its post
  // in valid.
  for (const Contribution& c : list) {
    if (c.kind == Kind::Post && in_forum(c) && !(c.cross_of && non_post_targets.contains(*c.cross_of))) {
      valid.insert(c.hash);
    }
  }
  // The pointers refer into list, which must stay unchanged while this map is in use.
  std::unordered_map<Hash, const Contribution*> comments;
  for (const Contribution& c : list) {
    if (c.kind == Kind::Comment && in_forum(c) && c.post && valid.contains(*c.post)) comments[c.hash] = &c;
  }
  // One pass per level of reply chain that has to be cut: a comment whose
  // target goes in this pass goes in the next.
  std::vector<Hash> cut;
  // Hashes are collected first and erased afterwards, as erasing inside the range loop would
  // invalidate its iterator. Say A replies to a comment that isn't here, B to A and C to B, all on
  // one post: the passes cut A, then B, then C, and the empty map ends the loop. With nothing to
  // cut, one pass is enough.
  do {
    cut.clear();
    for (const auto& [hash, c] : comments) {
      if (!c->reply_to) continue;
      auto target = comments.find(*c->reply_to);
      // The target must also name the same post: a comment on P2 replying to one on P1 is cut even
      // when both posts are valid.
      if (target == comments.end() || target->second->post != c->post) cut.push_back(hash);
    }
    for (const Hash& hash : cut) comments.erase(hash);
  } while (!cut.empty() && !comments.empty());
  for (const auto& [hash, c] : comments) valid.insert(hash);
  return valid;
}

void ensure_indexes(RenderedDb& db) {
  // Each type's rendered table under its SQL identifier.
  static constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
      {"idx_forumpost_forum", "forumPost"},
      {"idx_forumcomment_forum", "forumComment"},
      {"idx_forumstatement_forum", "forumStatement"},
  };
  std::lock_guard lock(db.lock);
  auto create = [&](const std::string& sql) {
    // A failed index costs speed, not correctness: SQLite answers the same queries by scanning the
    // table.
    if (auto done = db.conn.execute_batch(sql); !done)
      common::logf("[forums] create index: {}", done.error().message());
  };
  for (const auto& [name, type] : kIndexes) {
    // IF NOT EXISTS goes by name alone, so a database that already has the index keeps its old
    // definition; changing the expression calls for a new name. The expression must match the one
    // in the SELECT of contributions.
    create(fmt::format("CREATE INDEX IF NOT EXISTS {}\n             ON \"{}\"(json_extract(content, '$.forum.__buf'))",
                       name, ds::render_sqlite::table_ident(type)));
  }
  // Newest first within a forum, rows of one time in table order: the
  // order of a page of posts, read straight off the index.
  create(fmt::format("CREATE INDEX IF NOT EXISTS idx_forumpost_forum_created ON \"{}\"({}, {} DESC)",
                     ds::render_sqlite::table_ident("forumPost"), kForumOfRow, kCreatedOfRow));
  create(fmt::format("CREATE INDEX IF NOT EXISTS idx_forumcomment_post ON \"{}\"({})",
                     ds::render_sqlite::table_ident("forumComment"), kPostOfRow));
}

}  // namespace ostrel_backend::forums
