// The backup file format: round trips through the writer and reader, the
// chunk layout checked against OpenSSL directly, and a damaged or
// hand-written file for every error the reader and writer report.
#include "backup/backup_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "backup/internal/body.h"
#include "backup/testing/fixture.h"
#include "backup/text.h"
#include "common/cbor.h"
#include "common/kdf.h"

namespace backup {
namespace {

namespace cbor = common::cbor;
using testing::append;
using testing::record;

std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return k;
}

// The standard fixes the output of mt19937, so one seed gives the same bytes on every platform and
// in every run.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a backup should hold, in section order. The counts in meta.totals must agree with ds and
// files, because the writer's finish compares them with what it wrote and refuses a mismatch.
struct Contents {
  Meta meta;
  std::vector<EntryRecord> identities;
  std::vector<EntryRecord> ds;
  std::vector<std::pair<FileRecord, Bytes>> files;
};

// Builds the records and adds up the totals as it goes. Item i of ds has 100 + 50 * i bytes, so
// two items give 100 + 150 = 250, the ds_bytes that the OpenSSL test looks for. Identities have no
// field in Totals, and the seed ranges from 1000, 2000 and 3000 keep the sections' bytes apart.
Contents contents(int identities, int ds, std::vector<std::size_t> file_sizes) {
  Contents c;
  c.meta.app = "Ostrel";
  c.meta.created_at = 1765700000000;
  c.meta.cursor = 99;
  for (int i = 0; i < identities; ++i) c.identities.push_back({Bytes(32, 0xA0), pattern(40, 1000 + i)});
  for (int i = 0; i < ds; ++i) {
    c.ds.push_back({Bytes(32, static_cast<std::uint8_t>(i)), pattern(100 + 50 * i, 2000 + i)});
    c.meta.totals.ds += 1;
    c.meta.totals.ds_bytes += c.ds.back().item.size();
  }
  for (std::size_t i = 0; i < file_sizes.size(); ++i) {
    Bytes content = pattern(file_sizes[i], 3000 + static_cast<std::uint32_t>(i));
    // The hash is a plain fill of 0x10 + i and does not match the content, so these tests show
    // nothing about hash checks.
    FileRecord f{Bytes(32, static_cast<std::uint8_t>(0x10 + i)), "f" + std::to_string(i) + ".bin",
                 "application/x-test", content.size()};
    c.files.emplace_back(f, content);
    c.meta.totals.files += 1;
    c.meta.totals.file_bytes += content.size();
  }
  return c;
}

// The backup key is fixed while the app master is random in each test, and new headers are made
// for each file, so no test may rely on fixed header bytes; offsets into a file are taken from the
// length stored in it.
class BackupFileTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> backup_key_ = key_of(0x42);
  keyslots::Master app_master_ = keyslots::Master::random();

  // Goes through the writer in the order it enforces: Identity, Ds, File, then finish. The checks
  // are EXPECT, as ASSERT cannot be used in a function that returns a value.
  Bytes write(const Contents& c) {
    auto slots = backup_key_slots(backup_key_, app_master_);
    EXPECT_TRUE(slots.has_value());
    MemorySink sink;
    auto w = BackupWriter::create(sink, slots->first, slots->second, c.meta);
    EXPECT_TRUE(w.has_value()) << w.error().message();
    for (const auto& e : c.identities) EXPECT_TRUE(w->write_entry(EntrySection::Identity, e).has_value());
    for (const auto& e : c.ds) EXPECT_TRUE(w->write_entry(EntrySection::Ds, e).has_value());
    for (const auto& [f, content] : c.files) {
      MemorySource src(content);
      auto r = w->write_file(f, src);
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    // finish is called on an rvalue, which uses the writer up. The sink's bytes are complete only
    // after it, since the encoder holds back the last chunk.
    auto s = std::move(*w).finish();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(sink.bytes());
  }

  // Reads the whole file; the error of the first failure, or "" when End
  // was reached.
  std::string read_error(std::span<const std::uint8_t> file, std::span<const std::uint8_t, 32> key) {
    // File contents are not read here, so next_record has to pass over them to reach the next
    // record, and damage inside a content still comes out as an error.
    MemorySource src(file);
    auto r = BackupReader::open(src, key);
    if (!r) return r.error().message();
    for (;;) {
      auto rec = r->next_record();
      if (!rec) return rec.error().message();
      if (rec->kind == BackupRecord::Kind::End) break;
    }
    auto none = r->next_record();
    if (!none || none->kind != BackupRecord::Kind::None) return "records after End";
    return "";
  }
  std::string read_error(std::span<const std::uint8_t> file) { return read_error(file, backup_key_); }

  // A file of hand-written records under valid headers.
  Bytes sealed(std::span<const std::uint8_t> stream) { return testing::seal(testing::make_header(backup_key_), stream); }
};

// With the default totals of zero it fits a stream that has no Ds or File records and an End of
// Summary{}.
Meta small_meta(Totals t = {}) { return Meta{"Ostrel", 5, 0, t}; }

TEST_F(BackupFileTest, RoundTrips) {
  struct Case {
    const char* name;
    Contents c;
    bool read_bodies;
  };
  // File sizes around the chunk limits: 0 has no content at all, 65,535 and 65,536 sit on either
  // side of a full chunk, and 200,000 runs over several chunks. The records ahead of a file shift
  // it, so contents do not start at a chunk boundary.
  const Case cases[] = {
      {"nothing", contents(0, 0, {}), true},
      {"documents only", contents(0, 3, {}), true},
      {"files only", contents(0, 0, {5120, 0}), true},
      {"everything", contents(2, 4, {0, 5120, 200000, 65536}), true},
      {"bodies left unread", contents(1, 2, {70000, 3, 65535}), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Contents& c = tc.c;
    Bytes file = write(c);
    MemorySource src(file);
    auto r = BackupReader::open(src, backup_key_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->meta(), c.meta);
    std::size_t ids = 0, ds = 0, files = 0;
    for (;;) {
      auto rec = r->next_record();
      ASSERT_TRUE(rec.has_value()) << rec.error().message();
      if (rec->kind == BackupRecord::Kind::End) {
        // The reader hands back End's own counts, which must equal what was put in; file_bytes is
        // taken from Meta's totals, summed while building.
        EXPECT_EQ(rec->summary, (Summary{c.identities.size(), c.ds.size(), c.files.size(), c.meta.totals.file_bytes}));
        break;
      }
      switch (rec->kind) {
        case BackupRecord::Kind::Identity:
          ASSERT_LT(ids, c.identities.size());
          EXPECT_EQ(rec->entry, c.identities[ids++]);
          break;
        case BackupRecord::Kind::Ds:
          ASSERT_LT(ds, c.ds.size());
          EXPECT_EQ(rec->entry, c.ds[ds++]);
          break;
        case BackupRecord::Kind::File: {
          ASSERT_LT(files, c.files.size());
          const auto& [want, content] = c.files[files++];
          EXPECT_EQ(rec->file, want);
          // Leaves the switch, not the loop: no body reader is made, and the following next_record
          // starts with the content still unread.
          if (!tc.read_bodies) break;
          FileBodyReader body(*r);
          Bytes got;
          std::uint8_t buf[7000];  // not a divisor of the chunk size
          for (;;) {
            auto n = body.read(buf);
            ASSERT_TRUE(n.has_value()) << n.error().text;
            if (*n == 0) break;
            got.insert(got.end(), buf, buf + *n);
          }
          EXPECT_TRUE(got == content);
          break;
        }
        default:
          FAIL() << "unexpected record";
      }
    }
    EXPECT_EQ(ids, c.identities.size());
    EXPECT_EQ(ds, c.ds.size());
    EXPECT_EQ(files, c.files.size());
    // None has to repeat: asking again after the end must not fail.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(r->next_record()->kind, BackupRecord::Kind::None);
  }
}

TEST_F(BackupFileTest, EmptyBackupIsOneFinalChunk) {
  Bytes file = write(contents(0, 0, {}));
  // The key-slot header's length, little-endian at offset 8; the stream starts after that header,
  // at 12 + n.
  std::uint32_t n = file[8] | file[9] << 8 | file[10] << 16 | file[11] << 24;
  Bytes stream = record(1, encode_body(contents(0, 0, {}).meta));
  append(stream, record(5, encode_body(Summary{})));
  EXPECT_EQ(file.size(), 12 + n + stream.size() + 16);
  EXPECT_EQ(read_error(file), "");
}

TEST_F(BackupFileTest, StreamOfExactlyOneChunkEndsWithAnEmptyChunk) {
  // A Ds item sized so that Meta, Ds and End fill 65,536 bytes exactly.
  Contents c = contents(0, 1, {});
  // Measured afresh at each pass, because resizing the item may change its own length header and
  // also the width of ds_bytes in Meta.
  auto stream_len = [&] {
    Bytes s = record(1, encode_body(c.meta));
    append(s, record(3, encode_body(c.ds[0])));
    append(s, record(5, encode_body(Summary{0, 1, 0, 0})));
    return s.size();
  };
  // Grown by the whole gap at once: a length header that widens on the way
  // overshoots by a few bytes, which the next pass takes back.
  for (int pass = 0; pass < 16 && stream_len() != kChunk; ++pass) {
    // Signed, as a pass may have to shrink the item again: at 2 bytes too long the gap is -2 and
    // resize takes two bytes off.
    const auto gap = static_cast<std::ptrdiff_t>(kChunk) - static_cast<std::ptrdiff_t>(stream_len());
    c.ds[0].item.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.ds[0].item.size()) + gap), 0x55);
    c.meta.totals.ds_bytes += static_cast<std::uint64_t>(gap);  // wraps back when the gap is negative
  }
  ASSERT_EQ(stream_len(), kChunk);
  Bytes file = write(c);
  std::uint32_t n = file[8] | file[9] << 8 | file[10] << 16 | file[11] << 24;
  // The first chunk stores 65,536 + 16 = 65,552 bytes; the last is nothing but its 16-byte tag.
  EXPECT_EQ(file.size(), 12 + n + (kChunk + 16) + 16);
  EXPECT_EQ(read_error(file), "");
  // Without its empty final chunk the file ends at a chunk boundary.
  Bytes cut(file.begin(), file.end() - 16);
  // End sits inside the first chunk and can be decrypted without the rest; the lack of a final
  // chunk alone makes the read fail.
  EXPECT_EQ(read_error(cut), "backup is truncated");
}

// The layout decrypted with OpenSSL's EVP directly and parsed by hand, so
// that the writer and the reader cannot share a mistake.
TEST_F(BackupFileTest, OpenSslAloneDecryptsAWrittenFile) {
  // 100,000 bytes of content need two chunks, so the loop below meets both an ordinary chunk and a
  // final one.
  Contents c = contents(0, 2, {100000});
  Bytes file = write(c);

  ASSERT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'Q', 'B', 'K', '1', 1, 16, 0, 0}));
  std::uint32_t n = file[8] | file[9] << 8 | file[10] << 16 | file[11] << 24;
  std::span<const std::uint8_t> header(file.data(), 12 + n);
  auto ks = keyslots::format::Header::decode(header.subspan(12));
  ASSERT_TRUE(ks.has_value());
  ASSERT_EQ(ks->slots.size(), 2u);
  EXPECT_EQ(ks->slots[0].id, 1u);
  EXPECT_EQ(ks->slots[1].id, 2u);
  // Either key opens the file master: the backup key and the app's slot key.
  auto slots = keyslots::KeySlots::detached(*ks);
  auto master = slots.unlock_with_external(backup_key_);
  ASSERT_TRUE(master.has_value());
  auto via_app = slots.unlock_with_external(app_master_.subkey("backup-slot-v1").span());
  ASSERT_TRUE(via_app.has_value());
  EXPECT_TRUE(std::equal(master->bytes().begin(), master->bytes().end(), via_app->bytes().begin()));

  // stream key = HKDF-SHA256(no salt, master, "quon-at-rest-v1:backup-stream-v1")
  auto key = common::crypto::kdf::hkdf_sha256({}, master->bytes(), "quon-at-rest-v1:backup-stream-v1");
  std::uint8_t digest[32];
  unsigned dlen = 0;
  ASSERT_EQ(EVP_Digest(header.data(), header.size(), digest, &dlen, EVP_sha256(), nullptr), 1);

  Bytes plain;
  std::size_t at = header.size();
  for (std::uint64_t i = 0; at < file.size(); ++i) {
    // 65,552 is 65,536 of ciphertext plus the tag. With two chunks, the first pass takes 65,552
    // and the second the shorter rest, which makes it final.
    std::size_t stored = std::min<std::size_t>(65552, file.size() - at);
    bool final = at + stored == file.size() && stored < 65552;
    std::uint8_t nonce[12] = {0};
    // Written out by hand instead of calling chunk_nonce: big-endian here, little-endian in the
    // associated data below. A slip in either helper would show as a failed tag.
    for (int b = 0; b < 8; ++b) nonce[3 + b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
    nonce[11] = final ? 1 : 0;
    std::uint8_t aad[40];
    std::memcpy(aad, digest, 32);
    for (int b = 0; b < 8; ++b) aad[32 + b] = static_cast<std::uint8_t>(i >> (8 * b));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce), 1);
    int outl = 0;
    // A null output buffer makes EVP take these bytes as associated data, which has to come before
    // the ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &outl, aad, sizeof aad), 1);
    std::size_t len = stored - 16;
    Bytes out(len + 16);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &outl, file.data() + at, static_cast<int>(len)), 1);
    // The stored tag must be set before the final call, which compares it. The ctrl parameter is a
    // non-const pointer, hence the cast; the 16 bytes are only read.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(file.data() + at + len)), 1);
    int fin = 0;
    // Returns 1 only if the tag fits key, nonce, associated data and ciphertext, so this one check
    // covers the key derivation, the header digest and the chunk layout.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + outl, &fin), 1) << "chunk " << i;
    EVP_CIPHER_CTX_free(ctx);
    plain.insert(plain.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
    if (!final) {
      EXPECT_EQ(len, 65536u) << "chunk " << i;
    }
    at += stored;
  }

  // The plaintext is exactly the framed records, content after its File.
  Bytes want = record(1, encode_body(c.meta));
  for (const auto& e : c.ds) append(want, record(3, encode_body(e)));
  append(want, record(4, encode_body(c.files[0].first)));
  append(want, c.files[0].second);
  append(want, record(5, encode_body(Summary{0, 2, 1, 100000})));
  ASSERT_EQ(plain.size(), want.size());
  EXPECT_TRUE(plain == want);
  // Bodies are definite maps with their keys in the written order.
  auto meta = cbor::decode(std::span<const std::uint8_t>(want).subspan(5, want[1] | want[2] << 8));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(cbor::diagnostic(*meta),
            "{\"app\": \"Ostrel\", \"created_at\": 1765700000000, \"cursor\": 99, \"totals\": {\"ds\": 2, "
            "\"ds_bytes\": 250, \"files\": 1, \"file_bytes\": 100000}}");
}

// A source that fails after some bytes.
class FailingSource : public Source {
 public:
  // Serves the first fail_at bytes and then an error where the end would be; fail_at must not
  // exceed the size of b, or the call to first is undefined.
  FailingSource(std::span<const std::uint8_t> b, std::size_t fail_at) : inner_(b.first(fail_at)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    auto n = inner_.read(out);
    if (*n == 0 && !out.empty()) return std::unexpected(IoError{"disk on fire"});
    return n;
  }

 private:
  MemorySource inner_;
};

TEST_F(BackupFileTest, ReaderErrors) {
  Contents c = contents(1, 2, {140000});  // three chunks
  const Bytes good = write(c);
  std::uint32_t n = good[8] | good[9] << 8 | good[10] << 16 | good[11] << 24;
  const std::size_t stream_at = 12 + n;
  auto changed = [&](std::size_t at, std::uint8_t x) {
    Bytes b = good;
    b[at] ^= x;
    return b;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t len) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)); };
  Bytes slot_junk = good;
  slot_junk[12] = 0xff;  // a CBOR break where the key-slot map starts
  Bytes n_large = good;
  n_large[8] = 0x01, n_large[9] = 0x00, n_large[10] = 0x01, n_large[11] = 0;  // 65,537
  Bytes n_max = good;
  n_max[8] = 0, n_max[9] = 0, n_max[10] = 1, n_max[11] = 0;  // 65,536: accepted, then the file is short
  Bytes extra = good;
  extra.push_back(0);

  // What is left after two stored chunks of 65,552 bytes; half of it is cut off below to end the
  // file inside the last chunk.
  const std::size_t last_chunk = good.size() - stream_at - 2 * 65552;  // three chunks in all
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
    Error::Kind kind;
  };
  // The cases follow the reading order: fixed header, key slots, chunks. A reserved byte is not
  // refused for its value, yet the header's digest is part of the associated data, so a change
  // there fails at the first tag. Cuts differ by what is left of the last chunk: 0 or 15 bytes are
  // too few for a tag and count as truncation, while a longer rest is taken as a final chunk and
  // fails to verify.
  const Case cases[] = {
      {"shorter than the header", cut(11), "not a quon backup file", Error::Kind::NotABackup},
      {"empty", {}, "not a quon backup file", Error::Kind::NotABackup},
      {"other magic", with(3, '2'), "not a quon backup file", Error::Kind::NotABackup},
      {"version 2", with(4, 2), "unsupported backup version 2", Error::Kind::UnsupportedVersion},
      {"chunk_log2 15", with(5, 15), "malformed backup: chunk_log2 15", Error::Kind::Malformed},
      {"key-slot header over 64 KiB", n_large, "malformed backup: key-slot header too large", Error::Kind::Malformed},
      // Accepted: the stream then starts at the wrong place and fails.
      {"key-slot header of 64 KiB", n_max, "authentication failed (wrong key or corrupted backup)",
       Error::Kind::AuthenticationFailed},
      {"cut in the key-slot header", cut(20), "backup is truncated", Error::Kind::Truncated},
      {"key-slot header not CBOR", slot_junk, "", Error::Kind::KeySlotError},
      {"reserved byte changed", with(6, 7), "authentication failed (wrong key or corrupted backup)",
       Error::Kind::AuthenticationFailed},
      {"bit flipped in the first chunk", changed(stream_at + 3, 0x01),
       "authentication failed (wrong key or corrupted backup)", Error::Kind::AuthenticationFailed},
      {"bit flipped in the second chunk", changed(stream_at + 65552 + 100, 0x80),
       "authentication failed (wrong key or corrupted backup)", Error::Kind::AuthenticationFailed},
      {"bit flipped in the last tag", changed(good.size() - 1, 0x01),
       "authentication failed (wrong key or corrupted backup)", Error::Kind::AuthenticationFailed},
      {"cut inside a chunk", cut(good.size() - last_chunk / 2),
       "authentication failed (wrong key or corrupted backup)", Error::Kind::AuthenticationFailed},
      {"cut at a chunk boundary", cut(stream_at + 2 * 65552), "backup is truncated", Error::Kind::Truncated},
      {"under a tag left of the last chunk", cut(stream_at + 2 * 65552 + 15), "backup is truncated",
       Error::Kind::Truncated},
      // The byte joins the last chunk as read, whose tag then fails; data
      // after End inside the stream is a record rule (see RecordRules).
      {"a byte after the final chunk", extra, "authentication failed (wrong key or corrupted backup)",
       Error::Kind::AuthenticationFailed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemorySource src(tc.file);
    auto r = BackupReader::open(src, backup_key_);
    // The error may come from open or from a later record; a file that reads through to End leaves
    // err empty and fails the check below.
    std::optional<Error> err;
    if (!r) {
      err = r.error();
    } else {
      for (;;) {
        auto rec = r->next_record();
        if (!rec) {
          err = rec.error();
          break;
        }
        if (rec->kind == BackupRecord::Kind::End) break;
      }
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), tc.kind) << err->message();
    // An empty text marks the case whose message comes from the key-slot decoder; there the kind
    // alone is checked.
    if (!tc.error.empty()) {
      EXPECT_EQ(err->message(), tc.error);
    }
  }

  // A wrong key fails at the unlock, before any chunk.
  EXPECT_EQ(read_error(good, key_of(0x43)), "key slots: wrong secret (or tampered slot)");
  // An I/O failure of the source, in the header and in the stream.
  for (std::size_t at : {std::size_t{5}, stream_at + 70000}) {
    // Offset 5 is inside the 12 fixed bytes, so open fails. Offset stream_at + 70,000 is inside
    // the second chunk, which starts 65,552 bytes into the stream, so the failure comes after the
    // headers have been read.
    FailingSource src(good, at);
    auto r = BackupReader::open(src, backup_key_);
    std::optional<Error> err = r ? std::nullopt : std::optional<Error>(r.error());
    // No test for End is needed: the source breaks off before it, so next_record must fail at some
    // point.
    while (!err) {
      auto rec = r->next_record();
      if (!rec) err = rec.error();
    }
    EXPECT_EQ(err->kind(), Error::Kind::Io);
    EXPECT_EQ(err->message(), "io: disk on fire");
  }
}

// The streams are sealed under a valid key and header, so no tag fails and the errors concern the
// records themselves: their order, tags, sizes, bodies and totals.
TEST_F(BackupFileTest, RecordRules) {
  const Bytes meta0 = record(1, encode_body(small_meta()));
  const Bytes end0 = record(5, encode_body(Summary{}));
  const Bytes ds = record(3, encode_body(EntryRecord{Bytes(32, 1), bytes_of("item")}));
  const Bytes file0 = record(4, encode_body(FileRecord{Bytes(32, 2), "n", "m", 0}));
  auto stream = [](std::initializer_list<Bytes> parts) {
    Bytes s;
    for (const auto& p : parts) append(s, p);
    return s;
  };
  Bytes huge_head = {3, 0x01, 0x00, 0x00, 0x04};  // 67,108,865
  Bytes max_head = {3, 0x00, 0x00, 0x00, 0x04};   // 67,108,864
  Bytes max_body = stream({meta0, max_head});
  // The announced body has to be present, or the case would end in truncation instead of reaching
  // the decoder.
  max_body.resize(max_body.size() + kMaxRecord, 0);

  Meta announced_one = small_meta({1, 4, 0, 0});
  Meta wrong_ds_bytes = small_meta({1, 999, 0, 0});
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;
  };
  // Tag 9 is reported by number, while tag 0 gets the order message with the name section_name
  // gives it. Meta, End and the records read must agree in the counts, but a ds_bytes of 999
  // against a real 4 is accepted. In the last case the File announces 100 bytes, so End's bytes
  // are taken for content and run out early.
  const Case cases[] = {
      {"first record is Ds", stream({ds, end0}), "malformed backup: first record is not Meta"},
      {"Meta body lacks a key", record(1, encode_body(EntryRecord{})), "malformed backup: decode: missing field `app`"},
      {"Ds after File", stream({meta0, file0, ds}), "malformed backup: Ds record after File"},
      {"second Meta", stream({meta0, meta0}), "malformed backup: Meta record after Meta"},
      {"tag 9", stream({meta0, record(9, {})}), "malformed backup: unknown record tag 9"},
      {"tag 0", stream({meta0, record(0, {})}), "malformed backup: unknown record after Meta"},
      {"record over 64 MiB", stream({meta0, huge_head}), "malformed backup: record of 67108865 bytes"},
      {"record of 64 MiB", max_body, ""},  // accepted; its zero bytes then fail to decode
      {"Ds body of the wrong type", stream({meta0, record(3, encode_body(small_meta()))}),
       "malformed backup: decode: missing field `luid`"},
      {"End counts differ from the records", stream({meta0, ds, end0}),
       "malformed backup: End totals Summary { identities: 0, ds: 0, files: 0, file_bytes: 0 } do not match the "
       "records read Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 } or Meta's Totals { ds: 0, "
       "ds_bytes: 0, files: 0, file_bytes: 0 }"},
      {"End agrees with the records, not with Meta",
       stream({meta0, ds, record(5, encode_body(Summary{0, 1, 0, 0}))}),
       "malformed backup: End totals Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 } do not match the "
       "records read Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 } or Meta's Totals { ds: 0, "
       "ds_bytes: 0, files: 0, file_bytes: 0 }"},
      {"all agree", stream({record(1, encode_body(announced_one)), ds, record(5, encode_body(Summary{0, 1, 0, 0}))}),
       ""},
      {"only ds_bytes wrong", stream({record(1, encode_body(wrong_ds_bytes)), ds,
                                      record(5, encode_body(Summary{0, 1, 0, 0}))}),
       ""},
      {"no End", stream({meta0, ds}), "backup is truncated"},
      {"a record after End", stream({meta0, end0, ds}), "malformed backup: data after End"},
      {"File content missing", stream({meta0, record(4, encode_body(FileRecord{Bytes(32, 2), "n", "m", 100})), end0}),
       "backup is truncated"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string err = read_error(sealed(tc.stream));
    // This text depends on the CBOR decoder, so its start alone is compared.
    if (std::string_view(tc.name) == "record of 64 MiB") {
      EXPECT_TRUE(err.starts_with("malformed backup: decode: ")) << err;
      continue;
    }
    EXPECT_EQ(err, tc.error);
  }
}

// A sink that fails every write.
class FailingSink : public Sink {
 public:
  std::expected<void, IoError> write_all(std::span<const std::uint8_t>) override {
    return std::unexpected(IoError{"no space left"});
  }
  std::expected<void, IoError> flush() override { return {}; }
};

TEST_F(BackupFileTest, WriterUsage) {
  auto slots = backup_key_slots(backup_key_, app_master_);
  ASSERT_TRUE(slots.has_value());
  const auto& [ks, master] = *slots;
  EntryRecord e{Bytes(32, 1), bytes_of("item")};
  FileRecord f{Bytes(32, 2), "n", "m", 10};
  Bytes ten(10, 7);

  {
    MemorySink sink;
    auto w = BackupWriter::create(sink, ks, master, small_meta({1, 4, 1, 10}));
    ASSERT_TRUE(w.has_value());
    MemorySource src(ten);
    ASSERT_TRUE(w->write_file(f, src).has_value());
    // The document itself was announced, so the refusal comes from the order alone: once a File is
    // out, Ds and Identity are closed.
    auto r = w->write_entry(EntrySection::Ds, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Usage);
    EXPECT_EQ(r.error().message(), "section order is Meta, Identity, Ds, File, End (got Ds after File)");
    r = w->write_entry(EntrySection::Identity, e);
    EXPECT_EQ(r.error().message(), "section order is Meta, Identity, Ds, File, End (got Identity after File)");
  }
  {
    MemorySink sink;
    auto w = BackupWriter::create(sink, ks, master, small_meta({2, 8, 0, 0}));
    ASSERT_TRUE(w->write_entry(EntrySection::Ds, e).has_value());
    // Taken before finish, which would push out the buffered records. The same size afterwards
    // shows that it compares the totals before it seals anything.
    std::size_t before = sink.bytes().size();
    auto r = std::move(*w).finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "wrote Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 }, but Meta announced Totals { ds: 2, "
              "ds_bytes: 8, files: 0, file_bytes: 0 }");
    EXPECT_EQ(sink.bytes().size(), before);  // no End reached the sink
  }
  {
    MemorySink sink;
    auto w = BackupWriter::create(sink, ks, master, small_meta({0, 0, 1, 10}));
    MemorySource src(std::span<const std::uint8_t>(ten).first(3));
    auto r = w->write_file(f, src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "file source ended 7 bytes short of its declared size");
  }
  {
    // Bytes beyond the declared size stay unread.
    MemorySink sink;
    auto w = BackupWriter::create(sink, ks, master, small_meta({0, 0, 1, 10}));
    Bytes more(25, 7);
    MemorySource src(more);
    ASSERT_TRUE(w->write_file(f, src).has_value());
    std::uint8_t rest[32];
    EXPECT_EQ(src.read(rest).value(), 15u);
    ASSERT_TRUE(std::move(*w).finish().has_value());
    EXPECT_EQ(read_error(sink.bytes()), "");
  }
  {
    // A new set of key slots has none filled, and create refuses it.
    auto [empty, m] = keyslots::KeySlots::new_detached();
    MemorySink sink;
    auto w = BackupWriter::create(sink, empty, m, small_meta());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "a backup needs at least one key slot");
  }
  {
    FailingSink sink;
    // create already writes the headers, so a sink failure shows up here and not at the first
    // record.
    auto w = BackupWriter::create(sink, ks, master, small_meta());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "io: no space left");
  }
  {
    // After 4 of 10 bytes the source reports an error rather than its end, so the message is the
    // I/O error, not the one about a source that ended short.
    FailingSource src(ten, 4);
    MemorySink sink;
    auto w = BackupWriter::create(sink, ks, master, small_meta({0, 0, 1, 10}));
    EXPECT_EQ(w->write_file(f, src).error().message(), "io: disk on fire");
  }
}

TEST_F(BackupFileTest, FileBodyReaderReportsDamageAsInvalidData) {
  Contents c = contents(0, 0, {200000});
  Bytes file = write(c);
  // Counted back from the end, this lies beyond the first chunk, so Meta and the File record still
  // decrypt and the damage is met while reading content.
  file[file.size() - 70000] ^= 1;  // inside the content's later chunks
  MemorySource src(file);
  auto r = BackupReader::open(src, backup_key_);
  ASSERT_TRUE(r.has_value());
  auto rec = r->next_record();
  ASSERT_EQ(rec->kind, BackupRecord::Kind::File);
  FileBodyReader body(*r);
  std::uint8_t buf[65536];
  std::optional<IoError> err;
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // A read of 0 means the content is complete, which must not be reported when a chunk failed.
    ASSERT_NE(*n, 0u) << "read to the end of damaged content";
  }
  // invalid_data tells a caller that sees just an IoError that the bytes were bad, as opposed to a
  // failing source.
  EXPECT_TRUE(err->invalid_data);
  EXPECT_EQ(err->text, "authentication failed (wrong key or corrupted backup)");
}

// Bodies are built as CBOR by hand to break one rule at a time. Key order is free and unknown keys
// are skipped, but a missing, repeated or wrongly typed key is an error with a fixed text.
TEST(BackupBodiesTest, StrictDecoding) {
  auto enc = [](const cbor::Value& v) { return cbor::encode(v); };
  using M = cbor::Map;
  using V = cbor::Value;
  struct Case {
    const char* name;
    Bytes body;
    std::string error;  // "" when it decodes
  };
  M totals{{"ds", 1}, {"ds_bytes", 2}, {"files", 3}, {"file_bytes", 4}};
  const Case metas[] = {
      {"written order", encode_body(Meta{"A", 1, 2, {1, 2, 3, 4}}), ""},
      {"other order, unknown key",
       enc(M{{"zzz", V(cbor::Array{})}, {"totals", totals}, {"cursor", 2}, {"created_at", 1}, {"app", "A"}}), ""},
      {"missing totals", enc(M{{"app", "A"}, {"created_at", 1}, {"cursor", 2}}), "missing field `totals`"},
      {"duplicate app", enc(M{{"app", "A"}, {"app", "B"}, {"created_at", 1}, {"cursor", 2}, {"totals", totals}}),
       "duplicate field `app`"},
      {"app as bytes", enc(M{{"app", V(Bytes{1})}, {"created_at", 1}, {"cursor", 2}, {"totals", totals}}),
       "invalid type: byte array, expected a string"},
      {"created_at as text", enc(M{{"app", "A"}, {"created_at", "1"}, {"cursor", 2}, {"totals", totals}}),
       "invalid type: string \"1\", expected u64"},
      {"negative cursor", enc(M{{"app", "A"}, {"created_at", 1}, {"cursor", -1}, {"totals", totals}}),
       "invalid value: integer `-1`, expected u64"},
      {"totals lacks a key", enc(M{{"app", "A"}, {"created_at", 1}, {"cursor", 2}, {"totals", M{{"ds", 1}}}}),
       "missing field `ds_bytes`"},
      {"totals as array", enc(M{{"app", "A"}, {"created_at", 1}, {"cursor", 2}, {"totals", V(cbor::Array{})}}),
       "invalid type: sequence, expected struct Totals"},
      {"not a map", enc(V(5)), "invalid type: integer `5`, expected struct Meta"},
  };
  for (const Case& c : metas) {
    SCOPED_TRACE(c.name);
    auto r = decode_meta(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Both accepted bodies carry the same values, so one expected Meta serves for the two.
      EXPECT_EQ(*r, (Meta{"A", 1, 2, {1, 2, 3, 4}}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The decoders of the other bodies follow the same rules: here a File without size, then an item
  // given as text and a fraction where a count belongs.
  EXPECT_EQ(decode_file(enc(M{{"hash", V(Bytes{1})}, {"name", "n"}, {"mime", "m"}})).error(), "missing field `size`");
  EXPECT_EQ(decode_entry(enc(M{{"luid", V(Bytes{})}, {"item", "x"}})).error(),
            "invalid type: string \"x\", expected a byte string");
  EXPECT_EQ(decode_summary(enc(M{{"identities", 0}, {"ds", 0}, {"files", 0}, {"file_bytes", 1.5}})).error(),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_FALSE(decode_summary(Bytes{0xa1}).has_value());  // a cut map
}

// Some of these texts are part of the error messages checked above, such as the End totals
// mismatch, so a change of form shows up there too.
TEST(BackupTextTest, Forms) {
  EXPECT_EQ((Summary{0, 2, 1, 5120}).text(), "Summary { identities: 0, ds: 2, files: 1, file_bytes: 5120 }");
  EXPECT_EQ((Totals{2, 910, 1, 5120}).text(), "Totals { ds: 2, ds_bytes: 910, files: 1, file_bytes: 5120 }");
  // Quote, backslash, newline and tab get short escapes; byte 0x01 has none and is written as a
  // code in braces.
  EXPECT_EQ(text::quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(text::quoted(""), "\"\"");
  EXPECT_EQ(text::pair_list("Unit", {}), "Unit");
  // Tags run from 1 for Meta to 5 for End, so 0 and 6 are the nearest values outside.
  EXPECT_EQ(section_name(0), "unknown");
  EXPECT_EQ(section_name(4), "File");
  EXPECT_EQ(section_name(6), "unknown");
}

}  // namespace
}  // namespace backup
