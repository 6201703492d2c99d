// The backup container's error: one kind per failure, each with its fixed
// text.
#pragma once

#include <cstdint>
#include <string>

namespace backup {

class Error {
 public:
  enum class Kind { Io, NotABackup, UnsupportedVersion, KeySlotError, AuthenticationFailed, Truncated, Malformed, Usage };

  // "io: {}" with the I/O error's text
  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  // "not a quon backup file"
  static Error not_a_backup() { return Error(Kind::NotABackup, {}); }
  // "unsupported backup version {}"
  static Error unsupported_version(std::uint8_t v) {
    Error e(Kind::UnsupportedVersion, {});
    e.version_ = v;
    return e;
  }
  // "key slots: {}" with the key-slot error's text
  static Error key_slot(std::string text) { return Error(Kind::KeySlotError, std::move(text)); }
  // "authentication failed (wrong key or corrupted backup)"
  static Error authentication_failed() { return Error(Kind::AuthenticationFailed, {}); }
  // "backup is truncated"
  static Error truncated() { return Error(Kind::Truncated, {}); }
  // "malformed backup: {}"
  static Error malformed(std::string detail) { return Error(Kind::Malformed, std::move(detail)); }
  // the detail alone
  static Error usage(std::string detail) { return Error(Kind::Usage, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::uint8_t version() const { return version_; }

  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint8_t version_ = 0;
};

}  // namespace backup
