// The download worker against peers in memory: a real serving side, and
// scripted peers that answer with chosen frames, out of order, too much, or
// not at all (on a clock the test moves), and a download cancelled midway.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/transfer/serve.h"
#include "backend/transfer/tests/support.h"
#include "backend/transfer/worker.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;
using Script = std::function<void(ScriptedPeer&, const ScriptedPeer::Request&)>;

// Runs download_hash, and at the end the download_worker loop, against peers in memory, then
// checks the entry, the log, the signals and the files in the store. A script answers from inside
// the sender, so its frames are handed over before the send of the request returns. Where a peer
// falls silent, the download runs on a second thread and the test moves FakeClock, first waiting
// until the worker waits on a deadline. The bus and its recorder last for a whole test, so signal
// counts add up over runs, even where a case replaces the state.
Value meta(std::uint64_t size, const char* name = "x.bin") {
  return Value(Map{{"hash", "ignored"}, {"name", name}, {"type", "application/x-test"}, {"size", size}});
}

// Sends the meta frame for `content`, then the chunks in the given order
// of (sequence, from, to), then fin.
Script serving(cb::Bytes content, std::vector<std::array<std::size_t, 3>> chunks, std::optional<std::uint64_t> size = {}) {
  // The script owns its content and chunk list, since it runs after serving() has returned. A size
  // given here replaces the true one in the meta frame, so a peer can announce 60 bytes and send
  // 100.
  return [content = std::move(content), chunks = std::move(chunks), size](ScriptedPeer& p, const auto& r) {
    p.sig(r.id, meta(size.value_or(content.size())));
    for (const auto& [seq, from, to] : chunks) {
      // The number and the byte range are independent, so a case can skip, repeat or swap numbers.
      // {1, 30, 100} sends bytes 30 to 99 as chunk 1.
      p.sig(r.id, chunk(static_cast<std::uint32_t>(seq), cb::Bytes(content.begin() + from, content.begin() + to)));
    }
    p.fin(r.id);
  };
}

// A local store, a state and a stopped clock for one worker. Members are built in the order
// written, which matters here: the recorder needs the bus, the state needs the bus and the store,
// and the times need the clock.
class WorkerTest : public ::testing::Test {
 protected:
  // What a download left: its entry, copied before the peers go offline, and the text it wrote to
  // stderr.
  struct Run {
    TransferEntry entry;
    std::string log;
  };

  // Puts the scripted peers online (in this order) and downloads `hash`.
  Run run(const std::string& hash, const std::vector<Script>& scripts) {
    // Keeps the peers alive through the download. Their senders hold a weak pointer, and a peer
    // already gone would answer "disconnected".
    std::vector<std::shared_ptr<ScriptedPeer>> peers;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      peers.push_back(ScriptedPeer::create(scripts[i]));
      // Script i becomes peer 10 + i, so url(10) in the expected logs is the first script's peer.
      state->peer_online(peer_named(static_cast<std::uint8_t>(10 + i)), peers.back()->rpc);
    }
    ::testing::internal::CaptureStderr();
    // Runs on the test's thread with nobody to move the clock, so a script used here must end its
    // stream or break it; a silent peer would not time out.
    download_hash(*state, hash, times);
    Run out{state->snapshot().at(hash), ::testing::internal::GetCapturedStderr()};
    // Takes the peers away again, so that the next run on the same state meets its own scripts
    // alone.
    for (std::size_t i = 0; i < scripts.size(); ++i) state->peer_offline(peer_named(static_cast<std::uint8_t>(10 + i)));
    return out;
  }
  static std::string url(std::uint8_t n) { return peer_named(n).url(); }

  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  Signals signals{*bus};
  StoreFixture local;
  std::shared_ptr<TransferState> state = TransferState::create(bus, local.store);
  // Stands still unless a test advances it, so a slow machine cannot cause a timeout.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  WorkerTimes times{clock};
};

TEST_F(WorkerTest, AFileServedByAPeerIsStoredWithItsNameAndSignalled) {
  StoreFixture remote;
  // 196625 bytes, not a whole multiple of 65536.
  const cb::Bytes content = pattern(3 * 65536 + 17);
  const std::string hash = remote.put(content, "clip.mp4", "video/mp4");
  auto server = sdk::Server::create();
  MemoryLink link(server);
  const sdk::Peer caller = peer_named(1);
  // The serving side has a store of its own, so the file can reach the local one through the link
  // alone. The lookup gives the same caller for any session, and the access check lets everyone
  // in.
  register_file_peer_methods(*server, ServeContext{.store = remote.store,
                                                   .bus = bus,
                                                   .lookup = [&](std::uint64_t) { return caller; },
                                                   .clock = clock,
                                                   .may_fetch = anyone()});
  state->peer_online(peer_named(10), link.rpc);
  state->enqueue(hash, 0);

  ::testing::internal::CaptureStderr();
  // Called directly, without the loop; the hash is not popped first.
  download_hash(*state, hash, times);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so an extra line about a failing peer would show up here.
  EXPECT_EQ(log, "[transfer] downloading " + hash + " from 1 peer(s)\n");
  EXPECT_EQ(local.store->read_all(hash).value(), content);
  EXPECT_EQ(local.store->read_meta(hash)->name, "clip.mp4");
  EXPECT_EQ(local.store->read_meta(hash)->type, "video/mp4");
  const TransferEntry e = state->snapshot().at(hash);
  EXPECT_EQ(e.status, TransferStatus::Completed);
  EXPECT_EQ(e.bytes_transferred, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(e.total_bytes, static_cast<std::int64_t>(content.size()));
  const auto start = signals.named("download.start");
  const auto complete = signals.named("download.complete");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(complete.size(), 1u);
  // Name and size are those of the remote file: the local side was given nothing but the hash.
  EXPECT_EQ(start[0].args, (Array{Map{{"hash", hash}, {"status", "active"}, {"progress", 0.0}, {"filename", "clip.mp4"},
                                      {"size", content.size()}}}));
  EXPECT_EQ(complete[0].args, (Array{Map{{"hash", hash}, {"status", "completed"}, {"progress", 1.0},
                                         {"filename", "clip.mp4"}, {"size", content.size()}}}));
}

TEST_F(WorkerTest, EachKindOfAnswerEndsTheAttemptAsItShould) {
  const cb::Bytes content = pattern(100);
  const std::string hash = sha256_hex(content);
  // As long as the right content but with other bytes, so the size check passes and the hash alone
  // tells them apart.
  const std::string expected_hash_of_other = sha256_hex(pattern(100, 9));
  struct Case {
    const char* name;
    Script script;
    TransferStatus status;
    std::string detail;  // the attempt's error text in its log line; empty: none
  };
  // Chunk 0 is missing, so none of these can be written and they pile up. With a limit of 64 the
  // numbers run from 1 to 65, and the 65th is one too many; at one byte apiece the byte limit
  // stays far away.
  std::vector<std::array<std::size_t, 3>> far;
  for (std::size_t i = 1; i <= kMaxPendingChunks + 1; ++i) far.push_back({i, 0, 1});
  // In the case of the early repeat, chunk 1 first holds bytes 0 to 4, is replaced by bytes 30 to
  // 99, and then follows chunk 0 to give the full content. A repeat of chunk 0 after it was
  // written is kept as pending instead, its turn being over, so one chunk is left at the end and
  // the download fails. A 404 has no detail because it gets a log line of its own.
  const Case cases[] = {
      {"in order", serving(content, {{0, 0, 60}, {1, 60, 100}}), TransferStatus::Completed, ""},
      {"1, 0, 2 written as 0, 1, 2", serving(content, {{1, 30, 60}, {0, 0, 30}, {2, 60, 100}}),
       TransferStatus::Completed, ""},
      {"a repeat before its turn replaces the earlier copy",
       serving(content, {{1, 0, 5}, {1, 30, 100}, {0, 0, 30}}), TransferStatus::Completed, ""},
      {"empty chunks are fine", serving(content, {{0, 0, 0}, {1, 0, 100}}), TransferStatus::Completed, ""},
      {"a gap at the end", serving(content, {{0, 0, 30}, {2, 60, 100}}), TransferStatus::Failed,
       "stream ended with 1 chunks out of order"},
      {"a repeat of a written number", serving(content, {{0, 0, 30}, {0, 0, 30}, {1, 30, 100}}),
       TransferStatus::Failed, "stream ended with 1 chunks out of order"},
      {"other bytes", serving(pattern(100, 9), {{0, 0, 100}}), TransferStatus::Failed,
       "hash mismatch: got " + expected_hash_of_other},
      {"past the declared size", serving(content, {{0, 0, 100}}, 60), TransferStatus::Failed,
       "stream longer than its declared size 60"},
      {"too much out of order", serving(content, far), TransferStatus::Failed,
       "more than 64 chunks or 33554432 bytes out of order"},
      {"not held", [](ScriptedPeer& p, const auto& r) { p.err(r.id, 404, "file not found"); }, TransferStatus::NoPeer, ""},
      {"another error", [](ScriptedPeer& p, const auto& r) { p.err(r.id, 500, "open failed"); }, TransferStatus::Failed,
       "meta: rpc error 500: open failed"},
      {"no meta frame", [](ScriptedPeer& p, const auto& r) { p.fin(r.id); }, TransferStatus::Failed, "no meta frame"},
      {"integer meta", [](ScriptedPeer& p, const auto& r) { p.sig(r.id, 5); }, TransferStatus::Failed,
       "invalid meta (first frame was integer 5)"},
      {"text meta", [](ScriptedPeer& p, const auto& r) { p.sig(r.id, "a\"b"); }, TransferStatus::Failed,
       "invalid meta (first frame was text \"a\\\"b\")"},
      {"array meta", [](ScriptedPeer& p, const auto& r) { p.sig(r.id, Array{1, 2}); }, TransferStatus::Failed,
       "invalid meta (first frame was array[2])"},
      {"bytes meta", [](ScriptedPeer& p, const auto& r) { p.sig(r.id, Value(cb::Bytes{1})); }, TransferStatus::Failed,
       "invalid meta (first frame was bytes)"},
      {"a chunk not bytes",
       [](ScriptedPeer& p, const auto& r) {
         // A valid meta frame comes first, so that the failure is the chunk's and not the meta's.
         p.sig(r.id, meta(100));
         p.sig(r.id, "x");
       },
       TransferStatus::Failed, "chunk frame was not bytes"},
      {"a chunk too short",
       [](ScriptedPeer& p, const auto& r) {
         p.sig(r.id, meta(100));
         // Three bytes cannot hold the four-byte sequence number that starts a chunk.
         p.sig(r.id, Value(cb::Bytes{0, 0, 0}));
       },
       TransferStatus::Failed, "chunk frame too short"},
      {"an error among the chunks",
       [](ScriptedPeer& p, const auto& r) {
         p.sig(r.id, meta(100));
         // Comes after the meta frame, so the error is reported under "stream:"; the same code in
         // place of the meta frame is reported under "meta:".
         p.err(r.id, 500, "gone");
       },
       TransferStatus::Failed, "stream: rpc error 500: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture fresh;
    // The cases share one hash, so a file completed by an earlier case must not be in the store of
    // the next.
    state = TransferState::create(bus, fresh.store);
    const Run got = run(hash, {c.script});
    EXPECT_EQ(got.entry.status, c.status);
    // After this line comes at most one more: "does not have" for a 404, or "failed for" with the
    // detail. A completed case adds neither.
    std::string log = "[transfer] downloading " + hash + " from 1 peer(s)\n";
    if (c.status == TransferStatus::NoPeer) log += "[transfer] peer " + url(10) + " does not have " + hash + "\n";
    if (!c.detail.empty()) log += "[transfer] peer " + url(10) + " failed for " + hash + ": " + c.detail + "\n";
    if (c.status == TransferStatus::Failed) {
      EXPECT_EQ(got.entry.error, "all peers failed");
    }
    if (c.status == TransferStatus::NoPeer) {
      EXPECT_EQ(got.entry.error, "no online peer has this file");
    }
    EXPECT_EQ(got.log, log);
    // Nothing of a failed attempt stays behind in the store.
    EXPECT_EQ(fresh.store->has(hash), c.status == TransferStatus::Completed);
    std::size_t files = 0;
    // Counts the regular files directly under the root without entering directories. A partly
    // written file left there would raise the count from 0 to 1.
    for (const auto& item : std::filesystem::directory_iterator(fresh.store->root())) files += item.is_regular_file();
    EXPECT_EQ(files, c.status == TransferStatus::Completed ? 1u : 0u);
    if (c.status == TransferStatus::Completed) {
      EXPECT_EQ(fresh.store->read_all(hash).value(), content);
    }
  }
}

// Every stream has a bound: the size the peer announced when it is within
// the file's limit, else that limit (the largest size a document naming the
// file gives, within the settings' limit for the local identity the peer
// talks to, else that limit). A peer announcing 0, nothing or 2^64 - 1 and sending more is
// dropped where it passes the bound; a download that would eat into the
// disk's reserve does not start, or stops.
TEST_F(WorkerTest, EveryStreamIsBoundedAndTheDiskKeepsItsReserve) {
  const cb::Bytes content = pattern(100);
  const std::string hash = sha256_hex(content);
  // All 64 bits set; the expected texts print it as 18446744073709551615.
  constexpr std::uint64_t kHuge = ~std::uint64_t{0};
  // 5368709120 bytes. The operand is 64 bits wide before the shift because the result does not fit
  // in 32.
  constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;
  // Announces `size` (none: no size key), then sends `chunks` chunks of
  // 100 bytes (the file's own bytes first), then fin.
  auto sending = [&](std::optional<std::uint64_t> size, int chunks) -> Script {
    return [&content, size, chunks](ScriptedPeer& p, const auto& r) {
      Map first{{"name", "x.bin"}, {"type", "application/x-test"}};
      // Leaves the key out altogether, which is a different case from announcing 0: the one is
      // held to the limit, the other to 0.
      if (size) first.emplace_back("size", *size);
      p.sig(r.id, Value(std::move(first)));
      // Each chunk repeats the same 100 bytes, so one chunk gives the right file. With three, the
      // second brings the total to 200, past a bound of 150 or 100.
      for (int i = 0; i < chunks; ++i) p.sig(r.id, chunk(static_cast<std::uint32_t>(i), content));
      p.fin(r.id);
    };
  };
  struct Case {
    const char* name;
    Script script;
    std::optional<std::uint64_t> named;  // what a document naming the file gives
    std::uint64_t limit;                 // the settings'
    std::vector<std::uint64_t> free;     // free bytes at each look, the last repeated
    std::string detail;                  // empty: completed
  };
  const std::uint64_t reserve = 1000;
  // A 100-byte file with a reserve of 1000 needs 1100 free bytes: 1099 is refused and 1100 is
  // enough. When nothing is announced, the size from a document is what gets weighed against the
  // free space. In the last case the first look finds plenty of room and a later one finds 999
  // bytes, less than the reserve itself.
  const Case cases[] = {
      {"announced 0", sending(0, 3), std::nullopt, 150, {1 << 20}, "stream longer than its declared size 0"},
      {"nothing announced", sending(std::nullopt, 3), std::nullopt, 150, {1 << 20}, "stream longer than the limit 150"},
      {"2^64 - 1 announced", sending(kHuge, 3), std::nullopt, 150, {1 << 20},
       "announced size 18446744073709551615 over the limit 150"},
      {"past a document's size", sending(kHuge, 3), 100, kHuge, {1 << 20},
       "announced size 18446744073709551615 over the limit 100"},
      {"nothing announced, past a document's size", sending(std::nullopt, 3), 100, kHuge, {1 << 20},
       "stream longer than the limit 100"},
      {"a document's size, nothing announced", sending(std::nullopt, 1), 100, 1000, {1 << 20}, ""},
      // Anyone may write a document naming any size: it never lifts the
      // settings' limit.
      {"a document's 5 GiB, nothing announced", sending(std::nullopt, 3), kFiveGiB, 150, {1 << 20},
       "stream longer than the limit 150"},
      {"a document's 5 GiB, announced", sending(kFiveGiB, 3), kFiveGiB, 150, {1 << 20},
       "announced size 5368709120 over the limit 150"},
      {"the settings' limit, nothing announced", sending(std::nullopt, 1), std::nullopt, 100, {1 << 20}, ""},
      {"no room before", sending(100, 1), std::nullopt, 150, {reserve + 99}, "not enough free space (1099 bytes free)"},
      {"no room for a document's size", sending(std::nullopt, 1), 100, kHuge, {reserve + 99},
       "not enough free space (1099 bytes free)"},
      {"room just enough", sending(100, 1), std::nullopt, 150, {reserve + 100}, ""},
      {"room runs out while writing", sending(std::nullopt, 3), std::nullopt, kHuge, {1 << 20, reserve - 1},
       "not enough free space (999 bytes free)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture fresh;
    state = TransferState::create(bus, fresh.store);
    // Starts at 0 for each case, so the first look reads the first free value.
    std::size_t looks = 0;
    DownloadBounds bounds;
    // Answers for the tested hash alone; asked about another one, it says that no document names
    // it.
    bounds.named_size = [&](const std::string& h) { return h == hash ? c.named : std::nullopt; };
    bounds.limit = [&](const sdk::Peer& peer) {
      // peer_named gives every peer the same luid, so this checks the local side of the pair and
      // not which peer was asked.
      EXPECT_EQ(peer.luid, peer_named(10).luid);
      return c.limit;
    };
    // Look 0 reads free[0] and look 1 reads free[1]; past the end the index stays at the last
    // value.
    bounds.free_space = [&]() -> std::optional<std::uint64_t> { return c.free[std::min(looks++, c.free.size() - 1)]; };
    bounds.reserve = reserve;
    // Small enough that 300 bytes bring on a second look, without which the case of room running
    // out would not reach its second value.
    bounds.look_every = 150;
    auto peer = ScriptedPeer::create(c.script);
    state->peer_online(peer_named(10), peer->rpc);
    ::testing::internal::CaptureStderr();
    download_hash(*state, hash, times, bounds);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // No script here answers 404, so a refusal ends as Failed and not as NoPeer.
    EXPECT_EQ(state->snapshot().at(hash).status, c.detail.empty() ? TransferStatus::Completed : TransferStatus::Failed);
    if (!c.detail.empty()) {
      // The newline belongs to the match: without it, a limit of 150 would also be found in a
      // longer number such as 1500.
      EXPECT_NE(log.find("failed for " + hash + ": " + c.detail + "\n"), std::string::npos) << log;
    }
    std::size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(fresh.store->root())) files += item.is_regular_file();
    EXPECT_EQ(files, c.detail.empty() ? 1u : 0u);
  }
}

TEST_F(WorkerTest, PeersAreTriedInTurnAndTheOutcomeNamesWhatHappened) {
  const cb::Bytes content = pattern(10);
  const std::string hash = sha256_hex(content);
  const Script not_held = [](ScriptedPeer& p, const auto& r) { p.err(r.id, 404, "file not found"); };
  // Ends the stream before a meta frame, which counts as a failure of the peer and not as "not
  // held".
  const Script broken = [](ScriptedPeer& p, const auto& r) { p.fin(r.id); };

  // 404, then a peer that has it: done, never failed.
  Run got = run(hash, {not_held, serving(content, {{0, 0, 10}})});
  EXPECT_EQ(got.entry.status, TransferStatus::Completed);
  // The peer that succeeds writes no line of its own, so the 404 is the last thing logged.
  EXPECT_EQ(got.log, "[transfer] downloading " + hash + " from 2 peer(s)\n[transfer] peer " + url(10) +
                         " does not have " + hash + "\n");
  EXPECT_TRUE(signals.named("download.failed").empty());

  // Nobody online: nopeer without becoming active.
  const std::string other(64, 'a');
  // No scripts means no peers online.
  got = run(other, {});
  EXPECT_EQ(got.entry.status, TransferStatus::NoPeer);
  EXPECT_EQ(got.entry.error, "waiting for a peer to come online");
  EXPECT_EQ(got.log, "[transfer] no peers for " + other + "; waiting for a peer\n");
  // Checked before the next run, which ends in nopeer too and would add a second signal.
  EXPECT_EQ(signals.named("download.nopeer").size(), 1u);

  // Every peer 404: nopeer; one failing among them: failed.
  got = run(other, {not_held, not_held});
  EXPECT_EQ(got.entry.error, "no online peer has this file");
  got = run(other, {not_held, broken});
  // One real failure outweighs the 404 of the other peer, since the file may still exist there.
  EXPECT_EQ(got.entry.status, TransferStatus::Failed);
  EXPECT_EQ(got.entry.error, "all peers failed");

  // A hash that is not hex fails at every peer before anything is asked.
  got = run("xyz", {not_held});
  // The script would answer 404 and lead to NoPeer. Failed therefore shows that the hash was
  // turned down before the request.
  EXPECT_EQ(got.entry.status, TransferStatus::Failed);
  EXPECT_NE(got.log.find("failed for xyz: bad hash hex: invalid hex"), std::string::npos);

  // A zero-length file.
  const std::string empty = sha256_hex({});
  // The meta frame announces 0 bytes and fin follows at once, so a stream without a chunk must
  // still produce a stored file.
  got = run(empty, {serving({}, {})});
  EXPECT_EQ(got.entry.status, TransferStatus::Completed);
  EXPECT_TRUE(local.store->has(empty));
}

TEST_F(WorkerTest, SilentPeersTimeOutOnTheClockAndTheNextPeerStartsOver) {
  const cb::Bytes content = pattern(50);
  const std::string hash = sha256_hex(content);
  // Without a script the peer records the request and gives no answer.
  auto silent = ScriptedPeer::create(nullptr);
  auto stalls = ScriptedPeer::create([&](ScriptedPeer& p, const auto& r) {
    p.sig(r.id, meta(50));
    // 20 of the 50 announced bytes, then silence: the meta wait is over and the wait for chunks is
    // what runs out.
    p.sig(r.id, chunk(0, cb::Bytes(content.begin(), content.begin() + 20)));
  });
  auto good = ScriptedPeer::create(serving(content, {{0, 0, 50}}));
  state->peer_online(peer_named(10), silent->rpc);
  state->peer_online(peer_named(11), stalls->rpc);
  state->peer_online(peer_named(12), good->rpc);

  ::testing::internal::CaptureStderr();
  // The download blocks on the clock, so it needs its own thread while this one moves the time.
  std::thread worker([&] { download_hash(*state, hash, times); });
  ASSERT_TRUE(silent->wait_requests(1));
  int since = clock->waits();
  // The worker must be waiting before the clock moves. A deadline set after the advance would lie
  // later by that amount, and the steps below would not reach it.
  ASSERT_TRUE(clock->wait_waits(since));
  clock->advance(4999ms);
  since = clock->waits();
  // Two more waits after the advance show that the worker has looked at the new time and is still
  // waiting, one millisecond short of 5 s.
  ASSERT_TRUE(clock->wait_waits(since));
  EXPECT_EQ(stalls->requests.size(), 0u);
  // 4999 + 1 = 5000 ms, which ends the wait for the first peer's meta frame.
  clock->advance(1ms);
  ASSERT_TRUE(stalls->wait_requests(1));
  since = clock->waits();
  // The request is recorded before the script sends its frames, so having seen it is not enough;
  // the worker must have come to wait for the next chunk.
  ASSERT_TRUE(clock->wait_waits(since));
  clock->advance(30s);
  worker.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[transfer] downloading " + hash + " from 3 peer(s)\n" + "[transfer] peer " + url(10) + " failed for " +
                     hash + ": meta: request timed out after 5s\n" + "[transfer] peer " + url(11) + " failed for " +
                     hash + ": stream: request timed out after 30s\n");
  EXPECT_EQ(state->snapshot().at(hash).status, TransferStatus::Completed);
  // The third peer sends from byte 0. Had the 20 bytes of the second been kept, the content would
  // not match.
  EXPECT_EQ(local.store->read_all(hash).value(), content);
  // Each given-up stream was cancelled at its peer.
  EXPECT_EQ(silent->cancelled.size(), 1u);
  EXPECT_EQ(stalls->cancelled.size(), 1u);
}

TEST_F(WorkerTest, ProgressIsReportedOncePerSecondOfTheClock) {
  const cb::Bytes content = pattern(40);
  const std::string hash = sha256_hex(content);
  // A size the first frame does not give counts as 0 in the reports.
  for (std::optional<std::uint64_t> announced : {std::optional<std::uint64_t>{40}, std::optional<std::uint64_t>{}}) {
    const std::uint64_t declared = announced.value_or(0);
    SCOPED_TRACE(declared);
    StoreFixture fresh;
    state = TransferState::create(bus, fresh.store);
    auto peer = ScriptedPeer::create([&](ScriptedPeer& p, const auto& r) {
      Value first = meta(declared);
      // meta() writes a size in any case, so the key is removed afterwards for the round without
      // one.
      if (!announced) std::erase_if(first.as_map(), [](const cb::Entry& e) { return e.first == Value("size"); });
      p.sig(r.id, std::move(first));
      // The script sends 10 bytes and no more; the test sends the rest itself, to place it in
      // time.
      p.sig(r.id, chunk(0, cb::Bytes(content.begin(), content.begin() + 10)));
    });
    state->peer_online(peer_named(10), peer->rpc);
    // Both rounds report on the same bus, so the second has to count from where the first ended.
    const std::size_t before = signals.named("download.progress").size();
    ::testing::internal::CaptureStderr();
    std::thread worker([&] { download_hash(*state, hash, times); });
    ASSERT_TRUE(peer->wait_requests(1));
    int since = clock->waits();
    ASSERT_TRUE(clock->wait_waits(since));  // chunk 0 taken, no report yet
    // The second must be over before chunk 1 is sent. In the other order the worker could take the
    // chunk too early and report nothing.
    clock->advance(1s);
    peer->sig(peer->requests[0].id, chunk(1, cb::Bytes(content.begin() + 10, content.begin() + 30)));
    since = clock->waits();
    // Lets the worker take chunk 1 by itself, so the report counts 10 + 20 = 30 bytes.
    ASSERT_TRUE(clock->wait_waits(since));
    // Completes the 40 bytes while the clock stands still, so no second report is due.
    peer->sig(peer->requests[0].id, chunk(2, cb::Bytes(content.begin() + 30, content.end())));
    peer->fin(peer->requests[0].id);
    worker.join();
    (void)::testing::internal::GetCapturedStderr();
    const auto reports = signals.named("download.progress");
    ASSERT_EQ(reports.size(), before + 1);
    // 30 of 40 bytes is 0.75. Without an announced size there is nothing to divide by, and the
    // progress stays 0.0.
    EXPECT_EQ(reports.back().args, (Array{Map{{"hash", hash},
                                              {"status", "active"},
                                              {"progress", declared == 0 ? 0.0 : 0.75},
                                              {"bytesTransferred", 30},
                                              {"filename", "x.bin"},
                                              {"size", declared}}}));
    EXPECT_EQ(state->snapshot().at(hash).status, TransferStatus::Completed);
  }
}

TEST_F(WorkerTest, ACancelledDownloadStopsAtOnceAndIsNotRetried) {
  const cb::Bytes content = pattern(50);
  const std::string hash = sha256_hex(content);
  auto stalls = ScriptedPeer::create([&](ScriptedPeer& p, const auto& r) {
    p.sig(r.id, meta(50));
    p.sig(r.id, chunk(0, cb::Bytes(content.begin(), content.begin() + 20)));
  });
  // Could deliver the file, so a worker that went on to the next peer after the cancel would
  // complete the download.
  auto good = ScriptedPeer::create(serving(content, {{0, 0, 50}}));
  state->peer_online(peer_named(10), stalls->rpc);
  state->peer_online(peer_named(11), good->rpc);
  state->enqueue(hash, 0);
  // Takes the hash out as the loop would. Left in the queue, it would spoil the check below that
  // nothing is queued.
  ASSERT_EQ(state->pop(0ms), hash);

  ::testing::internal::CaptureStderr();
  std::thread worker([&] { download_hash(*state, hash, times); });
  ASSERT_TRUE(stalls->wait_requests(1));
  const int since = clock->waits();
  // Makes sure that the cancel meets a worker in the middle of the stream, waiting for the next
  // chunk.
  ASSERT_TRUE(clock->wait_waits(since));
  state->cancel(hash);
  // The clock has not moved since the start, so no timeout can end the download; the join returns
  // because of the cancel.
  worker.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(good->requests.empty());
  EXPECT_EQ(state->snapshot().at(hash).status, TransferStatus::Failed);
  EXPECT_EQ(state->snapshot().at(hash).error, "cancelled");
  const auto failed = signals.named("download.failed");
  // The cancel and the worker that stops because of it give one signal between them.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].args[0].find("errorReason"), Value("cancelled"));
  EXPECT_FALSE(local.store->has(hash));
  // Not parked: a peer coming online queues nothing.
  state->requeue_waiting();
  EXPECT_FALSE(state->pop(0ms).has_value());

  // Cancelled after the worker took it from the queue, before it asked
  // anyone: no peer hears of it; with no peer online, likewise.
  for (bool online : {true, false}) {
    SCOPED_TRACE(online);
    if (!online) {
      state->peer_offline(peer_named(10));
      state->peer_offline(peer_named(11));
    }
    // A failed entry starts over when it is enqueued, so the earlier "cancelled" does not stand in
    // the way of the new round.
    state->enqueue(hash, 0);
    ASSERT_EQ(state->pop(0ms), hash);
    // The hash is neither in the queue nor being downloaded now, so the worker has to notice the
    // cancel when it starts.
    state->cancel(hash);
    ::testing::internal::CaptureStderr();
    download_hash(*state, hash, times);
    (void)::testing::internal::GetCapturedStderr();
    // Still the one request from the first part of the test.
    EXPECT_EQ(stalls->requests.size(), 1u);
    EXPECT_TRUE(good->requests.empty());
    EXPECT_EQ(state->snapshot().at(hash).error, "cancelled");
    // With no peer online the worker would otherwise mark the hash nopeer, overwriting
    // "cancelled".
    EXPECT_TRUE(signals.named("download.nopeer").empty());
  }
  // One from the cancel in mid-stream and one from each of the two rounds.
  EXPECT_EQ(signals.named("download.failed").size(), 3u);
}

TEST_F(WorkerTest, TheLoopTakesTheQueueInOrderAndEndsWhenStopped) {
  StoreFixture remote;
  const std::string h1 = remote.put(pattern(10, 1));
  const std::string h2 = remote.put(pattern(10, 2));
  auto server = sdk::Server::create();
  MemoryLink link(server);
  register_file_peer_methods(*server, ServeContext{.store = remote.store,
                                                   .bus = bus,
                                                   .lookup = [](std::uint64_t) { return peer_named(1); },
                                                   .clock = clock,
                                                   .may_fetch = anyone()});
  state->peer_online(peer_named(10), link.rpc);
  // Queued in the opposite order to that in which the files were stored, so the order of
  // completion can come from the queue alone.
  state->enqueue(h2, 0);
  state->enqueue(h1, 0);
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { download_worker(state, times); });
  // Both downloads must be done before the stop, which could otherwise end the loop with the
  // second still queued.
  ASSERT_TRUE(signals.wait_for("download.complete", 2));
  // The loop runs until it is stopped, so this has to come before the join.
  state->stop();
  loop.join();
  (void)::testing::internal::GetCapturedStderr();
  const auto done = signals.named("download.complete");
  EXPECT_EQ(*done[0].args[0].find("hash"), Value(h2));
  EXPECT_EQ(*done[1].args[0].find("hash"), Value(h1));
}

}  // namespace
}  // namespace ostrel_backend::transfer
