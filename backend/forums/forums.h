// Forums: a forum is named by its key, the hash of its normalised title,
// description and licence; every forum document names it in its "forum"
// field. This module holds that key, the argument accessor and reply
// builders of the forum methods, the decoded forms of forum documents, the
// follow lookups, the listing of a forum's valid posts and comments, and the
// rendered-table indexes that listing needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/cbor.h"
#include "common/hash.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"

namespace ostrel_backend::forums {

namespace cb = common::cbor;
using common::Hash;
using document_store::DocumentStore;
using document_store::render_sqlite::RenderedDb;
using HashSet = std::unordered_set<Hash>;

inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxDescriptionChars = 1000;

struct Normalised {
  std::string title;
  std::string description;
};

// Both texts trimmed of White_Space at either end; fails with "forum title
// is empty", "forum title is longer than 120 characters" or "forum
// description is longer than 1000 characters", checked in that order.
std::expected<Normalised, std::string> normalise(std::string_view title, std::string_view description);

struct ForumKey {
  std::string title;        // normalised
  std::string description;  // normalised
  Hash key;
};

// The SHA-256 of the canonical map {title, description, license} of the
// normalised texts; normalise's errors, or "forum key encode: {}".
std::expected<ForumKey, std::string> forum_key(std::string_view title, std::string_view description,
                                               const Hash& license);

// The licence that forum.key and forum.announce mix into every key: the
// SHA-256 of "quon-license-placeholder:cc-by-4.0:irrevocable:v1", computed
// once on first use (safe from several threads at once).
const Hash& FORUM_LICENSE_V1();

// The named arguments of a forum method: the map that is the first element
// of the argument array. The first entry of a name decides: a value of the
// wrong kind gives none even when a later entry would fit. Any other shape
// of arguments gives none for every name.
class Args {
 public:
  explicit Args(const cb::Value& args);

  // An integer in the signed 64-bit range, or a float truncated toward zero
  // (saturating, NaN 0). Named for the C++ keyword it cannot be.
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  std::optional<cb::Bytes> bytes(std::string_view name) const;
  // bytes() when exactly 32 of them.
  std::optional<Hash> hash(std::string_view name) const;
  const cb::Array* array(std::string_view name) const;

 private:
  const cb::Value* first(std::string_view name) const;
  const cb::Map* map_ = nullptr;
};

// A map of text keys in the given order; nothing sorted or merged.
cb::Value map(std::vector<std::pair<std::string, cb::Value>> entries);
// {"public": {}}: readable by everyone.
cb::Value share_public();

// The hash as a 32-byte byte string.
cb::Value bytes_value(const Hash& hash);

// The forum and the post a rendered row names, as the indexes hold them:
// a query takes an index only when it spells the expression alike.
inline constexpr std::string_view kForumOfRow = "json_extract(content, '$.forum.__buf')";
inline constexpr std::string_view kPostOfRow = "json_extract(content, '$.post.__buf')";
// A row's creation time where SQLite reads it as a 64-bit integer, as the
// listing reads it then too; NULL for every other value (a float, a text,
// an integer past 64 bits, none), whose time the listing works out itself.
inline constexpr std::string_view kCreatedOfRow =
    "(CASE WHEN typeof(json_extract(content, '$.createdAt')) = 'integer' THEN json_extract(content, '$.createdAt') END)";

enum class Kind { Post, Comment };

// A post or comment as the valid set reads it. A field is present only when
// the document's first entry of its name is a 32-byte byte string.
struct Contribution {
  Kind kind = Kind::Post;
  std::optional<Hash> forum;
  std::optional<Hash> license;
  std::optional<Hash> post;
  std::optional<Hash> reply_to;
  std::optional<Hash> cross_of;
  Hash hash;

  static Contribution from_doc(const Hash& hash, Kind kind, const cb::Value& doc);
};

// A forumFollow document, decoded.
struct Follow {
  Hash hash;
  Hash forum;
  Hash license;
  std::string title;
  std::string description;
  std::int64_t followed_at = 0;

  // None unless "forum" and "license" are 32-byte byte strings.
  static std::optional<Follow> from_doc(const Hash& hash, const cb::Value& doc);
};

// One listed contribution: its rendered content as CBOR, and its record.
struct Row {
  cb::Value document;
  Contribution contribution;

  // {"hash", the document's entries, with "withdrawn" true only when it is
  // the boolean true (replaced in place or appended), then `extra`}; a row
  // about to go hands its document over instead of copying it.
  cb::Value to_cbor(std::vector<std::pair<std::string, cb::Value>> extra = {}) const&;
  cb::Value to_cbor(std::vector<std::pair<std::string, cb::Value>> extra = {}) &&;
};

// The identity's follows (of one forum when `forum` is given) from the
// store, by followedAt ascending, ties in store order. A store error is
// logged ("[forums] follows: ...") and gives none.
std::vector<Follow> follows(const DocumentStore& store, const cb::Bytes& uid, const std::optional<Hash>& forum);
// The earliest follow of the forum by the identity.
std::optional<Follow> follow_of(const DocumentStore& store, const cb::Bytes& uid, const Hash& forum);

// The forum's valid posts, then its valid comments, from the rendered
// tables (rows in the database's order). Fails with the table name, ": " and
// the database error; the rendered connection is held for the two SELECTs
// only, never while the store is asked.
std::expected<std::vector<Row>, std::string> contributions(const DocumentStore& store, RenderedDb& db,
                                                           const Hash& forum, const Hash& license);

// The row of one rendered forum document as contributions reads it: none
// unless the hash has 32 bytes and the content reads as a CBOR map.
std::optional<Row> row_of(std::span<const std::uint8_t> hash, std::string_view content, Kind kind);
// The contribution of that row alone, for the same rows: what a reader
// that only counts or checks needs, without building the whole document.
std::optional<Contribution> contribution_of(std::span<const std::uint8_t> hash, std::string_view content, Kind kind);
// Cross-post targets the store holds that are not posts; targets that are
// posts of the list or that the store lacks are not in it.
HashSet non_post_cross_targets(const DocumentStore& store, std::span<const Contribution> list);

// The hashes of the valid posts (forum and licence match, no cross-post of
// a non-post) and of the comments whose whole reply chain stays on one
// valid post of the forum and licence.
HashSet valid_set(const Hash& forum, const Hash& license, std::span<const Contribution> list,
                  const HashSet& non_post_targets);

// The three indexes on the forum tables' "forum" hex, which contributions'
// SELECTs use, and the two that let a page of posts read only its own rows:
// posts by forum and creation time, comments by post. A failure is logged
// and the next one still runs. Takes the connection's lock itself:
// start-up only.
void ensure_indexes(RenderedDb& db);

}  // namespace ostrel_backend::forums
