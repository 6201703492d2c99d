// The JSON form of documents, as apps send it. What parses is rendered back
// to JSON text that parses to the same value and renders to the same text:
// the form is a fixed point after one pass (numbers, key order and repeated
// keys settle on the first).
#include <string_view>

#include "common/fuzz/fuzz.h"
#include "document-store/internal/json.h"

namespace ds = document_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ds::json_string_to_cbor(text);
  if (!value) return 0;
  auto first = ds::cbor_to_json_string(*value);
  // A value read from JSON has text keys and no tags: it always renders.
  FUZZ_CHECK(first.has_value());
  auto again = ds::json_string_to_cbor(*first);
  FUZZ_CHECK(again.has_value());
  auto second = ds::cbor_to_json_string(*again);
  FUZZ_CHECK(second.has_value() && *second == *first);
  return 0;
}
