// A backup file ("QBK1", extension qbk): the file header, the key-slot
// header that wraps the backup's own file master, and the encrypted record
// stream. BackupWriter writes one; BackupReader reads one back.
//
// File header (12 bytes): "QBK1" | version 1 | chunk_log2 16 | 2 reserved
// bytes | n, the key-slot header's length (32-bit little-endian, at most
// 65,536); then the n bytes of the key-slot header (the vault's key-slot
// CBOR) and the stream. The header digest covers all 12 + n bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "backup/error.h"
#include "backup/io.h"
#include "backup/records.h"
#include "backup/stream.h"
#include "keyslots/keyslots.h"
#include "keyslots/master.h"

namespace backup {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'B', 'K', '1'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kChunkLog2 = 16;
inline constexpr std::uint32_t kMaxKeySlotHeader = 65536;

// A backup's key slots: a fresh detached set and file master, with slot 1
// under the backup key and slot 2 under the app master's "backup-slot-v1".
std::expected<std::pair<keyslots::KeySlots, keyslots::Master>, Error> backup_key_slots(
    std::span<const std::uint8_t, 32> backup_key, const keyslots::Master& app_master);

// One record's tag and body.
std::expected<std::pair<std::uint8_t, Bytes>, Error> read_record(StreamDec& dec, Source& source);

// The sections a writer's entries go to.
enum class EntrySection : std::uint8_t { Identity = 2, Ds = 3 };

class BackupWriter {
 public:
  // Writes both headers and the Meta record to `sink`, which must outlive
  // the writer.
  static std::expected<BackupWriter, Error> create(Sink& sink, const keyslots::KeySlots& slots,
                                                   const keyslots::Master& file_master, const Meta& meta);

  std::expected<void, Error> write_entry(EntrySection section, const EntryRecord& entry);
  // The record, then exactly `file.size` bytes from `content`.
  std::expected<void, Error> write_file(const FileRecord& file, Source& content);
  // Checks the counts against Meta's totals, writes End, seals the last
  // chunk and flushes the sink. The writer is spent afterwards.
  std::expected<Summary, Error> finish() &&;

 private:
  BackupWriter(Sink& sink, std::unique_ptr<StreamEnc> enc, Totals announced)
      : sink_(&sink), enc_(std::move(enc)), announced_(announced) {}
  std::expected<void, Error> enter(BackupSection section);
  std::expected<void, Error> write_record(BackupSection section, const Bytes& body);

  Sink* sink_;
  std::unique_ptr<StreamEnc> enc_;
  BackupSection section_ = BackupSection::Meta;
  Summary written_;
  Totals announced_;
};

// What next_record yields.
struct BackupRecord {
  enum class Kind { Identity, Ds, File, End, None };
  Kind kind = Kind::None;
  EntryRecord entry;  // Identity, Ds
  FileRecord file;    // File
  Summary summary;    // End
};

class BackupReader {
 public:
  // Checks both headers, unlocks the file master with the backup key and
  // reads Meta. `source` must outlive the reader.
  static std::expected<BackupReader, Error> open(Source& source, std::span<const std::uint8_t, 32> backup_key);

  const Meta& meta() const { return meta_; }
  const Summary& counted() const { return counted_; }

  // The next record; content a caller left unread is skipped first. After
  // End, None every time.
  std::expected<BackupRecord, Error> next_record();

 private:
  friend class FileBodyReader;
  BackupReader(Source& source, std::unique_ptr<StreamDec> dec, Meta meta)
      : source_(&source), dec_(std::move(dec)), meta_(std::move(meta)) {}

  Source* source_;
  std::unique_ptr<StreamDec> dec_;
  Meta meta_;
  std::uint8_t last_tag_ = static_cast<std::uint8_t>(BackupSection::Meta);
  Summary counted_;
  std::uint64_t unread_ = 0;  // content bytes of the last File record
  common::crypto::SecretBytes scratch_;  // where skipped content is decrypted to
  bool end_seen_ = false;
};

// The content of the File record the reader returned last, as a byte source.
// A damaged backup reads as an error marked invalid_data, with the backup
// error's text.
class FileBodyReader : public Source {
 public:
  explicit FileBodyReader(BackupReader& reader) : reader_(&reader) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  BackupReader* reader_;
};

}  // namespace backup
