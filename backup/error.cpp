/*
 * Builds the text shown for an error from its kind, adding the detail or the version only where
 * that kind's text has a place for it.
 */
#include "backup/error.h"

#include <fmt/format.h>

namespace backup {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", detail_);
    case Kind::NotABackup:
      return "not a quon backup file";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported backup version {}", version_);
    case Kind::KeySlotError:
      return fmt::format("key slots: {}", detail_);
    case Kind::AuthenticationFailed:
      return "authentication failed (wrong key or corrupted backup)";
    case Kind::Truncated:
      return "backup is truncated";
    case Kind::Malformed:
      return fmt::format("malformed backup: {}", detail_);
    case Kind::Usage:
      return detail_;
  }
  // Reached only if kind_ holds a value outside the enum, as every enumerator returns above.
  return {};
}

}  // namespace backup
