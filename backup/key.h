// The backup key and the recovery words. The key is derived from the twelve
// words and the app's name, so one phrase opens every backup of the app on
// any device; the same words are a recovery slot of the app's vault. The key
// is kept sealed under the vault master in backup-key.sealed, so exports
// need not ask for the words.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "keyslots/app_secrets.h"
#include "keyslots/kek.h"

namespace backup {

inline constexpr std::string_view kSealedKeyFile = "backup-key.sealed";

struct BackupKeyStatus {
  bool recovery = false;  // the vault has a recovery slot
  bool ready = false;     // backup-key.sealed exists as a regular file
  bool operator==(const BackupKeyStatus&) const = default;
};

// One word the user typed back: its 0-based position and the text.
struct TypedWord {
  std::size_t position = 0;
  std::string word;
};

BackupKeyStatus key_status(const keyslots::secrets::AppSecrets& vault);

// The stored backup key. "backups are not set up yet", "read {}: {}",
// "open backup key: {}", "stored backup key is malformed".
std::expected<common::crypto::Key32, std::string> load_key(const keyslots::secrets::AppSecrets& vault);

// Makes the words the app's recovery and backup words: adds the recovery
// slot when the vault has none (else the words must open the vault) and
// stores the sealed key. "add recovery slot: {}", "these words do not open
// this app's vault", "write {}: {}", "rename {}: {}".
std::expected<void, std::string> adopt_words(keyslots::secrets::AppSecrets& vault, std::string_view app,
                                             const keyslots::kek::RecoveryKey& words);

// Checks that the user wrote a fresh phrase down (at least three different
// positions typed back, each matching), then adopts it. "type back at least
// 3 different words", "word {} does not match" (counted from 1).
std::expected<void, std::string> confirm_new_words(keyslots::secrets::AppSecrets& vault, std::string_view app,
                                                   const keyslots::kek::RecoveryKey& words,
                                                   std::span<const TypedWord> typed);

// The temporary sibling of a file replaced whole: the name with ".partial".
std::filesystem::path tmp_path(const std::filesystem::path& path);

// Two lower-case hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace backup
