/*
 * Keeps a full-text index of selected document types in an SQLite FTS5 table and answers the
 * "search" call from it. The table is created and, when empty, filled from the rendered tables;
 * batches of render changes then keep it up to date. A query is cut into terms and matched for a
 * page of hashes, and the hits are read back as whole documents. One list of types and fields
 * steers these steps, and a rowid derived from the hash ties a document to its row. Helpers that
 * take a bare connection rely on their caller to hold the lock.
 */
#include "backend/search/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "common/log.h"
#include "common/text.h"
#include "document-store/internal/json.h"

namespace ostrel_backend::search {

namespace ds = document_store;
namespace sq = document_store::sqlite;

// Built once and kept for the life of the program, so the pointers index_spec hands out stay
// valid. While the index has rows, a change to this list does not reach documents already stored,
// since ensure_doc_fts fills an empty index only; they follow when they next change or the index
// is refilled.
const std::vector<IndexSpec>& index_specs() {
  static const std::vector<IndexSpec> kSpecs = {
      {"comment", {}, {"comment"}},
      {"discussion", {"name"}, {"description"}},
      {"channel", {"name"}, {"description"}},
      {"videoPost", {"title"}, {"description"}},
      {"card", {"title"}, {"summary"}},
      {"album", {"name"}, {"description"}},
      {"playlist", {"name"}, {"description"}},
      {"presentation", {"name"}, {"description"}},
      {"profile", {"alias", "firstname", "lastname"}, {"status", "brief"}},
  };
  return kSpecs;
}

const IndexSpec* index_spec(std::string_view type) {
  for (const IndexSpec& spec : index_specs()) {
    if (spec.type == type) return &spec;
  }
  return nullptr;
}

std::string doc_text(const cbor::Value& content, std::span<const std::string_view> fields) {
  std::string out;
  // Missing, non-text and empty fields are passed over, and the space goes in before a later part:
  // alias "Ann", no first name and last name "Lee" give "Ann Lee".
  for (std::string_view field : fields) {
    const cbor::Value* value = content.find(field);
    if (value == nullptr || !value->is_text() || value->as_text().empty()) continue;
    if (!out.empty()) out += ' ';
    out += value->as_text();
  }
  return out;
}

namespace {

sq::Blob blob(std::span<const std::uint8_t> bytes) { return sq::Blob(bytes.begin(), bytes.end()); }

constexpr std::string_view kDeleteRow = "DELETE FROM doc_fts WHERE rowid = ?";

}  // namespace

std::int64_t fts_rowid(std::span<const std::uint8_t> hash) {
  std::uint64_t n = 0;
  // Reads the first eight bytes as a big-endian number and takes missing bytes as zero: a hash of
  // 01 02 gives 0x0102000000000000. A first byte of 0x80 or more makes the result negative, which
  // SQLite accepts as a rowid.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | (i < hash.size() ? hash[i] : 0);
  return static_cast<std::int64_t>(n);
}

std::string fts_rowid_expr(std::string_view column) {
  // Sixteen hex digits of the first eight bytes (zeros past a short blob),
  // each shifted into place; SQLite shifts as unsigned, so the top bit
  // lands in the sign as in fts_rowid.
  const std::string digits = fmt::format("substr(hex({}) || '0000000000000000', 1, 16)", column);
  // For a blob of 01 02, k = 1 finds the digit "1" and shifts it by 56, and k = 3 finds the "2"
  // and shifts it by 48, which gives the same number as fts_rowid. Both must change together, or
  // live updates would miss the rows filled by SQL.
  std::string expr;
  for (int k = 0; k < 16; ++k) {
    if (k > 0) expr += " | ";
    expr += fmt::format("((instr('0123456789ABCDEF', substr({}, {}, 1)) - 1) << {})", digits, k + 1, 60 - 4 * k);
  }
  return "(" + expr + ")";
}

namespace {

std::expected<void, sq::SqlError> apply_changes(sq::Connection& conn, std::span<const ds::RenderChange> changes) {
  for (const ds::RenderChange& change : changes) {
    if (const auto* removal = std::get_if<ds::RenderChange::Delete>(&change.change)) {
      if (index_spec(removal->doc_type) == nullptr) continue;
      const sq::SqlValue params[] = {fts_rowid(removal->hash.bytes())};
      if (auto done = conn.execute(kDeleteRow, params); !done) return std::unexpected(std::move(done.error()));
      continue;
    }
    const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change);
    if (upsert == nullptr) continue;
    const IndexSpec* spec = index_spec(upsert->doc_type);
    if (spec == nullptr) continue;
    const std::int64_t rowid = fts_rowid(upsert->hash.bytes());
    const sq::SqlValue key[] = {rowid};
    // The old row goes first because FTS5 takes no second row with the same rowid. Deleting a row
    // that is not there changes nothing, so new and changed documents take the same path.
    if (auto done = conn.execute(kDeleteRow, key); !done) return std::unexpected(std::move(done.error()));
    const sq::SqlValue params[] = {rowid, blob(upsert->hash.bytes()), std::string(spec->type),
                                   doc_text(upsert->content, spec->title), doc_text(upsert->content, spec->body)};
    auto inserted =
        conn.execute("INSERT INTO doc_fts(rowid, hash, doc_type, title, body) VALUES (?, ?, ?, ?, ?)", params);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

}  // namespace

std::string fts_text_expr(const std::vector<std::string_view>& fields) {
  if (fields.empty()) return "''";
  std::string joined;
  // A missing property makes json_extract return NULL, which would turn the whole joined text into
  // NULL, hence the coalesce. An empty middle field leaves two spaces, which the tokenizer reads
  // as one break. The names go straight into the SQL, so they must come from the fixed list.
  for (std::string_view field : fields) {
    if (!joined.empty()) joined += " || ' ' || ";
    joined += fmt::format("coalesce(json_extract(content, '$.{}'), '')", field);
  }
  return fmt::format("trim({})", joined);
}

void ensure_doc_fts(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  auto created = db.conn.execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS doc_fts USING fts5(\n"
      "    hash UNINDEXED,\n"
      "    doc_type UNINDEXED,\n"
      "    title,\n"
      "    body,\n"
      "    tokenize = 'unicode61 remove_diacritics 2'\n"
      ");");
  if (!created) {
    common::logf("[search] create doc_fts: {}", created.error().message());
    return;
  }
  // Live changes find a row by its rowid; rows an older start-up filled
  // under other rowids are dropped and filled again.
  auto unkeyed = db.conn.query_first<std::int64_t>(
      fmt::format("SELECT EXISTS (SELECT 1 FROM doc_fts WHERE rowid <> {})", fts_rowid_expr("hash")), {},
      [](const sq::Statement& st) { return st.integer(0); });
  // The result may be an error or hold no row, so both are checked before the value is read; if
  // the check itself fails, the rows stay as they are.
  if (unkeyed && unkeyed->has_value() && **unkeyed == 1) {
    common::log_line("[search] doc_fts rows not keyed by their hash — refilling");
    if (auto cleared = db.conn.execute("DELETE FROM doc_fts"); !cleared) {
      common::logf("[search] clear doc_fts: {}", cleared.error().message());
    }
  }
  auto empty = db.conn.query_first<std::int64_t>("SELECT count(*) = 0 FROM doc_fts", {},
                                                 [](const sq::Statement& st) { return st.integer(0); });
  // Any doubt about the count fills the index: an empty index answers no search.
  if (empty && empty->has_value() && **empty == 0) return;
  // Each type is filled by its own statement, so a failure in one is logged and the others still
  // go in.
  for (const IndexSpec& spec : index_specs()) {
    const std::string sql = fmt::format(
        "INSERT INTO doc_fts(rowid, hash, doc_type, title, body) SELECT {}, hash, '{}', {}, {} FROM \"{}\"",
        fts_rowid_expr("hash"), spec.type, fts_text_expr(spec.title), fts_text_expr(spec.body),
        ds::render_sqlite::table_ident(spec.type));
    auto inserted = db.conn.execute(sql);
    if (!inserted) {
      common::logf("[search] backfill {}: {}", spec.type, inserted.error().message());
    } else if (*inserted > 0) {
      common::logf("[search] backfilled {} {} rows", *inserted, spec.type);
    }
  }
}

std::expected<void, sq::SqlError> update_search_index(RenderedDb& db, std::span<const ds::RenderChange> changes) {
  std::lock_guard lock(db.lock);
  // One savepoint per batch: a failure leaves the index as it was before
  // the batch (no document half out of it), and one commit costs less than
  // one per statement.
  if (auto begun = db.conn.execute_batch("SAVEPOINT search_index"); !begun) return std::unexpected(begun.error());
  auto applied = apply_changes(db.conn, changes);
  // ROLLBACK TO undoes the batch but leaves the savepoint open, so RELEASE must follow, or later
  // statements on the connection would run inside it.
  if (!applied) {
    (void)db.conn.execute_batch("ROLLBACK TO search_index; RELEASE search_index");
    return applied;
  }
  if (auto released = db.conn.execute_batch("RELEASE search_index"); !released) {
    (void)db.conn.execute_batch("ROLLBACK TO search_index; RELEASE search_index");
    return std::unexpected(released.error());
  }
  return {};
}

std::expected<void, sq::SqlError> clear_search_index(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  // Removes the rows and keeps the table, so live updates can still write to it.
  auto done = db.conn.execute("DELETE FROM doc_fts");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

bool is_term_char(char32_t c) {
  // ASCII is settled without asking ICU: letters and digits count, while "-", "_" and the double
  // quote do not, which is why match_text can quote a term without escaping. Beyond ASCII, "é"
  // counts as alphabetic and "½" as a number.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

void QueryTokens::iterator::advance(std::size_t from) {
  // Finds the next term at or after from and stores its byte range. In "go-kart" a start at 0
  // gives 0 to 2 and a start at 2 gives 3 to 7; a start at 7 finds nothing and leaves both ends at
  // the size, 7.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
  const auto size = static_cast<std::int32_t>(text_.size());
  auto i = static_cast<std::int32_t>(from);
  // Skip separators; the term starts at the first character that counts.
  start_ = text_.size();
  end_ = text_.size();
  while (i < size) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    // U8_NEXT has already moved i past the character, so its start was kept in at. Malformed bytes
    // give a negative c; they are skipped here and end a term in the loop below.
    if (c >= 0 && is_term_char(static_cast<char32_t>(c))) {
      start_ = static_cast<std::size_t>(at);
      break;
    }
  }
  if (start_ == text_.size()) return;
  while (i < size) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c < 0 || !is_term_char(static_cast<char32_t>(c))) {
      end_ = static_cast<std::size_t>(at);
      return;
    }
  }
  end_ = text_.size();
}

namespace {

// Hits read per statement; a shorter list is padded with NULL, which
// matches no row, so one prepared statement serves every page.
constexpr std::size_t kHydrateChunk = 32;

struct HashContent {
  sq::Blob hash;
  std::string content;
};

}  // namespace

std::vector<cbor::Value> hydrate_hits(std::vector<Hit> hits, sq::Connection& conn) {
  // Each type's hits are read together, then given in the hits' order.
  std::map<std::pair<std::string_view, cbor::Bytes>, std::string> contents;  // by type and hash
  std::map<std::string_view, std::vector<const cbor::Bytes*>> by_type;
  // by_type holds pointers into hits, so hits must stay unchanged until the reads are done; the
  // moves wait for the last loop.
  for (const Hit& hit : hits) {
    // Only searchable types name a table here, and only through table_ident.
    if (const IndexSpec* spec = index_spec(hit.doc_type)) by_type[spec->type].push_back(&hit.hash);
  }
  for (const auto& [type, hashes] : by_type) {
    std::string sql = fmt::format("SELECT hash, content FROM \"{}\" WHERE hash IN (?", ds::render_sqlite::table_ident(type));
    for (std::size_t i = 1; i < kHydrateChunk; ++i) sql += ", ?";
    sql += ')';
    // Forty hits of one type take two runs: 32 hashes, then 8 followed by 24 NULLs.
    for (std::size_t first = 0; first < hashes.size(); first += kHydrateChunk) {
      std::vector<sq::SqlValue> params(kHydrateChunk, sq::Null{});
      for (std::size_t i = first; i < hashes.size() && i < first + kHydrateChunk; ++i) {
        params[i - first] = sq::Blob(hashes[i]->begin(), hashes[i]->end());
      }
      auto rows = conn.query<HashContent>(sql, params, [](const sq::Statement& st) -> std::expected<HashContent, sq::SqlError> {
        auto hash = st.blob(0);
        if (!hash) return std::unexpected(std::move(hash.error()));
        auto content = st.text(1);
        if (!content) return std::unexpected(std::move(content.error()));
        return HashContent{std::move(*hash), std::move(*content)};
      });
      // A failed read costs this chunk's hits and not the search: they find no content below and
      // are left out, so a page may hold fewer documents than hits.
      if (!rows) continue;
      for (HashContent& row : *rows) {
        contents.emplace(std::pair(type, cbor::Bytes(row.hash.begin(), row.hash.end())), std::move(row.content));
      }
    }
  }
  std::vector<cbor::Value> out;
  out.reserve(hits.size());
  for (Hit& hit : hits) {
    const IndexSpec* spec = index_spec(hit.doc_type);
    if (spec == nullptr) continue;
    auto found = contents.find(std::pair(std::string_view(spec->type), hit.hash));
    if (found == contents.end()) continue;
    auto content = ds::json_string_to_cbor(found->second);
    // The renderer writes maps only; anything else is no document to show.
    if (!content || !content->is_map()) continue;
    cbor::Value doc = doc_with_hash(std::move(hit.hash), std::move(*content));
    doc.as_map().emplace_back(cbor::Value("docType"), cbor::Value(std::move(hit.doc_type)));
    out.push_back(std::move(doc));
  }
  return out;
}

Options read_options(const cbor::Value* options) {
  Options out;
  if (options == nullptr || !options->is_map()) return out;
  for (const auto& [key, value] : options->as_map()) {
    if (!key.is_text()) continue;
    const std::string& name = key.as_text();
    if (name == "skip" || name == "limit") {
      // A value that is no integer leaves the field as it was, but a negative one sets skip to 0
      // or limit to 20.
      if (!value.is_integer()) continue;
      std::uint64_t& field = name == "skip" ? out.skip : out.limit;
      const std::uint64_t fallback = name == "skip" ? 0 : 20;
      if (auto n = value.if_u64()) {
        field = *n;
      } else {
        field = fallback;  // a negative integer
      }
    } else if (name == "types") {
      if (!value.is_array()) continue;
      // Unknown type names are dropped; if none remains, the list is empty, which search takes as
      // no restriction by type.
      out.types.clear();
      for (const cbor::Value& type : value.as_array()) {
        if (!type.is_text()) continue;
        if (const IndexSpec* spec = index_spec(type.as_text())) out.types.push_back(spec->type);
      }
    } else if (name == "scope") {
      if (value.is_text()) out.scope = value.as_text();
    }
  }
  if (out.limit > kMaxLimit) out.limit = kMaxLimit;
  return out;
}

std::optional<std::string> match_text(std::string_view query) {
  std::string match;
  for (std::string_view term : query_tokens(query)) {
    if (!match.empty()) match += ' ';
    // Quoting makes words such as AND or NOT plain terms and not FTS5 operators. The query red pan
    // becomes "red" "pan"*, so both must occur, and the last also matches longer words such as
    // panda.
    match += '"';
    match += term;
    match += '"';
  }
  if (match.empty()) return std::nullopt;
  match += '*';
  return match;
}

std::expected<std::vector<cbor::Value>, sq::SqlError> search(RenderedDb& db, std::string_view query,
                                                              const Options& options) {
  auto match = match_text(query);
  if (!match) return std::vector<cbor::Value>{};
  std::string types;
  if (!options.types.empty()) {
    std::string list;
    for (std::string_view type : options.types) {
      if (!list.empty()) list += ", ";
      list += fmt::format("'{}'", type);  // names of the searchable table only
    }
    types = fmt::format("AND doc_type IN ({})", list);
  }
  // bm25 gives lower values to better matches, so ascending order puts the best first. The weights
  // follow the column order: 0 for hash and doc_type, 5 for the title and 1 for the body.
  const std::string sql = fmt::format(
      "SELECT hash, doc_type FROM doc_fts\n"
      "                      WHERE doc_fts MATCH ?1 {}\n"
      "                      ORDER BY {} LIMIT ?2 OFFSET ?3",
      types, "bm25(doc_fts, 0.0, 0.0, 5.0, 1.0)");
  const sq::SqlValue params[] = {*match, bound_count(options.limit), bound_count(options.skip)};
  // Held until the documents have been read as well, so no index update can come between finding
  // the hits and loading their content.
  std::lock_guard lock(db.lock);
  auto hits = db.conn.query<Hit>(sql, params, [](const sq::Statement& st) -> std::expected<Hit, sq::SqlError> {
    auto hash = st.blob(0);
    if (!hash) return std::unexpected(std::move(hash.error()));
    auto type = st.text(1);
    if (!type) return std::unexpected(std::move(type.error()));
    return Hit{cbor::Bytes(hash->begin(), hash->end()), std::move(*type)};
  });
  if (!hits) return std::unexpected(std::move(hits.error()));
  return hydrate_hits(std::move(*hits), db.conn);
}

namespace {

void search_call(RenderedDb& db, const cbor::Value& args, sdk::Reply reply) {
  if (!args.is_array()) return reply.error_msg(400, std::string(kArgsMustBeArray));
  const cbor::Array& list = args.as_array();
  if (list.empty() || !list[0].is_text()) return reply.error_msg(400, "expected [query: string, opts?]");
  const Options options = read_options(list.size() > 1 ? &list[1] : nullptr);
  if (options.scope != "local") {
    return reply.error_msg(
        400, fmt::format("search scope {} not supported yet (only \"local\")", common::debug_quote(options.scope)));
  }
  auto found = search(db, list[0].as_text(), options);
  if (!found) return reply.error_msg(500, fmt::format("search: {}", found.error().message()));
  // The move iterators hand the documents over to the reply's array without copying them.
  reply.send(cbor::Array(std::make_move_iterator(found->begin()), std::make_move_iterator(found->end())));
}

}  // namespace

void register_search(sdk::Server& server, std::shared_ptr<RenderedDb> db) {
  server.register_method("search", [db = std::move(db)](cbor::Value args, sdk::Reply reply) {
    // The task owns what it needs: args and reply are moved in, and the copied shared_ptr keeps
    // the database alive until the task ends. The lambda is mutable because reply is moved out of
    // it.
    app_base::spawn_task([db, args = std::move(args), reply = std::move(reply)]() mutable {
      search_call(*db, args, std::move(reply));
    });
  });
}

}  // namespace ostrel_backend::search
