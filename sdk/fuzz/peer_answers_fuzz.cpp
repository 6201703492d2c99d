// Answers another instance of the app sends to this app's requests: CBOR
// items one after another, handed to the client of the peer the way the hub
// hands them (Rpc::handle_frame). Three streaming requests (ids 1 to 3) are
// open. Each answer reaches only the request it names: a request sees the
// items of every sig frame for it up to its first ack, err or fin, in
// order, and then its end; nothing after.
#include <vector>

#include "common/fuzz/fuzz.h"
#include "sdk/rpc.h"

namespace cb = common::cbor;

namespace {

struct Expected {
  std::vector<cb::Value> items;
  enum class End { Open, Done, Failed } end = End::Open;
};

// The request id a frame's entry names, as the client reads it.
std::optional<std::uint64_t> named(const cb::Value& frame, const char* key) {
  const cb::Value* v = frame.find(key);
  if (v == nullptr || !v->if_i64()) return std::nullopt;
  return static_cast<std::uint64_t>(*v->if_i64());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto client = sdk::Rpc::with_sender([](const cb::Value&) -> sdk::RpcResult<void> { return {}; });
  std::vector<sdk::Subscription> streams;
  for (const char* op : {"watch", "stream", "more"}) {
    auto s = client->subscribe(op, cb::Value(cb::Array{}));
    FUZZ_CHECK(s.has_value());
    streams.push_back(std::move(*s));
  }
  Expected expected[3];
  const auto model = [&](const cb::Value& frame) {
    if (!frame.is_map()) return;
    for (const char* key : {"ack", "err", "sig", "fin"}) {
      auto id = named(frame, key);
      if (!id) continue;
      if (*id < 1 || *id > 3) return;
      Expected& e = expected[*id - 1];
      if (e.end != Expected::End::Open) return;
      if (std::string_view(key) == "sig") {
        const cb::Value* item = frame.find("data");
        e.items.push_back(item != nullptr ? *item : cb::Value());
      } else {
        e.end = std::string_view(key) == "err" ? Expected::End::Failed : Expected::End::Done;
      }
      return;
    }
  };

  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto frame = cb::decode_prefix(rest, {.max_memory = sdk::kPeerFrameDecodeMemory});
    if (!frame) break;
    rest = rest.subspan(frame->second);
    model(frame->first);
    client->handle_frame(frame->first);
  }

  const auto& clock = client->clock();
  for (int i = 0; i < 3; ++i) {
    for (const cb::Value& item : expected[i].items) {
      auto event = streams[i].next_until(clock, clock.now());
      // Compared as bytes: a NaN item differs from itself as a value.
      FUZZ_CHECK(event.kind == sdk::Subscription::Event::Kind::Item && cb::encode(event.data) == cb::encode(item));
    }
    auto last = streams[i].next_until(clock, clock.now());
    switch (expected[i].end) {
      case Expected::End::Open:
        FUZZ_CHECK(last.kind == sdk::Subscription::Event::Kind::TimedOut);
        break;
      case Expected::End::Done:
        FUZZ_CHECK(last.kind == sdk::Subscription::Event::Kind::End);
        break;
      case Expected::End::Failed:
        FUZZ_CHECK(last.kind == sdk::Subscription::Event::Kind::Failed && last.error.has_value());
        break;
    }
  }
  return 0;
}
