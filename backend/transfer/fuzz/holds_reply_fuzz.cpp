// peer_holds reading any first answer of a peer: the first input byte picks
// a sig frame, an err frame (code from the second byte) or a fin; the rest
// is the CBOR data. What it reports held is always among the texts sent.
#include <set>

#include "backend/transfer/fuzz/fuzz_support.h"
#include "backend/transfer/serve.h"
#include "common/fuzz/fuzz.h"

using namespace ostrel_backend::transfer;
namespace cb = common::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t kind = data[0] % 3;
  const std::int64_t code = data[1];
  auto value = cb::decode(std::span<const std::uint8_t>(data + 2, size - 2));
  if (!value) return 0;
  std::set<std::string> texts;
  auto peer = fuzzing::answering_peer([&](sdk::Rpc& rpc, std::uint64_t id) {
    if (kind == 0) rpc.handle_frame(cb::Value(cb::Map{{"sig", id}, {"data", *value}}));
    if (kind == 1) rpc.handle_frame(cb::Value(cb::Map{{"err", id}, {"data", cb::Map{{"code", code}, {"msg", *value}}}}));
    if (kind == 2) rpc.handle_frame(cb::Value(cb::Map{{"fin", id}}));
  });
  if (kind == 0 && value->is_array()) {
    for (const cb::Value& item : value->as_array()) {
      const cb::Value* hash = item.find("hash");
      if (hash != nullptr && hash->is_text()) texts.insert(hash->as_text());
    }
  }
  auto held = peer_holds(*peer, {"ab"}, *sdk::system_clock());
  if (held) {
    for (const std::string& hash : *held) FUZZ_CHECK(texts.contains(hash));
  }
  if (kind == 2) FUZZ_CHECK(!held.has_value());
  return 0;
}
