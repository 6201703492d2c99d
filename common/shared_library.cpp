/*
 * Owns a dlopen handle through moves, lookups and the final dlclose; a null handle marks a
 * moved-from object, which has nothing to close.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace common {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& soname) {
  // Local: the library's symbols serve only the pointers resolved from it.
  // Never unloaded: a GLib-based library registers types that cannot go.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // RTLD_NOW binds the library's undefined functions during dlopen, so an unresolvable one fails
  // here and not at a later call.
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, soname);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      soname_(std::move(other.soname_)),
      error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // Drops only this object's reference: under RTLD_NODELETE the code stays mapped, so pointers
    // already resolved from the old library remain callable.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    soname_ = std::move(other.soname_);
    error_ = std::move(other.error_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) {
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  // A later success leaves this text in place, so error() means something only after a failed
  // lookup.
  if (found == nullptr) error_ = soname_ + " has no " + name;
  return found;
}

}  // namespace common
