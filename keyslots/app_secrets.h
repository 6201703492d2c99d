// One app's unlocked vault as the rest of the program holds it: the key-slot
// set of the app's state directory, the master it unlocked, the app's Ed25519
// credential (its seed sealed under the master in app-credential.cbor) and
// the pinned key of the Quon core (core-pin.cbor).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyslots/error.h"
#include "keyslots/keyslots.h"
#include "keyslots/master.h"
#include "keyslots/secret.h"

namespace keyslots::secrets {

inline constexpr std::string_view kKeySlotsFile = "keyslots.cbor";
inline constexpr std::string_view kKeyFile = "keyslots.key";
inline constexpr std::string_view kCredentialFile = "app-credential.cbor";
inline constexpr std::string_view kCorePinFile = "core-pin.cbor";

class SecretsError {
 public:
  enum class Kind { KeySlots, Io, InvalidCredential, ForeignCredential, NoKeystore, Locked, NoVault, VaultExists };

  static SecretsError key_slots(Error e);
  static SecretsError io(std::string path, std::string error_text);
  static SecretsError invalid_credential(std::string text);
  static SecretsError foreign_credential(std::string path, std::string app);
  static SecretsError no_keystore();
  static SecretsError locked(std::vector<std::string> slot_kinds);
  static SecretsError no_vault(std::string path);
  static SecretsError vault_exists(std::string path);

  Kind kind() const { return kind_; }
  // The key-slot error of a KeySlots failure.
  const std::optional<Error>& key_slot_error() const { return inner_; }
  const std::vector<std::string>& slot_kinds() const { return kinds_; }

  std::string message() const;

 private:
  explicit SecretsError(Kind k) : kind_(k) {}

  Kind kind_;
  std::optional<Error> inner_;
  std::string path_;
  std::string text_;
  std::vector<std::string> kinds_;
};

// How a vault was opened.
enum class UnlockedVia { PlatformKeystore, KeyFile, UserSecret };
// "platform keystore", "key file", "user secret"
std::string_view unlocked_via_text(UnlockedVia via);

// The app credential: an Ed25519 key pair (RFC 8032) made from a 32-byte seed.
class Credential {
 public:
  explicit Credential(std::span<const std::uint8_t, 32> seed);
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  Secret<64> secret_key_;  // libsodium's form: seed || public key
  std::array<std::uint8_t, 32> public_key_{};
};

// The contents of app-credential.cbor, as stored.
struct CredentialFile {
  std::vector<std::uint8_t> pubkey;
  std::vector<std::uint8_t> sealed_seed;
};

// QUON_APPS_DIR/<app> when that variable is set; otherwise the per-user data
// directory: $XDG_DATA_HOME/<app>, else <home>/.local/share/<app>. Absent
// without a home directory.
std::optional<std::filesystem::path> default_state_dir(std::string_view app);

// Makes `path` (with its parents) a directory of mode 0700; an existing
// directory is left as it is.
std::expected<void, SecretsError> create_private_dir(const std::filesystem::path& path);

// Replaces `target` through its sibling with the extension "tmp", created
// 0600, flushed, renamed over the target; the directory is flushed after.
std::expected<void, SecretsError> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The credential file `file` (app-credential.cbor unless named) of the
// directory; absent when there is none.
std::expected<std::optional<CredentialFile>, SecretsError> read_credential_file(const std::filesystem::path& state_dir,
                                                                                std::string_view file = kCredentialFile);

// A new credential whose seed is sealed under the master, for `app`, in
// `file` of the directory.
std::expected<Credential, SecretsError> create_credential(const std::filesystem::path& state_dir, const Master& master,
                                                          std::string_view app,
                                                          std::string_view file = kCredentialFile);

// The credential sealed for `app` in `file` of the directory, checked
// against its stored public key; made (and stored) when the file is
// missing. A program that runs a second app beside its own (the Quon
// dashboard) keeps that app's key pair this way, under the same vault.
std::expected<Credential, SecretsError> open_credential(const std::filesystem::path& state_dir, const Master& master,
                                                        std::string_view app,
                                                        std::string_view file = kCredentialFile);

// Gives a new vault a slot that opens it without user input: the platform
// keystore unless QUON_KEYSTORE is exactly "off" or no keystore is available,
// else (or when the keystore slot fails) the key file keyslots.key.
std::expected<UnlockedVia, SecretsError> add_best_silent_slot(KeySlots& slots, const Master& master,
                                                              const std::filesystem::path& state_dir,
                                                              std::string_view app);

class AppSecrets {
 public:
  // Opens the vault of an existing state directory without user input.
  static std::expected<std::shared_ptr<AppSecrets>, SecretsError> open(const std::filesystem::path& state_dir,
                                                                       std::string_view app);
  // Makes a new vault, its silent slot and its credential.
  static std::expected<std::shared_ptr<AppSecrets>, SecretsError> create(const std::filesystem::path& state_dir,
                                                                         std::string_view app);
  // Completes the opening of an unlocked vault: reads (or makes) the
  // credential and checks it against the master and the app name.
  static std::expected<std::shared_ptr<AppSecrets>, SecretsError> finish(std::filesystem::path state_dir,
                                                                         KeySlots slots, Master master,
                                                                         std::string app, UnlockedVia via);

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::string& app() const { return app_; }
  const Master& master() const { return master_; }
  const Credential& credential() const { return credential_; }
  UnlockedVia unlocked_via() const { return unlocked_via_; }

  // The pinned core host key; absent before the first pin.
  std::expected<std::optional<std::array<std::uint8_t, 32>>, SecretsError> pinned_core() const;
  // Pins the core's host key, replacing an earlier pin. Pins made at once
  // (two connections of one program) are written one after the other.
  std::expected<void, SecretsError> pin_core(std::span<const std::uint8_t, 32> core_key) const;

  // Whether the recovery words open this vault to this master.
  bool check_recovery(const kek::RecoveryKey& key) const;
  std::expected<std::uint32_t, SecretsError> add_recovery_slot_with(const kek::RecoveryKey& key);
  // Whether any slot has this kind ("keystore", "passphrase", "recovery", "file", "external").
  bool has_slot(std::string_view kind) const;

  AppSecrets(std::filesystem::path state_dir, std::string app, KeySlots slots, Master master, Credential credential,
             UnlockedVia via)
      : state_dir_(std::move(state_dir)),
        app_(std::move(app)),
        slots_(std::move(slots)),
        master_(std::move(master)),
        credential_(std::move(credential)),
        unlocked_via_(via) {}

 private:
  std::filesystem::path state_dir_;
  std::string app_;
  mutable std::mutex slots_mutex_;
  mutable std::mutex pin_mutex_;
  KeySlots slots_;
  Master master_;
  Credential credential_;
  UnlockedVia unlocked_via_;
};

}  // namespace keyslots::secrets
