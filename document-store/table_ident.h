// The SQL identifier of a rendered table, one per document type and one per
// temporal table name. It lives with the store, which refuses to register a
// type whose table another type already names, as well as with the rendered
// database that creates the tables.
#pragma once

#include <string>
#include <string_view>

namespace document_store::render_sqlite {

// Every character of `name` (a Unicode scalar value; a byte that does not
// decode counts as one) that is not an ASCII letter or digit becomes '_';
// letters and digits stay as they are. "videoPost" gives "videoPost",
// "video-post" and "video post" both "video_post". No case folding, no
// prefix: the identifier has as many characters as the name. Identifiers
// hold only [A-Za-z0-9_]; they are spliced inside double quotes all the same.
std::string table_ident(std::string_view name);

// The identifier as SQLite compares it (ASCII case folded): two names with
// the same key name one table.
std::string table_key(std::string_view name);

}  // namespace document_store::render_sqlite
