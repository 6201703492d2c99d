// A lender's store.list answer given any CBOR: an array gives the maps with
// a byte-string hash, newest first; anything else the one error.
#include "backend/lending/remote_backup.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
using namespace ostrel_backend::lending;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!answer) return 0;
  auto listed = read_lender_list(*answer);
  if (!answer->is_array()) {
    FUZZ_CHECK(!listed && listed.error() == "store.list: not an array");
    return 0;
  }
  FUZZ_CHECK(listed.has_value() && listed->size() <= answer->as_array().size());
  for (std::size_t i = 1; i < listed->size(); ++i) FUZZ_CHECK((*listed)[i - 1].time >= (*listed)[i].time);
  return 0;
}
