/*
 * Lets backups read from and write to the blob store, turning the raw hash bytes of backup records
 * into the hex text the store takes and back. An export lists the blobs and reads them through a
 * BlobSource; a restore copies a source through a fixed buffer into an ingest, and the blob gets
 * its name only once its hash matches the record.
 */
#include "backend/files/backup_files.h"

#include <array>

#include "common/hex.h"

namespace backend::files {

namespace {

// A blob's plaintext as a backup byte source.
class BlobSource final : public backup::Source {
 public:
  explicit BlobSource(filecrypt::ContainerReader reader) : reader_(std::move(reader)) {}
  std::expected<std::size_t, backup::IoError> read(std::span<std::uint8_t> out) override {
    auto n = reader_.read(out);
    if (!n) return std::unexpected(backup::IoError{n.error().message()});
    return *n;
  }

 private:
  filecrypt::ContainerReader reader_;
};

constexpr std::size_t kCopyBuffer = 8192;

}  // namespace

std::vector<backup::FileRecord> BlobBackupFiles::list() const {
  std::vector<backup::FileRecord> out;
  for (FileMeta& meta : store_->list_held()) {
    auto hash = common::hex_decode(meta.hash);
    // A hash that does not decode leaves its entry out rather than ending the listing.
    if (!hash) continue;
    out.push_back(backup::FileRecord{std::move(*hash), std::move(meta.name), std::move(meta.type), meta.size});
  }
  return out;
}

std::expected<std::unique_ptr<backup::Source>, std::string> BlobBackupFiles::open(
    std::span<const std::uint8_t> hash) const {
  auto reader = store_->open(common::hex_encode(hash));
  if (!reader) return std::unexpected(reader.error());
  return std::make_unique<BlobSource>(std::move(*reader));
}

bool BlobBackupFiles::has(std::span<const std::uint8_t> hash) const {
  return hash.size() == 32 && store_->has(common::hex_encode(hash));
}

void BlobBackupFiles::keep_record(const backup::FileRecord& record) const {
  if (record.hash.size() != 32) return;
  (void)store_->record_if_missing(FileMeta{common::hex_encode(record.hash), record.name, record.mime, record.size});
}

std::expected<void, std::string> BlobBackupFiles::ingest(const backup::FileRecord& record,
                                                         backup::Source& content) const {
  // An early return below destroys the ingest, whose destructor removes the temporary file.
  auto ingest = store_->begin();
  if (!ingest) return std::unexpected(ingest.error());
  std::array<std::uint8_t, kCopyBuffer> buf;
  for (;;) {
    // The sources retry reads interrupted by a signal themselves.
    auto n = content.read(buf);
    if (!n) return std::unexpected("restore file: " + n.error().text);
    // Zero bytes mark the end; an empty source goes straight to finish with nothing written.
    if (*n == 0) break;
    if (auto w = ingest->write_all(std::span<const std::uint8_t>(buf.data(), *n)); !w) {
      return std::unexpected("restore file: " + w.error());
    }
  }
  // The record's hash is the expected one, so differing content is refused with "hash mismatch"
  // and no blob is added.
  auto done = std::move(*ingest).finish(record.name, record.mime, common::hex_encode(record.hash));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace backend::files
