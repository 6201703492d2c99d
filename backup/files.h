// Where backups take the files they export from and put the files they
// restore: the app's file store, seen through four operations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backup/io.h"
#include "backup/records.h"

namespace backup {

class BackupFiles {
 public:
  virtual ~BackupFiles() = default;

  // Every stored file, in the order the store chooses; export keeps it.
  virtual std::vector<FileRecord> list() const = 0;
  // A reader of the file's content, or an error text.
  virtual std::expected<std::unique_ptr<Source>, std::string> open(std::span<const std::uint8_t> hash) const = 0;
  virtual bool has(std::span<const std::uint8_t> hash) const = 0;
  // Called for a file `has` found held: a store that lost the file's name
  // and type (a crash between writing the file and its record) takes them
  // from the record.
  virtual void keep_record(const FileRecord& record) const = 0;
  // Stores what `content` yields under the record's name and type; the
  // content must hash to the record's hash.
  virtual std::expected<void, std::string> ingest(const FileRecord& record, Source& content) const = 0;
};

}  // namespace backup
