/*
 * Keeps an SQLite index of which documents name which files by hash, and uses it to decide whether
 * a peer may read a file. Rendered JSON or document changes go through the reference walkers into
 * a Named map, and from there into file_refs rows; file_sources separately holds the pairs of file
 * and document that were downloaded or attached. ensure_file_index creates both tables, so it has
 * to run before the lookups and updates. Functions that take a RenderedDb lock db.lock themselves,
 * while helpers that take only a Connection rely on their caller holding it.
 */
#include "backend/transfer/file_refs.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/log.h"
#include "document-store/share.h"

namespace ostrel_backend::transfer {

namespace cbor = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace {

// Counted in hex digits; a hash given as bytes may have half as many, 64 bytes for 128 digits.
constexpr std::size_t kMaxHashText = 128;

// The key allows one row per file and document and serves lookups by file; the extra index serves
// the delete by doc in forget_document. A NULL size means the reference gave none.
constexpr std::string_view kCreateSql =
    "CREATE TABLE IF NOT EXISTS file_refs (\n"
    "    file TEXT NOT NULL,\n"
    "    doc BLOB NOT NULL,\n"
    "    size INTEGER,\n"
    "    PRIMARY KEY (file, doc)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_file_refs_doc ON file_refs(doc);";

// The documents through which files came to this node. Kept apart from
// file_refs, which is dropped and filled again from the documents: these
// rows cannot be made again from them. A node from before this table
// starts with none: what it downloaded earlier is served again for the
// documents its own identity wrote, and for others once fetched anew.
constexpr std::string_view kSourcesSql =
    "CREATE TABLE IF NOT EXISTS file_sources (\n"
    "    file TEXT NOT NULL,\n"
    "    doc BLOB NOT NULL,\n"
    "    PRIMARY KEY (file, doc)\n"
    ") WITHOUT ROWID;";

// Takes 1 to 128 digits of either case, so a text that passes is not yet an index key: lower()
// makes it one.
bool is_hex_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxHashText) return false;
  // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The one form in which hashes are stored and looked up. SQLite compares the file column
// case-sensitively, so a key that skipped this step, say "AB12" against a stored "ab12", would
// find nothing.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A slash is what tells a file reference from other objects with a type field: "image/png" passes,
// "image" does not.
bool media_type(std::string_view type) { return type.find('/') != std::string_view::npos; }

// The hash of a JSON file reference, or null.
const std::string* json_reference_hash(const nlohmann::json& object) {
  auto type = object.find("type");
  if (type == object.end() || !type->is_string() || !media_type(type->get_ref<const std::string&>())) return nullptr;
  auto hash = object.find("hash");
  if (hash == object.end() || !hash->is_object()) return nullptr;
  // The JSON shape matched is {"type": "image/png", "hash": {"__buf": "ab12"}}. The pointer
  // returned leads into the object itself, so it is valid only as long as the object is.
  auto buf = hash->find("__buf");
  if (buf == hash->end() || !buf->is_string()) return nullptr;
  const std::string& text = buf->get_ref<const std::string&>();
  return is_hex_text(text) ? &text : nullptr;
}

std::optional<std::uint64_t> json_size(const nlohmann::json& object) {
  auto size = object.find("size");
  // Parsed 5 is unsigned and counts; -5, 5.0 and "5" are treated as no size, and the reference
  // itself still stands.
  if (size == object.end() || !size->is_number_unsigned()) return std::nullopt;
  return size->get<std::uint64_t>();
}

// The hash of a CBOR file reference, as lower-case hex, or none.
std::optional<std::string> cbor_reference_hash(const cbor::Value& map) {
  const cbor::Value* type = map.find("type");
  if (type == nullptr || !type->is_text() || !media_type(type->as_text())) return std::nullopt;
  const cbor::Value* hash = map.find("hash");
  if (hash == nullptr || !hash->is_bytes()) return std::nullopt;
  const cbor::Bytes& bytes = hash->as_bytes();
  // Each byte becomes two hex digits, so this is the same limit that is_hex_text sets for JSON.
  if (bytes.empty() || bytes.size() > kMaxHashText / 2) return std::nullopt;
  return common::hex_encode(bytes);
}

// The files a document names, each once with the largest size it gives.
using Named = std::map<std::string, std::optional<std::uint64_t>>;

void add_named(Named& named, const std::string& hash, std::optional<std::uint64_t> size) {
  auto [it, added] = named.try_emplace(lower(hash), size);
  // A known size beats an unknown one and a larger beats a smaller: none, 10, 7 for one hash ends
  // as 10.
  if (!added && size && (!it->second || *it->second < *size)) it->second = size;
}

// SQLite keeps signed 64-bit integers; a larger size is as good as that.
sq::SqlValue size_value(std::optional<std::uint64_t> size) {
  if (!size) return sq::Null{};
  // The clamp comes before the cast, which would otherwise turn 2^63 into a negative number; it is
  // stored as 2^63 - 1.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max()));
}

// Removes rows from file_refs only; what file_sources holds about the document stays.
std::expected<void, SqlError> forget_document(sq::Connection& conn, std::span<const std::uint8_t> doc) {
  const sq::SqlValue params[] = {sq::Blob(doc.begin(), doc.end())};
  auto done = conn.execute("DELETE FROM file_refs WHERE doc = ?1", params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Inserts row by row and stops at the first error, so it needs the caller's savepoint to undo a
// partial document. An empty map writes nothing and succeeds.
std::expected<void, SqlError> record_document(sq::Connection& conn, std::span<const std::uint8_t> doc,
                                              const Named& named) {
  for (const auto& [file, size] : named) {
    const sq::SqlValue params[] = {file, sq::Blob(doc.begin(), doc.end()), size_value(size)};
    auto done = conn.execute("INSERT OR REPLACE INTO file_refs (file, doc, size) VALUES (?1, ?2, ?3)", params);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// Applies changes in batch order, so the last one for a document decides its rows. The first error
// ends the loop, and in_savepoint then undoes the earlier changes too.
std::expected<void, SqlError> apply_batch(sq::Connection& conn, std::span<const ds::RenderChange> batch) {
  for (const ds::RenderChange& change : batch) {
    if (const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change)) {
      // Old rows go first because inserting alone cannot drop a name: if the content named a and b
      // and now names only b, the row for a would remain.
      if (auto done = forget_document(conn, upsert->hash.span()); !done) return done;
      Named named;
      for_each_file_ref(upsert->content, [&](const std::string& hash, std::optional<std::uint64_t> size) {
        add_named(named, hash, size);
      });
      if (auto done = record_document(conn, upsert->hash.span(), named); !done) return done;
    } else if (const auto* removal = std::get_if<ds::RenderChange::Delete>(&change.change)) {
      if (auto done = forget_document(conn, removal->hash.span()); !done) return done;
    }
  }
  return {};
}

// Runs `body` in a savepoint of its own: all of it or nothing.
template <typename Body>
std::expected<void, SqlError> in_savepoint(sq::Connection& conn, Body&& body) {
  if (auto begun = conn.execute_batch("SAVEPOINT file_index"); !begun) return begun;
  auto applied = body();
  // A failed release puts its error in applied, so the next line rolls back in that case as well.
  if (applied) applied = conn.execute_batch("RELEASE file_index");
  // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE after it is needed
  // to close it. The result is ignored so that the caller gets the first error.
  if (!applied) (void)conn.execute_batch("ROLLBACK TO file_index; RELEASE file_index");
  return applied;
}

// Every rendered table of documents: the renderer's shape has hash, luid
// and content columns; no other table of rendered.db has all three.
std::expected<std::vector<std::string>, SqlError> document_tables(sq::Connection& conn) {
  return conn.query<std::string>(
      "SELECT m.name FROM sqlite_master AS m WHERE m.type = 'table'\n"
      "   AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'hash')\n"
      "   AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'luid')\n"
      "   AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'content')\n"
      " ORDER BY m.name",
      {}, [](const sq::Statement& st) { return st.text(0); });
}

// A table name cannot be bound as a parameter, so it is quoted into the statement, with inner
// quotes doubled: a"b becomes "a""b".
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Fills the index from the rendered tables; rows that do not read or parse
// are passed over, as the attachment scan passes them.
std::expected<std::size_t, SqlError> fill(sq::Connection& conn) {
  auto tables = document_tables(conn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::size_t documents = 0;
  for (const std::string& table : *tables) {
    auto rows = conn.prepare(fmt::format("SELECT hash, content FROM {}", sql_identifier(table)));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (;;) {
      auto more = rows->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto doc = rows->optional_blob(0);
      auto content = rows->optional_text(1);
      // Each value has two layers: the read may fail, or the column may be NULL. Both skip the
      // row, whereas a failing step() ends the fill.
      if (!doc || !*doc || !content || !*content) continue;
      // The false turns exceptions off, so bad JSON comes back as a discarded value instead of
      // throwing out of the open savepoint.
      nlohmann::json parsed = nlohmann::json::parse(**content, nullptr, false);
      if (parsed.is_discarded()) continue;
      Named named;
      for_each_file_ref(parsed, [&](const std::string& hash, std::optional<std::uint64_t> size) {
        add_named(named, hash, size);
      });
      if (named.empty()) continue;
      if (auto done = record_document(conn, **doc, named); !done) return std::unexpected(std::move(done.error()));
      // Counts only documents that name at least one file; the number is used for the log line.
      ++documents;
    }
  }
  return documents;
}

// Creates file_refs if needed and fills it when it is new or start_over is set. Failures are
// logged, not returned. The lock is held throughout, so other users of db.lock wait until the fill
// is finished.
void make_and_fill(RenderedDb& db, bool start_over) {
  std::lock_guard lock(db.lock);
  // Has to be asked before the CREATE, after which the table would exist either way.
  auto existed = db.conn.query_first<std::int64_t>(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'file_refs'", {},
      [](const sq::Statement& st) { return st.integer(0); });
  if (!existed) return common::logf("[transfer] file index: {}", existed.error().message());
  const bool fresh = start_over || !existed->has_value() || **existed == 0;
  std::size_t filled = 0;
  // Drop, create and fill share one savepoint: if the fill fails, the drop is undone and the old
  // rows are back.
  auto made = in_savepoint(db.conn, [&]() -> std::expected<void, SqlError> {
    if (start_over) {
      if (auto dropped = db.conn.execute_batch("DROP TABLE IF EXISTS file_refs"); !dropped) return dropped;
    }
    if (auto created = db.conn.execute_batch(kCreateSql); !created) return created;
    // A table that was already there is kept as it is, without comparing it to the documents.
    if (!fresh) return {};
    auto count = fill(db.conn);
    if (!count) return std::unexpected(std::move(count.error()));
    filled = *count;
    return {};
  });
  if (!made) return common::logf("[transfer] file index: {}", made.error().message());
  if (filled > 0) common::logf("[transfer] file index: {} document(s) name files", filled);
}

}  // namespace

// Visits in no useful order, since the member pushed last is taken first. The hash is passed as
// written, possibly in upper case, and the content must not change during the walk because the
// stack holds pointers into it.
void for_each_json_file_ref(const nlohmann::json& content, const JsonFileRefVisit& visit) {
  // A stack of its own rather than recursion: the depth of a document's
  // JSON is not this function's to bound.
  std::vector<const nlohmann::json*> pending{&content};
  while (!pending.empty()) {
    const nlohmann::json& item = *pending.back();
    pending.pop_back();
    if (item.is_array()) {
      for (const nlohmann::json& element : item) pending.push_back(&element);
    } else if (item.is_object()) {
      if (const std::string* hash = json_reference_hash(item)) visit(*hash, item);
      // The members of a reference are searched too, so a file named inside another reference is
      // also found.
      for (const auto& [key, member] : item.items()) pending.push_back(&member);
    }
  }
}

void for_each_file_ref(const nlohmann::json& content, const FileRefVisit& visit) {
  for_each_json_file_ref(content,
                         [&](const std::string& hash, const nlohmann::json& reference) { visit(hash, json_size(reference)); });
}

// The same walk over CBOR, except that the hash arrives as lower-case hex. Map keys are not
// searched, only values.
void for_each_file_ref(const cbor::Value& content, const FileRefVisit& visit) {
  std::vector<const cbor::Value*> pending{&content};
  while (!pending.empty()) {
    const cbor::Value& item = *pending.back();
    pending.pop_back();
    if (const cbor::Array* list = item.if_array()) {
      for (const cbor::Value& element : *list) pending.push_back(&element);
    } else if (const cbor::Map* map = item.if_map()) {
      if (std::optional<std::string> hash = cbor_reference_hash(item)) {
        const cbor::Value* size = item.find("size");
        visit(*hash, size != nullptr ? size->if_u64() : std::nullopt);
      }
      for (const auto& [key, member] : *map) pending.push_back(&member);
    }
  }
}

void ensure_file_index(RenderedDb& db) {
  make_and_fill(db, false);
  // make_and_fill has released the lock by now. A failure there does not stop the sources table
  // from being created.
  std::lock_guard lock(db.lock);
  if (auto made = db.conn.execute_batch(kSourcesSql); !made) {
    common::logf("[transfer] file sources: {}", made.error().message());
  }
}

void rebuild_file_index(RenderedDb& db) { make_and_fill(db, true); }

// The batch takes effect whole or not at all, and the error goes to the caller instead of the log.
std::expected<void, SqlError> update_file_index(RenderedDb& db, std::span<const ds::RenderChange> batch) {
  std::lock_guard lock(db.lock);
  return in_savepoint(db.conn, [&] { return apply_batch(db.conn, batch); });
}

// The lock covers only the query; the documents returned may change or vanish afterwards, so the
// caller has to look each one up again.
std::expected<std::vector<ds::Hash>, SqlError> documents_naming(RenderedDb& db, std::string_view hash) {
  const sq::SqlValue params[] = {lower(hash)};
  std::lock_guard lock(db.lock);
  auto rows = db.conn.query<sq::Blob>("SELECT doc FROM file_refs WHERE file = ?1", params,
                                      [](const sq::Statement& st) { return st.blob(0); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ds::Hash> docs;
  for (const sq::Blob& doc : *rows) {
    // A blob that does not form a hash is left out and the others are still returned.
    if (auto parsed = ds::Hash::from_bytes(doc)) docs.push_back(*parsed);
  }
  return docs;
}

// The largest size that documents claim for the file, not a measured one: rows of 10, NULL and 25
// give 25.
std::optional<std::uint64_t> named_size(RenderedDb& db, std::string_view hash) {
  const sq::SqlValue params[] = {lower(hash)};
  std::lock_guard lock(db.lock);
  auto size = db.conn.query_first<std::optional<std::int64_t>>(
      "SELECT max(size) FROM file_refs WHERE file = ?1", params,
      [](const sq::Statement& st) { return st.optional_integer(0); });
  // max() over no rows still yields one row holding NULL, so a failed query, a missing row and a
  // NULL are told apart by layer, and all give none.
  if (!size || !size->has_value() || !**size || ***size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(***size);
}

// Copies the pairs that file_refs holds at this moment; a document that names the file later gets
// no row from this call. Repeating it is harmless because existing pairs are ignored.
void record_downloaded(RenderedDb& db, std::string_view hash) {
  const sq::SqlValue params[] = {lower(hash)};
  std::lock_guard lock(db.lock);
  auto done = db.conn.execute("INSERT OR IGNORE INTO file_sources (file, doc) SELECT file, doc FROM file_refs WHERE file = ?1",
                              params);
  if (!done) common::logf("[transfer] file sources: {}", done.error().message());
}

namespace {

// Expects file in lower case already. A failed query reads as not recorded, which sends
// may_read_naming_document on to attached_by.
bool recorded_source(RenderedDb& db, const std::string& file, const ds::Hash& doc) {
  const sq::SqlValue params[] = {file, sq::Blob(doc.span().begin(), doc.span().end())};
  std::lock_guard lock(db.lock);
  auto found = db.conn.query_first<std::int64_t>("SELECT 1 FROM file_sources WHERE file = ?1 AND doc = ?2", params,
                                                 [](const sq::Statement& st) { return st.integer(0); });
  return found && found->has_value();
}

// A failed insert is only logged: the cost is that attached_by has to search the versions again
// next time.
void keep_source(RenderedDb& db, const std::string& file, const ds::Hash& doc) {
  const sq::SqlValue params[] = {file, sq::Blob(doc.span().begin(), doc.span().end())};
  std::lock_guard lock(db.lock);
  auto done = db.conn.execute("INSERT OR IGNORE INTO file_sources (file, doc) VALUES (?1, ?2)", params);
  if (!done) common::logf("[transfer] file sources: {}", done.error().message());
}

// Whether `writer` wrote the version of the tree that first names the file
// (oldest received first): the one that attached it. A later version that
// names it again (a list saved whole) attaches nothing, so a writer who
// edits a document naming someone else's hash does not make it his.
bool attached_by(const ds::DocumentStore& store, const ds::Hash& root, const std::string& file,
                 std::span<const std::uint8_t> writer) {
  auto versions = store.changes_for_root_since(root, 0);
  if (!versions) return false;
  for (const ds::LogEntry& version : *versions) {
    auto value = cbor::decode(version.cbor);
    if (!value) continue;
    bool names = false;
    for_each_file_ref(*value, [&](const std::string& hash, std::optional<std::uint64_t>) {
      // The walk cannot be stopped early, so a match is kept while later references are visited.
      names = names || lower(hash) == file;
    });
    if (!names) continue;
    const cbor::Value* uid = value->find(ds::keys::kUid);
    // The first version naming the file settles the answer either way. If A writes version 1
    // without it, B adds it in 2 and A saves it again in 3, the result is true for B and false for
    // A. A version without a byte-string uid gives false.
    return uid != nullptr && uid->is_bytes() && std::ranges::equal(uid->as_bytes(), writer);
  }
  return false;
}

}  // namespace

// One document is enough, but it must pass every test itself: it is stored, its luid is the
// peer's, the peer's ruid can access it, and it is a recorded source or the peer attached the file
// there. A document that fails is passed over for the next. If the index cannot be read or names
// no document, the answer is no.
bool may_read_naming_document(const ds::DocumentStore& store, RenderedDb& db, const sdk::Peer& peer,
                              std::string_view hash) {
  auto docs = documents_naming(db, hash);
  if (!docs || docs->empty()) return false;
  const std::string file = lower(hash);
  std::optional<ds::ShareContext> context;
  for (const ds::Hash& doc : *docs) {
    auto found = store.find(ds::Filter().by_hash(doc));
    if (!found || found->empty()) continue;
    const ds::StoredDoc& stored = found->front().second;
    if (stored.luid != peer.luid) continue;
    // Made at most once per call, and only when some document passes the luid test. Without it no
    // access can be judged, so a failure refuses the whole request.
    if (!context) {
      auto made = store.share_context(peer.ruid);
      if (!made) return false;
      context = std::move(*made);
    }
    if (!ds::can_access(peer.ruid, doc, stored.doc, *context)) continue;
    // The single-row lookup comes first because attached_by may decode many versions of the
    // document.
    if (recorded_source(db, file, doc)) return true;
    if (attached_by(store, doc, file, peer.luid)) {
      // Remembers the finding, so the next request for this pair is answered by recorded_source.
      keep_source(db, file, doc);
      return true;
    }
  }
  return false;
}

}  // namespace ostrel_backend::transfer
