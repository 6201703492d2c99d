#include "document-store/internal/render_flat.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace document_store {
namespace {

// Bookkeeping that the row either leaves out or carries in its own form.
constexpr std::array<std::string_view, 10> kNotRendered = {
    "_id", "root", "prev", "time", "luid", "_type", "signed", "update", "createdAt", "updatedAt"};

// Only text keys reach a row: a JSON row could not hold any other.
bool rendered(const cbor::Value& key) {
  if (!key.is_text()) return false;
  return std::find(kNotRendered.begin(), kNotRendered.end(), key.as_text()) == kNotRendered.end();
}

void append_time(cbor::Map& row, const RenderKey& setting, std::string_view standard, std::uint64_t time) {
  switch (setting.kind) {
    case RenderKey::Kind::Default: row.emplace_back(cbor::Value(standard), cbor::Value(time)); return;
    case RenderKey::Kind::Named: row.emplace_back(cbor::Value(setting.name), cbor::Value(time)); return;
    case RenderKey::Kind::Omitted: return;
  }
}

}  // namespace

cbor::Value render_flat(const Document& doc, const RenderKey& created_key, const RenderKey& updated_key,
                        std::uint64_t update_time, std::span<const std::uint8_t> luid) {
  const cbor::Map& entries = doc.entries();
  cbor::Map row;
  row.reserve(entries.size() + 3);
  for (const auto& entry : entries) {
    if (rendered(entry.first)) row.push_back(entry);
  }
  append_time(row, created_key, "createdAt", doc.time().value_or(0));
  append_time(row, updated_key, "updatedAt", update_time);
  row.emplace_back(cbor::Value("luid"), cbor::Value::bytes(luid));
  return cbor::Value(std::move(row));
}

}  // namespace document_store
