// The backup methods on headless backends over their RPC servers: the
// set-up flows, an export read back and restored on a second backend with
// its files phase, the errors of opening a backup file as one table, the
// files phase cut short or with a failing ingest, the blob store as the
// backups' file source, and an export killed midway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include "app-base/backup_endpoints.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/files/backup_files.h"
#include "backend/start.h"
#include "backup/backup_file.h"
#include "backup/key.h"
#include "backup/testing/fixture.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/testing/private_disk.h"
#include "document-store/hash.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "keyslots/error.h"

namespace backend::files {
namespace {

namespace cb = common::cbor;
namespace fs = std::filesystem;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Map;
using cb::Value;
using keyslots::kek::RecoveryKey;
using Bytes = std::vector<std::uint8_t>;

// The tests below spell the key label "backup:Ostrel" and the text "not Ostrel" out by hand, so
// this name cannot change alone: backups built here would no longer open with the words they were
// made for.
constexpr char kApp[] = "Ostrel";

std::string phrase_of(const RecoveryKey& k) {
  std::string out;
  for (std::string_view w : k.words()) out += (out.empty() ? "" : " ") + std::string(w);
  return out;
}

// A file that cannot be opened reads as empty bytes, with no error.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, closed at the end of the statement, so the whole file is written out
// by the time this returns.
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on each run. Tests use a different seed for each file to get different hashes.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 gen(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// The raw 32-byte digest as a vector, the form FileRecord carries. The blob store's own calls want
// it passed through hex_encode.
Bytes hash_of(std::span<const std::uint8_t> b) {
  auto d = common::crypto::sha256(b);
  return Bytes(d.begin(), d.end());
}

// The signals of one bus, in order, and a wait for a named one.
struct Signals {
  // Guards `seen`: the files phase of a restore emits from a background thread while the test
  // thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Value>> seen;

  // The listener keeps a bare pointer to this object, so the bus must have stopped emitting before
  // the object goes; the destructor of BackupNode sees to that.
  void listen(app_base::SignalBus& bus) {
    bus.add_listener([this](std::string_view name, std::span<const Value> args) {
      // Other signals are dropped before they are stored, so positions in `seen`, and with them
      // count() and `from`, are in terms of "backup." signals.
      if (!name.starts_with("backup.")) return;
      std::lock_guard lock(mutex);
      // A signal without arguments still takes a place, with an empty value. The name is a view
      // and has to be copied to outlive the call.
      seen.emplace_back(std::string(name), args.empty() ? Value() : args[0]);
      cv.notify_all();
    });
  }
  // The first "backup.restore.files" argument after `from` signals.
  std::optional<Value> wait_files(std::size_t from = 0) {
    // Empty when no such signal has come within 120 seconds; callers must check before they
    // dereference.
    std::unique_lock lock(mutex);
    std::optional<Value> out;
    // The predicate searches the stored list and not just the newest signal, so an outcome that
    // arrived before the wait began is found at once.
    cv.wait_for(lock, std::chrono::seconds(120), [&] {
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].first == "backup.restore.files") {
          out = seen[i].second;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // Taken before a restore and handed to wait_files as `from`, so that the outcome of an earlier
  // restore on the same node is not mistaken for the new one.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  // Returns copies, in the order of emission, so the caller can look at them without the lock
  // while more signals arrive.
  std::vector<Value> progress(std::string_view op) {
    std::lock_guard lock(mutex);
    std::vector<Value> out;
    for (auto& [name, v] : seen) {
      if (name == "backup.progress" && *field(v, "op") == Value(std::string(op))) out.push_back(v);
    }
    return out;
  }
};

// A backup whose record stream is written with the container's writer.
Bytes make_backup(std::span<const std::uint8_t, 32> key, std::string app,
                  const std::vector<std::pair<backup::FileRecord, Bytes>>& files) {
  // Only the master key is wanted here: it is wrapped below so that `key` opens the backup, as the
  // words' derived key does in a real export.
  auto [unused, app_master] = keyslots::KeySlots::new_detached();
  auto slots = backup::backup_key_slots(key, app_master);
  backup::Meta meta;
  meta.app = std::move(app);
  for (const auto& [f, _] : files) {
    // The writer takes Meta when it is created, before it sees a file, so the totals are summed up
    // first. They rely on each record's size being the length of its content.
    ++meta.totals.files;
    meta.totals.file_bytes += f.size;
  }
  backup::MemorySink sink;
  auto w = backup::BackupWriter::create(sink, slots->first, slots->second, meta);
  EXPECT_TRUE(w.has_value());
  for (const auto& [f, content] : files) {
    backup::MemorySource src(content);
    EXPECT_TRUE(w->write_file(f, src).has_value());
  }
  // finish() consumes the writer and ends the stream; the sink's bytes are a complete backup only
  // after it.
  EXPECT_TRUE(std::move(*w).finish().has_value());
  return sink.bytes();
}

// One device: a headless backend with its state under `dir`, its blob store, a recorder for its
// signals and an RPC client. When the start fails, `backend` stays empty and the pointers null, so
// a test asserts `backend` before it uses anything else.
class BackupNode {
 public:
  explicit BackupNode(const fs::path& dir) {
    ::testing::internal::CaptureStderr();
    // The link names a socket in the node's own folder that no test here listens on, so the
    // backend runs without a peer.
    auto started = ostrel_backend::setup_headless_named(
        dir / "state", app_base::SocketLink{dir / "nobody.sock", {"ostrel"}, false}, kApp);
    // Ends the capture before the early return can leave it open. What the start wrote is shown
    // only if it failed.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error()) << log;
    if (!started) return;
    backend.emplace(std::move(*started));
    blobs = store(*backend->files);
    files = std::make_shared<BlobBackupFiles>(blobs);
    signals.listen(*backend->bus);
    client = std::make_unique<Client>(backend->bridge->server());
  }
  // The client goes first, since it talks to the server of the backend. The backend is then
  // stopped before the members are destroyed: `signals` is destroyed before `backend`, and a late
  // signal would reach a dead listener.
  ~BackupNode() {
    client.reset();
    if (backend) backend->stop();
  }
  fs::path state() const { return backend->state_dir; }

  // Declared first and therefore destroyed last, after the client and the stores that were taken
  // from it.
  std::optional<ostrel_backend::HeadlessBackend> backend;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<BlobBackupFiles> files;
  Signals signals;
  std::unique_ptr<Client> client;
};

class BackupMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)document_store::Hash::of_bytes(cb::Bytes{}); }

  // Fixture members, so both settings hold before a test body starts its first backend and until
  // its last one is gone.
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
};

// Each step's answer as "ack <diagnostic>" or "<code> <message>".
std::string answer(Client& client, std::string_view op, Value args) {
  // Folding a reply into one string lets a single comparison cover the kind of reply, the code and
  // the text, for example "400 expected [path]" or "ack {\"ready\": true}".
  Client::Answer a = client.call(op, std::move(args));
  // An ack counts only together with its data. An ack without any falls through to "unexpected"
  // with the whole frame, so it cannot pass for a success.
  if (const Value* data = field(a.frame, "data"); data && field(a.frame, "ack")) return "ack " + cb::diagnostic(*data);
  const Value* data = field(a.frame, "data");
  if (!field(a.frame, "err") || !data) return "unexpected " + cb::diagnostic(a.frame);
  return std::to_string(static_cast<long long>(field(*data, "code")->as_integer())) + " " + field(*data, "msg")->as_text();
}

// The steps share one node and run in order, each building on the state the earlier ones left:
// moving or dropping one changes the answers of those after it.
TEST_F(BackupMethodsTest, SetUpFlowsAsOneTableOfCallsAndReplies) {
  BackupNode node(scratch / "a");
  ASSERT_TRUE(node.backend);
  // The words the first set-up shows are only known once it answered.
  std::optional<RecoveryKey> shown;
  // The outer array is the method's argument list and its one element the list of pairs: {{0,
  // "abandon"}} becomes [[[0, "abandon"]]].
  auto pairs = [&](std::vector<std::pair<int, std::string>> typed) {
    Array list;
    for (auto& [pos, word] : typed) list.push_back(Array{pos, word});
    return Value(Array{Value(std::move(list))});
  };
  // Counts from 0 and dereferences `shown`, so it may run only once the set-up step has filled
  // that. The replies count from 1: a wrong word at position 2 is reported as word 3.
  auto word = [&](int i) { return std::string(shown->words()[static_cast<std::size_t>(i)]); };
  const std::string target = (scratch / "a.qbk").string();
  struct Step {
    const char* op;
    // A function and not a value, because later arguments are made from words that do not exist
    // when the table is built.
    std::function<Value()> args;
    std::string want;  // a leading '~' compares the beginning only
  };
  // Refused confirmations leave the new words pending: after the wrong word 3, positions 0, 5 and
  // 11 still succeed. That success uses them up, so repeating the same call answers 409.
  const std::vector<Step> steps = {
      {"backup.status", [] { return Value(Array{}); }, "ack {\"recovery\": false, \"ready\": false}"},
      {"backup.confirm", [&] { return pairs({{0, "abandon"}}); }, "409 no new words to confirm (backup.setup first)"},
      {"backup.export", [&] { return Value(Array{target}); }, "409 backups are not set up yet (backup.setup)"},
      {"backup.export", [] { return Value(Array{}); }, "400 expected [path]"},
      {"backup.setup", [] { return Value(Array{}); }, "~ack {\"words\": ["},
      {"backup.confirm", [&] { return Value(Array{Value(Array{Value(Array{-1, "a"})})}); },
       "400 expected [[[position, word], …]]"},
      {"backup.confirm", [&] { return Value(Array{Value(Array{Value(Array{"0", "a"})})}); },
       "400 expected [[[position, word], …]]"},
      {"backup.confirm", [&] { return pairs({}); }, "400 type back at least 3 different words"},
      {"backup.confirm", [&] { return pairs({{0, word(0)}, {1, word(1)}, {2, word(2) + "x"}}); },
       "400 word 3 does not match"},
      {"backup.confirm", [&] { return pairs({{0, word(0)}, {5, word(5)}, {11, word(11)}}); }, "ack {\"ready\": true}"},
      {"backup.confirm", [&] { return pairs({{0, word(0)}, {5, word(5)}, {11, word(11)}}); },
       "409 no new words to confirm (backup.setup first)"},
      {"backup.status", [] { return Value(Array{}); }, "ack {\"recovery\": true, \"ready\": true}"},
      {"backup.setup", [] { return Value(Array{}); }, "ack {\"ready\": true}"},
      {"backup.words", [] { return Value(Array{5}); }, "400 expected [12-word phrase]"},
      {"backup.restore", [&] { return Value(Array{target}); }, "400 expected [path, phrase]"},
      {"backup.restore", [&] { return Value(Array{target, "abandon abandon abandon"}); },
       "400 not a valid 12-word phrase"},
      // The words exist but the backup key is gone.
      {"backup.setup",
       [&] {
         // Done while the arguments are being built, so the file disappears right before this call
         // and after every step above it.
         fs::remove(node.state() / "backup-key.sealed");
         return Value(Array{});
       },
       "ack {\"needWords\": true}"},
      {"backup.words", [&] { return Value(Array{phrase_of(RecoveryKey::random())}); },
       "400 these words do not open this app's vault"},
      {"backup.words", [&] { return Value(Array{phrase_of(*shown)}); }, "ack {\"ready\": true}"},
      {"backup.export", [&] { return Value(Array{(scratch / "missing" / "x.qbk").string()}); },
       "500 create " + (scratch / "missing" / "x.qbk.partial").string() + ": " + keyslots::errno_text(ENOENT)},
      {"backup.export", [&] { return Value(Array{target}); }, "ack {\"ds\": 0, \"files\": 0, \"fileBytes\": 0}"},
  };
  std::optional<std::string> first_words;
  for (const Step& step : steps) {
    const std::string got = answer(*node.client, step.op, step.args());
    if (step.want.starts_with("~")) {
      EXPECT_TRUE(got.starts_with(step.want.substr(1))) << step.op << ": " << got;
    } else {
      EXPECT_EQ(got, step.want) << step.op;
    }
    // Matches only the reply that carries words. The later set-up calls answer "ready" or
    // "needWords" and must not replace `shown`.
    if (std::string_view(step.op) == "backup.setup" && got.starts_with("ack {\"words\"")) {
      // A second set-up shows the same words.
      EXPECT_EQ(answer(*node.client, "backup.setup", Value(Array{})), got);
      // Asks once more to get the reply as a value, from which the phrase is put together and
      // parsed for the steps that follow.
      Value reply = node.client->ok("backup.setup", Value(Array{}));
      std::string phrase;
      for (const Value& w : field(reply, "words")->as_array()) phrase += (phrase.empty() ? "" : " ") + w.as_text();
      shown = RecoveryKey::parse(phrase);
      // Fatal, since the remaining steps dereference `shown`.
      ASSERT_TRUE(shown.has_value());
    }
  }
  EXPECT_TRUE(fs::exists(target));
  // An export is written beside the target under this name first; nothing of it may remain after a
  // success.
  EXPECT_FALSE(fs::exists(target + ".partial"));

  // Without a vault every method but backup.restore answers 500.
  auto bare = std::make_shared<app_base::Services>(*node.backend->services);
  // `bare` is a copy of the services, so taking its vault away leaves the node's own intact for
  // the guarded server further down.
  bare->secrets = nullptr;
  auto server = sdk::Server::create();
  app_base::backup_endpoints::register_endpoints(*server, bare, node.backend->bus, kApp, node.files);
  // An exact comparison, order included, so a method added, renamed or registered elsewhere in the
  // sequence shows up here.
  EXPECT_EQ(server->method_names(), (std::vector<std::string>{"backup.status", "backup.setup", "backup.confirm",
                                                              "backup.words", "backup.export", "backup.restore"}));
  Client vaultless(server);
  for (const char* op : {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export"}) {
    // These arguments fit neither the [path] of export nor the phrase of words, yet the answer is
    // about the vault: it is checked before the arguments are.
    EXPECT_EQ(answer(vaultless, op, Value(Array{Value(Array{}), "x"})), "500 app has no vault") << op;
  }
  // Only the first four characters are compared, "ack ", as the counts in the reply are not the
  // matter here.
  EXPECT_EQ(answer(vaultless, "backup.restore", Value(Array{target, phrase_of(*shown)})).substr(0, 4), "ack ");
  // In the desktop program only paths its dialogs returned are written or read.
  auto paths = std::make_shared<app_base::BackupPaths>();
  paths->require_picked();
  auto guarded_server = sdk::Server::create();
  app_base::backup_endpoints::register_endpoints(*guarded_server, node.backend->services, node.backend->bus, kApp,
                                                 node.files, paths);
  Client guarded(guarded_server);
  EXPECT_EQ(answer(guarded, "backup.export", Value(Array{target})), "403 choose the backup file in the save dialog first");
  EXPECT_EQ(answer(guarded, "backup.restore", Value(Array{target, phrase_of(*shown)})),
            "403 choose the backup file in the open dialog first");
  // Both dialogs are recorded for the same path, because the export writes it and the restore then
  // reads it back.
  paths->picked(app_base::BackupPaths::Dialog::Save, target);
  paths->picked(app_base::BackupPaths::Dialog::Open, target);
  // The target already exists from the steps above, so this also exports over an earlier backup.
  EXPECT_EQ(answer(guarded, "backup.export", Value(Array{target})), "ack {\"ds\": 0, \"files\": 0, \"fileBytes\": 0}");
  EXPECT_EQ(answer(guarded, "backup.restore", Value(Array{target, phrase_of(*shown)})).substr(0, 4), "ack ");

  // The words never show in a trace of the frames that carry them.
  EXPECT_EQ(server->trace_text(Value(Map{{"op", "backup.words"}, {"args", Array{phrase_of(*shown)}}, {"id", 7}})),
            "{\"op\": \"backup.words\", \"id\": 7}");
  // A reply frame names no method, so the caller passes the name along; without it there would be
  // nothing to tell that the data must be withheld.
  EXPECT_EQ(server->trace_text(Value(Map{{"ack", 7}, {"data", "secret"}}), "backup.setup"), "{\"ack\": 7} (backup.setup)");
  // The counterpart: a method that carries no words is traced with its frame as it is.
  EXPECT_EQ(server->trace_text(Value(Map{{"op", "backup.status"}, {"id", 8}})), "{\"op\": \"backup.status\", \"id\": 8}");
}

// Device `a` exports, `b` restores twice from nothing, and `c` restores with a key of its own
// already in place.
TEST_F(BackupMethodsTest, AnExportRestoresOnAnotherDeviceWithItsFilesInTheBackground) {
  BackupNode a(scratch / "a");
  ASSERT_TRUE(a.backend);
  const RecoveryKey words = RecoveryKey::random();
  ASSERT_EQ(answer(*a.client, "backup.words", Value(Array{phrase_of(words)})), "ack {\"ready\": true}");
  // 300,000, 10 and 0 bytes, 300,010 in total. The empty file adds nothing to the bytes but must
  // still be counted and restored as a file.
  std::vector<std::pair<std::string, Bytes>> stored = {
      {"big.bin", pattern(300000, 1)}, {"small.txt", pattern(10, 2)}, {"empty", {}}};
  std::uint64_t total = 0;
  for (auto& [name, content] : stored) {
    ASSERT_TRUE(a.blobs->ingest_bytes(content, name, "application/x-test").has_value());
    total += content.size();
  }
  const std::string target = (scratch / "out.qbk").string();
  EXPECT_EQ(answer(*a.client, "backup.export", Value(Array{target})),
            "ack {\"ds\": 0, \"files\": 3, \"fileBytes\": " + std::to_string(total) + "}");
  auto exported = a.signals.progress("export");
  // Only a lower bound, as the number of progress signals is not fixed; the last one is compared
  // exactly and must stand at the full totals.
  ASSERT_GE(exported.size(), 4u);
  EXPECT_EQ(cb::diagnostic(exported.back()), "{\"op\": \"export\", \"phase\": \"files\", \"done\": 3, \"total\": 3, "
                                             "\"bytes\": " + std::to_string(total) + ", \"totalBytes\": " +
                                                 std::to_string(total) + "}");

  BackupNode b(scratch / "b");
  ASSERT_TRUE(b.backend);
  EXPECT_EQ(answer(*b.client, "backup.status", Value(Array{})), "ack {\"recovery\": false, \"ready\": false}");
  std::string reply = answer(*b.client, "backup.restore", Value(Array{target, phrase_of(words)}));
  EXPECT_TRUE(reply.starts_with("ack {\"asOf\": 0, \"documents\": 0, \"documentBytes\": 0, \"files\": 3, \"fileBytes\": " +
                                std::to_string(total) +
                                ", \"accepted\": 0, \"duplicate\": 0, \"rejected\": 0, \"unknownSigners\": []}"))
      << reply;
  // The reply already speaks of 3 files, but whether they were stored is known only from this
  // signal. The store must not be read before it.
  std::optional<Value> outcome = b.signals.wait_files();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(cb::diagnostic(*outcome), "{\"restored\": 3, \"alreadyPresent\": 0, \"failed\": 0}");
  for (auto& [name, content] : stored) {
    // Checks the name and presence the backend reports over RPC; the bytes themselves are then
    // compared straight from the blob store.
    Value file = b.client->ok("file", Value(Array{common::hex_encode(hash_of(content))}));
    EXPECT_EQ(*field(file, "name"), Value(name));
    EXPECT_EQ(*field(file, "content"), Value(true));
    EXPECT_EQ(b.blobs->read_all(common::hex_encode(hash_of(content))).value(), content);
  }
  // The restore adopted the words as the new device's backup words.
  EXPECT_EQ(answer(*b.client, "backup.status", Value(Array{})), "ack {\"recovery\": true, \"ready\": true}");

  // A second restore finds every file present.
  const std::size_t before = b.signals.count();
  EXPECT_TRUE(answer(*b.client, "backup.restore", Value(Array{target, phrase_of(words)})).starts_with("ack "));
  outcome = b.signals.wait_files(before);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(cb::diagnostic(*outcome), "{\"restored\": 0, \"alreadyPresent\": 3, \"failed\": 0}");
  // The list covers both restores on this node; its last entry must stand at all 300,010 bytes.
  auto restored = b.signals.progress("restore");
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(*field(restored.back(), "bytes"), Value(total));

  // A device whose backups are set up keeps its own key, whatever words
  // the restore was made with.
  BackupNode c(scratch / "c");
  ASSERT_TRUE(c.backend);
  ASSERT_EQ(answer(*c.client, "backup.words", Value(Array{phrase_of(RecoveryKey::random())})), "ack {\"ready\": true}");
  // The sealed file is compared as raw bytes, so even a rewrite that sealed the same key
  // differently would be noticed.
  const Bytes own_key = read_file(c.state() / "backup-key.sealed");
  EXPECT_TRUE(answer(*c.client, "backup.restore", Value(Array{target, phrase_of(words)})).starts_with("ack "));
  // The second reading waits for the files phase to end, so a key written late in the restore
  // would be caught too.
  ASSERT_TRUE(c.signals.wait_files().has_value());
  EXPECT_EQ(read_file(c.state() / "backup-key.sealed"), own_key);
}

TEST_F(BackupMethodsTest, BackupFilesThatDoNotOpenAnswerAsOneTable) {
  BackupNode node(scratch / "a");
  ASSERT_TRUE(node.backend);
  const RecoveryKey words = RecoveryKey::random();
  // The label ties the key to the app: the same words under another label give another key. It has
  // to agree with kApp for the backend to derive the same one.
  common::crypto::Key32 key = words.derive("backup:Ostrel");
  // A valid backup without files, the base from which the broken ones below are made by changing
  // or cutting single places.
  const Bytes good = make_backup(key.span(), kApp, {});
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // The four bytes from offset 8 are the length of the key-slot header, lowest byte first: 1 + 0 *
  // 256 + 1 * 65,536 = 65,537. The file does not grow with it, so the length has to be refused for
  // itself and not as a truncation.
  Bytes long_slots = good;
  long_slots[8] = 0x01;
  long_slots[9] = 0x00;
  long_slots[10] = 0x01;  // 65,537
  long_slots[11] = 0x00;
  // Reads the two low bytes only, enough while the header stays under 65,536 bytes: 0x34 0x02
  // would give 564. The key slots then fill offsets 12 to 12 + n - 1, and the encrypted stream
  // follows.
  const std::uint32_t n = good[8] | good[9] << 8;
  Bytes garbage_slots = good;
  // The length stays right, so the slots are read in full and fail only at being opened, with the
  // same answer as wrong words.
  for (std::size_t i = 12; i < 12 + n; ++i) garbage_slots[i] = 0x5a;
  Bytes flipped = good;
  // One bit inside the stream, past the key slots: they still open with the right words, so the
  // failure comes from authenticating the stream.
  flipped[12 + n + 3] ^= 1;
  auto sealed = backup::testing::make_header(key.span());
  // Sealed correctly, but starting with an entry record. BackupWriter takes its Meta at creation,
  // so such a stream is put together with the test helpers instead.
  const Bytes ds_first = backup::testing::seal(sealed, backup::testing::record(3, backup::encode_body(backup::EntryRecord{})));
  // The quotes in the name show that it is escaped when it is put into the message.
  const Bytes other_app = make_backup(key.span(), "Other \"app\"", {});

  struct Case {
    const char* name;
    std::optional<Bytes> content;  // none: no file
    std::string want;
  };
  const fs::path path = scratch / "in.qbk";
  // The cuts sit one byte short of a boundary: 11 bytes miss the 12-byte fixed part and are not
  // taken for a backup at all, while 12 + n - 1 bytes miss the end of the key slots and count as
  // truncated.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "404 open " + path.string() + ": " + keyslots::errno_text(ENOENT)},
      {"eleven bytes", Bytes(good.begin(), good.begin() + 11), "400 not a quon backup file"},
      {"wrong magic", patched(0, 'X'), "400 not a quon backup file"},
      {"version 2", patched(4, 2), "400 unsupported backup version 2"},
      {"chunk_log2 17", patched(5, 17), "400 malformed backup: chunk_log2 17"},
      {"key-slot header too large", long_slots, "400 malformed backup: key-slot header too large"},
      {"key-slot header cut", Bytes(good.begin(), good.begin() + 12 + n - 1), "400 backup is truncated"},
      {"key-slot header garbled", garbage_slots, "400 these words do not open this backup"},
      {"stream corrupted", flipped, "400 authentication failed (wrong key or corrupted backup)"},
      {"first record not Meta", ds_first, "400 malformed backup: first record is not Meta"},
      {"another app's backup", other_app, "400 this is a backup of \"Other \\\"app\\\"\", not Ostrel"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // The cases share one path, so the file of the case before is removed; otherwise a case
    // without content would open that one.
    fs::remove(path, ignored);
    if (c.content) write_file(path, *c.content);
    // The callback belongs to the files phase. A restore refused while opening never gets there,
    // so it must stay uncalled.
    bool ran = false;
    auto got = app_base::backup_endpoints::restore_file(node.backend->services, node.backend->bus, node.files, kApp,
                                                        path.string(), words, [&ran] { ran = true; });
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(std::to_string(got.error().code) + " " + got.error().message, c.want) << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
  // Twelve valid words other than the backup's.
  write_file(path, good);
  auto other = app_base::backup_endpoints::restore_file(node.backend->services, node.backend->bus, node.files, kApp,
                                                        path.string(), RecoveryKey::random());
  EXPECT_EQ(other.error(), (app_base::backup_endpoints::MethodError{400, "these words do not open this backup"}));
  // One node ran all the cases, so this covers each of them: a refused restore does not adopt its
  // words.
  EXPECT_FALSE(fs::exists(node.state() / "backup-key.sealed"));
}

// The blob store whose ingest of one hash fails, as a full disk would.
class FailingFiles final : public backup::BackupFiles {
 public:
  // The inner store is shared, so a test can look up directly what got through. `failing` is the
  // raw hash as records carry it, not hex.
  FailingFiles(std::shared_ptr<BlobBackupFiles> inner, Bytes failing) : inner_(std::move(inner)), failing_(std::move(failing)) {}
  std::vector<backup::FileRecord> list() const override { return inner_->list(); }
  std::expected<std::unique_ptr<backup::Source>, std::string> open(std::span<const std::uint8_t> h) const override {
    return inner_->open(h);
  }
  bool has(std::span<const std::uint8_t> h) const override { return inner_->has(h); }
  void keep_record(const backup::FileRecord& r) const override { inner_->keep_record(r); }
  std::expected<void, std::string> ingest(const backup::FileRecord& r, backup::Source& s) const override {
    // Returns without reading the source, so the content is left unread and the restore has to
    // skip it to reach the next file.
    if (r.hash == failing_) return std::unexpected(std::string("restore file: write: No space left on device"));
    return inner_->ingest(r, s);
  }

 private:
  std::shared_ptr<BlobBackupFiles> inner_;
  Bytes failing_;
};

// Both runs go through the same helper: first a complete backup with two files that cannot be
// stored, then the same backup cut short.
TEST_F(BackupMethodsTest, TheFilesPhaseGoesOnPastAFailedIngestAndStopsAtACutWithOnDoneAfterTheSignal) {
  BackupNode node(scratch / "a");
  ASSERT_TRUE(node.backend);
  const RecoveryKey words = RecoveryKey::random();
  common::crypto::Key32 key = words.derive("backup:Ostrel");
  std::vector<std::pair<backup::FileRecord, Bytes>> files;
  // Four files of 100,000 bytes with seeds 10 to 13, so 400,000 bytes of content; the cut further
  // down is reckoned from this.
  for (std::uint32_t i = 0; i < 4; ++i) {
    Bytes content = pattern(100000, 10 + i);
    files.push_back({backup::FileRecord{hash_of(content), "f" + std::to_string(i), "x/y", content.size()}, content});
  }
  // A record whose content does not hash to its hash fails its ingest too.
  files[3].first.hash = Bytes(32, 9);
  const Bytes whole = make_backup(key.span(), kApp, files);
  const fs::path path = scratch / "in.qbk";

  struct Order {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  // Shared, because the listener stays on the bus as long as the node, which outlives this test's
  // other locals, and the callback runs from the files phase.
  auto order = std::make_shared<Order>();
  node.backend->bus->add_listener([order](std::string_view name, std::span<const Value>) {
    if (name != "backup.restore.files") return;
    std::lock_guard lock(order->mutex);
    order->events.push_back("signal");
  });
  // Restores `content` into `sink`, checks the order of the two events and returns the outcome as
  // text. The restore itself must succeed even for a cut backup, since the cut shows only in the
  // files phase.
  auto run = [&](const Bytes& content, const std::shared_ptr<const backup::BackupFiles>& sink) {
    write_file(path, content);
    const std::size_t before = node.signals.count();
    auto got = app_base::backup_endpoints::restore_file(node.backend->services, node.backend->bus, sink, kApp,
                                                        path.string(), words, [order, path] {
                                                          std::lock_guard lock(order->mutex);
                                                          // The backup file is closed by now: it may go.
                                                          order->events.push_back(fs::remove(path) ? "done" : "not removed");
                                                        });
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    std::optional<Value> outcome = node.signals.wait_files(before);
    // The callback comes after the signal, so having the signal does not mean it has run. The
    // check waits until both events are there.
    EXPECT_TRUE(app_base::testing::eventually([&] {
      std::lock_guard lock(order->mutex);
      return order->events.size() >= 2;
    }));
    std::lock_guard lock(order->mutex);
    // Exactly these two, in this order; the list is then emptied for the next run.
    EXPECT_EQ(order->events, (std::vector<std::string>{"signal", "done"}));
    order->events.clear();
    return outcome ? cb::diagnostic(*outcome) : "no signal";
  };

  auto failing = std::make_shared<FailingFiles>(node.files, files[1].first.hash);
  // Files 0 and 2 are restored, 1 and 3 fail. The one failure text is that of the first, the full
  // disk, and not the hash mismatch of file 3.
  EXPECT_EQ(run(whole, failing), "{\"restored\": 2, \"alreadyPresent\": 0, \"failed\": 2, "
                                 "\"failure\": \"restore file: write: No space left on device\"}");
  EXPECT_TRUE(node.files->has(files[0].first.hash));
  EXPECT_FALSE(node.files->has(files[1].first.hash));
  // Comes after the failed file in the stream, so its presence shows that the unread content was
  // skipped correctly.
  EXPECT_TRUE(node.files->has(files[2].first.hash));

  // Cut inside the chunk that holds the third file's content: the files
  // before it are in.
  fs::remove_all(node.blobs->root());
  // A new store on the emptied folder, so files from the first run cannot count as already present
  // and hide what the cut backup delivers.
  auto fresh = BlobStore::create(node.blobs->root(), std::array<std::uint8_t, 32>{}).value();
  auto fresh_files = std::make_shared<BlobBackupFiles>(fresh);
  // The last 130,000 bytes hold file 3 with its 100,000 and reach not quite 30,000 into file 2, so
  // files 0 and 1 remain complete.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 130000));
  // A cut is reported as an error alone, without counts, although two files were stored before it.
  EXPECT_EQ(run(cut, fresh_files), "{\"error\": \"backup is truncated\"}");
  EXPECT_TRUE(fresh_files->has(files[0].first.hash));
  EXPECT_TRUE(fresh_files->has(files[1].first.hash));
  EXPECT_FALSE(fresh_files->has(files[2].first.hash));
}

// A restore is never a plain success when it could not finish: a backup
// key that could not be kept, files the disk could not take, and changes
// the store could not write are each in what the caller is told, with why.
TEST_F(BackupMethodsTest, ARestoreTellsItsCallerWhatItCouldNotKeep) {
  // The small disk is mounted first, before any thread starts: the threads
  // the backends start later see it.
  const fs::path disk = scratch / "disk";
  fs::create_directory(disk);
  // Returns the reason when the mount is refused, as on a machine without the needed rights; the
  // test is then skipped, not failed.
  if (auto refused = common::testing::private_tmpfs(disk.string(), "size=64m")) {
    GTEST_SKIP() << "no private tmpfs can be mounted here: " << *refused;
  }
  // Declared after the mount succeeded and before the nodes, so it runs once they are gone and
  // before the fixture removes its scratch folder. MNT_DETACH takes the mount away even if
  // something on it is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  // The source device lives on the ordinary disk, as does the exported file, so the small disk
  // limits only what the restore writes.
  BackupNode a(scratch / "a");
  ASSERT_TRUE(a.backend);
  const RecoveryKey words = RecoveryKey::random();
  ASSERT_EQ(answer(*a.client, "backup.words", Value(Array{phrase_of(words)})), "ack {\"ready\": true}");
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.blobs->ingest_bytes(pattern(200000, 20 + i), "f" + std::to_string(i), "x/y").has_value());
  }
  const std::string target = (scratch / "out.qbk").string();
  ASSERT_TRUE(answer(*a.client, "backup.export", Value(Array{target})).starts_with("ack "));

  // The key's file cannot be written: a folder stands where it goes first.
  {
    BackupNode b(scratch / "b");
    ASSERT_TRUE(b.backend);
    // A folder under the name makes the write fail whatever rights the test runs with; permission
    // bits would not stop root.
    fs::create_directory(b.state() / "backup-key.sealed.partial");
    const std::string reply = answer(*b.client, "backup.restore", Value(Array{target, phrase_of(words)}));
    // Compares only up to the path, leaving the system's own error text open.
    EXPECT_NE(reply.find("\"keyFailure\": \"write " + (b.state() / "backup-key.sealed.partial").string()),
              std::string::npos)
        << reply;
    ASSERT_TRUE(b.signals.wait_files().has_value());
    // The vault took the words but the sealed key is missing, so the device knows a recovery
    // phrase and is still not ready to export.
    EXPECT_EQ(answer(*b.client, "backup.status", Value(Array{})), "ack {\"recovery\": true, \"ready\": false}");
  }

  // A disk that is full: neither the key nor the files fit.
  {
    BackupNode c(disk);
    ASSERT_TRUE(c.backend);
    // Filled only after the node has set up its state there, so it is the restore and not the
    // start that runs out of space.
    ASSERT_TRUE(common::testing::fill_but(disk.string(), 0));
    const std::string reply = answer(*c.client, "backup.restore", Value(Array{target, phrase_of(words)}));
    // Still an ack: the backup was opened and read. The key's failure is told in this reply, that
    // of the files later in the signal.
    EXPECT_TRUE(reply.starts_with("ack ")) << reply;
    EXPECT_NE(reply.find("\"keyFailure\": "), std::string::npos) << reply;
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
    std::optional<Value> outcome = c.signals.wait_files();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*field(*outcome, "failed"), Value(3));
    // Fatal, because the text is read through this pointer on the next lines.
    ASSERT_NE(field(*outcome, "failure"), nullptr) << cb::diagnostic(*outcome);
    EXPECT_NE(field(*outcome, "failure")->as_text().find("No space left on device"), std::string::npos)
        << cb::diagnostic(*outcome);
  }
}

// The changes the store could not write come after the reply's counts.
TEST(RestoreReply, StoreFailuresFollowTheCounts) {
  backup::RestoreStats stats;
  stats.documents = 3;
  stats.accepted = 1;
  // Two refused documents show as "rejected": 2; neither their ids nor their separate texts appear
  // in the reply.
  stats.refused = {{"aa", "persistence: backend: database or disk is full"},
                   {"bb", "persistence: backend: database or disk is full"}};
  stats.failed = 2;
  // "failed" and "failure" are added at the end only when there is something to tell: the reply of
  // a restore without failures closes after "unknownSigners".
  stats.failure = "persistence: backend: database or disk is full";
  EXPECT_EQ(cb::diagnostic(app_base::backup_endpoints::stats_map(stats)),
            "{\"asOf\": 0, \"documents\": 3, \"documentBytes\": 0, \"files\": 0, \"fileBytes\": 0, "
            "\"accepted\": 1, \"duplicate\": 0, \"rejected\": 2, \"unknownSigners\": [], \"failed\": 2, "
            "\"failure\": \"persistence: backend: database or disk is full\"}");
}

// Works on the store and its adapter directly, with no backend around them.
TEST_F(BackupMethodsTest, TheBlobStoreListsWhatItsHeadersSayAndIngestsOnlyMatchingContent) {
  auto blobs = BlobStore::create(scratch / "files", std::array<std::uint8_t, 32>{}).value();
  BlobBackupFiles files(blobs);
  const Bytes content = pattern(5000, 3);
  auto meta = blobs->ingest_bytes(content, "a.bin", "x/y").value();
  // A sidecar that lies about the size, and a blob whose sidecar a crash
  // took (between the blob and its record, under the order before): both
  // are backed up, the second without a name.
  blobs->write_meta(FileMeta{meta.hash, "a.bin", "x/y", 1});
  const Bytes orphan = pattern(10, 4);
  auto orphan_meta = blobs->ingest_bytes(orphan, "o", "x/y").value();
  fs::remove(*blobs->meta_path(orphan_meta.hash));
  auto listed = files.list();
  // Sorted by size, 5000 before 10, so the comparison does not depend on the order in which the
  // store lists its files.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  // The size is 5000 although the sidecar says 1. The blob without a sidecar gets an empty name
  // and the general type, and still its true size of 10.
  EXPECT_EQ(listed, (std::vector<backup::FileRecord>{{hash_of(content), "a.bin", "x/y", 5000},
                                                     {hash_of(orphan), "", "application/octet-stream", 10}}));
  // One byte below and above the 32 of a hash: a wrong length is answered with false.
  for (std::size_t len : {31u, 33u}) EXPECT_FALSE(files.has(Bytes(len, 0)));
  // A restore that finds it held gives it the backup's name and type.
  files.keep_record(backup::FileRecord{hash_of(orphan), "o", "x/y", 10});
  // Equal in every field to what the original ingest returned, so the lost sidecar has been made
  // anew.
  EXPECT_EQ(blobs->read_meta(orphan_meta.hash), orphan_meta);

  const Bytes other = pattern(100, 5);
  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t size;
    std::string want;
  };
  // Both records carry the hash of `other`. In the first the content is different and is refused;
  // in the second only the size is wrong, 7 instead of 100, and it is stored because the hash
  // alone decides.
  const Case cases[] = {
      {"other bytes", pattern(100, 6), 100, "hash mismatch: got " + common::hex_encode(hash_of(pattern(100, 6)))},
      {"size not consulted", other, 7, ""},
  };
  for (const Case& c : cases) {
    backup::MemorySource src(c.content);
    auto r = files.ingest(backup::FileRecord{hash_of(other), "n", "x/y", c.size}, src);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
  }
  EXPECT_EQ(blobs->read_all(common::hex_encode(hash_of(other))).value(), other);
  // The refused bytes are not kept under their own hash either.
  EXPECT_FALSE(blobs->has(common::hex_encode(hash_of(pattern(100, 6)))));
}

// An export killed with SIGKILL at a random moment leaves the backup made
// before it whole at the target. The child exports again and again with
// the same step the method runs, on its own thread, over a vault and a blob
// store the parent prepared.
TEST_F(BackupMethodsTest, AnExportKilledMidwayLeavesTheEarlierBackupIntact) {
  const RecoveryKey words = RecoveryKey::random();
  const fs::path state = scratch / "state";
  const fs::path target = scratch / "kept.qbk";
  // 24 << 20 is 25,165,824 bytes, enough to keep an export busy for a while so that a kill can
  // land inside it.
  const Bytes big = pattern(24 << 20, 7);
  {
    // In a block of their own, so the vault and store are closed before the fork and the child
    // opens its own.
    auto vault = keyslots::secrets::AppSecrets::create(state, kApp);
    ASSERT_TRUE(vault.has_value()) << vault.error().message();
    ASSERT_TRUE(backup::adopt_words(**vault, kApp, words).has_value());
    auto blobs = BlobStore::create(state / "files", std::array<std::uint8_t, 32>{});
    ASSERT_TRUE(blobs.has_value());
    ASSERT_TRUE((*blobs)->ingest_bytes(big, "big", "x/y").has_value());
  }
  // Seeded afresh, so each run tries other moments.
  std::mt19937 gen(std::random_device{}());
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // The child sends one byte for each finished export; the parent waits for the first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Only the calling thread lives on in the child, so this test starts no backend whose threads
    // would be missing there.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto vault = keyslots::secrets::AppSecrets::open(state, kApp);
      auto persistence = document_store::sqlite::SqlitePersistence::open(state / "ds.db");
      auto blobs = BlobStore::create(state / "files", std::array<std::uint8_t, 32>{});
      // _exit skips the exit handlers and buffers the child inherited from the test program. The
      // codes 2, 3 and 4 tell which step ended it.
      if (!vault || !persistence || !blobs) ::_exit(2);
      app_base::Services services;
      services.state_dir = state;
      services.secrets = *vault;
      services.persistence = std::make_shared<document_store::sqlite::SqlitePersistence>(std::move(*persistence));
      BlobBackupFiles files(*blobs);
      auto bus = app_base::SignalBus::create();
      for (;;) {
        // Each round goes to the same target, so from the second on there is an earlier backup
        // that could be damaged.
        if (!app_base::backup_endpoints::export_file(services, files, kApp, bus, target)) ::_exit(3);
        if (::write(ready[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the first export is complete. If the child ends before that, the read returns
    // 0, which works only because the parent closed its own writing end above.
    const bool exported = ::read(ready[0], &byte, 1) == 1;
    // A random point in a later export: the kill trial's way of picking a
    // moment, not a wait for something.
    const int spin = std::uniform_int_distribution<int>(0, 20000000)(gen);
    // The empty asm statement keeps the compiler from removing a loop that does nothing.
    for (int i = 0; i < spin; ++i) asm volatile("" ::: "memory");
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child has been waited for, nothing changes the target any more and it can be read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ASSERT_TRUE(exported) << "the child never finished an export (status " << status << ")";
    // A child that ended by itself shows its raw status: exit code 3 prints as 768.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped by itself: " << status;

    // May come from the first export or any later one; all are made from the same store, so the
    // same checks fit.
    const Bytes file = read_file(target);
    backup::MemorySource src(file);
    common::crypto::Key32 key = words.derive("backup:Ostrel");
    auto reader = backup::BackupReader::open(src, key.span());
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    std::uint64_t files_seen = 0;
    // Reads to the end marker, so each record has to authenticate and a file that was torn
    // anywhere fails. Kinds other than files are passed over.
    for (;;) {
      auto rec = reader->next_record();
      ASSERT_TRUE(rec.has_value()) << rec.error().message();
      if (rec->kind == backup::BackupRecord::Kind::None) break;
      if (rec->kind == backup::BackupRecord::Kind::File) {
        ++files_seen;
        Bytes content(rec->file.size);
        backup::FileBodyReader body(*reader);
        // The buffer has the size the record declares; a body that ends sooner gives a smaller
        // count.
        ASSERT_EQ(backup::read_full(body, content).value(), content.size());
        EXPECT_EQ(content, big);
      }
    }
    // Without this a backup that held no file would pass, as the loop would have had nothing to
    // compare.
    EXPECT_EQ(files_seen, 1u);
  }
}

}  // namespace
}  // namespace backend::files
