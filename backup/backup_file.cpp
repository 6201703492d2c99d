/*
 * Writes and reads a backup as a plain header followed by one encrypted stream of records. Each
 * record is a tag, a 32-bit length and an encoded body; a file's content follows its record with
 * no framing of its own. Sections only move forward, from Meta to End, and both sides keep running
 * counts that must agree with the totals in Meta before the backup counts as complete. Records and
 * file content are read from one decryptor position, so next_record and FileBodyReader share a
 * count of unread content bytes.
 */
#include "backup/backup_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace backup {

namespace {

// Each byte is widened before its shift, as p[3] << 24 on an int could reach the sign bit. Bytes
// 2C 01 00 00 give 0x2C + 0x100 = 300.
std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Error malformed_decode(const std::string& text) { return Error::malformed("decode: " + text); }

}  // namespace

// Both slots wrap the same new master, so either key alone opens the backup. The order of the two
// calls decides which is slot 1.
std::expected<std::pair<keyslots::KeySlots, keyslots::Master>, Error> backup_key_slots(
    std::span<const std::uint8_t, 32> backup_key, const keyslots::Master& app_master) {
  auto [slots, master] = keyslots::KeySlots::new_detached();
  if (auto r = slots.add_external_slot_with(master, backup_key); !r) {
    return std::unexpected(Error::key_slot(r.error().message()));
  }
  Key32 app_slot_key = app_master.subkey(keyslots::label::kBackupSlot);
  if (auto r = slots.add_external_slot_with(master, app_slot_key.span()); !r) {
    return std::unexpected(Error::key_slot(r.error().message()));
  }
  return std::pair<keyslots::KeySlots, keyslots::Master>(std::move(slots), std::move(master));
}

std::expected<std::pair<std::uint8_t, Bytes>, Error> read_record(StreamDec& dec, Source& source) {
  std::array<std::uint8_t, 5> head;
  if (auto r = dec.read_exact(source, head); !r) return std::unexpected(r.error());
  // Byte 0 is the tag and bytes 1 to 4 the length, which is bounded before it drives the loop. A
  // length of 0 skips the loop and gives an empty body.
  std::uint32_t len = get_u32_le(head.data() + 1);
  if (len > kMaxRecord) return std::unexpected(Error::malformed(fmt::format("record of {} bytes", len)));
  // The body is filled as the chunks verify, never sized ahead of them by
  // more than one chunk: a forged length costs no memory before it fails.
  Bytes body;
  while (body.size() < len) {
    std::size_t at = body.size();
    std::size_t n = std::min<std::size_t>(kChunk, len - at);
    body.resize(at + n);
    if (auto r = dec.read_exact(source, std::span<std::uint8_t>(body).subspan(at, n)); !r) {
      return std::unexpected(r.error());
    }
  }
  return std::pair<std::uint8_t, Bytes>(head[0], std::move(body));
}

// ---- Writer ----------------------------------------------------------------

std::expected<BackupWriter, Error> BackupWriter::create(Sink& sink, const keyslots::KeySlots& slots,
                                                        const keyslots::Master& file_master, const Meta& meta) {
  const keyslots::format::Header& ks = slots.header();
  Bytes slot_bytes = ks.encode();
  if (ks.slots.empty()) return std::unexpected(Error::usage("a backup needs at least one key slot"));
  // These 8 bytes and the 4 length bytes pushed below make the slots start at offset 12, where
  // open() expects them.
  Bytes header = {kMagic[0], kMagic[1], kMagic[2], kMagic[3], kVersion, kChunkLog2, 0, 0};
  auto n = static_cast<std::uint32_t>(slot_bytes.size());
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  header.insert(header.end(), slot_bytes.begin(), slot_bytes.end());
  if (auto r = sink.write_all(header); !r) return std::unexpected(Error::io(r.error().text));

  // The header goes out unencrypted, but its digest goes into the encryptor, and open() hands the
  // header it read to the decryptor. Both sides must therefore use the same bytes.
  auto enc = std::make_unique<StreamEnc>(stream_key(file_master), header_digest(header));
  BackupWriter w(sink, std::move(enc), meta.totals);
  // Meta needs no enter(), since section_ starts as Meta.
  if (auto r = w.write_record(BackupSection::Meta, encode_body(meta)); !r) return std::unexpected(r.error());
  return w;
}

std::expected<void, Error> BackupWriter::enter(BackupSection section) {
  // Staying in a section or skipping ahead is allowed, going back is not: after a File, an
  // Identity entry is refused. Callers check this before they write, so a refusal leaves the
  // stream as it was.
  if (section < section_) {
    return std::unexpected(Error::usage(
        fmt::format("section order is Meta, Identity, Ds, File, End (got {} after {})",
                    section_name(static_cast<std::uint8_t>(section)), section_name(static_cast<std::uint8_t>(section_)))));
  }
  section_ = section;
  return {};
}

std::expected<void, Error> BackupWriter::write_record(BackupSection section, const Bytes& body) {
  auto head = frame(section, static_cast<std::uint32_t>(body.size()));
  if (auto r = enc_->write(head, *sink_); !r) return r;
  return enc_->write(body, *sink_);
}

std::expected<void, Error> BackupWriter::write_entry(EntrySection section, const EntryRecord& entry) {
  auto s = static_cast<BackupSection>(section);
  if (auto r = enter(s); !r) return r;
  if (auto r = write_record(s, encode_body(entry)); !r) return r;
  if (s == BackupSection::Identity) {
    ++written_.identities;
  } else {
    ++written_.ds;
  }
  return {};
}

std::expected<void, Error> BackupWriter::write_file(const FileRecord& file, Source& content) {
  if (auto r = enter(BackupSection::File); !r) return r;
  if (auto r = write_record(BackupSection::File, encode_body(file)); !r) return r;
  // Content is read straight into the stream's 65,536-byte buffer.
  std::uint64_t left = file.size;
  // write_from may take less than asked, so the loop goes by what it returns. A size of 100,000
  // asks for 65,536 and, if all of it came, then for 34,464; a size of 0 reads nothing. Bytes
  // beyond the declared size stay in `content`.
  while (left > 0) {
    auto n = enc_->write_from(content, static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)), *sink_);
    if (!n) return std::unexpected(n.error());
    // The record has already promised these bytes, so the stream cannot be continued after this
    // error: a reader would take the next record for content.
    if (*n == 0) {
      return std::unexpected(Error::usage(fmt::format("file source ended {} bytes short of its declared size", left)));
    }
    left -= *n;
  }
  ++written_.files;
  written_.file_bytes += file.size;
  return {};
}

std::expected<Summary, Error> BackupWriter::finish() && {
  if (auto r = enter(BackupSection::End); !r) return std::unexpected(r.error());
  // Identities are not part of this comparison. A mismatch returns before End is written, so the
  // output lacks its closing record.
  if (written_.ds != announced_.ds || written_.files != announced_.files ||
      written_.file_bytes != announced_.file_bytes) {
    return std::unexpected(
        Error::usage(fmt::format("wrote {}, but Meta announced {}", written_.text(), announced_.text())));
  }
  if (auto r = write_record(BackupSection::End, encode_body(written_)); !r) return std::unexpected(r.error());
  // The order matters: finish seals the last chunk into the sink, and only then can flush push out
  // everything.
  if (auto r = enc_->finish(*sink_); !r) return std::unexpected(r.error());
  if (auto r = sink_->flush(); !r) return std::unexpected(Error::io(r.error().text));
  return written_;
}

// ---- Reader ----------------------------------------------------------------

std::expected<BackupReader, Error> BackupReader::open(Source& source, std::span<const std::uint8_t, 32> backup_key) {
  Bytes header(12);
  auto got = read_full(source, header);
  if (!got) return std::unexpected(Error::io(got.error().text));
  if (*got < header.size()) return std::unexpected(Error::not_a_backup());
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return std::unexpected(Error::not_a_backup());
  if (header[4] != kVersion) return std::unexpected(Error::unsupported_version(header[4]));
  if (header[5] != kChunkLog2) return std::unexpected(Error::malformed(fmt::format("chunk_log2 {}", header[5])));
  std::uint32_t n = get_u32_le(header.data() + 8);
  // The length is read before any key has been checked, so it is capped at 65,536 before the
  // buffer grows by it.
  if (n > kMaxKeySlotHeader) return std::unexpected(Error::malformed("key-slot header too large"));
  header.resize(12 + n);
  auto slot_got = read_full(source, std::span<std::uint8_t>(header).subspan(12));
  if (!slot_got || *slot_got < n) return std::unexpected(Error::truncated());

  auto ks = keyslots::format::Header::decode(std::span<const std::uint8_t>(header).subspan(12));
  if (!ks) return std::unexpected(Error::key_slot(ks.error().message()));
  auto master = keyslots::KeySlots::detached(std::move(*ks)).unlock_with_external(backup_key);
  if (!master) return std::unexpected(Error::key_slot(master.error().message()));

  // `header` now holds all 12 + n bytes, as it did in create().
  auto dec = std::make_unique<StreamDec>(*master, header);
  auto first = read_record(*dec, source);
  if (!first) return std::unexpected(first.error());
  if (first->first != static_cast<std::uint8_t>(BackupSection::Meta)) {
    return std::unexpected(Error::malformed("first record is not Meta"));
  }
  auto meta = decode_meta(first->second);
  if (!meta) return std::unexpected(malformed_decode(meta.error()));
  return BackupReader(source, std::move(dec), std::move(*meta));
}

std::expected<BackupRecord, Error> BackupReader::next_record() {
  BackupRecord out;
  if (end_seen_) return out;
  if (unread_ > 0 && scratch_.empty()) scratch_ = common::crypto::SecretBytes(kChunk);
  // Skipped content still has to be decrypted, since the next record starts right after it in the
  // same stream. Bytes FileBodyReader took are already off unread_: of a 100-byte file read up to
  // 64, 36 are skipped.
  while (unread_ > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, scratch_.size()));
    if (auto r = dec_->read_exact(*source_, scratch_.span().first(n)); !r) return std::unexpected(r.error());
    unread_ -= n;
  }
  auto rec = read_record(*dec_, *source_);
  if (!rec) return std::unexpected(rec.error());
  auto& [tag, body] = *rec;
  // Equal tags pass, as a section can hold many records. Meta is refused separately because it
  // would equal the starting value of last_tag_.
  if (tag == static_cast<std::uint8_t>(BackupSection::Meta) || tag < last_tag_) {
    return std::unexpected(Error::malformed(fmt::format("{} record after {}", section_name(tag), section_name(last_tag_))));
  }
  last_tag_ = tag;
  switch (static_cast<BackupSection>(tag)) {
    case BackupSection::Identity:
    case BackupSection::Ds: {
      if (tag == static_cast<std::uint8_t>(BackupSection::Identity)) {
        ++counted_.identities;
      } else {
        ++counted_.ds;
      }
      auto e = decode_entry(body);
      if (!e) return std::unexpected(malformed_decode(e.error()));
      out.kind = tag == static_cast<std::uint8_t>(BackupSection::Identity) ? BackupRecord::Kind::Identity
                                                                          : BackupRecord::Kind::Ds;
      out.entry = std::move(*e);
      return out;
    }
    case BackupSection::File: {
      auto f = decode_file(body);
      if (!f) return std::unexpected(malformed_decode(f.error()));
      ++counted_.files;
      counted_.file_bytes += f->size;
      unread_ = f->size;
      out.kind = BackupRecord::Kind::File;
      out.file = std::move(*f);
      return out;
    }
    case BackupSection::End: {
      auto s = decode_summary(body);
      if (!s) return std::unexpected(malformed_decode(s.error()));
      const Totals& t = meta_.totals;
      // End's totals must match those counted here, and these must match Meta's. Until this
      // passes, the records already returned may belong to an incomplete backup.
      if (*s != counted_ || counted_.ds != t.ds || counted_.files != t.files || counted_.file_bytes != t.file_bytes) {
        return std::unexpected(Error::malformed(fmt::format("End totals {} do not match the records read {} or Meta's {}",
                                                            s->text(), counted_.text(), t.text())));
      }
      auto end = dec_->at_end(*source_);
      if (!end) return std::unexpected(end.error());
      if (!*end) return std::unexpected(Error::malformed("data after End"));
      // Set only once the stream has proved to stop here, so data after End fails the call instead
      // of passing as a complete backup.
      end_seen_ = true;
      out.kind = BackupRecord::Kind::End;
      out.summary = *s;
      return out;
    }
    default:
      return std::unexpected(Error::malformed(fmt::format("unknown record tag {}", tag)));
  }
}

std::expected<std::size_t, IoError> FileBodyReader::read(std::span<std::uint8_t> out) {
  BackupReader& r = *reader_;
  // With 100 bytes unread and a 64-byte `out`, successive calls return 64, 36 and then 0, which
  // marks the end of the content. An empty `out` also returns 0.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), r.unread_));
  if (n == 0) return 0;
  if (auto e = r.dec_->read_exact(*r.source_, out.first(n)); !e) {
    // Only a failure of the source stays a plain I/O error, so a caller can tell it from a damaged
    // backup.
    if (e.error().kind() == Error::Kind::Io) return std::unexpected(IoError{e.error().detail()});
    return std::unexpected(IoError{e.error().message(), /*invalid_data=*/true});
  }
  // Lowered only after a successful read, and by the same amount the stream advanced, so
  // next_record skips exactly the rest.
  r.unread_ -= n;
  return n;
}

}  // namespace backup
