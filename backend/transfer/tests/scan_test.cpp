// The missing-attachment scan: which objects count as file references, and
// a scan over a small rendered database with missing tables, bad rows and
// files already held.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app-base/start.h"
#include "backend/transfer/scan.h"
#include "backend/transfer/tests/support.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;
using nlohmann::json;

// Mixed case on purpose: the expected sets hold this string unchanged, so a scan that folded
// hashes to one case would fail.
const std::string kHex64 = std::string(32, 'a') + std::string(32, 'F');

// Keeps just the keys of what the scan found, so these cases check which hashes count and not what
// is stored beside them. The text must be valid JSON, because json::parse throws on anything else.
std::set<std::string> collect(const char* text) {
  FileReferences found;
  collect_file_hashes(json::parse(text), found);
  std::set<std::string> hashes;
  for (const auto& item : found) hashes.insert(item.first);
  return hashes;
}

TEST(CollectFileHashes, WhatCountsAsAFileReference) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> found;
  };
  // Kept as JSON text rather than a parsed value, so that the cases below can splice it into
  // larger documents at different depths.
  const std::string ref = R"({"type": "image/png", "hash": {"__buf": ")" + kHex64 + R"("}})";
  // The length limit is pinned from both sides: 128 digits count, 130 do not. "AbC" has three
  // digits and still counts, so an even length is not required. In the case without a slash, the
  // outer object is refused with its "ab", yet the search goes on into its members and finds the
  // inner reference.
  const Case cases[] = {
      {"a reference", ref, {kHex64}},
      {"deep inside arrays and objects", R"({"a": [1, {"b": [[)" + ref + R"(]]}]})", {kHex64}},
      {"type without a slash, nested reference still found",
       R"({"type": "text", "hash": {"__buf": "ab"}, "inner": )" + ref + "}", {kHex64}},
      {"hash as a plain string", R"({"type": "image/png", "hash": "ab"})", {}},
      {"type not a string", R"({"type": 5, "hash": {"__buf": "ab"}})", {}},
      {"130 hex digits", R"({"type": "a/b", "hash": {"__buf": ")" + std::string(130, 'a') + R"("}})", {}},
      {"128 hex digits", R"({"type": "a/b", "hash": {"__buf": ")" + std::string(128, 'a') + R"("}})",
       {std::string(128, 'a')}},
      {"empty", R"({"type": "a/b", "hash": {"__buf": ""}})", {}},
      {"a non-hex character", R"({"type": "a/b", "hash": {"__buf": "abg"}})", {}},
      {"odd digits kept as they are", R"({"type": "a/b", "hash": {"__buf": "AbC"}})", {"AbC"}},
      {"the same file three times", "[" + ref + "," + ref + "," + ref + "]", {kHex64}},
      {"scalars", R"([1, "x", null, true])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect(c.text.c_str()), c.found) << c.name;
  }
}

TEST(MissingAttachmentScan, QueuesEachMissingFileOnceAcrossTheTables) {
  StoreFixture files;
  auto bus = app_base::SignalBus::create();
  auto state = TransferState::create(bus, files.store);
  // The one file whose content is in the store. A profile row refers to it, so the scan meets its
  // hash and has to pass over it.
  const std::string held = files.put(pattern(10));
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  auto ref = [](const std::string& hash) {
    return R"({"type": "image/jpeg", "hash": {"__buf": ")" + hash + R"("}})";
  };

  std::array<std::uint8_t, 32> key{};
  auto opened = app_base::open_rendered_db(files.scratch / "rendered.db", key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& db = *opened->first;
  {
    // The lock covers just the set-up and is released at the end of this block, before the scan is
    // handed the same database.
    std::lock_guard lock(db.lock);
    // No "discussion" table: the others are still read. "videoPost" has
    // the renderer's identifier; "card" is not scanned.
    for (const char* table : {"profile", "d__video_post", "presentation", "card"}) {
      ASSERT_TRUE(db.conn.execute_batch(fmt::format("CREATE TABLE {} (content TEXT)", table)).has_value());
    }
    // Worked through: a is named in profile and presentation, and b is named in d__video_post and
    // presentation whatever becomes of the row with trailing text. The held file needs no fetch
    // and c sits in the unscanned table, which leaves two hashes to queue.
    const std::string rows[][2] = {
        {"profile", R"({"image": )" + ref(a) + "}"},
        {"profile", "  [" + ref(held) + "]  "},
        {"profile", "not json"},
        {"profile", ref(b) + " trailing"},
        {"d__video_post", R"({"thumb": )" + ref(b) + "}"},
        {"presentation", "[" + ref(a) + "," + ref(b) + "]"},
        {"card", ref(std::string(64, 'c'))},
    };
    for (const auto& [table, content] : rows) {
      // The content is pasted between single quotes without escaping, so a row added above must
      // not contain a single quote.
      ASSERT_TRUE(db.conn.execute_batch(fmt::format("INSERT INTO {} VALUES ('{}')", table, content)).has_value());
    }
    // This NULL and the blob below are values that are not text; the scan has to get past both and
    // still report two files.
    ASSERT_TRUE(db.conn.execute_batch("INSERT INTO profile VALUES (NULL)").has_value());
    ASSERT_TRUE(db.conn.execute_batch("INSERT INTO profile VALUES (x'00')").has_value());
  }
  ::testing::internal::CaptureStderr();
  enqueue_missing_attachments(db, *state);
  // The match is exact, so a message about a bad row or an absent table would fail here too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[transfer] auto-enqueued 2 missing attachment(s)\n");
  std::vector<std::string> queued;
  while (auto hash = state->pop(0ms)) queued.push_back(*hash);
  // Comparing vectors checks the order as well as the absence of repeats: a comes first, from
  // profile.
  EXPECT_EQ(queued, (std::vector<std::string>{a, b}));
  // Stronger than not being popped: the held file has no entry in the state at all.
  EXPECT_FALSE(state->snapshot().contains(held));

  // Again: entries already queued stay as they are, nothing is queued twice.
  ::testing::internal::CaptureStderr();
  // Both hashes were popped above and their files are still not in the store, so neither the queue
  // nor the store would stop a second queueing; the entries kept in the state do.
  enqueue_missing_attachments(db, *state);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(state->pop(0ms).has_value());

  // A database without any of the tables scans quietly.
  auto empty = app_base::open_rendered_db(files.scratch / "empty.db", key);
  ASSERT_TRUE(empty.has_value());
  ::testing::internal::CaptureStderr();
  // With nothing to queue no summary is printed, not even one with a count of 0.
  enqueue_missing_attachments(*empty->first, *state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The start-up scan gives a file held without its record (a crash between
// the two, under the order before) the name and type its first reference
// says; the scans after pulls leave records alone.
TEST(MissingAttachmentScan, AtStartUpAReferencedFileHeldWithoutItsRecordGetsOne) {
  StoreFixture files;
  auto state = TransferState::create(app_base::SignalBus::create(), files.store);
  // The name and type differ from those in the row below, so the last comparison can tell a record
  // built from the reference from the one written here.
  const std::string lost = files.put(pattern(20), "old.bin", "application/x-old");
  // Removes the record alone; the content stays in the store, so the file still counts as held.
  std::filesystem::remove(*files.store->meta_path(lost));

  std::array<std::uint8_t, 32> key{};
  auto opened = app_base::open_rendered_db(files.scratch / "rendered.db", key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& db = *opened->first;
  {
    std::lock_guard lock(db.lock);
    ASSERT_TRUE(db.conn.execute_batch("CREATE TABLE profile (content TEXT)").has_value());
    const std::string row =
        R"({"photo": {"name": "me.png", "type": "image/png", "hash": {"__buf": ")" + lost + R"("}}})";
    ASSERT_TRUE(db.conn.execute_batch(fmt::format("INSERT INTO profile VALUES ('{}')", row)).has_value());
  }
  ::testing::internal::CaptureStderr();
  // Without keep_records the held file is neither queued nor given a record, and nothing is
  // printed.
  enqueue_missing_attachments(db, *state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(files.store->read_meta(lost).has_value());

  ::testing::internal::CaptureStderr();
  enqueue_missing_attachments(db, *state, /*keep_records=*/true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[transfer] recorded 1 held file(s) that had no record\n");
  // The name and type come from the row. The row gives no size, so the 20 has to come from the
  // held content, pattern(20).
  EXPECT_EQ(files.store->read_meta(lost), (backend::files::FileMeta{lost, "me.png", "image/png", 20}));
  EXPECT_FALSE(state->pop(0ms).has_value());
}

}  // namespace
}  // namespace ostrel_backend::transfer
