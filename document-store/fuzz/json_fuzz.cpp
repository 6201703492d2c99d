// The JSON form of documents, as apps send it. What parses is rendered back
// to JSON text that parses to the same value and renders to the same text:
// the form is a fixed point after one pass (numbers, key order and repeated
// keys settle on the first). The text reader answers as the JSON library's
// parse followed by json_to_cbor does, and reading a few entries as reading
// the whole and leaving the others out.
#include <algorithm>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "document-store/internal/json.h"

namespace ds = document_store;

namespace {

bool same(const std::expected<ds::cbor::Value, ds::JsonError>& a, const std::expected<ds::cbor::Value, ds::JsonError>& b) {
  if (a.has_value() != b.has_value()) return false;
  // As encoded bytes, so that float bits (-0.0) count.
  return a ? common::cbor::encode(*a) == common::cbor::encode(*b) : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ds::json_string_to_cbor(text);

  std::expected<ds::cbor::Value, ds::JsonError> library;
  try {
    library = ds::json_to_cbor(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    library = std::unexpected(ds::JsonError{ds::JsonError::Kind::Json, e.what()});
  }
  FUZZ_CHECK(same(value, library));

  static constexpr std::string_view kKeys[] = {"__buf", "a", "forum", "post"};
  auto filtered = value;
  if (filtered && filtered->is_map()) {
    std::erase_if(filtered->as_map(), [](const ds::cbor::Entry& e) {
      return std::ranges::find(kKeys, e.first.as_text()) == std::end(kKeys);
    });
  }
  FUZZ_CHECK(same(ds::json_string_entries_to_cbor(text, kKeys), filtered));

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
