// A peer's sync answer and request args: one CBOR item, read as a page of
// sync items and as the args of each peer method. Items the reader accepts
// survive their own encoding unchanged, and a page cut from them reads back
// as their front.
#include <algorithm>

#include "common/fuzz/fuzz.h"
#include "sdk/sync_protocol.h"

namespace cb = common::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  (void)sdk::parse_discover_args(*value);
  (void)sdk::parse_pull_args(*value);
  (void)sdk::parse_find_args(*value);

  auto page = sdk::decode_sync_page(*value);
  if (!page) return 0;
  auto again = sdk::decode_sync_items(sdk::encode_sync_items(page->items));
  FUZZ_CHECK(again && *again == page->items);

  auto cut = sdk::decode_sync_page(sdk::encode_sync_page(page->items, 256));
  FUZZ_CHECK(cut && cut->items.size() <= page->items.size());
  FUZZ_CHECK(std::equal(cut->items.begin(), cut->items.end(), page->items.begin()));
  FUZZ_CHECK(cut->more == (cut->items.size() < page->items.size()));
  return 0;
}
