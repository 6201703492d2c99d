// The store on the encrypted database killed at random moments: a child
// process writes in a loop (inserts, children, edits, deletions, restores)
// and reports each write it was told succeeded through a pipe; the parent
// kills it with SIGKILL after a random number of reports, reopens the files
// and checks that every reported write is there, that every head and trash
// entry is what its tree's log replays to, that the rendered rows match the
// heads once the unrendered trees are rendered, and that both databases
// pass SQLite's integrity check. Every trial goes on from the files the
// trial before it left.
//
// Then the store when the disk refuses writes: a write error of either
// database's log fails the write that made it, and a full disk loses no
// acknowledged write and no tree's mark. Every database of this program
// opens over a VFS that fails the writes of a named file on demand, made
// the default before the first database opens.
//
// The long run is disabled by default:
//   ds_sqlite_kill_tests --gtest_also_run_disabled_tests --gtest_filter='*Long*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/private_disk.h"
#include "document-store/internal/json.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/test_support.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace document_store::sqlite {
namespace {

using cbor::Map;
using cbor::Value;
using testing_support::TempDir;

const cbor::Bytes kAlice(32, 0xa1);
const cbor::Bytes kLocal{0x01};

// ---- Writes refused on demand ---------------------------------------------------------

// The default VFS with one change: while armed, every write to a file whose
// name ends with `suffix` fails with `code`, as the disk would report it.
// Each file keeps the base's own methods but for the write and the close.
struct WriteFaults {
  struct Opened {
    std::string name;
    const sqlite3_io_methods* base;
  };
  std::mutex mutex;
  std::map<const sqlite3_file*, Opened> files;
  // The base's method tables (one per kind of file), each with ours beside it.
  std::map<const sqlite3_io_methods*, sqlite3_io_methods> ours;
  std::string suffix;
  int code = SQLITE_OK;
};

WriteFaults& write_faults() {
  static WriteFaults* const faults = new WriteFaults;
  return *faults;
}

sqlite3_vfs* g_below = nullptr;
sqlite3_vfs g_faulty{};

int refusing_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  const sqlite3_io_methods* base = nullptr;
  {
    WriteFaults& f = write_faults();
    std::lock_guard lock(f.mutex);
    const WriteFaults::Opened& opened = f.files.at(file);
    if (f.code != SQLITE_OK && opened.name.ends_with(f.suffix)) return f.code;
    base = opened.base;
  }
  return base->xWrite(file, data, n, offset);
}

int forgetting_close(sqlite3_file* file) {
  const sqlite3_io_methods* base = nullptr;
  {
    WriteFaults& f = write_faults();
    std::lock_guard lock(f.mutex);
    base = f.files.at(file).base;
    f.files.erase(file);
  }
  return base->xClose(file);
}

int faulty_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_below->xOpen(g_below, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr || name == nullptr) return rc;
  WriteFaults& f = write_faults();
  std::lock_guard lock(f.mutex);
  const sqlite3_io_methods* base = file->pMethods;
  auto [at, added] = f.ours.try_emplace(base, *base);
  if (added) {
    at->second.xWrite = refusing_write;
    at->second.xClose = forgetting_close;
  }
  file->pMethods = &at->second;
  f.files[file] = WriteFaults::Opened{name, base};
  return rc;
}

class FaultyDefaultVfs final : public ::testing::Environment {
 public:
  void SetUp() override {
    g_below = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_below, nullptr);
    g_faulty = *g_below;
    g_faulty.zName = "write-faults";
    g_faulty.pNext = nullptr;
    g_faulty.xOpen = faulty_open;
    ASSERT_EQ(sqlite3_vfs_register(&g_faulty, /*makeDflt=*/1), SQLITE_OK);
  }
};
::testing::Environment* const g_faulty_default = ::testing::AddGlobalTestEnvironment(new FaultyDefaultVfs);

// Writes to the file named by `suffix` fail with `code` while it lives.
class RefusedWrites {
 public:
  RefusedWrites(std::string suffix, int code) {
    std::lock_guard lock(write_faults().mutex);
    write_faults().suffix = std::move(suffix);
    write_faults().code = code;
  }
  ~RefusedWrites() {
    std::lock_guard lock(write_faults().mutex);
    write_faults().code = SQLITE_OK;
  }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;
};

Value rules() {
  return Map{{"*", "any"},
             {"$delete", "any"},
             {"$child", Map{{"note", Map{{"$create", "any"}, {"$delete", "any"}, {"*", "any"}}}}}};
}

using sqlite::testing_support::key_of;

struct Files {
  std::string ds;
  std::string rendered;
};

struct Opened {
  std::shared_ptr<SqlitePersistence> persistence;
  std::shared_ptr<render_sqlite::RenderedDb> rendered;
  DocumentStore store;
};

// Says "P" on the pipe before each render, so that the parent can kill the
// writer between a commit and the render of its rows.
class ReportingRenderHandler final : public RenderHandler {
 public:
  ReportingRenderHandler(std::shared_ptr<RenderHandler> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
  std::expected<void, std::string> render(std::span<const RenderChange> batch) override;

 private:
  std::shared_ptr<RenderHandler> inner_;
  int fd_;
};

std::expected<Opened, std::string> open_store(const Files& files, int report_fd = -1) {
  auto persistence = SqlitePersistence::open_encrypted(files.ds, key_of(0x42));
  if (!persistence) return std::unexpected("ds.db: " + persistence.error().message());
  auto rendered = render_sqlite::open_rendered_db(files.rendered, key_of(0x43));
  if (!rendered) return std::unexpected("rendered.db: " + rendered.error().message());
  auto shared = std::make_shared<SqlitePersistence>(std::move(*persistence));
  std::shared_ptr<RenderHandler> handler = std::make_shared<render_sqlite::SqliteRenderHandler>(*rendered);
  if (report_fd >= 0) handler = std::make_shared<ReportingRenderHandler>(std::move(handler), report_fd);
  DocumentStore store =
      DocumentStore(shared).with_signer(std::make_shared<fakes::FakeSigner>()).with_render_handler(handler);
  return Opened{shared, *rendered, std::move(store)};
}

// ---- The child ------------------------------------------------------------------------

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ::_exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::expected<void, std::string> ReportingRenderHandler::render(std::span<const RenderChange> batch) {
  report(fd_, "P");
  return inner_->render(batch);
}

// Writes until killed. Versions get strictly increasing times, so that each
// tree's version order is the order its writes were made in.
[[noreturn]] void write_forever(const Files& files, int fd, std::uint32_t seed, std::uint64_t first_time) {
  auto opened = open_store(files, fd);
  if (!opened) {
    report(fd, "F " + opened.error());
    ::_exit(2);
  }
  DocumentStore& store = opened->store;
  std::vector<Hash> live, trashed;
  auto refresh = [&] {
    live.clear();
    trashed.clear();
    const auto heads = opened->persistence->find_docs(Filter()).value();
    for (const auto& item : heads) live.push_back(item.first);
    const std::vector<TrashEntry> trash = opened->persistence->list_all_deleted().value();
    for (const TrashEntry& e : trash) trashed.push_back(e.root);
  };
  refresh();
  std::mt19937 rng(seed);
  auto pick = [&](std::vector<Hash>& from) { return from[rng() % from.size()]; };
  auto fail = [&](const std::string& what, const StoreError& e) {
    report(fd, "F " + what + ": " + e.message());
    ::_exit(1);
  };

  for (std::uint64_t i = 0;; ++i) {
    const std::uint64_t time = first_time + i;
    const unsigned roll = rng() % 20;
    if (live.empty() || roll < 6) {
      Map m{{"uid", Value(kAlice)}, {"time", Value(time)}, {"write", rules()}, {"n", Value(i)}};
      if (!live.empty() && roll < 3) m.emplace_back(Value("parent"), Value::bytes(pick(live).span()));
      auto h = store.insert("note", Document(Value(std::move(m))), kLocal);
      if (!h) fail("insert", h.error());
      live.push_back(*h);
      report(fd, "I " + h->to_hex() + " " + h->to_hex());
    } else if (roll < 16) {
      const Hash root = pick(live);
      auto update = Update::from_cbor_map(Map{{"$set", Map{{"n", Value(i)}}}}).value();
      auto e = store.edit_at(Filter().by_hash(root), update, kAlice, time);
      if (!e) fail("edit", e.error());
      report(fd, "E " + root.to_hex() + " " + e->hash.to_hex());
    } else if (roll < 18) {
      const Hash root = pick(live);
      Update marker;
      marker.delete_ = true;
      auto e = store.edit_at(Filter().by_hash(root), marker, kAlice, time);
      if (!e) fail("delete", e.error());
      report(fd, "D " + root.to_hex() + " " + e->hash.to_hex());
      refresh();
    } else if (!trashed.empty()) {
      const Hash root = pick(trashed);
      Update marker;
      marker.restore = true;
      auto e = store.edit_at(Filter().by_hash(root), marker, kAlice, time);
      // A child deleted by itself cannot come back while its parent is gone.
      if (!e && e.error().kind() == StoreError::Kind::WriteRuleValidation) continue;
      if (!e) fail("restore", e.error());
      report(fd, "R " + root.to_hex() + " " + e->hash.to_hex());
      refresh();
    }
  }
}

// ---- The parent ----------------------------------------------------------------------------

struct Ack {
  char op;
  Hash root;
  Hash version;
};

// Reads lines from `fd` until `wanted` reports arrived (and, with
// `at_render`, the next render began), or EOF when `wanted` is 0. A line
// starting with "F" fails the test.
bool read_reports(int fd, std::string& pending, std::vector<Ack>& acks, std::size_t wanted, bool at_render = false) {
  for (;;) {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("F ")) {
        ADD_FAILURE() << "child: " << line;
        return false;
      }
      if (line == "P") {
        if (at_render && wanted != 0 && acks.size() >= wanted) return true;
        continue;
      }
      std::istringstream in(line);
      std::string op, root, version;
      in >> op >> root >> version;
      acks.push_back(Ack{op.at(0), Hash::from_hex(root).value(), Hash::from_hex(version).value()});
      if (!at_render && wanted != 0 && acks.size() >= wanted) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {
      ADD_FAILURE() << "no report from the child within a minute";
      return false;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return wanted == 0;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A document as JSON, without the signatures the head keeps beside the
// hashed content the log holds.
std::string json_of(Document doc) {
  std::erase_if(doc.entries(), [](const cbor::Entry& e) { return e.first == Value("signed"); });
  return cbor_to_json_string(doc.value()).value();
}

// What the tree's log replays to: its content, whether it ends deleted, and
// its latest version.
struct Replayed {
  Document content;
  bool deleted = false;
  Hash latest;
};

std::optional<Replayed> replay(PersistenceLayer& p, const Hash& root) {
  std::vector<LogEntry> versions = p.versions_for_root(root).value();
  std::stable_sort(versions.begin(), versions.end(), version_order_less);
  if (versions.empty() || versions.front().hash != root || versions.front().prev) return std::nullopt;
  Replayed r{Document::from_cbor(versions.front().cbor).value(), false, root};
  for (std::size_t i = 1; i < versions.size(); ++i) {
    const Document envelope = Document::from_cbor(versions[i].cbor).value();
    const Update update = Update::from_cbor_map(*envelope.get("update")).value();
    auto next = apply(r.content, update).value();
    if (next) {
      r.content = std::move(*next);
      if (update.restore) r.deleted = false;
    } else {
      r.deleted = true;
    }
    r.latest = versions[i].hash;
  }
  return r;
}

std::string integrity(const std::string& path, const DbKey& key) {
  auto conn = Connection::open(path);
  if (!conn) return conn.error().message();
  if (auto keyed = apply_key(*conn, key); !keyed) return keyed.error().message();
  auto rows = conn->query<std::string>("PRAGMA integrity_check", {}, [](const Statement& s) { return s.text(0); });
  if (!rows) return rows.error().message();
  std::string all;
  for (const std::string& row : *rows) all += row;
  return all;
}

std::set<Hash> rendered_rows(render_sqlite::RenderedDb& db) {
  std::lock_guard guard(db.lock);
  std::set<Hash> out;
  const std::string sql = "SELECT hash FROM \"" + render_sqlite::table_ident("note") + "\"";
  auto exists = db.conn.query_first<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1",
      std::vector<SqlValue>{render_sqlite::table_ident("note")}, [](const Statement& s) { return s.integer(0); });
  if (!exists || !*exists || **exists == 0) return out;
  auto rows = db.conn.query<Blob>(sql, {}, [](const Statement& s) { return s.blob(0); });
  EXPECT_TRUE(rows.has_value());
  for (const Blob& b : rows.value_or(std::vector<Blob>{})) out.insert(hash_from_blob(b).value());
  return out;
}

// Checks the files a killed writer left, reopened as the next start would;
// counts the trees rendered again.
void check_after_kill(const Files& files, const std::vector<Ack>& acks, std::size_t& rerendered) {
  EXPECT_EQ(integrity(files.ds, key_of(0x42)), "ok");
  EXPECT_EQ(integrity(files.rendered, key_of(0x43)), "ok");
  auto opened = open_store(files);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto rendered = opened->store.render_unrendered();
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  rerendered += *rendered;
  PersistenceLayer& p = *opened->persistence;

  for (const Ack& ack : acks) {
    auto version = p.get_log(ack.version).value();
    ASSERT_TRUE(version.has_value()) << ack.op << " " << ack.version.to_hex() << " was reported but is not logged";
    // A restore named by a member of a group is logged under the group's root.
    if (ack.op != 'R') {
      EXPECT_EQ(version->root, ack.root);
    }
    const bool somewhere = p.find_one(ack.root).value().has_value() || p.find_deleted(ack.root).value().has_value();
    EXPECT_TRUE(somewhere) << ack.root.to_hex() << " has neither head nor trash entry";
  }

  const auto heads = p.find_docs(Filter()).value();
  for (const auto& [root, head] : heads) {
    std::optional<Replayed> r = replay(p, root);
    ASSERT_TRUE(r.has_value()) << "head " << root.to_hex() << " has no genesis in the log";
    EXPECT_EQ(json_of(head.doc), json_of(r->content)) << root.to_hex();
    EXPECT_EQ(head.prev_edit, r->latest) << root.to_hex();
    EXPECT_FALSE(r->deleted) << root.to_hex() << " is live but its log ends in a deletion";
    EXPECT_FALSE(p.find_deleted(root).value().has_value()) << root.to_hex() << " is both live and trashed";
  }
  const std::vector<TrashEntry> trash = p.list_all_deleted().value();
  for (const TrashEntry& entry : trash) {
    std::optional<Replayed> r = replay(p, entry.root);
    ASSERT_TRUE(r.has_value()) << "trash entry " << entry.root.to_hex() << " has no genesis in the log";
    EXPECT_EQ(json_of(entry.doc), json_of(r->content)) << entry.root.to_hex();
    // The head's latest version at deletion: logged, in this tree.
    ASSERT_TRUE(entry.prev_edit.has_value());
    auto latest = p.get_log(*entry.prev_edit).value();
    EXPECT_TRUE(latest && latest->root == entry.root) << entry.root.to_hex();
    EXPECT_TRUE(p.get_log(entry.grp).value().has_value()) << "trash group without its tombstone";
  }

  std::set<Hash> live;
  for (const auto& item : heads) live.insert(item.first);
  EXPECT_EQ(rendered_rows(*opened->rendered), live);
  EXPECT_TRUE(p.list_unrendered().value().empty());
}

void run_trials(int trials, std::uint32_t seed) {
  TempDir dir;
  const Files files{dir.file("ds.db"), dir.file("rendered.db")};
  std::mt19937 rng(seed);
  std::size_t reported = 0, rerendered = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::uint32_t child_seed = rng();
    const std::uint64_t first_time = 1'000'000'000'000ULL + static_cast<std::uint64_t>(trial) * 1'000'000ULL;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      write_forever(files, fds[1], child_seed, first_time);
    }
    ::close(fds[1]);
    std::vector<Ack> acks;
    std::string pending;
    // Killed after a random number of reports, wherever it then is, or
    // (one trial in three) once the write after them starts rendering.
    const std::size_t wanted = 1 + rng() % 12;
    const bool reached = read_reports(fds[0], pending, acks, wanted, rng() % 3 == 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reports written before the kill are acknowledged writes too.
    read_reports(fds[0], pending, acks, 0);
    ::close(fds[0]);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    reported += acks.size();
    check_after_kill(files, acks, rerendered);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
  }
  std::printf("[kill] %d trials, %zu acknowledged writes checked, %zu trees rendered again at reopen\n", trials,
              reported, rerendered);
}

TEST(StoreKill, AcknowledgedWritesSurviveKillsAndHeadsAgreeWithTheirLogs) { run_trials(25, 16); }

TEST(StoreKill, DISABLED_LongRun) { run_trials(250, 1616); }

// ---- A full disk ---------------------------------------------------------------------------

TEST(StoreKill, AnInsertThatFailsInSqliteLeavesNoDocumentAndItsRetryMakesOne) {
  TempDir dir;
  const Files files{dir.file("ds.db"), dir.file("rendered.db")};
  {
    auto opened = open_store(files);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  // The log refuses rows the way a full disk would, inside the insert's
  // transaction, after the head was written.
  auto set_trigger = [&](bool on) {
    auto conn = Connection::open(files.ds);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(apply_key(*conn, key_of(0x42)).has_value());
    const char* sql = on ? "CREATE TRIGGER full_disk BEFORE INSERT ON _ds_log "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                         : "DROP TRIGGER full_disk;";
    ASSERT_TRUE(conn->execute_batch(sql).has_value());
  };
  set_trigger(true);
  auto document = [] {
    return Document(Value(Map{{"uid", Value(kAlice)}, {"time", 5}, {"write", rules()}, {"title", "once"}}));
  };
  {
    auto opened = open_store(files);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto failed = opened->store.insert("note", document(), kLocal);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("database or disk is full"), std::string::npos);
    EXPECT_TRUE(opened->persistence->find_docs(Filter()).value().empty());
    EXPECT_TRUE(opened->persistence->list_unrendered().value().empty());
    EXPECT_EQ(opened->store.tree_lock_count(), 0u);
  }
  set_trigger(false);
  auto opened = open_store(files);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Hash h = opened->store.insert("note", document(), kLocal).value();
  const auto heads = opened->persistence->find_docs(Filter()).value();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads.front().first, h);
  EXPECT_TRUE(opened->persistence->get_log(h).value().has_value());
  EXPECT_EQ(rendered_rows(*opened->rendered), std::set<Hash>{h});
}

// ---- Write errors --------------------------------------------------------------------------

// A note numbered `n`, made longer by `padding` bytes of text.
Document numbered_note(std::uint64_t n, std::size_t padding = 0) {
  return Document(Value(Map{{"uid", Value(kAlice)},
                            {"time", Value(1'000 + n)},
                            {"write", rules()},
                            {"n", Value(n)},
                            {"text", Value(std::string(padding, 'x'))}}));
}

Hash note_hash(std::uint64_t n) {
  Document doc = numbered_note(n);
  doc.set_doc_type("note");
  return doc.compute_hash().value();
}

std::set<Hash> live_roots(PersistenceLayer& p) {
  std::set<Hash> out;
  const auto heads = p.find_docs(Filter()).value();
  for (const auto& item : heads) out.insert(item.first);
  return out;
}

std::set<Hash> marked_roots(PersistenceLayer& p) {
  std::set<Hash> out;
  const auto marks = p.list_unrendered().value();
  for (const auto& item : marks) out.insert(item.first);
  return out;
}

TEST(StoreWriteErrors, AWriteErrorInEitherLogFailsTheWriteAndATreeLeftUnrenderedKeepsItsMark) {
  struct Case {
    const char* name;
    const char* file;
    int code;
    bool committed;  // the head and its log entry were in ds.db before the error
  };
  const Case cases[] = {
      {"EIO in rendered.db's log", "rendered.db-wal", SQLITE_IOERR_WRITE, true},
      {"ENOSPC in rendered.db's log", "rendered.db-wal", SQLITE_FULL, true},
      {"EIO in ds.db's log", "ds.db-wal", SQLITE_IOERR_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Files files{dir.file("ds.db"), dir.file("rendered.db")};
    {
      auto opened = open_store(files);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      ASSERT_TRUE(opened->store.insert("note", numbered_note(1), kLocal).has_value());
      std::expected<Hash, StoreError> refused = Hash{};
      {
        RefusedWrites refusing(c.file, c.code);
        refused = opened->store.insert("note", numbered_note(2), kLocal);
      }
      ASSERT_FALSE(refused.has_value()) << "a write the disk refused was reported done";
      EXPECT_EQ(marked_roots(*opened->persistence).contains(note_hash(2)), c.committed);
      // The same connections go on once the disk does.
      auto after = opened->store.insert("note", numbered_note(3), kLocal);
      EXPECT_TRUE(after.has_value()) << after.error().message();
    }
    EXPECT_EQ(integrity(files.ds, key_of(0x42)), "ok");
    EXPECT_EQ(integrity(files.rendered, key_of(0x43)), "ok");
    auto opened = open_store(files);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto rerendered = opened->store.render_unrendered();
    ASSERT_TRUE(rerendered.has_value()) << rerendered.error().message();
    const std::set<Hash> heads = live_roots(*opened->persistence);
    EXPECT_EQ(heads.contains(note_hash(2)), c.committed);
    EXPECT_EQ(heads.size(), c.committed ? 3u : 2u);
    EXPECT_EQ(rendered_rows(*opened->rendered), heads);
  }
}

// A full disk for real: a small tmpfs mounted in a mount namespace of the
// child's own holds one of the two databases (the other stays on a roomy
// disk), written until it refuses; then the disk is given room and the
// store opened again. The child's findings come back as lines: "skip
// <why>", or "acked <n> refused <m>" followed by "P <what>" for each fault.

[[noreturn]] void fill_disk(const std::string& disk, const Files& files, int fd) {
  if (auto refused = common::testing::private_tmpfs(disk, "size=2m")) {
    report(fd, "skip no private tmpfs can be mounted here: " + *refused);
    ::_exit(0);
  }
  std::vector<Hash> acked;
  int refused = 0;
  {
    auto opened = open_store(files);
    if (!opened) {
      report(fd, "P open on the empty disk: " + opened.error());
      ::_exit(1);
    }
    for (std::uint64_t n = 0; n < 50'000 && refused < 10; ++n) {
      auto h = opened->store.insert("note", numbered_note(n, 1000), kLocal);
      if (h) {
        acked.push_back(*h);
      } else {
        ++refused;
      }
    }
  }
  report(fd, "acked " + std::to_string(acked.size()) + " refused " + std::to_string(refused));
  // Room again, as when the user frees some.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=64m") != 0) {
    report(fd, std::string("P remount: ") + std::strerror(errno));
    ::_exit(1);
  }
  for (const auto& [path, key] : {std::pair{files.ds, key_of(0x42)}, std::pair{files.rendered, key_of(0x43)}}) {
    if (std::string checked = integrity(path, key); checked != "ok") report(fd, "P integrity of " + path + ": " + checked);
  }
  auto opened = open_store(files);
  if (!opened) {
    report(fd, "P reopen: " + opened.error());
    ::_exit(1);
  }
  auto rerendered = opened->store.render_unrendered();
  if (!rerendered) report(fd, "P render_unrendered: " + rerendered.error().message());
  const std::set<Hash> heads = live_roots(*opened->persistence);
  for (const Hash& h : acked) {
    if (!heads.contains(h)) report(fd, "P acknowledged " + h.to_hex() + " is gone");
  }
  const std::set<Hash> rows = rendered_rows(*opened->rendered);
  for (const Hash& h : heads) {
    if (!rows.contains(h)) report(fd, "P " + h.to_hex() + " has a head but no row, and no mark");
  }
  for (const Hash& h : rows) {
    if (!heads.contains(h)) report(fd, "P " + h.to_hex() + " has a row but no head");
  }
  ::_exit(0);
}

TEST(StoreWriteErrors, AFullDiskLosesNoAcknowledgedWriteAndNoMark) {
  for (const bool rendered_fills : {true, false}) {
    SCOPED_TRACE(rendered_fills ? "rendered.db on the full disk" : "ds.db on the full disk");
    TempDir dir;
    const std::string disk = dir.file("disk");
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    const Files files{(rendered_fills ? dir.path() : std::filesystem::path(disk)) / "ds.db",
                      (rendered_fills ? std::filesystem::path(disk) : dir.path()) / "rendered.db"};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      fill_disk(disk, files, fds[1]);
    }
    ::close(fds[1]);
    std::string said;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 300'000), 0) << "the child said nothing for five minutes; so far:\n" << said;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (said.starts_with("skip ")) GTEST_SKIP() << said.substr(5);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    std::istringstream lines(said);
    std::string first;
    std::getline(lines, first);
    std::size_t acked = 0;
    int refused = 0;
    ASSERT_EQ(std::sscanf(first.c_str(), "acked %zu refused %d", &acked, &refused), 2) << said;
    EXPECT_GT(acked, 0u);
    EXPECT_EQ(refused, 10) << "the disk never filled";
    std::size_t faults = 0;
    std::string shown;
    for (std::string line; std::getline(lines, line); ++faults) {
      if (faults < 5) shown += line + "\n";
    }
    EXPECT_EQ(faults, 0u) << first << ", then:\n" << shown;
  }
}

}  // namespace
}  // namespace document_store::sqlite
