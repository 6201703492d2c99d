/*
 * Turns backup records into CBOR bodies and back, and builds the 5-byte frame that precedes a
 * body. Each encode_body overload writes a map head with a fixed pair count and then exactly that
 * many keys and values. Each decoder runs the other way: parse yields a CBOR value, Fields picks
 * out the expected keys, and field reads them one by one until the first fault. A key added to a
 * record therefore has to go into the struct, the pair count, the encoder and the decoder's key
 * list and reads.
 */
#include "backup/records.h"

#include <fmt/format.h>

#include "backup/internal/body.h"
#include "backup/text.h"
#include "common/cbor.h"

namespace backup {

namespace cbor = common::cbor;
using body::Fields;
using body::Read;
using body::Value;

// Takes the raw byte rather than the enum, so a tag read from a damaged stream can still be named
// in a message. The numbers must stay equal to those of BackupSection.
std::string_view section_name(std::uint8_t tag) {
  switch (tag) {
    case 1:
      return "Meta";
    case 2:
      return "Identity";
    case 3:
      return "Ds";
    case 4:
      return "File";
    case 5:
      return "End";
    default:
      return "unknown";
  }
}

std::string Totals::text() const {
  return text::pair_list("Totals", {{"ds", std::to_string(ds)},
                                    {"ds_bytes", std::to_string(ds_bytes)},
                                    {"files", std::to_string(files)},
                                    {"file_bytes", std::to_string(file_bytes)}});
}

std::string Summary::text() const {
  return text::pair_list("Summary", {{"identities", std::to_string(identities)},
                                     {"ds", std::to_string(ds)},
                                     {"files", std::to_string(files)},
                                     {"file_bytes", std::to_string(file_bytes)}});
}

// The length is written lowest byte first by shifts, so the host's byte order plays no part: a Ds
// body of 300 bytes (0x12c) gives 3, 0x2c, 0x01, 0, 0.
std::array<std::uint8_t, 5> frame(BackupSection tag, std::uint32_t body_len) {
  return {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(body_len),
          static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len >> 16),
          static_cast<std::uint8_t>(body_len >> 24)};
}

// ---- Encoding --------------------------------------------------------------

namespace {

// The head of a definite map carries the number of key/value pairs, not of items. It must match
// what is appended afterwards, or a decoder takes too few entries or runs into whatever follows.
void map_head(Bytes& out, std::uint64_t entries) { cbor::append_head(out, cbor::kMap, entries); }
void key(Bytes& out, std::string_view k) { cbor::append_text(out, k); }
// An unsigned integer in CBOR is only a head whose argument is the value, so no payload follows.
void uint(Bytes& out, std::uint64_t v) { cbor::append_head(out, cbor::kUnsigned, v); }

// Appends to the caller's buffer instead of returning its own, because the totals are a map nested
// as one value inside the Meta body.
void append_totals(Bytes& out, const Totals& t) {
  map_head(out, 4);
  key(out, "ds");
  uint(out, t.ds);
  key(out, "ds_bytes");
  uint(out, t.ds_bytes);
  key(out, "files");
  uint(out, t.files);
  key(out, "file_bytes");
  uint(out, t.file_bytes);
}

}  // namespace

Bytes encode_body(const Meta& m) {
  Bytes out;
  map_head(out, 4);
  key(out, "app");
  cbor::append_text(out, m.app);
  key(out, "created_at");
  uint(out, m.created_at);
  key(out, "cursor");
  uint(out, m.cursor);
  key(out, "totals");
  append_totals(out, m.totals);
  return out;
}

// The item is already encoded CBOR and goes in as an opaque byte string. Reading it back takes two
// steps: decode_entry returns the bytes, and decode_ds_item decodes what they hold.
Bytes encode_body(const EntryRecord& e) {
  Bytes out;
  map_head(out, 2);
  key(out, "luid");
  cbor::append_bytes(out, e.luid);
  key(out, "item");
  cbor::append_bytes(out, e.item);
  return out;
}

Bytes encode_body(const FileRecord& f) {
  Bytes out;
  map_head(out, 4);
  key(out, "hash");
  cbor::append_bytes(out, f.hash);
  key(out, "name");
  cbor::append_text(out, f.name);
  key(out, "mime");
  cbor::append_text(out, f.mime);
  key(out, "size");
  uint(out, f.size);
  return out;
}

Bytes encode_body(const Summary& s) {
  Bytes out;
  map_head(out, 4);
  key(out, "identities");
  uint(out, s.identities);
  key(out, "ds");
  uint(out, s.ds);
  key(out, "files");
  uint(out, s.files);
  key(out, "file_bytes");
  uint(out, s.file_bytes);
  return out;
}

// ---- Decoding --------------------------------------------------------------

namespace {

// Reads one field into `out`; false (with the text in `err`) on a fault.
template <typename T, typename F>
bool field(const Fields& f, std::string_view name, F read, T& out, std::string& err) {
  auto v = f.need(name);
  if (!v) {
    err = v.error();
    return false;
  }
  // The first dereference unwraps the expected, the second the pointer to the value inside.
  auto r = read(**v);
  if (!r) {
    err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

// Has the shape of a body reader, so decode_meta can hand it to field for the nested "totals" map.
Read<Totals> read_totals(const Value& v) {
  auto f = Fields::of(v, "struct Totals", {"ds", "ds_bytes", "files", "file_bytes"});
  if (!f) return std::unexpected(f.error());
  Totals t;
  std::string err;
  if (!field(*f, "ds", body::read_u64, t.ds, err) || !field(*f, "ds_bytes", body::read_u64, t.ds_bytes, err) ||
      !field(*f, "files", body::read_u64, t.files, err) ||
      !field(*f, "file_bytes", body::read_u64, t.file_bytes, err)) {
    return std::unexpected(err);
  }
  return t;
}

// Reduces the CBOR decoder's error to its message, the only part the decoders below pass on.
Read<Value> parse(std::span<const std::uint8_t> body) {
  auto v = cbor::decode(body);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

}  // namespace

std::expected<Meta, std::string> decode_meta(std::span<const std::uint8_t> bytes) {
  auto v = parse(bytes);
  if (!v) return std::unexpected(v.error());
  auto f = Fields::of(*v, "struct Meta", {"app", "created_at", "cursor", "totals"});
  if (!f) return std::unexpected(f.error());
  Meta m;
  std::string err;
  if (!field(*f, "app", body::read_text, m.app, err) || !field(*f, "created_at", body::read_u64, m.created_at, err) ||
      !field(*f, "cursor", body::read_u64, m.cursor, err) || !field(*f, "totals", read_totals, m.totals, err)) {
    return std::unexpected(err);
  }
  return m;
}

std::expected<EntryRecord, std::string> decode_entry(std::span<const std::uint8_t> bytes) {
  auto v = parse(bytes);
  if (!v) return std::unexpected(v.error());
  auto f = Fields::of(*v, "struct EntryRecord", {"luid", "item"});
  if (!f) return std::unexpected(f.error());
  EntryRecord e;
  std::string err;
  if (!field(*f, "luid", body::read_bytes, e.luid, err) || !field(*f, "item", body::read_bytes, e.item, err)) {
    return std::unexpected(err);
  }
  return e;
}

// The size is just the number the record states; the content bytes come after the body in the
// stream and are not looked at here.
std::expected<FileRecord, std::string> decode_file(std::span<const std::uint8_t> bytes) {
  auto v = parse(bytes);
  if (!v) return std::unexpected(v.error());
  auto f = Fields::of(*v, "struct FileRecord", {"hash", "name", "mime", "size"});
  if (!f) return std::unexpected(f.error());
  FileRecord r;
  std::string err;
  if (!field(*f, "hash", body::read_bytes, r.hash, err) || !field(*f, "name", body::read_text, r.name, err) ||
      !field(*f, "mime", body::read_text, r.mime, err) || !field(*f, "size", body::read_u64, r.size, err)) {
    return std::unexpected(err);
  }
  return r;
}

std::expected<Summary, std::string> decode_summary(std::span<const std::uint8_t> bytes) {
  auto v = parse(bytes);
  if (!v) return std::unexpected(v.error());
  auto f = Fields::of(*v, "struct Summary", {"identities", "ds", "files", "file_bytes"});
  if (!f) return std::unexpected(f.error());
  Summary s;
  std::string err;
  if (!field(*f, "identities", body::read_u64, s.identities, err) || !field(*f, "ds", body::read_u64, s.ds, err) ||
      !field(*f, "files", body::read_u64, s.files, err) ||
      !field(*f, "file_bytes", body::read_u64, s.file_bytes, err)) {
    return std::unexpected(err);
  }
  return s;
}

}  // namespace backup
