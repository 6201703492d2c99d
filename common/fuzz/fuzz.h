// Shared by the fuzz entry points: the entry point's signature and the check
// that stops the run when a property of a parser does not hold.
//
// An entry point must hold for every input: a property that fails is a bug,
// reported by abort() so that the fuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace ostrel_fuzz {

// Takes bytes off the front of an input, for entry points that split it into
// several fields. Past the end it gives zeros and empty spans.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto s = rest_.first(n);
    rest_ = rest_.subspan(n);
    return s;
  }
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

// A private temporary folder for entry points that read files, made on
// first use and removed when the process ends.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  // Registered once the path is made, so that at exit the removal runs
  // before the path is destroyed, not after.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

// Empties the scratch folder.
inline void clear_scratch_folder() {
  for (const auto& e : std::filesystem::directory_iterator(scratch_folder())) std::filesystem::remove_all(e.path());
}

}  // namespace ostrel_fuzz
