// The download worker fed a peer's stream: the input is a CBOR sequence of
// the items the peer sends (the first is taken as the meta frame, the rest
// as chunks), then the end. The hash asked for is that of the chunk bytes in
// the order sent, so well-ordered streams can complete. Whatever comes, the
// attempt ends, and a completed entry has its blob in the store.
#include <array>

#include "backend/files/blob_store.h"
#include "backend/transfer/fuzz/fuzz_support.h"
#include "backend/transfer/worker.h"
#include "common/crypto.h"
#include "common/fuzz/fuzz.h"
#include "common/hex.h"

using namespace ostrel_backend::transfer;
namespace cb = common::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<cb::Value> items;
  std::span<const std::uint8_t> rest(data, size);
  cb::Bytes sent;
  while (!rest.empty() && items.size() < 4096) {
    auto item = cb::decode_prefix(rest);
    if (!item) break;
    if (!items.empty() && item->first.is_bytes() && item->first.as_bytes().size() >= 4) {
      const cb::Bytes& b = item->first.as_bytes();
      sent.insert(sent.end(), b.begin() + 4, b.end());
    }
    items.push_back(std::move(item->first));
    rest = rest.subspan(item->second);
  }
  const std::string hash = common::hex_encode(common::crypto::sha256(sent));

  const std::filesystem::path root = fuzzing::scratch() / "store";
  std::filesystem::remove_all(root);
  std::array<std::uint8_t, 32> key{};
  auto store = backend::files::BlobStore::create(root, key);
  FUZZ_CHECK(store.has_value());
  auto bus = app_base::SignalBus::create();
  auto state = TransferState::create(bus, *store);
  auto peer = fuzzing::answering_peer([&](sdk::Rpc& rpc, std::uint64_t id) {
    for (const cb::Value& item : items) rpc.handle_frame(cb::Value(cb::Map{{"sig", id}, {"data", item}}));
    rpc.handle_frame(cb::Value(cb::Map{{"fin", id}}));
  });
  sdk::Peer who;
  who.protocol = "ostrel";
  state->peer_online(who, peer);
  download_hash(*state, hash, WorkerTimes{});
  const TransferEntry entry = state->snapshot().at(hash);
  FUZZ_CHECK(entry.status != TransferStatus::Queued && entry.status != TransferStatus::Active);
  if (entry.status == TransferStatus::Completed) FUZZ_CHECK((*store)->has(hash));
  return 0;
}
