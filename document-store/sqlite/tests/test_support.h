// Helpers shared by the SQLite layer's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "document-store/hash.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/render_sqlite.h"

namespace document_store::sqlite::testing_support {

// A hash or a key of 32 equal bytes: distinct values a test can name.
inline Hash hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Hash(b);
}
inline DbKey key_of(std::uint8_t fill) {
  DbKey k;
  k.fill(fill);
  return k;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ds-sqlite-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// The rows of `sql` over the rendered database, whose `columns` columns are
// all text (or NULL, shown as "<null>"); quote() in the SQL shows storage
// classes exactly.
inline Rows text_rows(render_sqlite::RenderedDb& db, const std::string& sql, int columns) {
  std::lock_guard guard(db.lock);
  auto st = db.conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  Rows out;
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more.has_value()) << more.error().message();
    if (!more || !*more) return out;
    Row row;
    for (int i = 0; i < columns; ++i) {
      auto t = st->optional_text(i);
      EXPECT_TRUE(t.has_value()) << t.error().message();
      row.push_back(t && *t ? **t : std::string("<null>"));
    }
    out.push_back(std::move(row));
  }
}

}  // namespace document_store::sqlite::testing_support
