// Shared by the programs that write generated seed corpora: each takes the
// module's fuzz/corpus folder and writes one file per seed into the folder
// of its entry point.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace ostrel_fuzz {

// The corpus folder named on the command line; exits with a usage line
// without one.
inline std::filesystem::path corpus_root(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module>/fuzz/corpus\n", argv[0]);
    std::exit(2);
  }
  return argv[1];
}

inline void write_seed(const std::filesystem::path& root, const std::string& target, const std::string& name,
                       std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Stops the program when a step of building a seed failed.
inline void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace ostrel_fuzz
