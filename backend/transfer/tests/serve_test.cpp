// The file peer methods through a server whose answers are captured: the
// frames of `document.file` with their upload signals, the refusals, the
// `document.fileMeta` entries, and `peer_holds` against answering, refusing
// and silent peers.
#include <gtest/gtest.h>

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
      return std::nullopt;
    };
    register_file_peer_methods(*server, ServeContext{files.store, bus, lookup, clock});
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
  FileStream stream{std::vector<std::uint8_t>(kServeBufferSize), hash, caller, std::move(*reader), clock->now(),
                    bus, clock, 0, content.size(), 0};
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
