#include "document-store/sqlite/doc_form.h"

#include <string>

#include "common/cbor.h"
#include "document-store/internal/json.h"

namespace document_store::sqlite {

namespace {

void doc_cbor(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int n = sqlite3_value_bytes(args[0]);
  if (text == nullptr) return sqlite3_result_null(ctx);
  try {
    auto value = json_string_to_cbor(std::string_view(text, static_cast<std::size_t>(n)));
    if (!value) return sqlite3_result_null(ctx);
    // In the text's member order, as the text itself would be read.
    const common::cbor::Bytes bytes = common::cbor::encode(*value);
    sqlite3_result_blob64(ctx, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  } catch (...) {
    // Nothing may unwind through SQLite: the statement fails instead.
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

int register_doc_form(sqlite3* db) {
  const std::string name(kDocCborFunction);
  return sqlite3_create_function_v2(db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, doc_cbor, nullptr, nullptr, nullptr);
}

}  // namespace document_store::sqlite
