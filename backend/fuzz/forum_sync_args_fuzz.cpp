// The arguments of a peer's `forum.sync` request, as CBOR bytes. A request
// is taken only with a 32-byte byte string first; its since is the second
// element when that is an unsigned 64-bit integer, else 0.
#include "backend/forums/sync.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace forums = ostrel_backend::forums;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!args) return 0;
  const auto read = forums::read_sync_args(*args);
  const cb::Array* list = args->if_array();
  if (!read) {
    FUZZ_CHECK(!list || list->empty() || !(*list)[0].is_bytes() || (*list)[0].as_bytes().size() != 32);
    return 0;
  }
  FUZZ_CHECK(list && !list->empty() && (*list)[0].is_bytes());
  FUZZ_CHECK(std::equal(read->forum.bytes().begin(), read->forum.bytes().end(), (*list)[0].as_bytes().begin()));
  if (read->since != 0) {
    FUZZ_CHECK(list->size() > 1 && (*list)[1].kind() == cb::Value::Kind::Integer);
    FUZZ_CHECK((*list)[1].as_integer() == static_cast<cb::i128>(read->since));
  }
  return 0;
}
