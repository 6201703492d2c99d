// The chunked authenticated stream of a backup file: everything after the
// headers, cut into 65,536-byte pieces, each sealed with ChaCha20-Poly1305
// (RFC 8439) under the stream key.
//
// Chunk i: nonce = 00 00 00 || i (64-bit big-endian) || final flag (1 on the
// last chunk only); associated data = SHA-256 of the header bytes || i
// (64-bit little-endian). Every chunk but the last holds exactly 65,536
// bytes; the last holds 0 to 65,535, so a stream whose length is a multiple
// of 65,536 ends with an empty chunk (its tag alone).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "backup/error.h"
#include "backup/io.h"
#include "common/aead.h"
#include "common/crypto.h"
#include "common/secret.h"
#include "keyslots/master.h"

namespace backup {

inline constexpr std::size_t kChunk = 65536;
inline constexpr std::size_t kTag = 16;

using Key32 = common::crypto::Key32;
using Digest = common::crypto::Sha256Digest;

// The file master's subkey "backup-stream-v1".
Key32 stream_key(const keyslots::Master& file_master);
// SHA-256 of the header bytes.
Digest header_digest(std::span<const std::uint8_t> header);

// The 12-byte nonce and 40-byte associated data of chunk `index`.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool final);
std::array<std::uint8_t, 40> chunk_aad(const Digest& digest, std::uint64_t index);

// Seals the plaintext stream into chunks. A chunk goes out only once it is
// known that more plaintext follows it; finish seals the last one. The key
// and the buffered plaintext are wiped when it goes away.
class StreamEnc {
 public:
  StreamEnc(const Key32& key, const Digest& digest);

  std::expected<void, Error> write(std::span<const std::uint8_t> plaintext, Sink& sink);
  std::expected<void, Error> finish(Sink& sink);

  // As write, for bytes read from `source` (at most `max`, one read) straight
  // into the buffer; the number read, 0 when the source has ended.
  std::expected<std::size_t, Error> write_from(Source& source, std::size_t max, Sink& sink);

  // Seals one piece (at most 65,536 bytes) as the next chunk and writes
  // ciphertext and tag with one write.
  std::expected<void, Error> encrypt_chunk(std::span<const std::uint8_t> piece, bool final, Sink& sink);

  std::uint64_t next_index() const { return index_; }

 private:
  Key32 key_;
  Digest digest_;
  common::crypto::SecretBytes plain_;  // the piece not yet sealed
  std::size_t buffered_ = 0;
  std::vector<std::uint8_t> sealed_;  // ciphertext and tag of one chunk
  std::uint64_t index_ = 0;
  common::crypto::aead::ChaCha20Poly1305 aead_;
};

// Opens the chunks in order and hands out their plaintext. The key and the
// current chunk are wiped when it goes away.
class StreamDec {
 public:
  StreamDec(const keyslots::Master& file_master, std::span<const std::uint8_t> header);
  StreamDec(const Key32& key, const Digest& digest);

  // Fills all of `out` from the decrypted stream; Truncated when the final
  // chunk ends first.
  std::expected<void, Error> read_exact(Source& source, std::span<std::uint8_t> out);
  // Whether the stream and the source are both used up.
  std::expected<bool, Error> at_end(Source& source);
  // Reads, verifies and decrypts the next chunk.
  std::expected<void, Error> next_chunk(Source& source);

 private:
  Key32 key_;
  Digest digest_;
  common::crypto::SecretBytes chunk_;  // one stored chunk, decrypted in place
  std::size_t len_ = 0;                // plaintext bytes in chunk_
  std::size_t pos_ = 0;
  std::uint64_t index_ = 0;
  bool final_ = false;
  common::crypto::aead::ChaCha20Poly1305 aead_;
};

}  // namespace backup
