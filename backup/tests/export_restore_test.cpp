// Export from a store over ds.db and restore into fresh stores: the order
// and content of the records read back, progress on a clock of the test's
// own, the import passes with their refusals and log line, and the strict
// decoding of a Ds item.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "backup/backup_file.h"
#include "backup/export.h"
#include "backup/key.h"
#include "backup/restore.h"
#include "common/crypto.h"
#include "common/testing/private_disk.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/tests/sync_nodes.h"

namespace backup {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
namespace cbor = common::cbor;
using ds::sync_testing::kAlice;
using ds::sync_testing::kBob;
using ds::sync_testing::Node;
using keyslots::kek::RecoveryKey;
using keyslots::secrets::AppSecrets;

// The same name goes into the vault, the backup's meta and the string the backup key is derived
// from, so the tests' key opens what the export wrote.
constexpr char kApp[] = "Ostrel";

// Files held in memory, listed in insertion order.
class MemoryFiles final : public BackupFiles {
 public:
  // Files the content under its SHA-256, the same hash that the record carries. A listed_size
  // makes the list announce a size other than the real one, which ExportFailures uses for a source
  // that ends too early.
  void add(std::string name, Bytes content, std::optional<std::uint64_t> listed_size = std::nullopt) {
    auto digest = common::crypto::sha256(content);
    Bytes hash(digest.begin(), digest.end());
    records_.push_back({hash, std::move(name), "text/plain", listed_size.value_or(content.size())});
    contents_[hash] = std::move(content);
  }
  std::vector<FileRecord> list() const override { return records_; }
  // A hash that was not added gives an error, not a null source.
  std::expected<std::unique_ptr<Source>, std::string> open(std::span<const std::uint8_t> hash) const override {
    auto it = contents_.find(Bytes(hash.begin(), hash.end()));
    if (it == contents_.end()) return std::unexpected(std::string("open blob: no such file"));
    return std::make_unique<MemorySource>(it->second);
  }
  bool has(std::span<const std::uint8_t> hash) const override { return contents_.contains(Bytes(hash.begin(), hash.end())); }
  void keep_record(const FileRecord&) const override {}
  // Does nothing and reports success: these tests pass the class to the export only, which lists
  // and opens files.
  std::expected<void, std::string> ingest(const FileRecord&, Source&) const override { return {}; }

  // Public so that a test can look up the original bytes by the hash of a record it read back.
  std::map<Bytes, Bytes> contents_;

 private:
  std::vector<FileRecord> records_;
};

// A clock that stands still unless the test moves it.
struct TestClock {
  // Held by pointer so that copies of the clock, and the functions made from them, all advance one
  // and the same time.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::chrono::milliseconds step{0};  // added on every reading
  // The function shares the time but copies the step, so the step has to be set before fn is
  // called. It moves the time before returning it: with a step of 300 ms, the first reading is
  // already 300 ms on.
  MonotonicClock fn() {
    return [now = now, step = step] {
      *now += step;
      return *now;
    };
  }
};

struct Reports {
  std::vector<BackupProgress> seen;
  // The function keeps a pointer to this object, which must therefore stay in place until the
  // export or restore has returned.
  ProgressFn fn() {
    return [this](const BackupProgress& p) { seen.push_back(p); };
  }
};

// Adds up the totals for the given records. File bytes come from the size in the record, not from
// the length of the content.
Meta meta_for(const std::vector<EntryRecord>& ds_records, const std::vector<std::pair<FileRecord, Bytes>>& files) {
  Meta m;
  m.app = kApp;
  for (const EntryRecord& e : ds_records) {
    ++m.totals.ds;
    m.totals.ds_bytes += e.item.size();
  }
  for (const auto& [f, _] : files) {
    ++m.totals.files;
    m.totals.file_bytes += f.size;
  }
  return m;
}

// A backup under `key` with these Ds records and files, written directly.
Bytes write_backup(std::span<const std::uint8_t, 32> key, const std::vector<EntryRecord>& ds_records,
                   const std::vector<std::pair<FileRecord, Bytes>>& files = {}) {
  // The backup needs a master to make its key slots from; a detached one serves here, so the
  // restore tests can write a backup without setting up a vault.
  auto [app_slots, app_master] = keyslots::KeySlots::new_detached();
  auto slots = backup_key_slots(key, app_master);
  EXPECT_TRUE(slots.has_value());
  MemorySink sink;
  auto w = BackupWriter::create(sink, slots->first, slots->second, meta_for(ds_records, files));
  EXPECT_TRUE(w.has_value());
  // Changes are written before files, the order in which a restore takes them.
  for (const EntryRecord& e : ds_records) EXPECT_TRUE(w->write_entry(EntrySection::Ds, e).has_value());
  for (const auto& [f, content] : files) {
    MemorySource src(content);
    EXPECT_TRUE(w->write_file(f, src).has_value());
  }
  EXPECT_TRUE(std::move(*w).finish().has_value());
  return sink.bytes();
}

// Gives each test its own directory with a vault and a ds.db, and a store that signs with the fake
// signer. A test calls set_up_words itself, since one of them checks the export without it.
class ExportRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup-export-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old value is kept so that TearDown can put it back, or unset the variable if there was
    // none. The switch to "off" comes before the vault is created.
    const char* old = std::getenv("QUON_KEYSTORE");
    if (old != nullptr) old_keystore_ = old;
    ::setenv("QUON_KEYSTORE", "off", 1);
    // Vault and database both lie under dir_, so that one remove_all clears them.
    auto v = AppSecrets::create(dir_ / kApp, kApp);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    vault_ = *v;
    auto p = ds::sqlite::SqlitePersistence::open(dir_ / "ds.db");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Shared with the store: tests write through the store, while the export and logged() read the
    // persistence directly.
    persistence_ = std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*p));
    store_ = std::make_unique<ds::DocumentStore>(
        ds::DocumentStore(persistence_).with_signer(std::make_shared<ds::fakes::FakeSigner>()));
  }
  void TearDown() override {
    // The store holds a reference to the persistence, so both must be released for the database to
    // close before its directory is deleted.
    store_.reset();
    persistence_.reset();
    if (old_keystore_) {
      ::setenv("QUON_KEYSTORE", old_keystore_->c_str(), 1);
    } else {
      ::unsetenv("QUON_KEYSTORE");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Has to run before run_export; without adopted words the export answers "backups are not set up
  // yet".
  void set_up_words() { ASSERT_TRUE(adopt_words(*vault_, kApp, words_).has_value()); }
  // Derives the key from the words under "backup:" and the app name, here "backup:Ostrel". Tests
  // open the exported bytes with it, so it has to match the key the export uses.
  common::crypto::Key32 key() const { return words_.derive(std::string("backup:") + kApp); }

  // Inserts a note by alice with the given time. On failure the test is marked failed and an empty
  // hash is returned, so the caller goes on and may fail again further down.
  ds::Hash insert(std::uint64_t time, const std::string& title) {
    cbor::Map m{{"uid", cbor::Value(kAlice)}, {"time", cbor::Value(time)}, {"title", cbor::Value(title)},
                {"write", ds::sync_testing::open_rules()}};
    auto h = store_->insert("note", ds::Document(cbor::Value(std::move(m))), kAlice);
    EXPECT_TRUE(h) << h.error().message();
    return h.value_or(ds::Hash{});
  }
  // Sets the title to "edited" at the given time and returns the hash of the new version, not that
  // of the root.
  ds::Hash edit(const ds::Hash& doc, std::uint64_t time) {
    auto update = ds::Update::from_cbor_map(ds::sync_testing::set_of("title", cbor::Value("edited")));
    auto outcome = store_->edit_at(ds::Filter().by_hash(doc), *update, kAlice, time);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? outcome->hash : ds::Hash{};
  }
  // Every logged version of the roots, by received_at.
  std::vector<ds::LogEntry> logged(std::initializer_list<ds::Hash> roots) {
    std::vector<ds::LogEntry> all;
    for (const ds::Hash& r : roots) {
      auto v = persistence_->versions_for_root(r);
      EXPECT_TRUE(v);
      all.insert(all.end(), v->begin(), v->end());
    }
    // The versions arrive grouped by root, so they are sorted to give the order the export is
    // expected to follow.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
    return all;
  }

  // Runs a whole export into memory and returns its bytes or its error. Without a clock argument
  // each call gets a new clock that stands still, so no report falls due through elapsed time.
  std::expected<Bytes, std::string> run_export(const MemoryFiles& files, Reports& reports, TestClock clock = {}) {
    MemorySink sink;
    auto summary = export_backup(*vault_, kApp, *persistence_, files, sink, reports.fn(), clock.fn());
    if (!summary) return std::unexpected(summary.error());
    return sink.bytes();
  }

  fs::path dir_;
  std::optional<std::string> old_keystore_;
  std::shared_ptr<AppSecrets> vault_;
  std::shared_ptr<ds::sqlite::SqlitePersistence> persistence_;
  std::unique_ptr<ds::DocumentStore> store_;
  // Random for each test, and known to the vault only once set_up_words has run.
  RecoveryKey words_ = RecoveryKey::random();
};

TEST_F(ExportRestoreTest, ExportHoldsEveryVersionOfLiveAndTrashedTreesInReceiveOrderAndEveryFile) {
  set_up_words();
  // The first document inserted has the later time, so the order of the calls and the order of the
  // document times differ.
  const ds::Hash a = insert(5000, "a");
  const ds::Hash b = insert(1000, "b");
  edit(a, 6000);
  edit(b, 2000);
  // One of the two trees is deleted, to show that its versions are exported like those of the live
  // one.
  ASSERT_TRUE(store_->delete_(b, kAlice));
  MemoryFiles files;
  files.add("one.txt", Bytes(70000, 0x11));  // more than one stream chunk
  files.add("two.txt", Bytes{'h', 'i'});

  Reports reports;
  auto written = run_export(files, reports);
  ASSERT_TRUE(written.has_value()) << written.error();

  MemorySource src(*written);
  auto reader = BackupReader::open(src, key().span());
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // The expected list is read from the log after the export instead of being written out, so the
  // test assumes nothing about how many versions a delete adds.
  const std::vector<ds::LogEntry> expected = logged({a, b});
  // Two inserts and two edits make at least 4 versions; without this bound, an empty log and an
  // empty export would agree.
  ASSERT_GE(expected.size(), 4u);
  EXPECT_EQ(reader->meta().app, kApp);
  // The cursor is the received_at of the newest version in the backup, which is the last one after
  // sorting.
  EXPECT_EQ(reader->meta().cursor, expected.back().received_at);
  EXPECT_EQ(reader->meta().totals.ds, expected.size());

  std::vector<ds::Hash> got;
  std::vector<std::pair<FileRecord, Bytes>> got_files;
  for (;;) {
    auto rec = reader->next_record();
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    // None comes only after the End record, so the loop passes through End and its summary is
    // checked too.
    if (rec->kind == BackupRecord::Kind::None) break;
    if (rec->kind == BackupRecord::Kind::Ds) {
      EXPECT_EQ(rec->entry.luid, kAlice);
      auto item = decode_ds_item(rec->entry.item);
      ASSERT_TRUE(item.has_value()) << item.error();
      // Hashing the decoded data again shows that the bytes came through unchanged, not only the
      // hash beside them.
      EXPECT_EQ(ds::Hash::of_bytes(item->data), item->hash);
      got.push_back(item->hash);
    } else if (rec->kind == BackupRecord::Kind::File) {
      Bytes content(rec->file.size);
      FileBodyReader body(*reader);
      // The body follows its record in the stream and is read here, before the next record is
      // asked for.
      ASSERT_EQ(read_full(body, content).value(), content.size());
      got_files.emplace_back(rec->file, std::move(content));
    } else if (rec->kind == BackupRecord::Kind::End) {
      // The figures are 0, the number of changes, 2 files, and 70000 + 2 = 70002 file bytes.
      EXPECT_EQ(rec->summary, (Summary{0, expected.size(), 2, 70002}));
    }
  }
  std::vector<ds::Hash> want;
  for (const ds::LogEntry& e : expected) want.push_back(e.hash);
  EXPECT_EQ(got, want);
  ASSERT_EQ(got_files.size(), 2u);
  // The lookup goes by the hash in the record, so a name or order mixed up cannot hide wrong
  // content; an unknown hash throws.
  for (const auto& [record, content] : got_files) EXPECT_EQ(files.contents_.at(record.hash), content);
  EXPECT_EQ(got_files[0].first.name, "one.txt");
}

TEST_F(ExportRestoreTest, ProgressOpensAndClosesEachPhaseAndReportsAtMostEvery250ms) {
  set_up_words();
  for (int i = 0; i < 3; ++i) insert(1000 + i, "n");
  MemoryFiles files;
  files.add("f", Bytes(10, 1));
  // A clock that stands still: the openings and closings alone.
  Reports still;
  ASSERT_TRUE(run_export(files, still).has_value());
  // Two phases, changes and files, each with one opening and one closing report.
  ASSERT_EQ(still.seen.size(), 4u);
  // The encoded size of the changes is not fixed by the test, so it is taken from the first report
  // and the later ones must agree with it.
  const std::uint64_t ds_bytes = still.seen[0].total_bytes;
  EXPECT_EQ(still.seen[0], (BackupProgress{0, 3, 0, ds_bytes, false}));
  EXPECT_EQ(still.seen[1], (BackupProgress{3, 3, ds_bytes, ds_bytes, false}));
  EXPECT_EQ(still.seen[2], (BackupProgress{0, 1, 0, 10, true}));
  EXPECT_EQ(still.seen[3], (BackupProgress{1, 1, 10, 10, true}));

  // A clock that moves 300 ms at every reading: a report after each record
  // and after each read of file bytes.
  Reports moving;
  TestClock clock;
  // More than the 250 ms limit, so each reading of the clock finds a report due.
  clock.step = std::chrono::milliseconds(300);
  ASSERT_TRUE(run_export(files, moving, clock).has_value());
  std::vector<std::uint64_t> ds_done;
  for (const BackupProgress& p : moving.seen) {
    if (!p.files) ds_done.push_back(p.done);
  }
  // The opening gives 0, the three records give 1, 2 and 3, and the closing repeats 3.
  EXPECT_EQ(ds_done, (std::vector<std::uint64_t>{0, 1, 2, 3, 3}));
  EXPECT_EQ(moving.seen.back(), (BackupProgress{1, 1, 10, 10, true}));
}

TEST_F(ExportRestoreTest, AnEmptyAppExportsMetaAndEndWithZeros) {
  set_up_words();
  MemoryFiles none;
  Reports reports;
  auto written = run_export(none, reports);
  ASSERT_TRUE(written.has_value()) << written.error();
  MemorySource src(*written);
  auto reader = BackupReader::open(src, key().span());
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->meta().totals, Totals{});
  EXPECT_EQ(reader->meta().cursor, 0u);
  // With nothing to export, End is the very first record after the meta.
  auto end = reader->next_record();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, BackupRecord::Kind::End);
  EXPECT_EQ(end->summary, Summary{});
  // Both phases open and close even when empty. The first two entries are the change phase, whose
  // fields are all zero or false; the last two differ only in the files flag.
  EXPECT_EQ(reports.seen, (std::vector<BackupProgress>{{}, {}, {0, 0, 0, 0, true}, {0, 0, 0, 0, true}}));
}

TEST_F(ExportRestoreTest, ExportFailures) {
  MemoryFiles files;
  Reports reports;
  // Comes before set_up_words on purpose: no words have been adopted yet.
  EXPECT_EQ(run_export(files, reports).error(), "backups are not set up yet");
  set_up_words();
  // The file is listed with 12 bytes but holds 5, so the source ends 12 - 5 = 7 bytes early.
  files.add("short", Bytes(5, 2), 12);
  EXPECT_EQ(run_export(files, reports).error(), "file source ended 7 bytes short of its declared size");
}

// ---- Restore ----------------------------------------------------------------

struct Restored {
  std::expected<RestoreResult, std::string> result;
  std::vector<BackupProgress> reports;
  std::string log;
};

// Opens the backup, restores it into the store on a clock that stands still, and returns the
// result, the progress reports and whatever was written to stderr. Capturing starts after the
// backup is opened, so the log holds the output of the restore alone.
Restored restore_into(ds::DocumentStore& store, const Bytes& file, std::span<const std::uint8_t, 32> key) {
  MemorySource src(file);
  auto reader = BackupReader::open(src, key);
  EXPECT_TRUE(reader.has_value());
  Reports reports;
  ::testing::internal::CaptureStderr();
  auto result = restore(store, *reader, reports.fn(), TestClock{}.fn());
  std::string log = ::testing::internal::GetCapturedStderr();
  return {std::move(result), reports.seen, std::move(log)};
}

TEST_F(ExportRestoreTest, ARestoreTakesEverythingInAndASecondFindsEverythingPresent) {
  set_up_words();
  const ds::Hash a = insert(1000, "a");
  edit(a, 2000);
  const ds::Hash b = insert(3000, "b");
  MemoryFiles files;
  files.add("f", Bytes(3, 3));
  Reports reports;
  auto written = run_export(files, reports);
  ASSERT_TRUE(written.has_value());

  // A separate node that has seen none of the changes, so each one counts as accepted.
  Node fresh(1);
  Restored first = restore_into(fresh.store, *written, key().span());
  ASSERT_TRUE(first.result.has_value()) << first.result.error();
  const RestoreStats& s = first.result->stats;
  EXPECT_EQ(s.accepted, 3u);
  EXPECT_EQ(s.duplicate, 0u);
  EXPECT_TRUE(s.refused.empty());
  // Counts changes, not trees: two inserts and one edit give 3, though there are only two
  // documents.
  EXPECT_EQ(s.documents, 3u);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.file_bytes, 3u);
  // The restore was given no place to put files, so it hands back the record of the file it met.
  ASSERT_TRUE(first.result->file.has_value());
  EXPECT_EQ(first.result->file->name, "f");
  EXPECT_EQ(first.log, "");
  EXPECT_EQ(fresh.field(a, "title"), cbor::Value("edited"));
  EXPECT_EQ(fresh.field(b, "title"), cbor::Value("b"));
  // The opening and closing of the change phase; no file phase is reported here.
  ASSERT_EQ(first.reports.size(), 2u);
  EXPECT_EQ(first.reports[1], (BackupProgress{3, 3, s.document_bytes, s.document_bytes, false}));

  // The same bytes into the same store: the changes are now present, which counts as duplicate and
  // not as refused.
  Restored again = restore_into(fresh.store, *written, key().span());
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.result->stats.accepted, 0u);
  EXPECT_EQ(again.result->stats.duplicate, 3u);
  EXPECT_TRUE(again.result->stats.refused.empty());
}

TEST(Restore, AChangeWhoseTreeComesLaterInTheBackupLandsInTheNextPass) {
  Node source(1);
  const ds::Hash g = source.insert({}, 1000);
  const ds::Hash e = source.edit(g, ds::sync_testing::set_of("n", cbor::Value(1)), 2000);
  // The edit is placed before the genesis it builds on, the reverse of the order an export writes.
  const std::vector<EntryRecord> records = {encode_ds_item(source.log(e), kAlice),
                                            encode_ds_item(source.log(g), kAlice)};
  common::crypto::Key32 key = RecoveryKey::random().derive("backup:Ostrel");
  Node target(2);
  Restored r = restore_into(target.store, write_backup(key.span(), records), key.span());
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  // The first pass can take only the genesis, the next one the edit. The refusal from the first
  // pass must not remain in the statistics, since only the last pass counts.
  EXPECT_EQ(r.result->stats.accepted, 2u);
  EXPECT_TRUE(r.result->stats.refused.empty());
  EXPECT_EQ(r.log, "");
  EXPECT_EQ(target.field(g, "n"), cbor::Value(1));
}

TEST(Restore, RefusalsOfTheLastPassAreCountedListedAndLoggedWithThreeExamples) {
  Node source(1);
  std::vector<EntryRecord> records;
  std::vector<ds::Hash> hashes;
  for (int i = 0; i < 5; ++i) {
    hashes.push_back(source.insert({}, 1000 + i));
    records.push_back(encode_ds_item(source.log(hashes.back()), kAlice));
  }
  common::crypto::Key32 key = RecoveryKey::random().derive("backup:Ostrel");
  Node target(2);
  target.verifier->set_known_signers({kBob});  // alice is unknown here
  Restored r = restore_into(target.store, write_backup(key.span(), records), key.span());
  ASSERT_TRUE(r.result.has_value());
  const RestoreStats& s = r.result->stats;
  EXPECT_EQ(s.accepted, 0u);
  ASSERT_EQ(s.refused.size(), 5u);
  // A set, so five refused changes by the same signer leave one entry.
  EXPECT_EQ(s.unknown_signers, (std::set<std::string>{hex(kAlice)}));
  // The refusals keep the order of the backup, which is also why the log's examples are the first
  // three hashes.
  EXPECT_EQ(s.refused[0], (Refusal{hashes[0].to_hex(), "unknown signer"}));
  const std::string pair = "(\"" + hashes[0].to_hex() + "\", \"unknown signer\")";
  EXPECT_EQ(r.log, "[backup] restore: 5 records refused, e.g. [" + pair + ", (\"" + hashes[1].to_hex() +
                       "\", \"unknown signer\"), (\"" + hashes[2].to_hex() + "\", \"unknown signer\")]\n");
  // Nothing was accepted, so one pass ran: one inject per change.
  EXPECT_EQ(target.verifier->calls().size(), 5u);
}

// A disk that fills up during the restore: the changes the store could
// not write are counted apart from those a rule refused, with the store's
// error, and the log says so; the restore did not finish.
TEST(Restore, ChangesTheStoreCouldNotWriteAreCountedApartWithWhy) {
  Node source(1);
  std::vector<EntryRecord> records;
  // 400 titles of 2000 characters are 800,000 bytes, while the disk is left with 256 KiB (262,144
  // bytes), room for about 131 of them at the very best.
  const std::string text(2000, 'w');
  for (int i = 0; i < 400; ++i) {
    // The number added to the title makes each document's text different.
    const ds::Hash h = source.insert({{"title", cbor::Value(text + std::to_string(i))}}, 1000 + i);
    records.push_back(encode_ds_item(source.log(h), kAlice));
  }
  common::crypto::Key32 key = RecoveryKey::random().derive("backup:Ostrel");
  const Bytes file = write_backup(key.span(), records);

  char tmpl[] = "/tmp/backup-full-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string disk = tmpl;
  // The destructor unmounts and deletes on each way out, including the skip and a failed
  // assertion. It unmounts only if mounted was set, which happens after the mount has succeeded.
  struct Cleanup {
    std::string disk;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
      std::error_code ignored;
      fs::remove_all(disk, ignored);
    }
  } cleanup{disk};
  // A returned value is the reason why mounting was refused; the test is then skipped, not failed.
  if (auto refused = common::testing::private_tmpfs(disk, "size=4m")) {
    GTEST_SKIP() << "no private tmpfs can be mounted here: " << *refused;
  }
  cleanup.mounted = true;
  {
    // The store and its persistence live in an inner scope, so the database is closed before
    // cleanup unmounts the disk.
    auto opened = ds::sqlite::SqlitePersistence::open(fs::path(disk) / "ds.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto persistence = std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened));
    ds::DocumentStore target = ds::DocumentStore(persistence).with_verifier(std::make_shared<ds::fakes::FakeVerifier>());
    // The disk is filled only after the database was opened, so that creating it still finds room
    // and the shortage hits the restore.
    ASSERT_TRUE(common::testing::fill_but(disk, 256 * 1024));

    Restored r = restore_into(target, file, key.span());
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    const RestoreStats& s = r.result->stats;
    EXPECT_GT(s.failed, 0u);
    // Each of the 400 changes ends up in exactly one of the three counts.
    EXPECT_EQ(s.accepted + s.duplicate + s.refused.size(), 400u);
    // Changes that could not be stored are listed among the refused as well, so failed is a part
    // of that count and not a fourth group.
    EXPECT_EQ(s.failed, s.refused.size()) << "every change refused here was one the disk could not take";
    ASSERT_TRUE(s.failure.has_value());
    // SQLite's message for this case is "database or disk is full"; only one word is checked.
    EXPECT_NE(s.failure->find("full"), std::string::npos) << *s.failure;
    EXPECT_NE(r.log.find("[backup] restore: " + std::to_string(s.failed) + " records could not be stored: " + *s.failure),
              std::string::npos)
        << r.log;
  }
}

// Refused by a rule is not a failure of the store.
TEST(Restore, RefusalsByARuleAreNoFailure) {
  Node source(1);
  const ds::Hash g = source.insert({}, 1000);
  common::crypto::Key32 key = RecoveryKey::random().derive("backup:Ostrel");
  Node target(2);
  // The ban makes the target refuse this tree by rule while its storage works normally, so the
  // change counts as refused but not as failed.
  ASSERT_TRUE(target.persistence->ban(g));
  Restored r = restore_into(target.store, write_backup(key.span(), {encode_ds_item(source.log(g), kAlice)}), key.span());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->stats.refused.size(), 1u);
  EXPECT_EQ(r.result->stats.failed, 0u);
  EXPECT_FALSE(r.result->stats.failure.has_value());
}

TEST(Restore, ADamagedDsItemImportsNothingNotEvenTheChangesBeforeIt) {
  Node source(1);
  const ds::Hash g = source.insert({}, 1000);
  // Starts from a valid item, replaces the hash with one of 31 bytes and encodes it again, so the
  // hash length is the only thing wrong.
  EntryRecord bad = encode_ds_item(source.log(g), kAlice);
  cbor::Value item = cbor::decode(bad.item).value();
  *item.find("hash") = cbor::Value(cbor::Bytes(31, 7));
  bad.item = cbor::encode(item);
  // The sound record comes first: had changes been injected as they were read, it would already be
  // in the store when the second one fails to decode.
  const std::vector<EntryRecord> records = {encode_ds_item(source.log(g), kAlice), bad};
  common::crypto::Key32 key = RecoveryKey::random().derive("backup:Ostrel");
  Node target(2);
  Restored r = restore_into(target.store, write_backup(key.span(), records), key.span());
  EXPECT_EQ(r.result.error(), "change record: malformed backup: decode: Hash must be 32 bytes, got 31");
  EXPECT_FALSE(target.logged(g));
}

// Feeds encoded items to decode_ds_item and compares the exact error text. Unknown fields are
// skipped and optional fields may be null, while missing, repeated or wrongly typed ones are
// refused.
TEST(DsItem, StrictDecoding) {
  const cbor::Bytes h(32, 1);
  const cbor::Value sig(cbor::Map{{"uid", cbor::Value(kAlice)}, {"algo", "x"}, {"sign", cbor::Value(cbor::Bytes{1})}});
  // Simple value 23 is CBOR's undefined, which must count as an absent field just as null does.
  const cbor::Value undefined(cbor::Simple{23});
  struct Case {
    const char* name;
    cbor::Value item;
    std::string error;  // empty: decodes
  };
  // Apart from the item that is no map at all, each failing case has one fault, so that the
  // message can come from that fault only. The repeated field relies on cbor::Map keeping both
  // entries through the encoding.
  const Case cases[] = {
      {"minimal", cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}, {"time", 1}}, ""},
      {"null and undefined are absent",
       cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}, {"time", 1},
                 {"receivedAt", cbor::Value(cbor::Null{})}, {"signed", undefined}, {"other", "skipped"}},
       ""},
      {"signature", cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}, {"time", 1},
                              {"signed", cbor::Array{sig}}}, ""},
      {"missing time", cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}},
       "missing field `time`"},
      {"repeated data", cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})},
                                  {"data", cbor::Value(cbor::Bytes{})}, {"time", 1}},
       "duplicate field `data`"},
      {"short hash", cbor::Map{{"hash", cbor::Value(cbor::Bytes(33, 0))}, {"data", cbor::Value(cbor::Bytes{})},
                               {"time", 1}},
       "Hash must be 32 bytes, got 33"},
      {"negative time", cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}, {"time", -1}},
       "invalid value: integer `-1`, expected u64"},
      {"text data", cbor::Map{{"hash", cbor::Value(h)}, {"data", "x"}, {"time", 1}},
       "invalid type: string \"x\", expected a byte string"},
      {"not a map", cbor::Array{}, "invalid type: sequence, expected map"},
      {"signature without algo",
       cbor::Map{{"hash", cbor::Value(h)}, {"data", cbor::Value(cbor::Bytes{})}, {"time", 1},
                 {"signed", cbor::Array{cbor::Map{{"uid", cbor::Value(kAlice)}, {"sign", cbor::Value(cbor::Bytes{})}}}}},
       "missing field `algo`"},
  };
  for (const Case& c : cases) {
    auto got = decode_ds_item(cbor::encode(c.item));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    } else {
      // An item that decodes when it should not is compared as "decoded", so the test fails with a
      // readable message instead of asking a successful result for its error.
      EXPECT_EQ(got ? std::string("decoded") : got.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace backup
