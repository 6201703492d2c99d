// The blob store as the file source and sink of backups: exports read the
// stored files through it, restores put files back through it.
#pragma once

#include <memory>

#include "backend/files/blob_store.h"
#include "backup/files.h"

namespace backend::files {

class BlobBackupFiles final : public backup::BackupFiles {
 public:
  explicit BlobBackupFiles(std::shared_ptr<const BlobStore> store) : store_(std::move(store)) {}

  // Every blob whose header reads, with the header's hash and length and
  // its sidecar's name and type (list_held): a blob whose sidecar a crash
  // took is backed up all the same.
  std::vector<backup::FileRecord> list() const override;
  // open's errors: "invalid hash", "open blob: {}".
  std::expected<std::unique_ptr<backup::Source>, std::string> open(std::span<const std::uint8_t> hash) const override;
  bool has(std::span<const std::uint8_t> hash) const override;
  // A held blob without a sidecar takes the record's name and type.
  void keep_record(const backup::FileRecord& record) const override;
  // begin's and finish's errors, or "restore file: {}" when reading the
  // content or writing it fails. The record's size is not consulted.
  std::expected<void, std::string> ingest(const backup::FileRecord& record, backup::Source& content) const override;

 private:
  std::shared_ptr<const BlobStore> store_;
};

}  // namespace backend::files
