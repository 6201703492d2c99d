// Hash: the 32-byte SHA-256 digest that names document versions and files.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Why a hash text did not parse.
struct HashParseError {
  enum class Kind { WrongLength, InvalidCharacter };
  Kind kind;
  std::size_t length = 0;  // for WrongLength: the length found, in bytes

  std::string message() const;
};

class Hash {
 public:
  static constexpr std::size_t kSize = 32;

  Hash() = default;
  explicit Hash(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // SHA-256 of `data`.
  static Hash of_bytes(std::span<const std::uint8_t> data);
  // A hash from exactly 32 bytes; absent for any other length.
  static std::optional<Hash> from_bytes(std::span<const std::uint8_t> data);
  // 64 hex digits, either case.
  static std::expected<Hash, HashParseError> from_hex(std::string_view text);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // 64 lower-case hex digits.
  std::string to_hex() const;

  auto operator<=>(const Hash&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace common

template <>
struct std::hash<common::Hash> {
  std::size_t operator()(const common::Hash& h) const noexcept {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes()[i];
    return v;
  }
};
