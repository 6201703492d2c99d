// A backup file as read from disk: any bytes, opened under a fixed key.
#include "backup/fuzz/read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  backup::fuzz::read_all(std::span<const std::uint8_t>(data, size));
  return 0;
}
