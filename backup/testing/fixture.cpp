/*
 * Builds backup files in memory from a raw record stream, whose bytes are sealed without being
 * checked. make_header yields the header bytes and the master, and seal needs both, as the stream
 * key comes from the master and the digest from those very bytes; a failure along the way aborts
 * the process.
 */
#include "backup/testing/fixture.h"

#include <cstdlib>

#include "backup/backup_file.h"
#include "backup/stream.h"

namespace backup::testing {

SealedHeader make_header(std::span<const std::uint8_t, 32> backup_key) {
  auto [slots, master] = keyslots::KeySlots::new_detached();
  if (!slots.add_external_slot_with(master, backup_key)) std::abort();
  Bytes slot_bytes = slots.header().encode();
  Bytes h = {kMagic[0], kMagic[1], kMagic[2], kMagic[3], kVersion, kChunkLog2, 0, 0};
  auto n = static_cast<std::uint32_t>(slot_bytes.size());
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  append(h, slot_bytes);
  return SealedHeader{std::move(h), std::move(master)};
}

Bytes seal(const SealedHeader& header, std::span<const std::uint8_t> plaintext) {
  MemorySink sink;
  if (!sink.write_all(header.bytes)) std::abort();
  StreamEnc enc(stream_key(header.master), header_digest(header.bytes));
  if (!enc.write(plaintext, sink) || !enc.finish(sink)) std::abort();
  return std::move(sink.bytes());
}

// The tag is cast unchecked, so values such as 0 or 9 can be framed too.
Bytes record(std::uint8_t tag, std::span<const std::uint8_t> body) {
  auto head = frame(static_cast<BackupSection>(tag), static_cast<std::uint32_t>(body.size()));
  Bytes out(head.begin(), head.end());
  append(out, body);
  return out;
}

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace backup::testing
