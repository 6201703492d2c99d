/*
 * Converts entropy to word indexes and back, and finds words in the sorted list. Each index holds
 * 11 bits, highest first, of the entropy followed by the leading bits of its SHA-256 digest.
 * Twelve words hold 132 bits: 128 of entropy and 4 of checksum.
 */
#include "keyslots/internal/bip39.h"

#include <algorithm>

#include "common/crypto.h"
#include "keyslots/secret.h"

namespace keyslots::bip39 {

std::optional<std::uint16_t> index_of(std::string_view word) {
  // The list is sorted, so a binary search serves.
  auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
  if (it == kEnglish.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - kEnglish.begin());
}

// Words sharing a prefix stand next to each other in the sorted list, so looking at one neighbour
// settles uniqueness. A full word that also begins another, as "act" begins "action", gives
// nothing here, though index_of finds it.
std::optional<std::uint16_t> unique_prefix(std::string_view prefix) {
  auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), prefix);
  if (it == kEnglish.end() || !it->starts_with(prefix)) return std::nullopt;
  auto next = it + 1;
  if (next != kEnglish.end() && next->starts_with(prefix)) return std::nullopt;
  return static_cast<std::uint16_t>(it - kEnglish.begin());
}

namespace {

// Reads bit i of the concatenation entropy || checksum bits.
int bit_at(std::span<const std::uint8_t> entropy, std::span<const std::uint8_t> digest, std::size_t i) {
  std::size_t nbits = entropy.size() * 8;
  std::uint8_t byte = i < nbits ? entropy[i / 8] : digest[(i - nbits) / 8];
  return (byte >> (7 - i % 8)) & 1;
}

}  // namespace

// Sizes are not checked: the caller must pass matching spans, such as 16 bytes with 12 indexes.
void encode(std::span<const std::uint8_t> entropy, std::span<std::uint16_t> out) {
  auto digest = common::crypto::sha256(entropy);
  for (std::size_t w = 0; w < out.size(); ++w) {
    std::uint16_t v = 0;
    for (std::size_t b = 0; b < 11; ++b) v = static_cast<std::uint16_t>((v << 1) | bit_at(entropy, digest, w * 11 + b));
    out[w] = v;
  }
  common::crypto::wipe(digest.data(), digest.size());
}

bool decode(std::span<const std::uint16_t> indexes, std::span<std::uint8_t> out) {
  std::size_t n = indexes.size();
  if (n < 12 || n > 24 || n % 3 != 0 || out.size() != n * 4 / 3) return false;
  std::size_t total_bits = n * 11;
  std::size_t entropy_bits = out.size() * 8;
  std::fill(out.begin(), out.end(), 0);
  std::uint8_t checksum = 0;  // at most 8 bits for 24 words
  for (std::size_t i = 0; i < total_bits; ++i) {
    if (indexes[i / 11] >= kWordCount) return false;
    int bit = (indexes[i / 11] >> (10 - i % 11)) & 1;
    if (i < entropy_bits) {
      out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bit << (7 - i % 8)));
    } else {
      checksum = static_cast<std::uint8_t>((checksum << 1) | bit);
    }
  }
  std::size_t cs_bits = total_bits - entropy_bits;
  auto digest = common::crypto::sha256(out);
  // The checksum is the top n / 3 bits of the digest's first byte: 12 words shift by 4 and keep
  // four bits, 24 words shift by 0 and keep all eight.
  auto expected = static_cast<std::uint8_t>(digest[0] >> (8 - cs_bits));
  common::crypto::wipe(digest.data(), digest.size());
  if (expected != checksum) {
    common::crypto::wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace keyslots::bip39
