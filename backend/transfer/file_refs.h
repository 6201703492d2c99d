// The file index of rendered.db: which documents name which files, and the
// size each gives with it. The render handler keeps it with every batch;
// the start-up fills it when it is new. It answers two questions without a
// scan of the documents: may a peer have a file (it may read a document
// naming it, and the file came to this node through that document), and
// how large may a download of it grow (the largest size a naming document
// gives, within the download limit).
//
// A file came to this node through a document when this node's identity
// wrote the version of the document that first names it (it attached the
// file there), or when this node downloaded the file while the document
// named it. The second is recorded in `file_sources` of rendered.db, which
// is this node's alone and is never filled again from documents (a
// document names what its writer likes: naming a hash proves nothing). The
// first is read from the document's log when it is asked and then kept
// there too.
//
// A file reference is an object, at any depth of a document's content,
// with a media `type` (a text holding "/") and a `hash`: in CBOR a byte
// string of 1 to 64 bytes, in the rendered JSON {"__buf": 1 to 128 hex
// digits}. Its `size`, when an unsigned integer, is the size it gives.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cbor.h"
#include "document-store/hash.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"
#include "sdk/ops.h"

namespace ostrel_backend::transfer {

using document_store::render_sqlite::RenderedDb;
using document_store::sqlite::SqlError;

// One reference: the hash as the content gives it (hex text; bytes as
// lower-case hex) and the size given with it.
using FileRefVisit = std::function<void(const std::string& hash, std::optional<std::uint64_t> size)>;

// Every file reference in the rendered JSON form of a document.
void for_each_file_ref(const nlohmann::json& content, const FileRefVisit& visit);
// The same walk, handing each reference's object whole (its name and type
// with the hash).
using JsonFileRefVisit = std::function<void(const std::string& hash, const nlohmann::json& reference)>;
void for_each_json_file_ref(const nlohmann::json& content, const JsonFileRefVisit& visit);
// Every file reference in a document's content as the store renders it.
void for_each_file_ref(const common::cbor::Value& content, const FileRefVisit& visit);

// Creates the index when missing and then fills it from every rendered
// table of documents. Failures are logged ("[transfer] file index: {}").
void ensure_file_index(RenderedDb& db);

// Follows one render batch: a document upserted names what its content
// names now, a deleted one nothing. One savepoint: a failure leaves the
// index as it was.
std::expected<void, SqlError> update_file_index(RenderedDb& db, std::span<const document_store::RenderChange> batch);

// After an update failed: the index is made again from the rendered tables,
// so that it never answers from a state the documents have left.
void rebuild_file_index(RenderedDb& db);

// The documents naming the file (its hash in either case).
std::expected<std::vector<document_store::Hash>, SqlError> documents_naming(RenderedDb& db, std::string_view hash);
// The largest size those documents give for it; none when none gives one
// or the index cannot be read.
std::optional<std::uint64_t> named_size(RenderedDb& db, std::string_view hash);

// Records that this node has just downloaded the file for the documents
// that name it now. Failures are logged ("[transfer] file sources: {}").
void record_downloaded(RenderedDb& db, std::string_view hash);

// Whether `peer` may read a document naming the file through which the
// file came to this node: stored for the local identity the peer talks to,
// admitted by the share check for the peer's identity (as sync decides
// what it serves), and written there by that identity or downloaded for it.
// False when the index or the store cannot be read.
bool may_read_naming_document(const document_store::DocumentStore& store, RenderedDb& db, const sdk::Peer& peer,
                              std::string_view hash);

}  // namespace ostrel_backend::transfer
