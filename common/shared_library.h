// A system library loaded when it is first needed rather than when the
// program starts: a codec or a NAT library pulls in a tree of its own that
// every start would otherwise pay for, though most runs never touch it.
//
// `SharedLibrary::open` loads the library by its soname (the Debian runtime
// package's), then the caller resolves each function it uses once into a
// pointer of the function's own type; after that a call costs what a call
// through the PLT costs. A library that is missing or lacks a function gives
// a text naming it.
#pragma once

#include <expected>
#include <string>

namespace common {

class SharedLibrary {
 public:
  // Loads `soname` (e.g. "libheif.so.1"). Error: "cannot load {soname}: {why}".
  static std::expected<SharedLibrary, std::string> open(const std::string& soname);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Sets `fn` to the library's function `name`; false, with the text in
  // error(), when the library has no such symbol.
  template <typename Fn>
  bool resolve(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
    return fn != nullptr;
  }

  // What the last failed resolve lacked: "{soname} has no {name}".
  const std::string& error() const { return error_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string soname_;
  std::string error_;
};

}  // namespace common
