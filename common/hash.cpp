/*
 * Builds 32-byte hashes by digesting data, copying raw bytes or parsing hex text, and turns them
 * back into hex. Parsing reports a failure as a kind, which message() puts into words.
 */
#include "common/hash.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/hex.h"

namespace common {

std::string HashParseError::message() const {
  switch (kind) {
    case Kind::WrongLength:
      return fmt::format("hex string must be 64 chars, got {}", length);
    case Kind::InvalidCharacter:
      return "invalid hex character";
  }
  return {};
}

Hash Hash::of_bytes(std::span<const std::uint8_t> data) {
  return Hash(crypto::sha256(data));
}

std::optional<Hash> Hash::from_bytes(std::span<const std::uint8_t> data) {
  if (data.size() != kSize) return std::nullopt;
  Hash h;
  std::copy(data.begin(), data.end(), h.bytes_.begin());
  return h;
}

std::expected<Hash, HashParseError> Hash::from_hex(std::string_view text) {
  // Checking the length first keeps every index below inside the text, up to text[63] for the last
  // byte.
  if (text.size() != 2 * kSize) {
    return std::unexpected(HashParseError{HashParseError::Kind::WrongLength, text.size()});
  }
  Hash h;
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(HashParseError{HashParseError::Kind::InvalidCharacter, 0});
    }
    // The digits 'a' and '3' give 10 << 4 | 3, which is 0xa3.
    h.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string Hash::to_hex() const { return hex_encode(bytes_); }

}  // namespace common
