// The sidecar's JSON as read back from disk: whatever the text, the reader
// never throws, and what it accepts writes back to JSON that reads the same.
#include "backend/files/blob_store.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = backend::files::meta_from_json(text);
  if (!meta) return 0;
  auto again = backend::files::meta_to_json(*meta);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(backend::files::meta_from_json(*again) == meta);
  return 0;
}
