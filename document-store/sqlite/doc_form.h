// The SQL function that gives a head's JSON text as the CBOR bytes the
// readers decode, so that an index can carry the head in that form.
#pragma once

#include <sqlite3.h>

#include <string_view>

namespace document_store::sqlite {

// The function's name, as indexes and queries spell it: ds_doc_cbor(doc).
inline constexpr std::string_view kDocCborFunction = "ds_doc_cbor";

// Registers the function on `db`. Deterministic and free of side effects,
// so an index may be built on it. NULL for a text that is not JSON the
// document form takes: the reader then parses the text itself and reports
// what is wrong with it. What it gives for a text must never change: the
// index keeps it, and SQLite computes it again to find the entry when the
// row changes, so a file indexed by an older function would look corrupt.
// A different form needs an index of another name, built on open.
int register_doc_form(sqlite3* db);

}  // namespace document_store::sqlite
