#include "backend/transfer/scan.h"

#include <fmt/format.h>

#include "common/log.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend::transfer {

namespace {

bool is_hex_text(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The hash of a file reference, or none.
const std::string* reference_hash(const nlohmann::json& object) {
  auto type = object.find("type");
  if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>().find('/') == std::string::npos) {
    return nullptr;
  }
  auto hash = object.find("hash");
  if (hash == object.end() || !hash->is_object()) return nullptr;
  auto buf = hash->find("__buf");
  if (buf == hash->end() || !buf->is_string()) return nullptr;
  const std::string& text = buf->get_ref<const std::string&>();
  return is_hex_text(text) ? &text : nullptr;
}

}  // namespace

const std::vector<std::string_view>& scanned_types() {
  static const std::vector<std::string_view> kTypes = {"profile",  "discussion", "comment",  "channel",
                                                       "videoPost", "album",     "playlist", "presentation"};
  return kTypes;
}

void collect_file_hashes(const nlohmann::json& value, FileReferences& found) {
  // A stack of its own rather than recursion: the depth of a document's
  // JSON is not this function's to bound.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& item = *pending.back();
    pending.pop_back();
    if (item.is_array()) {
      for (const nlohmann::json& element : item) pending.push_back(&element);
    } else if (item.is_object()) {
      if (const std::string* hash = reference_hash(item)) {
        auto name = item.find("name");
        found.try_emplace(*hash, FileReference{name != item.end() && name->is_string() ? name->get<std::string>() : "",
                                               item.at("type").get<std::string>()});
      }
      for (const auto& [key, member] : item.items()) pending.push_back(&member);
    }
  }
}

void enqueue_missing_attachments(app_base::RenderedDb& rendered, TransferState& state, bool keep_records) {
  FileReferences references;
  {
    std::lock_guard lock(rendered.lock);
    for (std::string_view type : scanned_types()) {
      // The rendered table of a type is named by the renderer's identifier.
      auto statement = rendered.conn.prepare(
          fmt::format("SELECT content FROM \"{}\"", document_store::render_sqlite::table_ident(type)));
      if (!statement) continue;
      for (;;) {
        auto more = statement->step();
        if (!more || !*more) break;
        auto content = statement->optional_text(0);
        if (!content || !*content) continue;
        nlohmann::json parsed = nlohmann::json::parse(**content, nullptr, false);
        if (parsed.is_discarded()) continue;
        collect_file_hashes(parsed, references);
      }
    }
  }
  std::size_t queued = 0;
  std::size_t recorded = 0;
  for (const auto& [hash, reference] : references) {
    if (state.store().has(hash)) {
      if (keep_records && state.store().record_if_missing({hash, reference.name, reference.type, 0})) ++recorded;
      continue;
    }
    state.enqueue(hash, 0);
    ++queued;
  }
  if (recorded > 0) common::logf("[transfer] recorded {} held file(s) that had no record", recorded);
  if (queued > 0) common::logf("[transfer] auto-enqueued {} missing attachment(s)", queued);
}

void TransferCell::set(std::shared_ptr<TransferState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::shared_ptr<TransferState> TransferCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace ostrel_backend::transfer
