// The record stream of a backup: the input is sealed as the stream under
// valid headers and the fixed key, so every input reaches the record layer
// and the body decoders.
#include "backup/fuzz/read_all.h"
#include "backup/testing/fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const backup::testing::SealedHeader header = backup::testing::make_header(backup::fuzz::fixed_key());
  backup::fuzz::read_all(backup::testing::seal(header, std::span<const std::uint8_t>(data, size)));
  return 0;
}
