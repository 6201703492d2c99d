// The reader of the `lending` setting given any CBOR: it keeps only text
// keys of the map with quotas of 1 .. 2^64-1.
#include "backend/lending/lending.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
using namespace ostrel_backend::lending;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto setting = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!setting) return 0;
  const Grants grants = grants_from(*setting);
  if (!setting->is_map()) FUZZ_CHECK(grants.empty());
  for (const auto& [key, quota] : grants) {
    FUZZ_CHECK(quota > 0);
    bool found = false;
    for (const auto& [k, v] : setting->as_map()) found = found || (k.is_text() && k.as_text() == key);
    FUZZ_CHECK(found);
  }
  return 0;
}
