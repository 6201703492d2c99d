// Writes the generated seeds of the backup fuzz entries:
//   fuzz_seeds_backup <module>/fuzz/corpus
// backup_reader gets whole files written under the fixed key;
// backup_records gets the plaintext record streams of written backups.
#include <string>

#include "backup/backup_file.h"
#include "backup/fuzz/read_all.h"
#include "backup/testing/fixture.h"
#include "backup/export.h"
#include "common/fuzz/seeds.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace fs = std::filesystem;
using namespace backup;

namespace {

// Set by main before the first call of write(), which reads it.
fs::path g_root;

// One backup in two forms: `file` seeds the entry that opens whole backups, `stream` the entries
// that seal their input themselves.
struct Written {
  Bytes file;
  Bytes stream;  // the same records in plaintext
};

// A backup with `ds` Ds records and files of the given sizes.
Written backup_with(int identities, int ds, std::vector<std::size_t> files) {
  Meta meta{"Ostrel", 1765700000000, 42, {}};
  std::vector<EntryRecord> ids, docs;
  for (int i = 0; i < identities; ++i) ids.push_back({Bytes(32, 0xA0), Bytes(20, static_cast<std::uint8_t>(i))});
  for (int i = 0; i < ds; ++i) {
    // Length and fill vary by record: with ds = 3 the items are 60, 61 and 62 bytes of 0x30, 0x31
    // and 0x32, so ds_bytes comes to 183.
    docs.push_back({Bytes(32, static_cast<std::uint8_t>(i)), Bytes(60 + i, static_cast<std::uint8_t>(0x30 + i))});
    meta.totals.ds += 1;
    meta.totals.ds_bytes += docs.back().item.size();
  }
  for (std::size_t n : files) {
    meta.totals.files += 1;
    meta.totals.file_bytes += n;
  }
  // The fuzz entries open backups under this same key; a file written under another would not get
  // past opening.
  auto key = fuzz::fixed_key();
  // The master is random, so the file's bytes can differ from run to run, while the plaintext
  // stream stays the same.
  auto [slots, master] = *backup_key_slots(key, keyslots::Master::random());
  MemorySink sink;
  auto w = *BackupWriter::create(sink, slots, master, meta);
  // The stream is assembled by hand beside the writer, record for record. The leading numbers are
  // the record kinds: 1 Meta, 2 Identity, 3 Ds, 4 File, 5 End.
  Bytes stream = testing::record(1, encode_body(meta));
  for (const auto& e : ids) {
    ostrel_fuzz::must(w.write_entry(EntrySection::Identity, e).has_value(), "identity");
    testing::append(stream, testing::record(2, encode_body(e)));
  }
  for (const auto& e : docs) {
    ostrel_fuzz::must(w.write_entry(EntrySection::Ds, e).has_value(), "ds");
    testing::append(stream, testing::record(3, encode_body(e)));
  }
  // The file counts start at 0 and grow in the loop below. They must end equal to Meta's totals,
  // because the reader yields End only when the two agree.
  Summary s{ids.size(), docs.size(), 0, 0};
  for (std::size_t i = 0; i < files.size(); ++i) {
    Bytes content(files[i], static_cast<std::uint8_t>(0x70 + i));
    // The hash is filler, 32 equal bytes that differ per file, and not a digest of the content.
    FileRecord f{Bytes(32, static_cast<std::uint8_t>(0x10 + i)), "f" + std::to_string(i), "image/png", files[i]};
    MemorySource src(content);
    ostrel_fuzz::must(w.write_file(f, src).has_value(), "file");
    testing::append(stream, testing::record(4, encode_body(f)));
    // The content follows its File record directly, with no record frame of its own.
    testing::append(stream, content);
    s.files += 1;
    s.file_bytes += files[i];
  }
  // The sink's bytes are taken only after finish(), which completes the backup.
  ostrel_fuzz::must(std::move(w).finish().has_value(), "finish");
  testing::append(stream, testing::record(5, encode_body(s)));
  return {std::move(sink.bytes()), std::move(stream)};
}

// Logged versions of a store in memory, signed by the fake signer (which
// the fake verifier accepts): two trees, one edited.
std::vector<EntryRecord> logged_versions() {
  namespace ds = document_store;
  // Kept in a shared pointer beside the store, so that the log entries can be read back from it
  // directly at the end.
  auto persistence = std::make_shared<ds::fakes::MemoryPersistence>();
  ds::DocumentStore store = ds::DocumentStore(persistence).with_signer(std::make_shared<ds::fakes::FakeSigner>());
  const Bytes alice(32, 0xa1);
  auto doc = [&](int n) {
    return ds::Document(common::cbor::Value(common::cbor::Map{
        {"uid", common::cbor::Value(alice)}, {"time", 1000 + n}, {"n", n},
        {"write", common::cbor::Map{{"*", "any"}}}}));
  };
  const ds::Hash a = *store.insert("note", doc(1), alice);
  const ds::Hash b = *store.insert("note", doc(2), alice);
  auto update = ds::Update::from_cbor_map(common::cbor::Value(common::cbor::Map{{"$set", common::cbor::Map{{"n", 3}}}}));
  // Changes n of the first document from 1 to 3 at time 2000, later than the documents' own times
  // of 1001 and 1002.
  const ds::Hash e = store.edit_at(ds::Filter().by_hash(a), *update, alice, 2000)->hash;
  std::vector<EntryRecord> out;
  // The edit before its tree, so a restore needs a second pass.
  for (const ds::Hash& h : {e, a, b}) out.push_back(encode_ds_item(**persistence->get_log(h), alice));
  return out;
}

void write(const char* target, const std::string& name, const Bytes& bytes) {
  ostrel_fuzz::write_seed(g_root, target, name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  g_root = ostrel_fuzz::corpus_root(argc, argv);
  struct Seed {
    const char* name;
    Written w;
  };
  // "files" includes a file of size 0, whose record is followed by no content at all.
  Seed seeds[] = {
      {"empty", backup_with(0, 0, {})},
      {"documents", backup_with(1, 3, {})},
      {"files", backup_with(0, 1, {0, 300, 5})},
      {"two-chunks", backup_with(0, 2, {70000})},
  };
  for (const Seed& s : seeds) {
    write("backup_reader", s.name, s.w.file);
    write("backup_records", s.name, s.w.stream);
  }
  // Streams that break the rules, for the record layer.
  Bytes meta = testing::record(1, encode_body(Meta{"Ostrel", 1, 0, {}}));
  Bytes end = testing::record(5, encode_body(Summary{}));
  Bytes twice = meta;
  testing::append(twice, meta);
  write("backup_records", "meta-twice", twice);
  // Meta, End and a second End: the stream is complete before the extra record arrives.
  Bytes after_end = meta;
  testing::append(after_end, end);
  testing::append(after_end, end);
  write("backup_records", "after-end", after_end);

  // Real versions, for the Ds item decoder and the documents restore.
  const std::vector<EntryRecord> versions = logged_versions();
  for (std::size_t i = 0; i < versions.size(); ++i) write("backup_ds_item", "version-" + std::to_string(i), versions[i].item);
  // The Ds records are collected apart from Meta, which comes first in the seed but whose totals
  // are known only after the loop.
  Meta with_docs{"Ostrel", 1, 0, {}};
  Bytes docs_stream;
  for (const EntryRecord& e : versions) {
    with_docs.totals.ds += 1;
    with_docs.totals.ds_bytes += e.item.size();
    testing::append(docs_stream, testing::record(3, encode_body(e)));
  }
  Bytes restore_seed = testing::record(1, encode_body(with_docs));
  testing::append(restore_seed, docs_stream);
  testing::append(restore_seed, testing::record(5, encode_body(Summary{0, versions.size(), 0, 0})));
  write("backup_restore", "passes", restore_seed);
  // The plaintext form is used because the restore entry seals its input under the fixed key
  // itself.
  for (const Seed& s : seeds) write("backup_restore", s.name, s.w.stream);
  return 0;
}
