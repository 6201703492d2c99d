// What the benchmarks of the SQLite layer share: the key of their
// databases and their scratch directories.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "document-store/sqlite/db_key.h"

namespace document_store::bench {

inline sqlite::DbKey bench_key() {
  sqlite::DbKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return k;
}

// A fresh directory under `base`, removed with everything in it at exit.
class BenchDir {
 public:
  explicit BenchDir(const std::filesystem::path& base) {
    std::string pattern = (base / "bench-ds-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name not given out before in this directory.
  std::filesystem::path fresh(const std::string& stem) { return path_ / (stem + "-" + std::to_string(next_++)); }

 private:
  std::filesystem::path path_;
  int next_ = 0;
};

// On the working file system (fsync included).
inline BenchDir& work_dir() {
  static BenchDir dir(std::filesystem::temp_directory_path());
  return dir;
}

// In memory where /dev/shm exists, so that fsync costs nothing.
inline BenchDir& shm_dir() {
  static BenchDir dir(std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path());
  return dir;
}

}  // namespace document_store::bench
