/*
 * Each factory fills just the members its kind needs and leaves the rest empty or zero, and
 * message() picks the wording by kind and reads only those members. A new kind therefore needs a
 * factory and a case here that agree on which member carries the text.
 */
#include "keyslots/error.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

namespace keyslots {

Error Error::io(std::string path, std::string system_error) {
  return Error(Kind::Io, std::move(path), std::move(system_error), 0);
}

Error Error::io_errno(std::string path, int err) { return io(std::move(path), errno_text(err)); }

Error Error::invalid(std::string text) { return Error(Kind::Invalid, {}, std::move(text), 0); }

Error Error::version(std::uint64_t found) { return Error(Kind::Version, {}, {}, found); }

Error Error::no_slot(std::string kind_name) { return Error(Kind::NoSlot, {}, std::move(kind_name), 0); }

Error Error::wrong_secret() { return Error(Kind::WrongSecret, {}, {}, 0); }

Error Error::keystore(std::string text) { return Error(Kind::Keystore, {}, std::move(text), 0); }

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("key-slot file {}: {}", path_, detail_);
    case Kind::Invalid:
      return fmt::format("key-slot file is not valid: {}", detail_);
    case Kind::Version:
      return fmt::format("unsupported key-slot file version {}", version_);
    case Kind::NoSlot:
      return fmt::format("no {} slot in key-slot file", detail_);
    case Kind::WrongSecret:
      return "wrong secret (or tampered slot)";
    case Kind::Keystore:
      return fmt::format("platform keystore: {}", detail_);
  }
  // The switch returns for every named kind, so this is reached only if kind_ holds a value
  // outside the enumeration.
  return {};
}

std::string errno_text(int err) {
  // The number stays beside the system's wording, so it can be looked up whatever the wording is.
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace keyslots
