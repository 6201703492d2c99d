/*
 * Finds the files that rendered documents name and settles each against the blob store: a missing
 * one is queued for download, a held one can be given a record. collect_file_hashes gathers the
 * references of one document into a map shared by the whole scan, so a file named many times is
 * handled once. TransferCell hands a TransferState between threads under a mutex.
 */
#include "backend/transfer/scan.h"

#include <fmt/format.h>

#include "backend/transfer/file_refs.h"
#include "common/log.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend::transfer {

const std::vector<std::string_view>& scanned_types() {
  static const std::vector<std::string_view> kTypes = {"profile",  "discussion", "comment",  "channel",
                                                       "videoPost", "album",     "playlist", "presentation"};
  return kTypes;
}

void collect_file_hashes(const nlohmann::json& value, FileReferences& found) {
  for_each_json_file_ref(value, [&](const std::string& hash, const nlohmann::json& reference) {
    // The first reference to a hash wins: if "ab" is named "x.png" and later "y.png", "x.png"
    // stays. A missing or non-text name becomes empty, while the type must be present as text.
    auto name = reference.find("name");
    found.try_emplace(hash, FileReference{name != reference.end() && name->is_string() ? name->get<std::string>() : "",
                                          reference.at("type").get<std::string>()});
  });
}

void enqueue_missing_attachments(app_base::RenderedDb& rendered, TransferState& state, bool keep_records) {
  FileReferences references;
  {
    // The database lock covers only the reading; it is released before the store and the download
    // queue are touched.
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

// Returns an owning copy, so a caller's state stays alive when set replaces it; null until one is
// set.
std::shared_ptr<TransferState> TransferCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace ostrel_backend::transfer
