// What the document query methods share: argument checks and their fixed
// texts, the paging options, the one helper that turns a count into the
// value a statement binds, reading rows under the rendered connection's
// lock, and running each call as a task of its own.
//
// Every query holds the connection's lock only while its statement runs and
// its rows are read; parsing, map building and the reply come after.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/rows.h"
#include "common/cbor.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/render_sqlite.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend {

using document_store::render_sqlite::RenderedDb;
namespace sq = document_store::sqlite;

// Argument texts answered with 400.
inline constexpr std::string_view kArgsMustBeArray = "args must be array";
inline constexpr std::string_view kExpectedUid = "expected [uid: bytes]";
inline constexpr std::string_view kExpectedTwoBytes = "expected [bytes, bytes]";

// Sets the first entry whose key is the text `key` to `value` in place, or
// appends (key, value) when there is none.
void set_cbor_entry(cbor::Map& entries, std::string_view key, cbor::Value value);

// The reply array of a plain list: docs_from_rows.
cbor::Array doc_list_from_rows(std::vector<DocRow> rows);

// A page of a list: OFFSET and LIMIT before binding.
struct Paging {
  std::uint64_t skip = 0;
  std::uint64_t limit = 50;
  bool operator==(const Paging&) const = default;
};

// Applies one options entry to `paging` when its key is the text "limit" or
// "skip" and its value an integer: a value in 0 to 2^64 - 1 is taken, any
// other integer gives that field's default. True when the entry was one of
// the two keys with an integer value.
bool apply_paging_entry(const cbor::Value& key, const cbor::Value& value, Paging& paging, const Paging& defaults);

// The paging options of the lists whose options map is the first argument:
// skip 0 and limit 50 unless that map says otherwise (later entries win).
// Anything else in place of the map gives the defaults.
Paging paging_options(const cbor::Value& args);

// A limit or skip as the statement binds it. SQLite takes signed 64-bit
// integers, so a count of 2^63 or more is clamped to the largest one: a
// huge skip still skips everything and a huge limit still means no limit,
// instead of wrapping to a negative number that SQLite reads as "none".
// Every paged list binds its counts through this helper.
sq::SqlValue bound_count(std::uint64_t count);

// Copies of the first two arguments when both are byte strings (further
// ones are ignored); else "args must be array" or "expected [bytes, bytes]".
std::expected<std::pair<cbor::Bytes, cbor::Bytes>, std::string> two_byte_args(const cbor::Value& args);

// The elements of an argument array, or "args must be array".
std::expected<std::span<const cbor::Value>, std::string> args_array(const cbor::Value& args);
// The first argument when it is a byte string; else "args must be array" or
// "expected [uid: bytes]".
std::expected<cbor::Bytes, std::string> first_bytes_arg(const cbor::Value& args);

// The first row's content as CBOR, or "decode: {}" with the parse error.
std::expected<cbor::Value, std::string> decode_content(std::string_view content);

// Reads every row of one statement under the connection's lock.
template <typename T, typename Read>
std::expected<std::vector<T>, sq::SqlError> read_rows(RenderedDb& db, std::string_view sql,
                                                      std::span<const sq::SqlValue> params, Read read) {
  std::lock_guard lock(db.lock);
  return db.conn.query<T>(sql, params, read);
}

// Row readers of the usual column lists.
std::expected<DocRow, sq::SqlError> read_doc_row(const sq::Statement& st);
std::expected<WorkspaceRow, sq::SqlError> read_workspace_row(const sq::Statement& st);
std::expected<DiscussionRow, sq::SqlError> read_discussion_row(const sq::Statement& st);
std::expected<CommentRow, sq::SqlError> read_comment_row(const sq::Statement& st);

// A query method's body; it answers through `reply` exactly once.
using QueryBody = void (*)(RenderedDb& db, cbor::Value args, sdk::Reply reply);

// Registers `method`, each call of which runs `body` as its own task on the
// task pool, holding a shared handle of the rendered connection.
void register_query(sdk::Server& server, std::string method, std::shared_ptr<RenderedDb> db, QueryBody body);

}  // namespace ostrel_backend
