// The key-slot header, as keyslots.cbor and backup files hold it. What
// decodes encodes to bytes that decode to the same header, and those bytes
// are the writer's own form (encoding them again gives them back). Every
// slot's associated data can be built.
#include "common/fuzz/fuzz.h"
#include "keyslots/format.h"

namespace fmt_ = keyslots::format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = fmt_::Header::decode(std::span<const std::uint8_t>(data, size));
  if (!header) return 0;
  const fmt_::Bytes bytes = header->encode();
  auto again = fmt_::Header::decode(bytes);
  FUZZ_CHECK(again.has_value() && *again == *header);
  FUZZ_CHECK(again->encode() == bytes);
  for (const fmt_::Slot& slot : header->slots) {
    FUZZ_CHECK(!fmt_::slot_aad(*header, slot.id, slot.kind).empty());
  }
  return 0;
}
