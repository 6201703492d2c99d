// Test helpers: backup files whose record stream is written by hand, so
// tests and fuzz entries can seal any bytes (wrong orders, bad bodies) as a
// backup's stream under valid headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "backup/records.h"
#include "keyslots/master.h"

namespace backup::testing {

// The headers of one backup (file header and key-slot header, slot 1 under
// the backup key) and the file master they wrap.
struct SealedHeader {
  Bytes bytes;
  keyslots::Master master;
};

SealedHeader make_header(std::span<const std::uint8_t, 32> backup_key);

// The headers followed by `plaintext` sealed as the record stream.
Bytes seal(const SealedHeader& header, std::span<const std::uint8_t> plaintext);

// One framed record.
Bytes record(std::uint8_t tag, std::span<const std::uint8_t> body);

// Appends `b` to `out`.
void append(Bytes& out, std::span<const std::uint8_t> b);

}  // namespace backup::testing
