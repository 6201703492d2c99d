// Key-encryption keys: where the key that wraps a slot's master comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keyslots/error.h"
#include "keyslots/secret.h"

namespace keyslots::kek {

// Twelve English BIP39 words standing for 16 bytes of entropy.
class RecoveryKey {
 public:
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kWords = 12;

  explicit RecoveryKey(std::span<const std::uint8_t, kSize> entropy) : entropy_(entropy) {}
  // 16 new bytes from the OS random source.
  static RecoveryKey random();

  // A phrase of twelve words separated by Unicode white space. Each word is
  // taken after lower-casing A-Z, either as a list word or, from 4 bytes on,
  // as the beginning of exactly one list word. Absent for any other text or
  // a checksum that does not match; no cause is given.
  static std::optional<RecoveryKey> parse(std::string_view text);

  // The twelve list words, in order (views into the built-in list).
  std::array<std::string_view, kWords> words() const;

  // Whether `text` (trimmed, A-Z lower-cased) stands for word number `index`:
  // the word itself, or a beginning of it of at least 4 bytes.
  bool word_matches(std::size_t index, std::string_view text) const;

  // HKDF-SHA256, no salt, IKM = the entropy, info = "quon-keyslots-derived-v1:" || label.
  Key32 derive(std::string_view label) const;

  std::span<const std::uint8_t, kSize> entropy() const { return entropy_.span(); }

 private:
  Secret<kSize> entropy_;
};

// 32 bytes held elsewhere by the caller, written as 64 hex digits.
class ExternalKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit ExternalKey(std::span<const std::uint8_t, kSize> bytes) : key_(bytes) {}

  // Exactly 64 hex digits (either case) once Unicode white space is trimmed
  // from both ends; absent for anything else.
  static std::optional<ExternalKey> parse(std::string_view text);
  // 64 lower-case hex digits.
  std::string to_hex() const;

  std::span<const std::uint8_t, kSize> bytes() const { return key_.span(); }

 private:
  Key32 key_;
};

// The 32 bytes of the key file at `path`. Io for every file-system error,
// Invalid "{path}: key file must be exactly 32 bytes" for another length.
std::expected<Key32, Error> read_key_file(const std::filesystem::path& path);

// The key of the key file at `path`, making the file (32 random bytes, mode
// 0600) when nothing exists there. An existing file is read and never
// changed. The new file appears under its name only once it is complete.
std::expected<Key32, Error> file_kek_create(const std::filesystem::path& path);

// KEK of a recovery slot: HKDF-SHA256(salt, entropy, "quon-keyslots-recovery-v1").
Key32 recovery_kek(std::span<const std::uint8_t, RecoveryKey::kSize> entropy,
                   std::span<const std::uint8_t, 16> salt);
// KEK of an external slot: HKDF-SHA256(salt, key, "quon-keyslots-external-v1").
Key32 external_kek(std::span<const std::uint8_t, ExternalKey::kSize> key, std::span<const std::uint8_t, 16> salt);

}  // namespace keyslots::kek
