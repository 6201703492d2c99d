// The key-slot error: one value per kind, each with its fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyslots {

class Error {
 public:
  enum class Kind { Io, Invalid, Version, NoSlot, WrongSecret, Keystore };

  // "key-slot file {path}: {system error}"
  static Error io(std::string path, std::string system_error);
  // As io, with the text of errno value `err`.
  static Error io_errno(std::string path, int err);
  // "key-slot file is not valid: {text}"
  static Error invalid(std::string text);
  // "unsupported key-slot file version {n}"
  static Error version(std::uint64_t found);
  // "no {kind} slot in key-slot file", kind being "External" or "Recovery"
  static Error no_slot(std::string kind_name);
  // "wrong secret (or tampered slot)"
  static Error wrong_secret();
  // "platform keystore: {text}"
  static Error keystore(std::string text);

  Kind kind() const { return kind_; }
  // The path for Io; the inner text for Invalid and Keystore; the system
  // error for Io; the kind name for NoSlot.
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  std::uint64_t version_found() const { return version_; }

  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string path, std::string detail, std::uint64_t version)
      : kind_(k), path_(std::move(path)), detail_(std::move(detail)), version_(version) {}

  Kind kind_;
  std::string path_;
  std::string detail_;
  std::uint64_t version_ = 0;
};

// The text of an errno value, as the system words it.
std::string errno_text(int err);

}  // namespace keyslots
