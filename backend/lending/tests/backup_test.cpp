// Backups kept at lenders against a scripted lender, on one node (a
// quon-core process with a headless backend): the upload's order, the
// `exists` short cut, pruning, the errors of export and restore with the
// files that must not remain, the pieces of an upload in flight and the
// first of them that fails, the states of backup.list, one transfer of
// each family at a time, and a restore whose files phase outlives the
// methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>

#include "app-base/signal_bus.h"
#include "app-base/tasks.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/lending/remote_backup.h"
#include "backend/lending/store_methods.h"
#include "backend/node.h"
#include "backend/start.h"
#include "backend/transfer/tests/support.h"
#include "core/tests/core_process.h"
#include "document-store/hash.h"
#include "keyslots/kek.h"

namespace ostrel_backend::lending {
namespace {

namespace fs = std::filesystem;
using namespace transfer::testing;
using app_base::testing::Client;

constexpr char kApp[] = "ostrel-lending-backup-test";

cb::Bytes sha256_of(const cb::Bytes& bytes) {
  auto d = common::crypto::sha256(bytes);
  return cb::Bytes(d.begin(), d.end());
}

// How many hold `group` while exactly one of its tasks runs. A task holds its
// group from its spawn until it has run and let go of what it captured, so
// the count comes back to this once every task of the group but one ended.
long holders_with_one_task_running(const std::shared_ptr<app_base::TaskGroup>& group) {
  std::promise<void> running;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  {
    app_base::TaskGroup::Scope in_group(group);
    app_base::spawn_blocking([&running, ended] {
      running.set_value();
      ended.wait();
    });
  }
  running.get_future().wait();
  const long holders = group.use_count();
  end.set_value();
  group->wait();
  return holders;
}

// A lender in memory behind a scripted peer: keeps what is uploaded, lists
// it with the time it arrived, and fails where the test says.
struct FakeLender {
  struct Kept {
    cb::Bytes hash;
    cb::Bytes content;
    std::uint64_t time;
  };
  sdk::Peer who;
  std::shared_ptr<ScriptedPeer> peer;
  std::mutex mutex;
  std::vector<Kept> kept;
  std::vector<std::string> ops;
  std::vector<Value> chunks;
  cb::Bytes upload_hash;
  cb::Bytes upload;
  std::uint64_t clock = 1000;
  bool lends = true;
  bool always_exists = false;
  // op -> (code, message) to answer with instead.
  std::map<std::string, std::pair<int, std::string>> fail;
  // Replaces store.get's frames when set.
  std::function<void(ScriptedPeer&, std::uint64_t id)> get;
  // Runs before store.put.begin is answered (a test may hold it there).
  std::function<void()> before_begin;
  // Pieces wait for the test to answer them (answer_piece); the most that
  // were ever waiting at once.
  bool hold_pieces = false;
  std::size_t pieces_sent = 0;
  std::size_t pieces_answered = 0;
  std::size_t most_waiting = 0;

  explicit FakeLender(std::uint8_t n) : who(peer_named(n)) {
    peer = ScriptedPeer::create([this](ScriptedPeer& p, const ScriptedPeer::Request& r) { answer(p, r); });
  }
  void ack(ScriptedPeer& p, std::uint64_t id, Value data) {
    p.rpc->handle_frame(Value(Map{{"ack", id}, {"data", std::move(data)}}));
  }
  void answer(ScriptedPeer& p, const ScriptedPeer::Request& r) {
    if (r.op == "store.put.begin" && before_begin) before_begin();
    std::unique_lock lock(mutex);
    ops.push_back(r.op);
    if (auto f = fail.find(r.op); f != fail.end()) return p.err(r.id, f->second.first, f->second.second);
    if (r.op == "store.info") {
      if (!lends) return p.err(r.id, 403, "no storage is lent to you here");
      return ack(p, r.id, Value(Map{{"quota", 1u << 30}, {"used", 0}}));
    }
    const Array& args = r.args.as_array();
    if (r.op == "store.list") {
      Array items;
      for (const Kept& k : kept) items.push_back(Value(Map{{"hash", Value(k.hash)}, {"size", k.content.size()}, {"time", k.time}}));
      return ack(p, r.id, Value(std::move(items)));
    }
    if (r.op == "store.put.begin") {
      upload_hash = args[0].as_bytes();
      upload.clear();
      for (const Kept& k : kept) {
        if (k.hash == upload_hash || always_exists) return ack(p, r.id, Value(Map{{"exists", true}}));
      }
      if (always_exists) return ack(p, r.id, Value(Map{{"exists", true}}));
      return ack(p, r.id, Value(Map{{"id", 7}}));
    }
    if (r.op == "store.put.chunk") {
      chunks.push_back(args[1]);
      const cb::Bytes& piece = args[1].as_bytes();
      upload.insert(upload.end(), piece.begin(), piece.end());
      if (hold_pieces) {
        most_waiting = std::max(most_waiting, ++pieces_sent - pieces_answered);
        return;
      }
      return ack(p, r.id, Value(true));
    }
    if (r.op == "store.put.end") {
      kept.push_back(Kept{upload_hash, upload, ++clock});
      return ack(p, r.id, Value(true));
    }
    if (r.op == "store.delete") {
      std::erase_if(kept, [&](const Kept& k) { return k.hash == args[0].as_bytes(); });
      return ack(p, r.id, Value(true));
    }
    if (r.op == "store.get") {
      if (get) {
        lock.unlock();
        return get(p, r.id);
      }
      for (const Kept& k : kept) {
        if (k.hash != args[0].as_bytes()) continue;
        for (std::size_t at = 0; at < k.content.size(); at += kStoreChunk) {
          const std::size_t n = std::min(kStoreChunk, k.content.size() - at);
          p.sig(r.id, Value(cb::Bytes(k.content.begin() + at, k.content.begin() + at + n)));
        }
        return p.fin(r.id);
      }
      return p.err(r.id, 404, "not stored here");
    }
  }
  std::vector<std::string> taken_ops() {
    std::lock_guard lock(mutex);
    return std::exchange(ops, {});
  }
  // Answers the n-th piece sent (from 0): true, or the error (code, text).
  void answer_piece(std::size_t n, std::optional<std::pair<int, std::string>> error = std::nullopt) {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(peer->mutex);
      std::size_t seen = 0;
      for (const ScriptedPeer::Request& r : peer->requests) {
        if (r.op == "store.put.chunk" && seen++ == n) id = r.id;
      }
    }
    ASSERT_TRUE(id.has_value()) << "piece " << n << " was never sent";
    {
      // Counted before the answer leaves, so that a piece the answer lets
      // out never finds it uncounted.
      std::lock_guard lock(mutex);
      ++pieces_answered;
    }
    if (error) return peer->err(*id, error->first, error->second);
    ack(*peer, *id, Value(true));
  }
};

class RemoteBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    dir = scratch / "node";
    const fs::path socket = dir / "core.sock";
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()}, (dir / "core").string());
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend = std::move(*started);
    signals = std::make_unique<Signals>(*backend->bus);
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, "carol");
          return held.has_value();
        },
        kDeadline))
        << held.error();
    uid = held->uid;
    client = std::make_unique<Client>(backend->bridge->server());
    const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
    for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);
    ASSERT_EQ(client->ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
    // A file of 1.2 MiB makes the backup a few pieces long.
    ASSERT_TRUE(backend->files->find_store()->ingest_bytes(pattern(1200 * 1024, 4), "big.bin", "application/x-big"));
  }
  void TearDown() override {
    client.reset();
    if (backend) backend->stop();
    if (core) core->stop();
  }

  void online(FakeLender& lender) { backend->transfer->peer_online(lender.who, lender.peer->rpc); }
  fs::path state_file(std::string_view name) { return dir / "state" / name; }
  bool no_backup_files() {
    for (const char* name : {"outgoing-backup.qbk", "outgoing-backup.qbk.partial", "incoming-backup.qbk"}) {
      if (fs::exists(state_file(name))) return false;
    }
    return true;
  }
  Value export_to(const FakeLender& lender) {
    return Value(Array{Value(uid), Value(lender.who.ruid), Value(lender.who.rhid)});
  }
  app_state::AppState state() {
    auto s = backend->app_states->ensure(uid);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // The hashes recorded in this device's status `backups`.
  std::vector<cb::Bytes> recorded() {
    std::vector<cb::Bytes> out;
    for (const auto& r : shared_state::backup_records(state())) out.push_back(r.hash);
    return out;
  }
  std::vector<Value> progress(std::string_view op) {
    std::vector<Value> out;
    for (const auto& s : signals->named("backup.progress")) {
      if (*s.args[0].find("op") == Value(op)) out.push_back(s.args[0]);
    }
    return out;
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  fs::path dir;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  std::unique_ptr<Signals> signals;
  std::unique_ptr<Client> client;
  cb::Bytes uid;
  std::string phrase;
};

Value progress_map(std::string_view op, int done, std::uint64_t bytes, std::uint64_t total) {
  return Value(Map{{"op", op}, {"phase", "files"}, {"done", done}, {"total", 1}, {"bytes", bytes}, {"totalBytes", total}});
}

TEST_F(RemoteBackupTest, UploadsInOrderRecordsItAndTakesTheExistsShortCut) {
  FakeLender lender(0x10);
  online(lender);
  const Value reply = client->ok("backup.exportTo", export_to(lender));
  ASSERT_TRUE(reply.find("size")) << cb::diagnostic(reply);
  const std::uint64_t size = *reply.find("size")->if_u64();
  std::vector<std::string> expected = {"store.info", "store.put.begin"};
  for (std::size_t at = 0; at < size; at += kStoreChunk) expected.push_back("store.put.chunk");
  expected.insert(expected.end(), {"store.put.end", "store.list"});
  EXPECT_EQ(lender.taken_ops(), expected);
  ASSERT_GE(lender.chunks.size(), 3u);
  for (std::size_t i = 0; i + 1 < lender.chunks.size(); ++i) EXPECT_EQ(lender.chunks[i].as_bytes().size(), kStoreChunk);
  ASSERT_EQ(lender.kept.size(), 1u);
  EXPECT_EQ(lender.kept[0].content.size(), size);
  EXPECT_EQ(lender.kept[0].hash, sha256_of(lender.kept[0].content));
  EXPECT_TRUE(no_backup_files());
  EXPECT_EQ(recorded(), std::vector<cb::Bytes>{lender.kept[0].hash});
  const auto upload = progress("upload");
  ASSERT_GE(upload.size(), 2u);
  EXPECT_EQ(upload.front(), progress_map("upload", 0, 0, size));
  EXPECT_EQ(upload.back(), progress_map("upload", 1, size, size));

  // A lender that keeps the backup already: no piece, no upload progress,
  // yet recorded and pruned.
  lender.always_exists = true;
  const std::size_t before = progress("upload").size();
  const Value again = client->ok("backup.exportTo", export_to(lender));
  EXPECT_TRUE(again.find("size"));
  EXPECT_EQ(lender.taken_ops(), (std::vector<std::string>{"store.info", "store.put.begin", "store.list"}));
  EXPECT_EQ(progress("upload").size(), before);
  EXPECT_EQ(recorded().size(), 2u);
  EXPECT_TRUE(no_backup_files());
}

TEST_F(RemoteBackupTest, PruningKeepsTheNewBackupAndTheTwoNewestEarlierOnesOfThisDevice) {
  FakeLender lender(0x10);
  online(lender);
  const app_state::AppState s = state();
  std::vector<cb::Bytes> earlier;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    earlier.push_back(cb::Bytes(32, i));
    lender.kept.push_back({earlier.back(), cb::Bytes(10, i), i});
    ASSERT_TRUE(s.set_status_entry("backups", common::hex_encode(earlier.back()),
                                   Value(Map{{"lender", Value(lender.who.ruid)}, {"lenderHost", Value(lender.who.rhid)},
                                             {"size", 10}, {"time", i}})));
  }
  // One no record names: never deleted.
  lender.kept.push_back({cb::Bytes(32, 0xEE), cb::Bytes(5, 1), 0});
  ASSERT_TRUE(client->ok("backup.exportTo", export_to(lender)).find("size"));
  std::vector<std::string> ops = lender.taken_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "store.delete"), 2);
  std::vector<cb::Bytes> left;
  for (const auto& k : lender.kept) left.push_back(k.hash);
  const cb::Bytes fresh = lender.kept.back().hash;
  EXPECT_EQ(left, (std::vector<cb::Bytes>{earlier[2], earlier[3], cb::Bytes(32, 0xEE), fresh}));
  std::vector<cb::Bytes> records = recorded();
  std::sort(records.begin(), records.end());
  std::vector<cb::Bytes> want = {earlier[2], earlier[3], fresh};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(records, want);
}

TEST_F(RemoteBackupTest, ExportFailuresAnswerTheirErrorAndLeaveNoFileOrRecord) {
  struct Case {
    std::string name;
    std::function<void(FakeLender&)> arrange;
    bool online = true;
    std::string expect;
  };
  const std::string absent = "404 that contact is not online, or does not lend storage to you";
  const std::vector<Case> cases = {
      {"not online", [](FakeLender&) {}, false, absent},
      {"not lending", [](FakeLender& l) { l.lends = false; }, true, absent},
      {"over the quota", [](FakeLender& l) { l.fail["store.put.begin"] = {413, "over the storage lent to you"}; }, true,
       "502 store.put.begin: rpc error 413: over the storage lent to you"},
      {"a piece fails", [](FakeLender& l) { l.fail["store.put.chunk"] = {500, "write: No space left on device"}; }, true,
       "502 store.put.chunk: rpc error 500: write: No space left on device"},
      {"the end fails", [](FakeLender& l) { l.fail["store.put.end"] = {400, "content does not match its hash or size"}; },
       true, "502 store.put.end: rpc error 400: content does not match its hash or size"},
  };
  std::uint8_t n = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLender lender(n++);
    c.arrange(lender);
    if (c.online) online(lender);
    EXPECT_EQ(client->error("backup.exportTo", export_to(lender)), c.expect);
    EXPECT_TRUE(no_backup_files());
    EXPECT_TRUE(recorded().empty());
    if (c.online) backend->transfer->peer_offline(lender.who);
  }
  EXPECT_EQ(client->error("backup.exportTo", Value(Array{Value(uid), Value(uid)})), "400 expected [luid, uid, hid]");
  EXPECT_EQ(client->error("backup.list", Value(Array{"x"})), "400 expected [luid]");
}

// Several pieces wait for their answers at once, never more than the
// window. When one is refused, or the lender goes while pieces still wait,
// the upload ends with that piece's error: answers to later pieces do not
// count, the upload is not ended at the lender, the progress never passed
// the pieces answered in order, and the file is gone.
TEST_F(RemoteBackupTest, PiecesInFlightEndTheUploadAtTheFirstOneThatFails) {
  struct Case {
    std::string name;
    // Once the first piece was answered.
    std::function<void(FakeLender&)> then;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"a piece refused after later ones were answered",
       [](FakeLender& l) {
         for (std::size_t n = 2; n < kPiecesInFlight; ++n) l.answer_piece(n);
         l.answer_piece(1, std::pair(500, "write: No space left on device"));
       },
       "store.put.chunk: rpc error 500: write: No space left on device"},
      {"the lender gone with pieces in flight",
       [](FakeLender& l) { l.peer->rpc->fail_pending_no_connection(); },
       "store.put.chunk: rpc error 311: No connection."},
  };
  const cb::Bytes content = pattern(2 * kPiecesInFlight * kStoreChunk + 100, 9);
  const fs::path path = state_file(kOutgoingBackup);
  std::uint8_t n = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLender lender(n++);
    lender.hold_pieces = true;
    online(lender);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    const std::size_t reports = progress("upload").size();
    FakeClock clock;
    auto upload = std::async(std::launch::async, [&] {
      return upload_backup(*backend->transfer, path, lender.who.ruid, lender.who.rhid, {}, *backend->bus, clock);
    });
    // store.info, store.put.begin, then a whole window of pieces before any
    // answer.
    ASSERT_TRUE(lender.peer->wait_requests(2 + kPiecesInFlight));
    // Past the progress's pace: the first answer is reported.
    clock.advance(std::chrono::seconds(1));
    lender.answer_piece(0);
    c.then(lender);
    ASSERT_EQ(upload.wait_for(kDeadline), std::future_status::ready);
    const auto outcome = upload.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (LendError{502, c.expect}));
    const std::vector<std::string> ops = lender.taken_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "store.put.end"), 0);
    {
      std::lock_guard lock(lender.mutex);
      EXPECT_GT(lender.most_waiting, 1u);
      EXPECT_LE(lender.most_waiting, kPiecesInFlight);
    }
    std::vector<Value> reported = progress("upload");
    reported.erase(reported.begin(), reported.begin() + static_cast<std::ptrdiff_t>(reports));
    EXPECT_EQ(reported, (std::vector<Value>{progress_map("upload", 0, 0, content.size()),
                                            progress_map("upload", 0, kStoreChunk, content.size())}));
    EXPECT_FALSE(fs::exists(path));
    backend->transfer->peer_offline(lender.who);
  }
}

TEST_F(RemoteBackupTest, RestoreFailuresAnswerTheirErrorAndLeaveNoIncomingFile) {
  FakeLender lender(0x10);
  online(lender);
  ASSERT_TRUE(client->ok("backup.exportTo", export_to(lender)).find("size"));
  const cb::Bytes hash = lender.kept[0].hash;
  const std::uint64_t size = lender.kept[0].content.size();
  auto restore = [&](const cb::Bytes& h, std::string words) {
    return client->error("backup.restoreFrom",
                         Value(Array{Value(lender.who.ruid), Value(lender.who.rhid), Value(h), std::move(words)}));
  };
  struct Case {
    std::string name;
    std::function<void(FakeLender&)> arrange;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"other bytes", [&](FakeLender& l) {
         l.get = [size](ScriptedPeer& p, std::uint64_t id) {
           p.sig(id, Value(cb::Bytes(size, 1)));
           p.fin(id);
         };
       }, "502 the downloaded backup does not match its hash"},
      {"more bytes than listed", [&](FakeLender& l) {
         l.get = [size](ScriptedPeer& p, std::uint64_t id) {
           p.sig(id, Value(cb::Bytes(size, 1)));
           p.sig(id, Value(cb::Bytes(1, 1)));
           p.fin(id);
         };
       }, "502 store.get: more bytes than the lender listed"},
      {"a frame that is no bytes", [&](FakeLender& l) {
         l.get = [](ScriptedPeer& p, std::uint64_t id) { p.sig(id, Value("bytes")); };
       }, "502 store.get: unexpected frame"},
      {"an error frame", [&](FakeLender& l) {
         l.get = [](ScriptedPeer& p, std::uint64_t id) { p.err(id, 404, "not stored here"); };
       }, "502 store.get: rpc error 404: not stored here"},
      {"the list fails", [&](FakeLender& l) { l.fail["store.list"] = {500, "broken"}; },
       "502 store.list: rpc error 500: broken"},
      {"no longer listed", [&](FakeLender& l) { l.kept.clear(); }, "404 that backup is no longer stored there"},
      {"not lending", [&](FakeLender& l) { l.lends = false; },
       "404 that contact is not online, or does not lend storage to you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = lender.kept;
    c.arrange(lender);
    EXPECT_EQ(restore(hash, phrase), c.expect);
    EXPECT_TRUE(no_backup_files());
    lender.kept = kept;
    lender.get = nullptr;
    lender.fail.clear();
    lender.lends = true;
  }
  // The words never reach a trace line.
  const std::shared_ptr<sdk::Server> server = backend->bridge->server();
  EXPECT_TRUE(server->carries_secrets("backup.restoreFrom"));
  const std::string traced = server->trace_text(
      Value(Map{{"op", "backup.restoreFrom"}, {"args", Array{Value(hash), phrase}}, {"id", 9}}));
  EXPECT_EQ(traced.find(phrase.substr(0, 8)), std::string::npos) << traced;
  EXPECT_EQ(restore(cb::Bytes(31, 1), phrase), "400 expected [uid, hid, hash, phrase]");
  EXPECT_EQ(restore(hash, "not twelve words"), "400 not a valid 12-word phrase");

  // The real bytes restore: every document is there already.
  const Value restored = client->ok("backup.restoreFrom", Value(Array{Value(lender.who.ruid), Value(lender.who.rhid),
                                                                      Value(hash), phrase}));
  ASSERT_TRUE(restored.find("duplicate")) << cb::diagnostic(restored);
  EXPECT_EQ(*restored.find("rejected"), Value(0));
  ASSERT_TRUE(signals->wait_for("backup.restore.files"));
  EXPECT_TRUE(app_base::testing::eventually([&] { return no_backup_files(); }));
  const auto download = progress("download");
  ASSERT_GE(download.size(), 2u);
  EXPECT_EQ(download.front(), progress_map("download", 0, 0, size));
  EXPECT_EQ(download.back(), progress_map("download", 1, size, size));
}

TEST_F(RemoteBackupTest, ADownloadGivesUpThirtySecondsAfterItsLastFrame) {
  FakeLender lender(0x10);
  online(lender);
  const cb::Bytes content = pattern(3 * kStoreChunk, 6);
  lender.kept.push_back({sha256_of(content), content, 5});
  auto piece = [&](std::size_t n) {
    return Value(cb::Bytes(content.begin() + static_cast<std::ptrdiff_t>(n * kStoreChunk),
                           content.begin() + static_cast<std::ptrdiff_t>((n + 1) * kStoreChunk)));
  };
  // The lender sends one piece, and the next only when the test says.
  std::promise<std::pair<ScriptedPeer*, std::uint64_t>> asked;
  lender.get = [&](ScriptedPeer& p, std::uint64_t id) {
    p.sig(id, piece(0));
    asked.set_value({&p, id});
  };
  FakeClock clock;
  const fs::path path = state_file(kIncomingBackup);
  auto download = std::async(std::launch::async, [&] {
    return download_backup(*backend->transfer, path, lender.who.ruid, lender.who.rhid, lender.kept[0].hash,
                           *backend->bus, clock);
  });
  // Whatever fails below, the download ends before the test does.
  struct Release {
    FakeClock& clock;
    ~Release() { clock.advance(std::chrono::hours(1)); }
  } release{clock};
  auto stream = asked.get_future();
  ASSERT_EQ(stream.wait_for(kDeadline), std::future_status::ready);
  const auto [peer, id] = stream.get();
  // Once the download wrote `bytes`, the next wait it starts is for the
  // frame after them, its deadline taken from the clock as it stands.
  auto waiting_after = [&](std::uint64_t bytes) {
    const bool written = app_base::testing::eventually([&] {
      std::error_code ec;
      return fs::file_size(path, ec) == bytes && !ec;
    });
    return written && clock.wait_waits(clock.waits());
  };
  // Each piece starts the thirty seconds again: 29 s, a piece, 29 s more
  // and the download still waits; one second later it gives up.
  ASSERT_TRUE(waiting_after(kStoreChunk));
  clock.advance(std::chrono::seconds(29));
  peer->sig(id, piece(1));
  ASSERT_TRUE(waiting_after(2 * kStoreChunk));
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock.wait_waits(clock.waits()));
  EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(download.wait_for(kDeadline), std::future_status::ready);
  const auto outcome = download.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, 502);
  EXPECT_EQ(outcome.error().message, "store.get: " + sdk::RpcError::timeout(kFrameWait).message());
}

TEST_F(RemoteBackupTest, ListShowsFourStatesAndWhoMadeEachBackup) {
  FakeLender lending(0x10), refusing(0x20);
  refusing.lends = false;
  online(lending);
  online(refusing);
  const sdk::Peer away = peer_named(0x30);
  const app_state::AppState s = state();
  // Another device of this identity, with a name, and its own record.
  const cb::Bytes other_hid(32, 0x5A);
  auto other = app_state::ensure_genesis(*s.store, app_state::host_genesis(s.root, uid, other_hid), "hostState", uid);
  ASSERT_TRUE(other.has_value());
  document_store::Update facts;
  facts.set.emplace("facts.name", Value("phone"));
  facts.set.emplace("status.backups." + std::string(64, 'b'),
                    Value(Map{{"lender", Value(lending.who.ruid)}, {"lenderHost", Value(lending.who.rhid)}, {"size", 2}, {"time", 20}}));
  ASSERT_TRUE(s.apply_update(*other, facts).has_value());
  auto record = [&](char hex, const sdk::Peer& at, std::uint64_t time) {
    ASSERT_TRUE(s.set_status_entry("backups", std::string(64, hex),
                                   Value(Map{{"lender", Value(at.ruid)}, {"lenderHost", Value(at.rhid)}, {"size", 1}, {"time", time}})));
  };
  record('a', lending.who, 50);   // listed by the lender: available
  record('c', lending.who, 40);   // not listed any more: missing
  record('d', refusing.who, 30);  // online, lends no more: notLending
  record('e', away, 10);          // not online: offline
  lending.kept.push_back({cb::Bytes(32, 0xAA), cb::Bytes(1, 0), 55});
  lending.kept.push_back({cb::Bytes(32, 0xBB), cb::Bytes(2, 0), 20});
  lending.kept.push_back({cb::Bytes(32, 0xFF), cb::Bytes(3, 0), 60});  // nobody recorded it
  const Value items = client->ok("backup.list", Value(Array{Value(uid)}));
  ASSERT_TRUE(items.is_array());
  std::vector<std::string> got;
  for (const Value& item : items.as_array()) {
    std::string line = common::hex_encode(item.find("hash")->as_bytes()).substr(0, 2) + " " +
                       item.find("state")->as_text() + " " + std::to_string(static_cast<long>(item.find("time")->as_integer()));
    if (const Value* made = item.find("madeBy")) {
      if (*made->find("self") == Value(true)) {
        line += " self";
        EXPECT_EQ(*made->find("hid"), Value(s.hid));
      } else {
        line += " other " + made->find("name")->as_text();
        EXPECT_EQ(*made->find("hid"), Value(other_hid));
      }
    }
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ff available 60", "aa available 50 self", "cc missing 40 self",
                                           "dd notLending 30 self", "bb available 20 other phone",
                                           "ee offline 10 self"}))
      << cb::diagnostic(items);
}

TEST_F(RemoteBackupTest, OneUploadAndOneDownloadAtATime) {
  FakeLender lender(0x10);
  online(lender);
  // The first upload waits at its begin until the second call was answered.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  bool first = true;
  lender.before_begin = [&] {
    if (!std::exchange(first, false)) return;
    reached.set_value();
    released.wait();
  };
  auto upload = std::async(std::launch::async, [&] {
    Client own(backend->bridge->server());
    return own.call("backup.exportTo", export_to(lender)).frame;
  });
  ASSERT_EQ(reached.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(client->error("backup.exportTo", export_to(lender)), "409 a backup upload is already running");
  release.set_value();
  const Value done = upload.get();
  ASSERT_TRUE(done.find("ack")) << cb::diagnostic(done);
  lender.before_begin = nullptr;
  ASSERT_EQ(lender.kept.size(), 1u);

  // The download family: the first restore holds its slot until its files
  // phase is over, the second meanwhile answers 409.
  std::promise<void> stream_reached;
  std::promise<void> stream_go;
  std::shared_future<void> go = stream_go.get_future().share();
  const FakeLender::Kept kept = lender.kept[0];
  lender.get = [&](ScriptedPeer& p, std::uint64_t id) {
    stream_reached.set_value();
    std::thread([&p, id, kept, go] {
      go.wait();
      p.sig(id, Value(kept.content));
      p.fin(id);
    }).detach();
  };
  const Value args(Array{Value(lender.who.ruid), Value(lender.who.rhid), Value(kept.hash), phrase});
  auto restore = std::async(std::launch::async, [&] {
    Client own(backend->bridge->server());
    return own.call("backup.restoreFrom", args).frame;
  });
  ASSERT_EQ(stream_reached.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(client->error("backup.restoreFrom", args), "409 a backup download is already running");
  stream_go.set_value();
  ASSERT_TRUE(restore.get().find("ack"));
  ASSERT_TRUE(signals->wait_for("backup.restore.files"));
  EXPECT_TRUE(app_base::testing::eventually([&] { return no_backup_files(); }));
}

// A restore's files phase holds the download slot until it ends, which may
// be after the backend stopped and dropped the methods: the slot must still
// be there to be freed. The phase waits at its end signal while every other
// task of the restore and then the methods let go of their state.
TEST_F(RemoteBackupTest, ARestoreFilesPhaseOutlivingItsMethodsKeepsTheirStateUntilItEnds) {
  FakeLender lender(0x10);
  online(lender);
  ASSERT_TRUE(client->ok("backup.exportTo", export_to(lender)).find("size"));
  const cb::Bytes hash = lender.kept[0].hash;

  struct Gate {
    std::promise<Array> reached;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool released = false;
    void release() {
      if (!std::exchange(released, true)) open.set_value();
    }
  };
  auto gate = std::make_shared<Gate>();
  auto bus = app_base::SignalBus::create();
  bus->add_listener([gate](std::string_view name, std::span<const Value> args) {
    if (name != "backup.restore.files") return;
    gate->reached.set_value(Array(args.begin(), args.end()));
    gate->opened.wait();
  });
  // The restore's tasks run in a group of their own, so that the count of
  // its holders shows when all but the files phase have ended.
  auto group = app_base::TaskGroup::create();
  const long one_running = holders_with_one_task_running(group);
  // Whatever fails below, the phase ends before the test does.
  struct Finish {
    Gate& gate;
    app_base::TaskGroup& group;
    ~Finish() {
      gate.release();
      group.wait();
    }
  } finish{*gate, *group};

  // The methods on a server of their own, as the backend registers them,
  // but with the bus above; only their state holds the configuration.
  auto config = std::make_shared<const EndpointsConfig>(EndpointsConfig{
      backend->services, bus, backend->lending, backend->transfer, backend->files->find_store(), nullptr});
  const std::weak_ptr<const EndpointsConfig> state = config;
  auto server = sdk::Server::create();
  register_backup_endpoints(*server, std::move(config));
  {
    app_base::TaskGroup::Scope in_group(group);
    Client own(server);
    const Value restored = own.ok("backup.restoreFrom", Value(Array{Value(lender.who.ruid), Value(lender.who.rhid),
                                                                    Value(hash), phrase}));
    ASSERT_TRUE(restored.find("duplicate")) << cb::diagnostic(restored);
  }
  auto files = gate->reached.get_future();
  ASSERT_EQ(files.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(app_base::testing::eventually([&] { return group.use_count() == one_running; }));

  // The backend stops: the methods go, the files phase still runs.
  server.reset();
  EXPECT_FALSE(state.expired()) << "the files phase no longer holds the state its slot lives in";
  gate->release();
  group->wait();
  EXPECT_TRUE(state.expired());
  const Array outcome = files.get();
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].find("error"), nullptr) << cb::diagnostic(outcome[0]);
  EXPECT_EQ(*outcome[0].find("failed"), Value(0));
  EXPECT_TRUE(no_backup_files());
}

}  // namespace
}  // namespace ostrel_backend::lending
