// The methods `file` and `file.ingest` on the headless backend over its RPC
// server: argument errors, the reply maps and their key orders, the gate
// the desktop program installs, a 100 MiB file in and back out, and the
// JSON-to-CBOR conversion behind `file`.
#include "backend/files/methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/start.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "document-store/hash.h"

namespace backend::files {
namespace {

namespace cb = common::cbor;
namespace fs = std::filesystem;
using app_base::testing::Client;
using cb::Array;
using cb::Map;
using cb::Value;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Starts a whole headless backend for each fixture test and talks to it the way a client program
// would, over the RPC server. The same blob store the methods use is also held directly, so a test
// can plant a blob, delete part of it on disk or export it, and then compare what the client is
// told. Replies are compared as whole values, with the key order listed separately through the
// helper below. The JSON conversion test at the end needs none of this and calls the function
// directly.
constexpr char kApp[] = "ostrel-files-test";

// Lists the keys in the order the map holds them, which lets a test pin the order of a reply. Each
// key must be text.
Strings keys(const Value& map) {
  Strings out;
  // A reply of the wrong kind becomes a one-entry list holding its diagnostic text, so the
  // comparison fails and prints the value instead of calling as_map on something that is no map.
  if (!map.is_map()) return {"not a map: " + cb::diagnostic(map)};
  for (const auto& [k, v] : map.as_map()) out.push_back(k.as_text());
  return out;
}

class FileMethodsTest : public ::testing::Test {
 protected:
  // The order matters: the backend must be running before its store can be taken, and the client
  // needs the bridge's server to connect to.
  void SetUp() override {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    ::testing::internal::CaptureStderr();
    // The state directory and the socket path both lie in this test's own scratch directory, and
    // nothing in the fixture creates that socket.
    auto started = ostrel_backend::setup_headless_named(
        scratch / "state", app_base::SocketLink{scratch / "nobody.sock", {"ostrel"}, false}, kApp);
    // The capture is ended before the assertion, so stderr is restored on both outcomes and a
    // failed start can print what it logged.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error() << log;
    backend.emplace(std::move(*started));
    // This is the very store behind `file` and `file.ingest`, so a change made through `blobs`
    // shows up in the next reply.
    blobs = store(*backend->files);
    client = std::make_unique<Client>(backend->bridge->server());
  }
  // Runs even when SetUp stopped at its assertion, hence the check on `backend`. The client goes
  // first, while the server it is connected to still exists.
  void TearDown() override {
    client.reset();
    if (backend) backend->stop();
  }

  // Members are built before SetUp runs and destroyed in reverse order, so the environment and the
  // scratch directory are in place before the backend starts and outlive it.
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  std::optional<ostrel_backend::HeadlessBackend> backend;
  std::shared_ptr<BlobStore> blobs;
  std::unique_ptr<Client> client;
};

TEST_F(FileMethodsTest, ArgumentErrorsAnswer400Or404) {
  // The rows go from a wrong container, through a wrong count or element type, to arguments of the
  // right shape that name nothing. For `file`, text that is no hash, an unknown hash and three raw
  // bytes get the same 404. For `file.ingest`, a path given as bytes is refused, and the devices
  // must be turned down by their kind, since reading /dev/zero would not end.
  const std::tuple<const char*, Value, const char*> cases[] = {
      {"file", Value(Map{{"hash", "ab"}}), "400 args must be array"},
      {"file", Value("ab"), "400 args must be array"},
      {"file", Value(Array{}), "400 expected [hash]"},
      {"file", Value(Array{42}), "400 expected [hash]"},
      {"file", Value(Array{Value(cb::Null{})}), "400 expected [hash]"},
      {"file", Value(Array{"not a hash"}), "404 File not found (meta missing)"},
      {"file", Value(Array{std::string(64, 'a')}), "404 File not found (meta missing)"},
      {"file", Value(Array{Value(Bytes{1, 2, 3})}), "404 File not found (meta missing)"},
      {"file.ingest", Value(Map{}), "400 args must be array"},
      {"file.ingest", Value(Array{}), "400 expected [path: string]"},
      {"file.ingest", Value(Array{Value(Bytes{'/', 'x'})}), "400 expected [path: string]"},
      {"file.ingest", Value(Array{""}), "400 open : No such file or directory"},
      {"file.ingest", Value(Array{"/dev/zero"}), "400 open /dev/zero: not a regular file"},
      {"file.ingest", Value(Array{"/dev/null"}), "400 open /dev/null: not a regular file"},
  };
  for (const auto& [method, args, error] : cases) {
    EXPECT_EQ(client->error(method, args), error) << method << " " << cb::diagnostic(args);
  }
}

TEST_F(FileMethodsTest, FileAnswersFromTheSidecarOrTheBlobHeader) {
  const Bytes content = {'h', 'e', 'l', 'l', 'o'};
  const FileMeta meta = blobs->ingest_bytes(content, "hello.txt", "text/plain").value();
  const Value with_meta = Map{{"hash", meta.hash}, {"name", "hello.txt"}, {"size", 5}, {"type", "text/plain"},
                              {"content", true}};
  const Value by_text = client->ok("file", Value(Array{meta.hash}));
  EXPECT_EQ(keys(by_text), (Strings{"hash", "name", "size", "type", "content"}));
  EXPECT_EQ(by_text, with_meta);
  // The hash may also be passed as its 32 raw bytes; the reply still carries it as hex text.
  EXPECT_EQ(client->ok("file", Value(Array{Value(*common::hex_decode(meta.hash))})), with_meta);

  // A blob without a sidecar: the header's size, the hash as asked.
  const FileMeta bare = blobs->ingest_bytes(Bytes(1000, 7), "bare.bin", "").value();
  // Only the sidecar is removed, so the name and type are lost while the blob itself can still be
  // opened.
  fs::remove(*blobs->meta_path(bare.hash));
  // Asking in upper case shows two things at once: the lookup accepts it, and the reply echoes the
  // caller's spelling rather than the store's.
  std::string upper = bare.hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Value no_meta = client->ok("file", Value(Array{upper}));
  // Without a sidecar `type` comes before `size`, the reverse of the order in the sidecar reply.
  EXPECT_EQ(keys(no_meta), (Strings{"hash", "name", "type", "size", "content"}));
  EXPECT_EQ(no_meta, Value(Map{{"hash", upper},
                               {"name", ""},
                               {"type", "application/octet-stream"},
                               {"size", 1000},
                               {"content", true}}));

  // A sidecar whose blob is gone.
  fs::remove(blobs->root() / *blobs->name_for(meta.hash));
  Value gone = with_meta;
  // `content` is the last entry of the map, so back() reaches it; it turns false while the other
  // fields still come from the sidecar.
  gone.as_map().back().second = Value(false);
  EXPECT_EQ(client->ok("file", Value(Array{meta.hash})), gone);
}

TEST_F(FileMethodsTest, AHundredMebibyteFileGoesInAndComesBackOutUnchanged) {
  const fs::path source = scratch / "big video.mp4";
  Bytes piece(1 << 20);
  // The fixed seed gives the same file on each run.
  std::mt19937_64 rng(3);
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 100; ++i) {
      // The piece is 1,048,576 bytes, a multiple of 8, so 131,072 copies fill it exactly and the
      // last one ends at its end.
      for (std::size_t at = 0; at < piece.size(); at += 8) {
        const std::uint64_t x = rng();
        std::memcpy(piece.data() + at, &x, 8);
      }
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
  }
  std::string hash;
  {
    common::crypto::Sha256 sha;
    std::ifstream in(source, std::ios::binary);
    while (in) {
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      // Only the bytes really read are hashed. The file is exactly 100 pieces long, so one more
      // read follows that gets 0 bytes and adds nothing.
      sha.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    hash = common::hex_encode(sha.finish());
  }
  const std::uint64_t size = std::uint64_t{100} << 20;

  const Value stored = client->ok("file.ingest", Value(Array{source.native()}));
  EXPECT_EQ(keys(stored), (Strings{"hash", "name", "type", "size"}));
  EXPECT_EQ(stored, Value(Map{{"hash", hash}, {"name", "big video.mp4"}, {"type", "video/mp4"}, {"size", size}}));
  EXPECT_EQ(client->ok("file", Value(Array{hash})),
            Value(Map{{"hash", hash}, {"name", "big video.mp4"}, {"size", size}, {"type", "video/mp4"},
                      {"content", true}}));

  const fs::path out = scratch / "exported.mp4";
  auto exported = export_to("file://" + out.native(), *blobs, hash);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // Equal sizes must be established first: the loop below compares 100 full pieces and would not
  // notice extra bytes after them.
  ASSERT_EQ(fs::file_size(out), size);
  std::ifstream a(source, std::ios::binary);
  std::ifstream b(out, std::ios::binary);
  Bytes other(piece.size());
  for (int i = 0; i < 100; ++i) {
    a.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    b.read(reinterpret_cast<char*>(other.data()), static_cast<std::streamsize>(other.size()));
    ASSERT_EQ(piece, other) << "MiB " << i;
  }
}

TEST_F(FileMethodsTest, AnInstalledGateDecidesWhichPathsFileIngestReads) {
  // A gate answers nothing to let a path through, or a text to refuse it; that text reaches the
  // client after the 400.
  struct OnlyRecorded final : IngestGate {
    fs::path allowed;
    std::optional<std::string> refuse(const fs::path& path) const override {
      if (path == allowed) return std::nullopt;
      return "not a path the user handed over";
    }
  };
  const fs::path picked = scratch / "picked.txt";
  const fs::path other = scratch / "other.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // ingest. Both files exist and can be read, which leaves the gate as the only cause of the
  // refusal.
  std::ofstream(picked) << "picked";
  std::ofstream(other) << "other";
  auto gate = std::make_shared<OnlyRecorded>();
  gate->allowed = picked;
  backend->files->set_ingest_gate(gate);
  EXPECT_EQ(client->error("file.ingest", Value(Array{other.native()})), "400 not a path the user handed over");
  const Value stored = client->ok("file.ingest", Value(Array{picked.native()}));
  // Entry 1 is the name, as replies are ordered hash, name, type, size.
  EXPECT_EQ(stored.as_map()[1].second, Value("picked.txt"));
}

TEST(JsonToCbor, ValuesConvertWithIntegerEdgesAndSortedKeys) {
  using J = nlohmann::json;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Integers stay integers up to 9223372036854775807. One more becomes the double
  // 9223372036854775808.0, and the largest unsigned value, 18446744073709551615, rounds to
  // 18446744073709551616.0. A number written as 1e2 stays a double. Keys sort by byte, so "B"
  // comes before "a", and the two-byte UTF-8 key comes last.
  const std::pair<J, Value> cases[] = {
      {J(nullptr), Value(cb::Null{})},
      {J(true), Value(true)},
      {J(false), Value(false)},
      {J(0), Value(0)},
      {J(std::uint64_t(kMax)), Value(static_cast<long long>(kMax))},
      {J(std::uint64_t(kMax) + 1), Value(9223372036854775808.0)},
      {J(std::numeric_limits<std::uint64_t>::max()), Value(18446744073709551616.0)},
      {J(-1), Value(-1)},
      {J(kMin), Value(static_cast<long long>(kMin))},
      {J::parse("1.5"), Value(1.5)},
      {J::parse("1e2"), Value(100.0)},
      {J::parse("-0.0"), Value(-0.0)},
      {J("text"), Value("text")},
      {J::parse(R"([1, "a", [null]])"), Value(Array{1, "a", Value(Array{Value(cb::Null{})})})},
      {J::parse(R"({"b": 1, "B": 2, "a": {"z": 0, "y": 1}, "\u00e9": 3})"),
       Value(Map{{"B", 2}, {"a", Value(Map{{"y", 1}, {"z", 0}})}, {"b", 1}, {"\xc3\xa9", 3}})},
  };
  for (const auto& [json, expected] : cases) {
    const Value got = json_value_to_cbor(json);
    EXPECT_EQ(got, expected) << json.dump();
    // Checking the kind as well means the test does not depend on how equality treats an integer
    // and a double of the same value.
    EXPECT_EQ(got.kind(), expected.kind()) << json.dump();
  }
}

}  // namespace
}  // namespace backend::files
