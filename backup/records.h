// The records inside a backup's stream. Each record is framed as a tag byte,
// a 32-bit little-endian body length and the body, one CBOR map. The order
// is one Meta, Identity records, Ds records, File records (each followed by
// its content bytes), one End.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

using Bytes = std::vector<std::uint8_t>;

// A record's tag.
enum class BackupSection : std::uint8_t { Meta = 1, Identity = 2, Ds = 3, File = 4, End = 5 };

// "Meta", "Identity", "Ds", "File", "End"; "unknown" for any other tag.
std::string_view section_name(std::uint8_t tag);

// The largest record body a reader accepts: 64 MiB.
inline constexpr std::uint32_t kMaxRecord = 64u << 20;

// What the writer announces in Meta.
struct Totals {
  std::uint64_t ds = 0;
  std::uint64_t ds_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t file_bytes = 0;
  bool operator==(const Totals&) const = default;
  // Totals { ds: 2, ds_bytes: 910, files: 1, file_bytes: 5120 }
  std::string text() const;
};

struct Meta {
  std::string app;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch
  std::uint64_t cursor = 0;      // the largest received_at among the Ds records
  Totals totals;
  bool operator==(const Meta&) const = default;
};

// The body of an Identity or a Ds record.
struct EntryRecord {
  Bytes luid;
  Bytes item;  // one logged document version in sync-item CBOR form
  bool operator==(const EntryRecord&) const = default;
};

struct FileRecord {
  Bytes hash;  // SHA-256 of the content
  std::string name;
  std::string mime;
  std::uint64_t size = 0;  // the number of content bytes after the record
  bool operator==(const FileRecord&) const = default;
};

// The counts of the End record.
struct Summary {
  std::uint64_t identities = 0;
  std::uint64_t ds = 0;
  std::uint64_t files = 0;
  std::uint64_t file_bytes = 0;
  bool operator==(const Summary&) const = default;
  // Summary { identities: 0, ds: 2, files: 1, file_bytes: 5120 }
  std::string text() const;
};

// Bodies as writers encode them: definite maps, keys in the listed order.
Bytes encode_body(const Meta& m);
Bytes encode_body(const EntryRecord& e);
Bytes encode_body(const FileRecord& f);
Bytes encode_body(const Summary& s);

// Strict decoding: keys in any order, unknown keys skipped; a missing or
// repeated key or a value of the wrong type fails with the decoder's text
// ("missing field `app`", "duplicate field `ds`", "invalid type: ...,
// expected u64").
std::expected<Meta, std::string> decode_meta(std::span<const std::uint8_t> body);
std::expected<EntryRecord, std::string> decode_entry(std::span<const std::uint8_t> body);
std::expected<FileRecord, std::string> decode_file(std::span<const std::uint8_t> body);
std::expected<Summary, std::string> decode_summary(std::span<const std::uint8_t> body);

// The 5 frame bytes of a record.
std::array<std::uint8_t, 5> frame(BackupSection tag, std::uint32_t body_len);

}  // namespace backup
