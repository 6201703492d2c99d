// The strict decoder of a Ds record's item. Whatever it accepts encodes
// back into an item it decodes to the same version.
#include "backup/restore.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = backup::decode_ds_item(std::span<const std::uint8_t>(data, size));
  if (!item) return 0;
  auto again = backup::decode_ds_item(document_store::encode_sync_item(*item));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *item);
  return 0;
}
