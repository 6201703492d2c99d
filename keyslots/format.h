// The key-slot header: the content of keyslots.cbor and the key-slot header
// of backup files, with its byte-exact CBOR encoding and the slot binding
// record authenticated with every wrapped master.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keyslots/error.h"

namespace keyslots::format {

using Bytes = std::vector<std::uint8_t>;
using Salt = std::array<std::uint8_t, 16>;
using MasterId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;

inline constexpr std::uint32_t kVersion = 1;

struct Argon2Params {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  bool operator==(const Argon2Params&) const = default;
};

struct KeystoreSlot {
  std::string service;  // the app name
  std::string account;  // "keyslots/" and the master_id in hex
  bool operator==(const KeystoreSlot&) const = default;
};
struct PassphraseSlot {
  Argon2Params params;
  Salt salt{};
  bool operator==(const PassphraseSlot&) const = default;
};
struct RecoverySlot {
  Salt salt{};
  bool operator==(const RecoverySlot&) const = default;
};
struct FileSlot {
  std::string path;  // the key file's full path, as UTF-8
  bool operator==(const FileSlot&) const = default;
};
struct ExternalSlot {
  Salt salt{};
  bool operator==(const ExternalSlot&) const = default;
};

// Where a slot's key-encryption key comes from.
class SlotKind {
 public:
  using Variant = std::variant<KeystoreSlot, PassphraseSlot, RecoverySlot, FileSlot, ExternalSlot>;

  SlotKind(KeystoreSlot k) : v_(std::move(k)) {}
  SlotKind(PassphraseSlot k) : v_(std::move(k)) {}
  SlotKind(RecoverySlot k) : v_(std::move(k)) {}
  SlotKind(FileSlot k) : v_(std::move(k)) {}
  SlotKind(ExternalSlot k) : v_(std::move(k)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The tag in the file: "keystore", "passphrase", "recovery", "file", "external".
  std::string_view tag() const;
  // The variant name used in messages: "Keystore", ..., "External".
  std::string_view variant_name() const;
  // Keystore and file slots unlock without anything from the user.
  bool is_silent() const;

  // Appends the kind's entries ("kind" first) to a map being written.
  void write_fields(Bytes& out) const;

  bool operator==(const SlotKind&) const = default;

 private:
  Variant v_;
};

struct Slot {
  std::uint32_t id = 0;
  SlotKind kind;
  Nonce nonce{};
  Bytes wrapped;  // 48 bytes as written; any length is read
  bool operator==(const Slot&) const = default;
};

struct Header {
  std::uint32_t version = kVersion;
  MasterId master_id{};
  std::vector<Slot> slots;

  // The bytes of keyslots.cbor.
  Bytes encode() const;
  // Reads one CBOR item (later bytes are ignored): Invalid with the reader's
  // description of the fault, or Version for a version other than 1.
  static std::expected<Header, Error> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const Header&) const = default;
};

// The associated data of a slot's wrapped master, rebuilt on every use:
// {version, master_id, slot_id, the kind's entries} as an indefinite map.
Bytes slot_aad(const Header& header, std::uint32_t slot_id, const SlotKind& kind);

}  // namespace keyslots::format
