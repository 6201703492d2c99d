// The missing-attachment scan: every file that a document in the rendered
// tables refers to (an object with a media `type` and a `hash` {"__buf":
// hex}) and that the blob store lacks is queued for download.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-base/start.h"
#include "backend/transfer/state.h"

namespace ostrel_backend::transfer {

// The types whose rendered tables are scanned, in order.
const std::vector<std::string_view>& scanned_types();

// What a file reference says of its file besides the hash.
struct FileReference {
  std::string name;  // empty when the reference has none
  std::string type;
};
// Referenced files by hash; the first reference met names each.
using FileReferences = std::map<std::string, FileReference>;

// Adds the hash of every file reference in `value`, at any depth.
void collect_file_hashes(const nlohmann::json& value, FileReferences& found);

// Reads the scanned tables under the connection's lock, then queues every
// referenced hash the store lacks ("[transfer] auto-enqueued {} missing
// attachment(s)" when any). Tables missing and rows unreadable are skipped.
// With `keep_records`, a referenced file held without its sidecar (a crash
// between the two, before ingests wrote the sidecar first) gets one with
// the reference's name and type ("[transfer] recorded {} held file(s)
// that had no record").
void enqueue_missing_attachments(app_base::RenderedDb& rendered, TransferState& state, bool keep_records = false);

// Where start-up puts the transfer state once the service runs; the sweep
// after each changing pull scans only once it is there.
class TransferCell {
 public:
  void set(std::shared_ptr<TransferState> state);
  std::shared_ptr<TransferState> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TransferState> state_;
};

}  // namespace ostrel_backend::transfer
