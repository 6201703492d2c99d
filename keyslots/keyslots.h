// A vault's key slots: the key-slot header together with the file it lives
// in. Each slot holds the vault's master wrapped under one key-encryption key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "keyslots/error.h"
#include "keyslots/format.h"
#include "keyslots/kek.h"
#include "keyslots/master.h"

namespace keyslots {

class KeySlots {
 public:
  // A new vault bound to `path`: version 1, 16 random bytes of master_id, no
  // slots, and a new random master. Io "key-slot file exists" when anything
  // exists at the path. Nothing is written until the first slot is added.
  static std::expected<std::pair<KeySlots, Master>, Error> create(const std::filesystem::path& path);

  // Reads and decodes an existing key-slot file.
  static std::expected<KeySlots, Error> open(const std::filesystem::path& path);

  // A set bound to no file (the key-slot header of a backup file).
  static std::pair<KeySlots, Master> new_detached();
  // A set bound to no file over a header read from elsewhere (a backup
  // file's key-slot header), to unlock it.
  static KeySlots detached(format::Header header);

  const format::Header& header() const { return header_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Tries the keystore and file slots in file order. The first that unwraps
  // gives the master; absent when there is no silent slot; otherwise the
  // error of the last silent slot tried.
  std::expected<std::optional<Master>, Error> unlock_silent() const;
  // NoSlot(External) without an external slot; WrongSecret when none opens.
  std::expected<Master, Error> unlock_with_external(std::span<const std::uint8_t, 32> key) const;
  // NoSlot(Recovery) without a recovery slot; WrongSecret when none opens.
  std::expected<Master, Error> unlock_with_recovery(const kek::RecoveryKey& key) const;

  // Each add appends one slot and, for a set bound to a file, rewrites the
  // file. Returns the new slot's id.
  std::expected<std::uint32_t, Error> add_keystore_slot(const Master& master, std::string_view service);
  std::expected<std::uint32_t, Error> add_external_slot_with(const Master& master,
                                                             std::span<const std::uint8_t, 32> key);
  std::expected<std::uint32_t, Error> add_recovery_slot_with(const Master& master, const kek::RecoveryKey& key);
  // The common step of every add; callers use it directly for file slots.
  std::expected<std::uint32_t, Error> add_slot(const Master& master, format::SlotKind kind,
                                               std::span<const std::uint8_t, 32> kek);

  // Unwraps one slot of this set with its key-encryption key.
  std::expected<Master, Error> unwrap_slot(const format::Slot& slot, std::span<const std::uint8_t, 32> kek) const;

 private:
  KeySlots(format::Header header, std::optional<std::filesystem::path> path)
      : header_(std::move(header)), path_(std::move(path)) {}

  template <typename Slot, typename DeriveKek>
  std::expected<Master, Error> unlock_with(std::string_view kind_name, DeriveKek derive) const;

  format::Header header_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace keyslots
