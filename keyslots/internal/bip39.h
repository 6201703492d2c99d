// The BIP39 English word list (compiled in from python3-mnemonic after its
// SHA-256 was checked) and the mnemonic codec over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace keyslots::bip39 {

inline constexpr std::size_t kWordCount = 2048;
extern const std::array<std::string_view, kWordCount> kEnglish;

// Index of a list word, or absent.
std::optional<std::uint16_t> index_of(std::string_view word);

// Index of the one list word that begins with `prefix`; absent when none or
// several do.
std::optional<std::uint16_t> unique_prefix(std::string_view prefix);

// Word indexes of the mnemonic for 16, 20, 24, 28 or 32 bytes of entropy:
// the entropy and the first entropy_bits/32 bits of its SHA-256, cut into
// 11-bit groups. `out` must hold entropy.size() * 3 / 4 indexes.
void encode(std::span<const std::uint8_t> entropy, std::span<std::uint16_t> out);

// Entropy of 12, 15, 18, 21 or 24 word indexes into `out` (indexes.size() *
// 4 / 3 bytes); false when the count is not one of these or the checksum
// does not match.
[[nodiscard]] bool decode(std::span<const std::uint16_t> indexes, std::span<std::uint8_t> out);

}  // namespace keyslots::bip39
