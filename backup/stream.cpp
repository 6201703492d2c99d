/*
 * Seals a byte stream into numbered, authenticated chunks and opens them again. The encoder holds
 * back up to one chunk of plaintext, because the final flag is part of the nonce and must be known
 * at sealing time; the decoder infers the same flag from where the source runs dry. Both count
 * chunks from zero and bind the header digest into the associated data, so a moved chunk or a
 * changed header fails to open. Writes of any size must be followed by one finish, which emits the
 * closing chunk.
 */
#include "backup/stream.h"

#include <algorithm>
#include <cstring>

namespace backup {

Key32 stream_key(const keyslots::Master& file_master) { return file_master.subkey(keyslots::label::kBackupStream); }

Digest header_digest(std::span<const std::uint8_t> header) { return common::crypto::sha256(header); }

// Chunk 258 as the last one gives nine zero bytes, then 01 02 01: the index ends in byte 10 and
// the flag takes byte 11.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool final) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[3 + i] = static_cast<std::uint8_t>(index >> (8 * (7 - i)));
  n[11] = final ? 1 : 0;
  return n;
}

std::array<std::uint8_t, 40> chunk_aad(const Digest& digest, std::uint64_t index) {
  std::array<std::uint8_t, 40> a{};
  std::memcpy(a.data(), digest.data(), digest.size());
  for (int i = 0; i < 8; ++i) a[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return a;
}

// ---- StreamEnc -------------------------------------------------------------

StreamEnc::StreamEnc(const Key32& key, const Digest& digest)
    : key_(key), digest_(digest), plain_(kChunk), sealed_(kChunk + kTag) {}

// The tag is placed right behind the ciphertext in sealed_, which has room for one full chunk plus
// tag, so a longer piece would overrun it.
std::expected<void, Error> StreamEnc::encrypt_chunk(std::span<const std::uint8_t> piece, bool final, Sink& sink) {
  auto nonce = chunk_nonce(index_, final);
  auto aad = chunk_aad(digest_, index_);
  aead_.seal(key_.span(), nonce, aad, piece, sealed_.data(),
             std::span<std::uint8_t, kTag>(sealed_.data() + piece.size(), kTag));
  if (auto r = sink.write_all(std::span<const std::uint8_t>(sealed_.data(), piece.size() + kTag)); !r) {
    return std::unexpected(Error::io(r.error().text));
  }
  ++index_;
  return {};
}

std::expected<void, Error> StreamEnc::write(std::span<const std::uint8_t> plaintext, Sink& sink) {
  while (!plaintext.empty()) {
    if (buffered_ == kChunk) {
      // More plaintext follows, so the full buffer is not the last chunk.
      if (auto r = encrypt_chunk(plain_.span(), false, sink); !r) return r;
      buffered_ = 0;
    }
    // Strictly greater: a piece of exactly 65,536 bytes is buffered, since it may turn out to be
    // the end. For 200,000 bytes and an empty buffer, three chunks go out from here and 3,392
    // bytes are buffered.
    if (buffered_ == 0 && plaintext.size() > kChunk) {
      // A whole chunk with more behind it: sealed straight from the caller's bytes.
      if (auto r = encrypt_chunk(plaintext.first(kChunk), false, sink); !r) return r;
      plaintext = plaintext.subspan(kChunk);
      continue;
    }
    std::size_t take = std::min(plaintext.size(), kChunk - buffered_);
    std::memcpy(plain_.data() + buffered_, plaintext.data(), take);
    buffered_ += take;
    plaintext = plaintext.subspan(take);
  }
  return {};
}

std::expected<std::size_t, Error> StreamEnc::write_from(Source& source, std::size_t max, Sink& sink) {
  if (max == 0) return 0;
  if (buffered_ == kChunk) {
    // Bytes are asked for, so the full buffer is not the last chunk.
    if (auto r = encrypt_chunk(plain_.span(), false, sink); !r) return std::unexpected(r.error());
    buffered_ = 0;
  }
  // Nonzero here, so a read of 0 means the source ended. Having sealed a full buffer above does no
  // harm then: finish adds the same empty last chunk either way.
  std::size_t room = std::min(max, kChunk - buffered_);
  auto n = source.read(plain_.span().subspan(buffered_, room));
  if (!n) return std::unexpected(Error::io(n.error().text));
  buffered_ += *n;
  return *n;
}

std::expected<void, Error> StreamEnc::finish(Sink& sink) {
  std::span<const std::uint8_t> rest(plain_.data(), buffered_);
  // The last chunk must be shorter than a full one, or the decoder could not recognise it, so a
  // full buffer goes out as an ordinary chunk and an empty one closes the stream.
  if (buffered_ == kChunk) {
    if (auto r = encrypt_chunk(rest, false, sink); !r) return r;
    rest = {};
  }
  if (auto r = encrypt_chunk(rest, true, sink); !r) return r;
  common::crypto::wipe(plain_.data(), buffered_);
  buffered_ = 0;
  return {};
}

// ---- StreamDec -------------------------------------------------------------

StreamDec::StreamDec(const keyslots::Master& file_master, std::span<const std::uint8_t> header)
    : StreamDec(stream_key(file_master), header_digest(header)) {}

StreamDec::StreamDec(const Key32& key, const Digest& digest) : key_(key), digest_(digest), chunk_(kChunk + kTag) {}

std::expected<void, Error> StreamDec::next_chunk(Source& source) {
  std::size_t got = 0;
  bool ended = false;
  while (got < chunk_.size()) {
    auto n = source.read(chunk_.span().subspan(got));
    if (!n) return std::unexpected(Error::io(n.error().text));
    if (*n == 0) {
      ended = true;
      break;
    }
    got += *n;
  }
  // Zero bytes left means the file stops at a chunk boundary without its final chunk. Exactly 16
  // is enough: an empty chunk with n = 0.
  if (ended && got < kTag) return std::unexpected(Error::truncated());
  // A chunk that stops short of the full size is the last one; a full one
  // never is.
  bool final = ended;
  std::size_t n = got - kTag;
  auto nonce = chunk_nonce(index_, final);
  auto aad = chunk_aad(digest_, index_);
  // The old plaintext is overwritten by the read above; on failure open()
  // zeroes what it wrote.
  len_ = 0;
  pos_ = 0;
  if (!aead_.open(key_.span(), nonce, aad, std::span<const std::uint8_t>(chunk_.data(), n),
                  std::span<const std::uint8_t, kTag>(chunk_.data() + n, kTag), chunk_.data())) {
    return std::unexpected(Error::authentication_failed());
  }
  len_ = n;
  ++index_;
  final_ = final;
  return {};
}

std::expected<void, Error> StreamDec::read_exact(Source& source, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (pos_ == len_) {
      if (final_) return std::unexpected(Error::truncated());
      if (auto r = next_chunk(source); !r) return r;
      continue;
    }
    std::size_t take = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), chunk_.data() + pos_, take);
    pos_ += take;
    out = out.subspan(take);
  }
  return {};
}

std::expected<bool, Error> StreamDec::at_end(Source& source) {
  if (pos_ < len_) return false;
  // After a stream of exactly 65,536 bytes, the empty last chunk is still unread and has to be
  // opened before the end is certain.
  if (!final_) {
    if (auto r = next_chunk(source); !r) return std::unexpected(r.error());
    if (len_ > 0 || !final_) return false;
  }
  std::uint8_t one;
  auto n = source.read(std::span<std::uint8_t>(&one, 1));
  if (!n) return std::unexpected(Error::io(n.error().text));
  return *n == 0;
}

}  // namespace backup
