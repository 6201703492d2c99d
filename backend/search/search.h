// The full-text index doc_fts over the searchable rendered types: which
// fields of which types it holds, its upkeep per render batch, the cutting
// of a user's query into terms, the reading of hits back into documents,
// and the "search" method over all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/render_sqlite.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::search {

namespace cbor = common::cbor;
using document_store::render_sqlite::RenderedDb;

// One searchable type: the top-level content fields of its title and body.
struct IndexSpec {
  std::string_view type;
  std::vector<std::string_view> title;
  std::vector<std::string_view> body;
};

// Every searchable type, in backfill order.
const std::vector<IndexSpec>& index_specs();
// The row of `type` (compared exactly), or none.
const IndexSpec* index_spec(std::string_view type);

// The text of `fields` in `content` as live indexing writes it: each
// field's first entry, when it holds a non-empty text, joined by one blank.
std::string doc_text(const cbor::Value& content, std::span<const std::string_view> fields);

// The same text in SQL over a rendered row's content column, for the
// backfill: "''" for no fields, else
// trim(coalesce(json_extract(content, '$.f1'), '') || ' ' || ...). Unlike
// doc_text it trims, keeps a blank for a missing middle field, and gives a
// number's text. The field names are IndexSpec constants, never input.
std::string fts_text_expr(const std::vector<std::string_view>& fields);

// Creates doc_fts and, while it is empty, fills it from the rendered tables
// of the IndexSpec types in their order, under the connection's lock (a
// blocking wait: start-up, before any request). Failures are lines on
// standard error ("[search] create doc_fts: ", "[search] backfill {type}: ");
// each filled type logs "[search] backfilled {n} {type} rows".
void ensure_doc_fts(RenderedDb& db);

// The rowid of a document's doc_fts row: the first 8 bytes of its hash,
// big-endian, as a signed integer. The hash column is not indexed, so a
// lookup by hash reads the whole table; the rowid is the key every live
// change finds its row by. fts_rowid_expr is the same number in SQL over a
// blob column, for the start-up backfill.
std::int64_t fts_rowid(std::span<const std::uint8_t> hash);
std::string fts_rowid_expr(std::string_view column);

// Applies the upserts and deletes of searchable types in `changes` to
// doc_fts, in order, under the connection's lock; other changes are passed
// over; a row is found by its fts_rowid. All in one savepoint: the first
// failing statement ends it and the index is left as it was before.
std::expected<void, document_store::sqlite::SqlError> update_search_index(
    RenderedDb& db, std::span<const document_store::RenderChange> changes);

// Empties doc_fts, so that the next start-up fills it again from the
// rendered tables.
std::expected<void, document_store::sqlite::SqlError> clear_search_index(RenderedDb& db);

// The terms of a query: maximal runs of letters and digits (ASCII letters
// and digits; beyond ASCII, Alphabetic or a number of category Nd, Nl or
// No), as slices of the query itself. Every other character, and a byte
// that is not valid UTF-8, separates. Walked lazily; nothing is copied.
class QueryTokens {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    iterator(std::string_view text, std::size_t from) : text_(text) { advance(from); }
    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    iterator& operator++() {
      advance(end_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return start_ == other.start_; }

   private:
    // Finds the next term at or after byte `from`; the end is start_ == size.
    void advance(std::size_t from);
    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
  };

  explicit QueryTokens(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

inline QueryTokens query_tokens(std::string_view query) { return QueryTokens(query); }

// Whether a character counts inside a term.
bool is_term_char(char32_t c);

// One index row as the search reads it.
struct Hit {
  cbor::Bytes hash;
  std::string doc_type;
};

// The documents of `hits`, in hit order: {"hash", ...content entries...,
// "docType"}. The caller holds the connection's lock. A hit is left out
// when its type is not searchable, its table or row is missing, its
// content is not JSON, or that JSON is not a map.
std::vector<cbor::Value> hydrate_hits(std::vector<Hit> hits, document_store::sqlite::Connection& conn);

// What the "search" method reads from its options map.
struct Options {
  std::uint64_t skip = 0;
  std::uint64_t limit = 20;
  std::vector<std::string_view> types;  // searchable names only
  std::string scope = "local";
};
inline constexpr std::uint64_t kMaxLimit = 50;
Options read_options(const cbor::Value* options);

// The MATCH text of some terms: each in double quotes, the last one a
// prefix; none for no terms.
std::optional<std::string> match_text(std::string_view query);

// One page of results for `query` over the types (all when empty), under
// one hold of the connection's lock.
std::expected<std::vector<cbor::Value>, document_store::sqlite::SqlError> search(RenderedDb& db,
                                                                                   std::string_view query,
                                                                                   const Options& options);

// Registers "search" on the server; each call is a task of the task pool.
void register_search(sdk::Server& server, std::shared_ptr<RenderedDb> db);

}  // namespace ostrel_backend::search
