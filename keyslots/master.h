// The vault's master secret: 32 random bytes from which every key the app
// keeps on disk is derived, and with which small secrets are sealed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "keyslots/error.h"
#include "keyslots/secret.h"

namespace keyslots {

// Labels in use. Each serves exactly one purpose; the seal labels are only
// ever passed to Master::seal and Master::open.
namespace label {
inline constexpr std::string_view kDs = "ds";
inline constexpr std::string_view kRendered = "rendered";
inline constexpr std::string_view kSyncProgress = "sync_progress";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kRecoveryCheck = "recovery-check";
inline constexpr std::string_view kBackupSlot = "backup-slot-v1";
inline constexpr std::string_view kBackupStream = "backup-stream-v1";
inline constexpr std::string_view kAppCredential = "app-credential-v1";
inline constexpr std::string_view kCorePin = "core-pin-v1";
inline constexpr std::string_view kBackupKey = "backup-key-v1";
}  // namespace label

// A sealed blob is the 24-byte nonce, the ciphertext and the 16-byte tag.
inline constexpr std::size_t kSealOverhead = 24 + 16;

class Master {
 public:
  static constexpr std::size_t kSize = 32;

  explicit Master(std::span<const std::uint8_t, kSize> bytes) : key_(bytes) {}
  // Moving copies the bytes and wipes the source at once.
  Master(Master&& other) noexcept : key_(other.key_) { other.key_.wipe(); }
  Master& operator=(Master&& other) noexcept {
    key_ = other.key_;
    other.key_.wipe();
    return *this;
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  ~Master() = default;  // Secret wipes its bytes

  // 32 bytes from the OS random source.
  static Master random();

  // HKDF-SHA256 with no salt, IKM = the master, info = "quon-at-rest-v1:" ||
  // label. Deterministic; never cached.
  Key32 subkey(std::string_view label) const;

  // nonce (24 random bytes) || XChaCha20-Poly1305(subkey(label), aad, plaintext).
  std::vector<std::uint8_t> seal(std::string_view label, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> plaintext) const;

  // The plaintext of a blob made by seal with the same label and aad; Invalid
  // "sealed blob too short" below 40 bytes, WrongSecret on any mismatch.
  std::expected<SecretBytes, Error> open(std::string_view label, std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> blob) const;

  std::span<const std::uint8_t, kSize> bytes() const { return key_.span(); }

 private:
  Key32 key_;
};

// The bytes of a text, for use as associated data.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace keyslots
