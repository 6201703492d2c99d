// Pull progress in the encrypted sync_progress.db: read once, written only
// by flush, dirty keys kept across a failed flush, values back after a
// reopen.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "app-base/sync_progress.h"
#include "core-runner/tests/support.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"

namespace app_base {
namespace {

namespace sql = document_store::sqlite;
using core_runner::testing::ScratchDir;

const sdk::Bytes kUid(32, 0x11);
const sdk::Hash kRoot = sdk::Hash::of_bytes(sdk::Bytes{1});
const sql::DbKey kKey = [] {
  sql::DbKey k{};
  k.fill(0x42);
  return k;
}();

// Gives each test its own directory. open goes through the store under test, while other and rows
// read the file directly and so do not see values that are still only in the store's memory.
struct ProgressDbTest : ::testing::Test {
  ScratchDir dir;

  std::shared_ptr<sdk::SyncProgressStore> open() {
    auto store = open_sync_progress(dir.path(), kKey);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }
  // A second keyed connection to the same file, as another process would hold.
  sql::Connection other() {
    auto conn = sql::Connection::open((dir.path() / kSyncProgressFile).string());
    EXPECT_TRUE(conn);
    // The key goes in before any statement runs, as the encrypted file cannot be read without it.
    EXPECT_TRUE(sql::apply_key(*conn, kKey));
    return std::move(*conn);
  }
  // Connects anew on each call and counts what is committed by then. A failed query gives -1, so
  // it cannot pass for an empty table.
  std::int64_t rows() {
    sql::Connection conn = other();
    auto n = conn.query_first<std::int64_t>("SELECT count(*) FROM _ds_sync_progress", {},
                                            [](const sql::Statement& st) { return st.integer(0); });
    return n && *n ? **n : -1;
  }
};

TEST_F(ProgressDbTest, ValuesReachTheDiskOnlyThroughFlush) {
  auto store = open();
  EXPECT_EQ(store->get(kUid, kRoot, "p"), 0u);
  store->set(kUid, kRoot, "p", 5);
  store->set(kUid, kRoot, "p", 7);
  // get already answers with the unflushed 7, while the table is still empty.
  EXPECT_EQ(store->get(kUid, kRoot, "p"), 7u);
  EXPECT_EQ(rows(), 0);
  store->flush();
  EXPECT_EQ(rows(), 1);  // one row, the last value
  store->set(kUid, kRoot, "q", 3);  // set only: lost with the process
  // Destroying the store must not flush: "q" reads as 0 after the reopen, "p" as the flushed 7.
  store.reset();

  auto again = open();
  EXPECT_EQ(again->get(kUid, kRoot, "p"), 7u);
  EXPECT_EQ(again->get(kUid, kRoot, "q"), 0u);
}

// Several trees and peers in one flush, then the process killed: every mark
// is on disk when it comes back, none read as 0.
TEST_F(ProgressDbTest, ManyMarksSurviveAKill) {
  const sdk::Hash roots[] = {kRoot, sdk::Hash::of_bytes(sdk::Bytes{2}), sdk::Hash::of_bytes(sdk::Bytes{3})};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = open_sync_progress(dir.path(), kKey);
    // _exit keeps the forked child from running the exit handlers it shares with the test process.
    // The parent sees a normal exit instead of a signal and fails.
    if (!store) _exit(2);
    std::uint64_t since = 10;
    // Hands out 10 and 11 for the first root, 12 and 13 for the second, 14 and 15 for the third.
    // The parent's loop must count in the same order to expect the same values.
    for (const sdk::Hash& root : roots) {
      (*store)->set(kUid, root, "p", since++);
      (*store)->set(kUid, root, "q", since++);
    }
    (*store)->flush();
    // SIGKILL cannot be caught, so no destructor runs and whatever is found afterwards was put
    // there by flush.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto again = open();
  std::uint64_t since = 10;
  for (const sdk::Hash& root : roots) {
    EXPECT_EQ(again->get(kUid, root, "p"), since++);
    EXPECT_EQ(again->get(kUid, root, "q"), since++);
  }
  EXPECT_EQ(rows(), 6);
  // A second flush over the same statement path keeps working.
  again->set(kUid, roots[1], "q", 99);
  // The "q" mark of roots[1] exists and is replaced, while "r" is a new peer, so the six rows
  // become seven.
  again->set(kUid, roots[2], "r", 100);
  again->flush();
  EXPECT_EQ(rows(), 7);
}

TEST_F(ProgressDbTest, PeerWithColonsRoundTrips) {
  const std::string peer = "aa>bb@cc/dd/proto:with:colons";
  auto store = open();
  store->set(kUid, kRoot, peer, 9);
  store->flush();
  store.reset();
  sql::Connection conn = other();
  // Reads the column itself as well as going through get, since a peer cut at the wrong colon both
  // when written and when read could still seem to match.
  auto stored = conn.query_first<std::string>("SELECT peer FROM _ds_sync_progress", {},
                                              [](const sql::Statement& st) { return st.text(0); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, peer);
  EXPECT_EQ(open()->get(kUid, kRoot, peer), 9u);
}

TEST_F(ProgressDbTest, FailedFlushKeepsItsKeysForTheNext) {
  auto store = open();
  store->set(kUid, kRoot, "p", 5);
  sql::Connection blocker = other();
  ASSERT_TRUE(blocker.execute_batch("BEGIN IMMEDIATE"));  // holds the write lock
  ::testing::internal::CaptureStderr();
  // flush returns nothing, so its failure shows only in what it prints to stderr.
  store->flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[sync_progress] flush failed: ", 0), 0u) << err;
  ASSERT_TRUE(blocker.execute_batch("ROLLBACK"));
  EXPECT_EQ(rows(), 0);
  // With the lock gone the same key is flushed again, and the reopened store gives 6, not the
  // earlier 5.
  store->set(kUid, kRoot, "p", 6);
  store->flush();
  store.reset();
  EXPECT_EQ(open()->get(kUid, kRoot, "p"), 6u);
}

TEST_F(ProgressDbTest, UnreadableRowFailsEveryLoad) {
  // Opened and closed once so that the table exists before the row is inserted by hand.
  open().reset();
  {
    sql::Connection conn = other();
    // The row belongs to another uid and root than the ones asked for below, yet it spoils the
    // load for every key. SQLite accepts the text here, and it is the reading that fails.
    ASSERT_TRUE(conn.execute_batch("INSERT INTO _ds_sync_progress VALUES ('u', 'r', 'p', 'not a number')"));
  }
  auto store = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store->get(kUid, kRoot, "p"), 0u);
  store->set(kUid, kRoot, "p", 4);
  EXPECT_EQ(store->get(kUid, kRoot, "p"), 0u);  // the set was not recorded
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[sync_progress] load failed: ", 0), 0u) << err;
}

TEST_F(ProgressDbTest, WrongKeyDoesNotOpen) {
  // Creates the file under kKey first; without it the open below would have no existing database
  // to be refused by.
  open().reset();
  sql::DbKey other_key{};
  auto store = open_sync_progress(dir.path(), other_key);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().rfind("open sync_progress.db: ", 0), 0u) << store.error();
}

}  // namespace
}  // namespace app_base
