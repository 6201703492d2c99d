// Both file peer methods given any arguments by a known peer: each request
// gets exactly one final answer (ack, err or fin), and nothing else follows.
#include <array>
#include <vector>

#include "backend/files/blob_store.h"
#include "backend/transfer/fuzz/fuzz_support.h"
#include "backend/transfer/serve.h"
#include "common/fuzz/fuzz.h"

using namespace ostrel_backend::transfer;
namespace cb = common::cbor;

namespace {

struct World {
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::uint64_t session = 0;
  std::shared_ptr<std::vector<cb::Value>> frames = std::make_shared<std::vector<cb::Value>>();
  std::shared_ptr<const sdk::ReplySender> sender;

  World() {
    std::array<std::uint8_t, 32> key{};
    auto store = backend::files::BlobStore::create(fuzzing::scratch() / "served", key);
    FUZZ_CHECK(store.has_value());
    // One small file and one of two container chunks.
    (void)(*store)->ingest_bytes(cb::Bytes{1, 2, 3}, "a", "text/plain");
    (void)(*store)->ingest_bytes(cb::Bytes(70000, 7), "b", "application/x-b");
    // Every caller may have every file: the arguments are what is fuzzed.
    register_file_peer_methods(*server,
                               ServeContext{.store = *store,
                                            .bus = app_base::SignalBus::create(),
                                            .lookup = [](std::uint64_t) { return sdk::Peer{}; },
                                            .clock = nullptr,
                                            .may_fetch = [](const sdk::Peer&, const std::string&) { return true; }});
    session = server->open();
    sender = std::make_shared<const sdk::ReplySender>([frames = frames](const cb::Value& frame) -> sdk::RpcResult<void> {
      frames->push_back(frame);
      return {};
    });
  }
};

bool is_final(const cb::Value& frame) {
  return frame.find("ack") != nullptr || frame.find("err") != nullptr || frame.find("fin") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  auto args = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!args) return 0;
  for (const char* op : {"document.file", "document.fileMeta"}) {
    world.frames->clear();
    world.server->parse_with_bulk(cb::Value(cb::Map{{"op", op}, {"args", *args}, {"id", 1}}), world.sender, nullptr,
                                  world.session);
    FUZZ_CHECK(!world.frames->empty());
    for (std::size_t i = 0; i + 1 < world.frames->size(); ++i) FUZZ_CHECK(!is_final((*world.frames)[i]));
    FUZZ_CHECK(is_final(world.frames->back()));
  }
  return 0;
}
