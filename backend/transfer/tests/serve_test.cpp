// The file peer methods through a server whose answers are captured: the
// frames of `document.file` with their upload signals, the refusals, the
// `document.fileMeta` entries, and `peer_holds` against answering, refusing
// and silent peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/transfer/serve.h"
#include "backend/transfer/tests/support.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup = [this](std::uint64_t session) -> std::optional<sdk::Peer> {
      if (session == known_session) return caller;
      if (auto other = others.find(session); other != others.end()) return other->second;
      return std::nullopt;
    };
    register_file_peer_methods(
        *server, ServeContext{.store = files.store,
                              .bus = bus,
                              .lookup = lookup,
                              .clock = clock,
                              .may_fetch = [this](const sdk::Peer& peer, const std::string& hash) {
                                return access(peer, hash);
                              }});
    known_session = server->open();
    sender = std::make_shared<const sdk::ReplySender>([this](const Value& frame) -> sdk::RpcResult<void> {
      frames.push_back(frame);
      return {};
    });
  }

  // The frames answering one request on the session.
  std::vector<Value> ask(std::string_view op, Value args, std::uint64_t session = 0) {
    frames.clear();
    server->parse_with_bulk(Value(Map{{"op", op}, {"args", std::move(args)}, {"id", 1}}), sender, nullptr,
                            session == 0 ? known_session : session);
    return frames;
  }
  static Value err(std::int64_t code, std::string msg) {
    return Value(Map{{"err", 1}, {"data", Map{{"code", code}, {"msg", std::move(msg)}}}});
  }
  static Value sig(Value data) { return Value(Map{{"sig", 1}, {"data", std::move(data)}}); }
  Value progress(const std::string& hash, std::uint64_t sent, std::uint64_t total, bool done) {
    return Value(Array{Map{{"hash", hash},
                           {"luid", Value(caller.luid)},
                           {"ruid", Value(caller.ruid)},
                           {"rhid", Value(caller.rhid)},
                           {"rsid", Value(caller.rsid)},
                           {"sent", sent},
                           {"total", total},
                           {"done", done}}});
  }
  std::vector<Value> uploads() {
    std::vector<Value> out;
    for (const auto& s : signals.named("upload.progress")) out.emplace_back(s.args);
    return out;
  }

  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  Signals signals{*bus};
  StoreFixture files;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  sdk::Peer caller = peer_named(3);
  std::map<std::uint64_t, sdk::Peer> others;  // further sessions' peers
  FileAccess access = anyone();
  PeerLookup lookup;
  std::uint64_t known_session = 0;
  std::shared_ptr<const sdk::ReplySender> sender;
  std::vector<Value> frames;
};

TEST_F(ServeTest, AFileComesAsItsMetaThenNumberedChunksOfTheStoresReadsThenFin) {
  const cb::Bytes content = pattern(65537);
  const std::string hash = files.put(content, "photo.jpg", "image/jpeg");
  const cb::Bytes raw = common::hex_decode(hash).value();
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  // Bytes and the hex text (in either case) serve the same file; frame 1
  // echoes the form given.
  for (const Value& given : {Value(raw), Value(hash), Value(upper)}) {
    SCOPED_TRACE(cb::diagnostic(given));
    const std::string echoed = given.is_bytes() ? hash : given.as_text();
    const auto got = ask("document.file", Value(Array{given}));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], sig(Map{{"hash", echoed}, {"name", "photo.jpg"}, {"type", "image/jpeg"}, {"size", 65537}}));
    cb::Bytes first{0, 0, 0, 0};
    first.insert(first.end(), content.begin(), content.begin() + 65536);
    EXPECT_EQ(got[1], sig(Value(first)));
    EXPECT_EQ(got[2], sig(Value(cb::Bytes{0, 0, 0, 1, content.back()})));
    EXPECT_EQ(got[3], Value(Map{{"fin", 1}}));
  }
  // On a clock that does not move: one signal at the start and one at the end.
  std::vector<Value> expected;
  for (const std::string& shown : {hash, hash, upper}) {
    expected.push_back(progress(shown, 0, 65537, false));
    expected.push_back(progress(shown, 65537, 65537, true));
  }
  EXPECT_EQ(uploads(), expected);
}

TEST_F(ServeTest, UploadProgressIsThrottledToOneSignalPer250Milliseconds) {
  const cb::Bytes content = pattern(5 * 65536);
  const std::string hash = files.put(content);
  // Pull the chunks one by one, moving the clock between them.
  auto reader = files.store->open(hash);
  ASSERT_TRUE(reader.has_value());
  FileStream stream{hash, caller, std::move(*reader), clock->now(), bus, clock, 0, content.size(), 0, std::nullopt};
  const std::chrono::milliseconds steps[] = {100ms, 100ms, 100ms, 300ms, 0ms};
  std::vector<std::uint64_t> sent_at_signal;
  for (auto step : steps) {
    clock->advance(step);
    auto item = next_chunk(stream);
    ASSERT_TRUE(item.has_value());
  }
  EXPECT_FALSE(next_chunk(stream).has_value());
  for (const Value& v : uploads()) sent_at_signal.push_back(*v.as_array()[0].find("sent")->if_u64());
  // 300 ms after the start (third chunk), then 300 ms later (fourth), then done.
  EXPECT_EQ(sent_at_signal, (std::vector<std::uint64_t>{3 * 65536, 4 * 65536, 5 * 65536}));
  EXPECT_EQ(*uploads().back().as_array()[0].find("done"), Value(true));
}

TEST_F(ServeTest, AnEmptyFileIsItsMetaThenFinWithTwoSignals) {
  const std::string hash = files.put({}, "empty.txt", "text/plain");
  const auto got = ask("document.file", Value(Array{hash}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], sig(Map{{"hash", hash}, {"name", "empty.txt"}, {"type", "text/plain"}, {"size", 0}}));
  EXPECT_EQ(got[1], Value(Map{{"fin", 1}}));
  EXPECT_EQ(uploads(), (std::vector<Value>{progress(hash, 0, 0, false), progress(hash, 0, 0, true)}));
}

TEST_F(ServeTest, ABlobWithoutSidecarIsNamedByItsHash) {
  const std::string hash = files.put(pattern(10));
  std::filesystem::remove(*files.store->meta_path(hash));
  const auto got = ask("document.file", Value(Array{hash}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], sig(Map{{"hash", hash}, {"name", hash.substr(0, 8)}, {"type", "application/octet-stream"}, {"size", 10}}));
}

TEST_F(ServeTest, RefusalsOfDocumentFile) {
  const std::string hash = files.put(pattern(10));
  const std::uint64_t stranger = server->open();
  struct Case {
    const char* name;
    Value args;
    std::uint64_t session;
    Value answer;
  };
  const Case cases[] = {
      {"a session without a peer", Value(Array{hash}), stranger, err(401, "unknown peer")},
      {"not an array", Value(Map{}), 0, err(400, "args must be array")},
      {"empty", Value(Array{}), 0, err(400, "expected [hash: bytes|hex]")},
      {"a number", Value(Array{5}), 0, err(400, "expected [hash: bytes|hex]")},
      {"empty text", Value(Array{""}), 0, err(400, "expected [hash: bytes|hex]")},
      {"a non-hex character", Value(Array{hash.substr(0, 63) + "g"}), 0, err(400, "expected [hash: bytes|hex]")},
      {"129 hex digits", Value(Array{std::string(129, 'a')}), 0, err(400, "expected [hash: bytes|hex]")},
      {"65 bytes", Value(Array{Value(cb::Bytes(65, 1))}), 0, err(400, "invalid hash")},
      {"0 bytes", Value(Array{Value(cb::Bytes{})}), 0, err(400, "invalid hash")},
      {"10 hex digits", Value(Array{"0123456789"}), 0, err(404, "file not found")},
      {"a hash not held", Value(Array{std::string(64, '0')}), 0, err(404, "file not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask("document.file", c.args, c.session), std::vector<Value>{c.answer});
  }
  EXPECT_EQ(ask("document.fileMeta", Value(Array{hash}), stranger), std::vector<Value>{err(401, "unknown peer")});
  EXPECT_TRUE(uploads().empty());
}

// A file goes to a caller that may read a document naming it, and to the
// owner's own devices (a caller of the local identity itself, asked
// nothing); anyone else hears of it, in both methods, as of a file this
// node does not hold.
TEST_F(ServeTest, AFileGoesOnlyToWhoMayReadADocumentNamingIt) {
  const std::string named = files.put(pattern(10), "a.png", "image/png");
  const std::string unnamed = files.put(pattern(11), "b.png", "image/png");
  std::vector<std::string> asked;
  access = [&](const sdk::Peer& peer, const std::string& hash) {
    EXPECT_EQ(peer, caller);
    asked.push_back(hash);
    return hash == named;
  };
  auto entry = [](const std::string& hash, const char* name, std::uint64_t size, bool held) {
    return Value(Map{{"hash", hash}, {"name", name}, {"type", held ? "image/png" : "application/octet-stream"},
                     {"size", size}, {"contentAvailable", held}});
  };
  EXPECT_EQ(ask("document.file", Value(Array{unnamed})), std::vector<Value>{err(404, "file not found")});
  EXPECT_EQ(ask("document.fileMeta", Value(Array{Array{named, unnamed}})),
            (std::vector<Value>{sig(Array{entry(named, "a.png", 10, true),
                                          entry(unnamed, unnamed.substr(0, 8).c_str(), 0, false)}),
                                Value(Map{{"fin", 1}})}));
  auto served = ask("document.file", Value(Array{named}));
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0], sig(Map{{"hash", named}, {"name", "a.png"}, {"type", "image/png"}, {"size", 10}}));
  EXPECT_EQ(asked, (std::vector<std::string>{unnamed, named, unnamed, named}));

  // The owner's other device.
  caller.ruid = caller.luid;
  asked.clear();
  served = ask("document.file", Value(Array{unnamed}));
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0], sig(Map{{"hash", unnamed}, {"name", "b.png"}, {"type", "image/png"}, {"size", 11}}));
  EXPECT_TRUE(asked.empty());
}

// Descriptors this process holds open.
long open_descriptors() {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// The process's resident memory in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// One peer asks for a file 1,000 times and reads nothing: it holds its few
// streams and is refused the rest, so descriptors and memory stay bounded
// (a stream holds no buffer until it is pulled) and the owner's own ingest
// works throughout. A stream that ends, or is given up, makes room again;
// the cap in all holds many peers together too.
TEST_F(ServeTest, AFloodOfStreamsFromOnePeerIsHeldToItsShare) {
  const cb::Bytes content = pattern(3 * 65536);
  const std::string hash = files.put(content);
  // The peer's outbox: streams handed over are kept, and pulled only when
  // the test says.
  std::vector<sdk::BulkStream> held;
  auto sink = std::make_shared<const sdk::BulkSink>([&](sdk::BulkStream stream) { held.push_back(std::move(stream)); });
  auto request = [&](std::uint64_t session, std::uint64_t id) {
    frames.clear();
    server->parse_with_bulk(Value(Map{{"op", "document.file"}, {"args", Array{hash}}, {"id", id}}), sender, sink,
                            session);
    return frames.size() == 1 && frames[0].find("err") != nullptr
               ? *frames[0].find("data")
               : Value("streaming");
  };
  const Value refused(Map{{"code", kTooManyStreamsCode}, {"msg", std::string(kTooManyStreamsText)}});

  const long descriptors = open_descriptors();
  const long resident = resident_bytes();
  std::size_t streaming = 0;
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    const Value answer = request(known_session, id);
    if (answer == Value("streaming")) {
      ++streaming;
    } else {
      ASSERT_EQ(answer, refused) << id;
    }
  }
  EXPECT_EQ(streaming, kFileStreamsPerPeer);
  EXPECT_EQ(held.size(), kFileStreamsPerPeer);
  EXPECT_LE(open_descriptors() - descriptors, static_cast<long>(kFileStreamsPerPeer));
  // 1,000 streams with a buffer each would take 500 MiB.
  EXPECT_LT(resident_bytes() - resident, 64L << 20);
  const std::string owners = files.put(pattern(100000, 4), "mine.bin");
  EXPECT_TRUE(files.store->has(owners));

  // One stream read to its end, another given up: two more may start.
  while (held[0].next_frame()) {
  }
  held.erase(held.begin() + 1);
  EXPECT_EQ(request(known_session, 1001), Value("streaming"));
  EXPECT_EQ(request(known_session, 1002), Value("streaming"));
  EXPECT_EQ(request(known_session, 1003), refused);

  // Seven more peers take their shares up to the cap in all; an eighth
  // finds none left.
  for (std::uint8_t n = 0; n < 8; ++n) {
    const std::uint64_t session = server->open();
    others.emplace(session, peer_named(static_cast<std::uint8_t>(40 + n)));
    for (std::size_t i = 0; i < kFileStreamsPerPeer; ++i) {
      const bool room = (n + 2) * kFileStreamsPerPeer <= kFileStreamsInAll;
      EXPECT_EQ(request(session, 1), room ? Value("streaming") : refused) << int{n};
    }
  }
}

TEST_F(ServeTest, FileMetaDescribesEachWellFormedHash) {
  const std::string h1 = files.put(pattern(42), "a.png", "image/png");
  const std::string h2 = files.put(pattern(43), "b.txt", "text/plain");
  const std::string bare = files.put(pattern(44));
  std::filesystem::remove(*files.store->meta_path(bare));
  const std::string missing(64, '7');
  auto entry = [](const std::string& hash, const char* name, const char* type, std::uint64_t size, bool held) {
    return Value(Map{{"hash", hash}, {"name", name}, {"type", type}, {"size", size}, {"contentAvailable", held}});
  };
  const Value e1 = entry(h1, "a.png", "image/png", 42, true);
  const Value e2 = entry(h2, "b.txt", "text/plain", 43, true);

  EXPECT_EQ(ask("document.fileMeta", Value(Array{Array{h1, 42, h2}})),
            (std::vector<Value>{sig(Array{e1, e2}), Value(Map{{"fin", 1}})}));
  EXPECT_EQ(ask("document.fileMeta", Value(Array{Value(common::hex_decode(h1).value()), "zz", h2})),
            (std::vector<Value>{sig(Array{e1, e2}), Value(Map{{"fin", 1}})}));
  EXPECT_EQ(ask("document.fileMeta", Value(Array{missing, bare})),
            (std::vector<Value>{sig(Array{entry(missing, "77777777", "application/octet-stream", 0, false),
                                          entry(bare, bare.substr(0, 8).c_str(), "application/octet-stream", 44, true)}),
                                Value(Map{{"fin", 1}})}));
  for (const Value& none : {Value(Array{}), Value(Array{Array{}}), Value(Array{1, Value()})}) {
    EXPECT_EQ(ask("document.fileMeta", none), std::vector<Value>{err(13, "File meta not found")});
  }
  EXPECT_EQ(ask("document.fileMeta", Value("x")), std::vector<Value>{err(400, "args must be array")});
}

TEST_F(ServeTest, PeerHoldsReadsTheFirstAnswerOnly) {
  const std::string held = files.put(pattern(5));
  const std::string absent(64, '1');
  // A real serving side, in memory, with this session known.
  MemoryLink link(server);
  known_session = link.session;
  EXPECT_EQ(peer_holds(*link.rpc, {held, absent}, *clock), (std::set<std::string>{held}));
  EXPECT_EQ(peer_holds(*link.rpc, {absent}, *clock), std::set<std::string>{});
  EXPECT_EQ(peer_holds(*link.rpc, {"not hex"}, *clock), std::set<std::string>{});  // code 13

  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&, const ScriptedPeer::Request&)> script;
    std::optional<std::set<std::string>> result;
  };
  const Case cases[] = {
      {"another error", [](ScriptedPeer& p, const auto& r) { p.err(r.id, 404, "no"); }, std::nullopt},
      {"fin without data", [](ScriptedPeer& p, const auto& r) { p.fin(r.id); }, std::nullopt},
      {"not an array", [](ScriptedPeer& p, const auto& r) { p.sig(r.id, Map{}); }, std::nullopt},
      {"odd elements skipped",
       [&](ScriptedPeer& p, const auto& r) {
         p.sig(r.id, Array{1, Map{{"hash", "a"}, {"contentAvailable", true}}, Map{{"hash", "b"}},
                          Map{{"hash", 5}, {"contentAvailable", true}}, Map{{"hash", "c"}, {"contentAvailable", 1}}});
         p.sig(r.id, Array{Map{{"hash", "later"}, {"contentAvailable", true}}});
       },
       std::set<std::string>{"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = ScriptedPeer::create(c.script);
    EXPECT_EQ(peer_holds(*peer->rpc, {held}, *clock), c.result);
    EXPECT_EQ(peer->requests.at(0).args, Value(Array{Array{held}}));
    EXPECT_EQ(peer->cancelled.size(), 1u);  // the subscription is given up
  }

  // A silent peer: none once two seconds passed, not the empty set.
  auto silent = ScriptedPeer::create(nullptr);
  std::optional<std::optional<std::set<std::string>>> result;
  const int since = clock->waits();
  std::thread asker([&] { result = peer_holds(*silent->rpc, {held}, *clock); });
  ASSERT_TRUE(clock->wait_waits(since));
  clock->advance(2s);
  asker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

}  // namespace
}  // namespace ostrel_backend::transfer
