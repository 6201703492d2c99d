// The argument decoding of the store peer methods given any CBOR: what each
// accepts has the shape the handlers rely on.
#include "backend/lending/store_methods.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
using namespace ostrel_backend::lending;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!args) return 0;
  const bool array = args->is_array();
  if (auto begin = begin_args(*args)) {
    FUZZ_CHECK(array && begin->hash.size() == 32);
    FUZZ_CHECK(args->as_array()[1].if_u64() == begin->size);
  }
  if (auto chunk = chunk_args(*args)) {
    FUZZ_CHECK(array && chunk->bytes == args->as_array()[1].if_bytes());
  }
  if (auto id = id_arg(*args)) FUZZ_CHECK(array && !args->as_array().empty());
  if (auto hash = hash_arg(*args)) FUZZ_CHECK(array && hash->size() == 32 && *hash == args->as_array()[0].as_bytes());
  return 0;
}
