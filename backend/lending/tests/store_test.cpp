// The lender's store and its peer methods: opening cleans up, what a
// borrower uses, which grants count, the upload protocol as one table of
// sequences, store.get's frames and the cap on its open streams, and the
// limits on uploads in progress (concurrent begins, idle uploads, a
// repeated begin, the fifth upload).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "backend/lending/tests/support.h"

namespace ostrel_backend::lending {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Parent directories are made first because an ofstream does not create them and would fail
// without a word. The temporary stream closes at the end of its statement, so the bytes are on
// disk before the caller goes on.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

Value args(std::initializer_list<Value> items) { return Value(Array(items)); }

TEST(LendingOpen, DeletesLeftoverUploadsOnlyAndCountsStoredPlusAnnounced) {
  // The plain StateWorld is used because LenderWorld opens the lending store in its constructor,
  // before a test could plant leftover files.
  StateWorld world;
  // No lent directory: nothing is made.
  auto empty = Lending::open(world.scratch.path(), world.states);
  EXPECT_FALSE(fs::exists(world.scratch / "lent"));
  EXPECT_EQ(empty->used(cb::Bytes(32, 9)), 0u);

  const cb::Bytes borrower(32, 0x42);
  const fs::path dir = world.scratch / "lent" / common::hex_encode(borrower);
  const std::string hash(64, 'a');
  // These files have to exist before the second open below, since the cleanup is expected from
  // opening itself.
  write_file(dir / "7.partial", 50);
  write_file(dir / hash, 1000);
  // One character short of a hash name here, and a full-length name with a suffix next. Both stay
  // out of the listing and the count, so used is 1000 and not 1020.
  write_file(dir / std::string(63, 'b'), 10);       // not a hash name
  write_file(dir / (std::string(64, 'c') + ".x"), 10);  // nor this
  auto lending = Lending::open(world.scratch.path(), world.states);
  EXPECT_FALSE(fs::exists(dir / "7.partial"));
  EXPECT_TRUE(fs::exists(dir / hash));
  // An assertion that stops the test, because the next line indexes element 0.
  ASSERT_EQ(list_stored(lending->root(), borrower).size(), 1u);
  EXPECT_EQ(list_stored(lending->root(), borrower)[0].size, 1000u);
  EXPECT_EQ(lending->used(borrower), 1000u);

  // An upload announced at 5,000 of which 100 arrived counts whole.
  auto begun = lending->begin(borrower, cb::Bytes(32, 1), 5000, 100000);
  ASSERT_TRUE(begun.has_value());
  ASSERT_TRUE(lending->chunk(borrower, begun->id, cb::Bytes(100, 1)).has_value());
  // 1000 stored plus 5000 announced gives 6000. Counting the bytes received instead would give
  // 1100 and let later uploads claim space already promised.
  EXPECT_EQ(lending->used(borrower), 6000u);
  EXPECT_EQ(lending->used(cb::Bytes(32, 0x43)), 0u);
}

TEST(LendingGrants, OnlyPositiveIntegerQuotasOfTheAddressedIdentityCount) {
  LenderWorld world;
  const cb::Bytes b(32, 0xB0);
  world.grant(b, 500);
  // set_raw writes the value directly instead of through write_grant, so the reader meets a zero,
  // a text and a negative number under separate keys and has to drop all three.
  world.set_raw(world.lender, "c0", Value(0));
  world.set_raw(world.lender, "c1", Value("lots"));
  world.set_raw(world.lender, "c2", Value(-5));
  world.set_raw(world.lender, "nothex", Value(7));
  auto grants = read_grants(*world.states, world.lender);
  ASSERT_TRUE(grants.has_value()) << grants.error();
  // read_grants judges the value and not the key, so "nothex" stays in with its 7. It drops out in
  // grant_rows below, where a row carries the uid as bytes.
  EXPECT_EQ(*grants, (Grants{{common::hex_encode(b), 500}, {"nothex", 7}}));
  EXPECT_EQ(cb::diagnostic(Value(grant_rows(*grants, *world.lending))),
            "[{\"uid\": h'" + common::hex_encode(b) + "', \"quota\": 500, \"used\": 0}]");

  // Setting 0 removes the entry.
  world.grant(b, 0);
  EXPECT_EQ(*read_grants(*world.states, world.lender), (Grants{{"nothex", 7}}));

  // A borrower is judged by the grants of the identity it addresses.
  const cb::Bytes other_identity(32, 0x02);
  // The entry under the lender's own identity was removed above, so the same borrower gets 403
  // when it addresses the lender and a quota of 900 when it addresses the other identity.
  world.grant(b, 900, other_identity);
  EXPECT_EQ(outcome(world.borrower(b).call("store.info", args({}))), "403 no storage is lent to you here");
  EXPECT_EQ(outcome(world.borrower(b, other_identity).call("store.info", args({}))), "{\"quota\": 900, \"used\": 0}");
  EXPECT_EQ(outcome(world.stranger().call("store.info", args({}))), "401 unknown peer");
  // Unlike "c0" above, this key is the hex of a full 32-byte uid, so the 403 comes from the zero
  // value and not from a key that matches no borrower.
  const cb::Bytes zero(32, 0xC0);
  world.set_raw(world.lender, common::hex_encode(zero), Value(0));
  EXPECT_EQ(outcome(world.borrower(zero).call("store.list", args({}))), "403 no storage is lent to you here");
}

// One step of a sequence: which borrower calls, the method, the arguments
// and the outcome.
struct Step {
  // Index into the callers built in the loop below: 0 and 1 are borrowers with the case's quota, 2
  // is a session with no known peer, 3 is a known peer without a grant.
  int who;
  std::string op;
  Value args;
  // Compared with outcome(): diagnostic notation for a success, "code text" for a remote error.
  std::string expect;
};

struct ProtocolCase {
  std::string name;
  // Granted to callers 0 and 1 separately; each has the full amount for itself.
  std::uint64_t quota;
  std::vector<Step> steps;
};

TEST(StoreProtocol, SequencesOfBeginChunkAndEnd) {
  const cb::Bytes ten = pattern(10);
  const cb::Bytes h10 = sha(ten);
  const cb::Bytes empty_hash = sha(cb::Bytes{});
  // Arbitrary 32-byte values that match no content sent here. They suit steps that stop at begin,
  // and an end on them has to fail the hash check, even for a zero-size upload.
  const cb::Bytes h1(32, 0x11), h2(32, 0x22);
  const std::string h10_hex = common::hex_encode(h10);
  auto bytes = [](const cb::Bytes& b) { return Value(b); };
  // Takes n bytes starting at from, so part(0, 4) and part(4, 6) together make up all ten. The
  // caller must keep from + n within 10, as nothing checks it.
  auto part = [&](std::size_t from, std::size_t n) { return Value(cb::Bytes(ten.begin() + from, ten.begin() + from + n)); };
  // The ids are written out because each case starts a fresh store at 1. A refused begin uses no
  // id: with 600 announced, 401 more makes 1001 and is refused, then 400 fits exactly and gets id
  // 2. An existing file is answered before the quota is checked, which is why a full borrower
  // still gets "exists". The stranger's 401 likewise comes before the upload lookup, since id 1
  // was never begun there.
  const std::vector<ProtocolCase> cases = {
      {"the quota exactly, then one byte past it",
       1000,
       {{0, "store.put.begin", args({bytes(h1), 1000}), "{\"id\": 1}"},
        {0, "store.put.begin", args({bytes(h2), 1}), "413 over the storage lent to you"}}},
      {"a second begin fits beside one in progress or not",
       1000,
       {{0, "store.put.begin", args({bytes(h1), 600}), "{\"id\": 1}"},
        {0, "store.put.begin", args({bytes(h2), 401}), "413 over the storage lent to you"},
        {0, "store.put.begin", args({bytes(h2), 400}), "{\"id\": 2}"},
        {0, "store.info", args({}), "{\"quota\": 1000, \"used\": 1000}"}}},
      {"an upload in two chunks is stored, listed, and then exists past the quota",
       10,
       {{0, "store.put.begin", args({bytes(h10), 10}), "{\"id\": 1}"},
        {0, "store.put.chunk", args({1, part(0, 4)}), "true"},
        {0, "store.put.chunk", args({1, part(4, 6)}), "true"},
        {0, "store.put.end", args({1}), "true"},
        {0, "store.put.begin", args({bytes(h10), 10}), "{\"exists\": true}"},
        {0, "store.put.begin", args({bytes(h1), 1}), "413 over the storage lent to you"},
        {0, "store.info", args({}), "{\"quota\": 10, \"used\": 10}"}}},
      {"over-announcing discards the upload",
       100,
       {{0, "store.put.begin", args({bytes(h10), 10}), "{\"id\": 1}"},
        {0, "store.put.chunk", args({1, part(0, 4)}), "true"},
        {0, "store.put.chunk", args({1, part(4, 6)}), "true"},
        {0, "store.put.chunk", args({1, Value(cb::Bytes{1})}), "400 more bytes than announced"},
        {0, "store.put.end", args({1}), "404 no such upload"},
        {0, "store.info", args({}), "{\"quota\": 100, \"used\": 0}"}}},
      {"a zero-size upload needs no chunk",
       5,
       {{0, "store.put.begin", args({bytes(empty_hash), 0}), "{\"id\": 1}"},
        {0, "store.put.end", args({1}), "true"},
        {0, "store.put.begin", args({bytes(empty_hash), 0}), "{\"exists\": true}"},
        {0, "store.put.begin", args({bytes(h1), 0}), "{\"id\": 2}"},
        {0, "store.put.end", args({2}), "400 content does not match its hash or size"}}},
      {"short or wrong content is refused at the end",
       100,
       {{0, "store.put.begin", args({bytes(h10), 10}), "{\"id\": 1}"},
        {0, "store.put.chunk", args({1, part(0, 4)}), "true"},
        {0, "store.put.end", args({1}), "400 content does not match its hash or size"},
        {0, "store.put.begin", args({bytes(h1), 4}), "{\"id\": 2}"},
        {0, "store.put.chunk", args({2, part(0, 4)}), "true"},
        {0, "store.put.end", args({2}), "400 content does not match its hash or size"}}},
      {"another borrower's upload id is no upload of the caller",
       100,
       {{0, "store.put.begin", args({bytes(h10), 10}), "{\"id\": 1}"},
        {1, "store.put.chunk", args({1, part(0, 4)}), "404 no such upload"},
        {1, "store.put.end", args({1}), "404 no such upload"},
        {0, "store.put.chunk", args({1, part(0, 10)}), "true"},
        {0, "store.put.end", args({1}), "true"}}},
      {"absent files: delete answers true, get answers 404",
       100,
       {{0, "store.delete", args({bytes(h1)}), "true"},
        {0, "store.get", args({bytes(h1)}), "404 not stored here"},
        {0, "store.list", args({}), "[]"}}},
      {"argument shapes",
       100,
       {{0, "store.put.begin", args({Value(cb::Bytes(31, 1)), 1}), "400 expected [hash, size]"},
        {0, "store.put.begin", args({bytes(h1), -1}), "400 expected [hash, size]"},
        {0, "store.put.begin", args({bytes(h1)}), "400 expected [hash, size]"},
        {0, "store.put.chunk", args({"1", Value(cb::Bytes{1})}), "400 expected [id, bytes]"},
        {0, "store.put.chunk", args({1, "text"}), "400 expected [id, bytes]"},
        {0, "store.put.end", args({}), "400 expected [id]"},
        {0, "store.get", args({"aa"}), "400 expected [hash]"},
        {0, "store.delete", Value(Map{}), "400 expected [hash]"}}},
      {"the stranger is refused everywhere",
       100,
       {{2, "store.info", args({}), "401 unknown peer"},
        {2, "store.put.begin", args({bytes(h1), 1}), "401 unknown peer"},
        {2, "store.put.chunk", args({1, part(0, 1)}), "401 unknown peer"},
        {2, "store.put.end", args({1}), "401 unknown peer"},
        {2, "store.get", args({bytes(h1)}), "401 unknown peer"},
        {2, "store.delete", args({bytes(h1)}), "401 unknown peer"}}},
      {"a borrower without a grant is refused",
       100,
       {{3, "store.put.begin", args({bytes(h10), 10}), "403 no storage is lent to you here"},
        {3, "store.list", args({}), "403 no storage is lent to you here"},
        {3, "store.delete", args({bytes(h1)}), "403 no storage is lent to you here"}}},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that ids, quotas and stored files do not carry over.
    LenderWorld world;
    const cb::Bytes first(32, 0xA0), second(32, 0xA1), ungranted(32, 0xA3);
    world.grant(first, c.quota);
    world.grant(second, c.quota);
    // The order must match Step::who. The pointers stay good while more links are added, because
    // the world holds each link through a unique_ptr.
    std::vector<sdk::Rpc*> callers = {&world.borrower(first), &world.borrower(second), &world.stranger(),
                                      &world.borrower(ungranted)};
    // Each step depends on the state left by those before it, so they run in order on this thread
    // and each call's answer is checked before the next is sent.
    for (const Step& step : c.steps) {
      EXPECT_EQ(outcome(callers[step.who]->call(step.op, step.args)), step.expect)
          << step.op << " " << cb::diagnostic(step.args);
    }
  }
  // The stored upload's bytes and listing.
  LenderWorld world;
  // The worlds of the loop are gone, so one upload is repeated here to look at what it leaves on
  // disk.
  const cb::Bytes b(32, 0xA0);
  world.grant(b, 10);
  sdk::Rpc& rpc = world.borrower(b);
  ASSERT_EQ(outcome(rpc.call("store.put.begin", args({Value(h10), 10}))), "{\"id\": 1}");
  ASSERT_EQ(outcome(rpc.call("store.put.chunk", args({1, Value(ten)}))), "true");
  ASSERT_EQ(outcome(rpc.call("store.put.end", args({1}))), "true");
  // After the end the file is found under the hex of its hash, in the borrower's own directory.
  std::ifstream in(world.stored(b, h10), std::ios::binary);
  EXPECT_EQ(cb::Bytes(std::istreambuf_iterator<char>(in), {}), ten);
  auto listed = rpc.call("store.list", args({}));
  ASSERT_TRUE(listed && listed->as_array().size() == 1) << outcome(listed);
  EXPECT_EQ(*listed->as_array()[0].find("hash"), Value(h10));
  EXPECT_EQ(*listed->as_array()[0].find("size"), Value(10));
  EXPECT_GT(listed->as_array()[0].find("time")->as_integer(), 0);
  EXPECT_EQ(outcome(rpc.call("store.delete", args({Value(h10)}))), "true");
  EXPECT_FALSE(fs::exists(world.stored(b, h10)));
  // The finished upload no longer counts as in progress.
  EXPECT_EQ(world.lending->pending(), 0u);
}

TEST(StoreProtocol, GetStreamsPiecesOfHalfAMebibyteThenFin) {
  LenderWorld world;
  const cb::Bytes b(32, 0xA0);
  // A grant of one byte is enough to be let in. The files below are far larger, but they are
  // written straight to disk, and reading them is not held against the quota.
  world.grant(b, 1);
  struct FileCase {
    std::size_t size;
    // Expected size of each piece, in order; empty when the stream should end without any.
    std::vector<std::size_t> frames;
  };
  // 1048577 is 2 × 524288 + 1, so the last piece is a single byte. An empty file gives no piece at
  // all, not an empty one.
  for (const FileCase& c : {FileCase{1048577, {524288, 524288, 1}}, FileCase{0, {}}, FileCase{5, {5}}}) {
    const cb::Bytes content = pattern(c.size, 3);
    const cb::Bytes hash = sha(content);
    // No upload has run for this borrower, so its directory is made by hand.
    fs::create_directories(world.lending->dir(b));
    std::ofstream(world.stored(b, hash), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    auto stream = world.borrower(b).subscribe("store.get", args({Value(hash)}));
    ASSERT_TRUE(stream.has_value());
    std::vector<std::size_t> sizes;
    cb::Bytes got;
    while (auto item = stream->next()) {
      ASSERT_TRUE(item->is_bytes());
      sizes.push_back(item->as_bytes().size());
      got.insert(got.end(), item->as_bytes().begin(), item->as_bytes().end());
    }
    EXPECT_EQ(sizes, c.frames) << c.size;
    EXPECT_EQ(got, content);
  }
}

// A borrower that reads nothing holds at most its two `store.get` streams
// open (a descriptor each, and a buffer once pulled), all borrowers
// together eight; the rest are refused, and a stream read to its end makes
// room again.
TEST(StoreProtocol, GetStreamsOpenAtOnceAreCapped) {
  LenderWorld world;
  const cb::Bytes content = pattern(1048577, 5);
  const cb::Bytes hash = sha(content);
  // Filled by the server's callbacks and read by the test, hence the mutex.
  struct Held {
    std::mutex mutex;
    // Keeping a stream here unread is what keeps its place under the cap taken.
    std::vector<sdk::BulkStream> streams;
    std::vector<Value> refusals;
    // Counts both kinds of answer, so a wait need not know how many requests will be refused.
    std::size_t answered() {
      std::lock_guard lock(mutex);
      return streams.size() + refusals.size();
    }
  };
  Held box;
  Held* held = &box;
  // The borrower's outbox keeps what it is handed and pulls nothing.
  auto sink = std::make_shared<const sdk::BulkSink>([held](sdk::BulkStream stream) {
    std::lock_guard lock(held->mutex);
    held->streams.push_back(std::move(stream));
  });
  // Records a frame when it has both "err" and "data"; other frames are dropped, as accepted
  // requests are counted through the sink.
  auto sender = std::make_shared<const sdk::ReplySender>([held](const Value& frame) -> sdk::RpcResult<void> {
    std::lock_guard lock(held->mutex);
    if (const Value* data = frame.find("data"); data != nullptr && frame.find("err") != nullptr) {
      held->refusals.push_back(*data);
    }
    return {};
  });
  // Opens the session on the server directly, without a MemoryLink, so that requests can carry the
  // test's own sink and sender. The grant of 1 << 30 bytes leaves ample room for the file.
  auto session_of = [&](std::uint8_t n) {
    const cb::Bytes borrower(32, n);
    world.grant(borrower, 1 << 30);
    fs::create_directories(world.lending->dir(borrower));
    std::ofstream(world.stored(borrower, hash), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    const std::uint64_t session = world.server->open();
    sdk::Peer peer;
    peer.luid = world.lender;
    peer.ruid = borrower;
    // The server's peer lookup takes the same mutex.
    std::lock_guard lock(world.peers_mutex);
    world.peers[session] = peer;
    return session;
  };
  std::uint64_t id = 0;
  // Asks `count` times on the session and waits for every answer.
  auto get = [&](std::uint64_t session, std::size_t count) {
    // Read before the first request goes out; otherwise a quick answer would be counted in the
    // starting number and the wait would expect one too many.
    const std::size_t before = held->answered();
    for (std::size_t i = 0; i < count; ++i) {
      world.server->parse_with_bulk(Value(Map{{"op", "store.get"}, {"args", args({Value(hash)})}, {"id", ++id}}),
                                    sender, sink, session);
    }
    // Answers may arrive on other threads. The checks after each get read the vectors without the
    // mutex, relying on this wait having seen the last answer.
    EXPECT_TRUE(app_base::testing::eventually([&] { return held->answered() == before + count; }));
  };
  const Value refused(Map{{"code", transfer::kTooManyStreamsCode}, {"msg", std::string(transfer::kTooManyStreamsText)}});

  const std::uint64_t first = session_of(0xA0);
  get(first, 5);
  // Of five requests two become streams and three are refused.
  EXPECT_EQ(held->streams.size(), kGetStreamsPerBorrower);
  EXPECT_EQ(held->refusals, std::vector<Value>(5 - kGetStreamsPerBorrower, refused));

  // One read to its end: the borrower may open one more, not two.
  while (held->streams.front().next_frame()) {
  }
  get(first, 2);
  // The stream read to its end stays in the vector, so three are held while two are open. Refusals
  // go from three to four.
  EXPECT_EQ(held->streams.size(), kGetStreamsPerBorrower + 1);
  EXPECT_EQ(held->refusals.size(), 5 - kGetStreamsPerBorrower + 1);

  // Three more borrowers fill the cap in all; a fourth finds none left.
  for (std::uint8_t n = 0xA1; n <= 0xA4; ++n) get(session_of(n), kGetStreamsPerBorrower);
  // Less the finished one: two from the first borrower and two each from 0xA1 to 0xA3 make eight.
  // 0xA4 is within its own limit, so its two refusals come from the shared cap and bring the total
  // to six.
  EXPECT_EQ(held->streams.size() - 1, kGetStreamsInAll);
  EXPECT_EQ(held->refusals.back(), refused);
  EXPECT_EQ(held->refusals.size(), 5 - kGetStreamsPerBorrower + 1 + kGetStreamsPerBorrower);
}

TEST(UploadLimits, ConcurrentBeginsNeverPassTheQuota) {
  LenderWorld world;
  const cb::Bytes b(32, 0xA0);
  world.grant(b, 1000);
  // Eight begins of 400 bytes at once: two fit, whatever the interleaving.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::string>> begins;
    std::vector<sdk::Rpc*> callers;
    // The links are made here, before any thread starts, because borrower() appends to the world's
    // list of links without holding a lock.
    for (int i = 0; i < 8; ++i) callers.push_back(&world.borrower(b));
    for (int i = 0; i < 8; ++i) {
      // The async policy forces real threads. The default may put a call off until get(), which
      // would run the begins one after another.
      begins.push_back(std::async(std::launch::async, [&, i] {
        // round * 8 + i gives each begin its own hash, 0 to 23. A repeated hash would replace the
        // earlier upload instead of competing with it.
        return outcome(callers[i]->call("store.put.begin",
                                        args({Value(cb::Bytes(32, static_cast<std::uint8_t>(round * 8 + i))), 400})));
      }));
    }
    int accepted = 0;
    for (auto& begin : begins) {
      const std::string got = begin.get();
      // Only the start is compared, since the number depends on the round and on which thread came
      // first.
      if (got.starts_with("{\"id\"")) {
        ++accepted;
      } else {
        EXPECT_EQ(got, "413 over the storage lent to you");
      }
    }
    // Two take 800 of the 1000 bytes; a third would make 1200.
    EXPECT_EQ(accepted, 2);
    EXPECT_LE(world.lending->used(b), 1000u);
    // The next round starts empty: the accepted uploads go idle and expire.
    world.clock->advance(Lending::kIdleUpload);
    // The clock moved by exactly the idle limit, so an upload expires on reaching it, not just
    // after.
    EXPECT_EQ(world.lending->used(b), 0u);
  }
}

TEST(UploadLimits, IdleRepeatedAndFifthUploads) {
  LenderWorld world;
  const cb::Bytes b(32, 0xA0);
  world.grant(b, 1000);
  sdk::Rpc& rpc = world.borrower(b);
  const fs::path dir = world.lending->dir(b);

  // Idle: a chunk keeps an upload alive; ten minutes of nothing end it.
  ASSERT_EQ(outcome(rpc.call("store.put.begin", args({Value(cb::Bytes(32, 1)), 500}))), "{\"id\": 1}");
  // Nine minutes, a chunk, then nine more: 18 since the begin but 9 since the chunk, so the upload
  // is still there with its announced 500. One further minute makes ten and ends it, file and
  // count together.
  world.clock->advance(std::chrono::minutes(9));
  EXPECT_EQ(outcome(rpc.call("store.put.chunk", args({1, Value(cb::Bytes(10, 1))}))), "true");
  world.clock->advance(std::chrono::minutes(9));
  EXPECT_EQ(world.lending->used(b), 500u);
  EXPECT_TRUE(fs::exists(dir / "1.partial"));
  world.clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(world.lending->used(b), 0u);
  EXPECT_FALSE(fs::exists(dir / "1.partial"));
  EXPECT_EQ(outcome(rpc.call("store.put.chunk", args({1, Value(cb::Bytes(10, 1))}))), "404 no such upload");

  // A begin of the same file again replaces the earlier one: 600 + 600
  // would pass the quota, the replacement does not.
  ASSERT_EQ(outcome(rpc.call("store.put.begin", args({Value(cb::Bytes(32, 2)), 600}))), "{\"id\": 2}");
  ASSERT_EQ(outcome(rpc.call("store.put.begin", args({Value(cb::Bytes(32, 2)), 600}))), "{\"id\": 3}");
  EXPECT_FALSE(fs::exists(dir / "2.partial"));
  EXPECT_TRUE(fs::exists(dir / "3.partial"));
  EXPECT_EQ(outcome(rpc.call("store.put.chunk", args({2, Value(cb::Bytes{1})}))), "404 no such upload");
  // 600 and not 1200: the replaced upload gave its space back.
  EXPECT_EQ(world.lending->used(b), 600u);
  // Another borrower's begin of the same file replaces nothing.
  const cb::Bytes c(32, 0xA1);
  world.grant(c, 1000);
  // Ids run across all borrowers, so this one gets 4 although it is its first upload.
  ASSERT_EQ(outcome(world.borrower(c).call("store.put.begin", args({Value(cb::Bytes(32, 2)), 600}))), "{\"id\": 4}");
  EXPECT_TRUE(fs::exists(dir / "3.partial"));

  // Four uploads in progress at most; the fifth waits for one to end.
  for (std::uint8_t i = 3; i < 6; ++i) {
    // Upload 3 is still in progress, so these three make four. They announce zero bytes, so the
    // quota cannot be what refuses the next one.
    EXPECT_EQ(outcome(rpc.call("store.put.begin", args({Value(cb::Bytes(32, i)), 0}))).substr(0, 6), "{\"id\":");
  }
  EXPECT_EQ(outcome(rpc.call("store.put.begin", args({Value(cb::Bytes(32, 9)), 0}))),
            "409 too many uploads in progress");
  // Four of the first borrower's and one of the second's: the limit of four is per borrower, and
  // the refused begin left nothing behind.
  EXPECT_EQ(world.lending->pending(), 5u);
}

}  // namespace
}  // namespace ostrel_backend::lending
