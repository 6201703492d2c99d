// Update operators as apps and peers send them: the input is a document
// (one CBOR item) followed by an update map (the next item). A parsed
// update survives its map form unchanged (byte for byte), and applying it
// to the document leaves the input untouched; an update made only of operators that set a
// state (not $inc, $push, $delete, $restore, nor a NaN added to a set)
// gives the same document when applied a second time.
#include <algorithm>
#include <cmath>

#include "common/fuzz/fuzz.h"
#include "document-store/operators.h"

namespace ds = document_store;
namespace cb = common::cbor;

namespace {

bool holds_nan(const cb::Value& v) {
  if (v.is_float()) return std::isnan(v.as_float());
  if (const cb::Array* a = v.if_array()) return std::ranges::any_of(*a, holds_nan);
  if (const cb::Map* m = v.if_map()) {
    return std::ranges::any_of(*m, [](const cb::Entry& e) { return holds_nan(e.first) || holds_nan(e.second); });
  }
  if (v.is_tag()) return holds_nan(v.as_tag().inner());
  return false;
}

// A NaN equals nothing, itself included, so $addToSet appends it again
// each time: such an update does not settle.
bool settles(const ds::Update& u) {
  if (!u.inc.empty() || !u.push.empty() || u.delete_ || u.restore) return false;
  const cb::Value map_form = u.to_cbor_map();
  const cb::Value* add = map_form.find("$addToSet");
  return add == nullptr || !holds_nan(*add);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto doc_item = cb::decode_prefix(in);
  if (!doc_item) return 0;
  auto update_item = cb::decode(in.subspan(doc_item->second));
  if (!update_item) return 0;

  auto update = ds::Update::from_cbor_map(*update_item);
  if (!update) return 0;
  const cb::Value map_form = update->to_cbor_map();
  auto reparsed = ds::Update::from_cbor_map(map_form);
  // Compared as bytes: a NaN the update sets is never equal to itself.
  FUZZ_CHECK(reparsed.has_value() && cb::encode(reparsed->to_cbor_map()) == cb::encode(map_form));

  auto doc = ds::Document::from_value(std::move(doc_item->first));
  if (!doc) return 0;
  const cb::Bytes before = cb::encode(doc->value());
  auto once = ds::apply(*doc, *update);
  FUZZ_CHECK(cb::encode(doc->value()) == before);
  if (!once || !*once || !settles(*update)) return 0;
  auto twice = ds::apply(**once, *update);
  FUZZ_CHECK(twice.has_value() && twice->has_value());
  FUZZ_CHECK(cb::encode((*twice)->value()) == cb::encode((*once)->value()));
  return 0;
}
