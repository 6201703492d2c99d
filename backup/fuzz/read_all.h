// Shared by the backup fuzz entries: reads a backup to its end or its first
// error, reading the content of every other File record, and checks what
// the reader promises along the way.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "backup/backup_file.h"
#include "common/fuzz/fuzz.h"

namespace backup::fuzz {

// The key every fuzz backup is written under: bytes 0..31.
inline std::array<std::uint8_t, 32> fixed_key() {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

inline void read_all(std::span<const std::uint8_t> file) {
  MemorySource src(file);
  auto reader = BackupReader::open(src, fixed_key());
  if (!reader) return;
  bool read_body = false;
  for (;;) {
    auto rec = reader->next_record();
    if (!rec) return;
    if (rec->kind == BackupRecord::Kind::End) {
      // End is yielded only when it agrees with what was read and with Meta.
      FUZZ_CHECK(rec->summary == reader->counted());
      FUZZ_CHECK(rec->summary.ds == reader->meta().totals.ds);
      FUZZ_CHECK(rec->summary.files == reader->meta().totals.files);
      auto after = reader->next_record();
      FUZZ_CHECK(after && after->kind == BackupRecord::Kind::None);
      return;
    }
    FUZZ_CHECK(rec->kind != BackupRecord::Kind::None);
    if (rec->kind != BackupRecord::Kind::File) continue;
    read_body = !read_body;
    if (!read_body) continue;
    FileBodyReader body(*reader);
    std::array<std::uint8_t, 4000> buf;
    std::uint64_t total = 0;
    for (;;) {
      auto n = body.read(buf);
      if (!n) return;
      if (*n == 0) break;
      total += *n;
    }
    FUZZ_CHECK(total == rec->file.size);
  }
}

}  // namespace backup::fuzz
