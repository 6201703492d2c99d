/*
 * Puts files into the blob store, from a path or from bytes, and gives back the record the page is
 * shown. The store is looked up in the shared state on each call, so an ingest object may be made
 * before the store is there and answers an error until then. Separately, a gate decides by the set
 * of dropped paths whether a path may be ingested at all.
 */
#include "shell/file_ingest.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace shell {

namespace {

// Passes an error through unchanged, so both ingest methods report failures in the backend's own
// words.
std::expected<FileRecord, std::string> record_of(std::expected<backend::files::FileMeta, std::string> meta) {
  if (!meta) return std::unexpected(std::move(meta.error()));
  return FileRecord{std::move(meta->hash), std::move(meta->name), std::move(meta->type), meta->size};
}

class StoreIngest final : public FileIngest {
 public:
  explicit StoreIngest(std::shared_ptr<ManagedState> state) : state_(std::move(state)) {}

  std::expected<FileRecord, std::string> ingest_path(const std::string& path) override {
    auto files = files_();
    if (!files) return std::unexpected(std::string("file store not available yet"));
    return record_of(backend::files::ingest_path(*files, path));
  }
  std::expected<FileRecord, std::string> ingest_bytes(std::vector<std::uint8_t> bytes, std::string name,
                                                      std::string type) override {
    auto files = files_();
    if (!files) return std::unexpected(std::string("file store not available yet"));
    return record_of(backend::files::ingest_bytes(*files, bytes, name, type));
  }

 private:
  std::shared_ptr<backend::files::AppFiles> files_() const {
    auto files = state_->get<backend::files::AppFiles>();
    // Null unless the files object exists and already has its store, so one null check in the
    // callers covers both stages of start-up.
    return files && files->find_store() ? files : nullptr;
  }
  std::shared_ptr<ManagedState> state_;
};

// Shares the set with whoever fills it, so paths dropped after the gate was made count as well.
class DroppedPathsGate final : public backend::files::IngestGate {
 public:
  explicit DroppedPathsGate(std::shared_ptr<app_base::IngestAllowSet> dropped) : dropped_(std::move(dropped)) {}
  std::optional<std::string> refuse(const std::filesystem::path& path) const override {
    // No value means the path may go ahead; a text is the refusal. The lookup is fixed to the
    // label "main", so paths recorded for another window do not count.
    if (dropped_->take("main", path.string())) return std::nullopt;
    return fmt::format("file.ingest: {} was not dropped on this window", path.string());
  }

 private:
  std::shared_ptr<app_base::IngestAllowSet> dropped_;
};

}  // namespace

std::shared_ptr<FileIngest> store_ingest(std::shared_ptr<ManagedState> state) {
  return std::make_shared<StoreIngest>(std::move(state));
}

std::shared_ptr<const backend::files::IngestGate> dropped_paths_gate(std::shared_ptr<app_base::IngestAllowSet> dropped) {
  return std::make_shared<DroppedPathsGate>(std::move(dropped));
}

}  // namespace shell
