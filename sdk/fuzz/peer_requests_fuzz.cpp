// Frames another instance of the app sends to the hub, each a 2-byte
// big-endian length and that many bytes (a length past the end takes the
// rest; an empty frame is the peer coming online again, which starts its
// session over). The hub's server has the kinds of method peers meet: one
// that answers at once, one that fails, a subscription that keeps what it
// needs until its request ends (as the signal streams do), one answered
// later from elsewhere, and a bulk stream.
//
// After every frame, each subscription still kept is open and no two share
// an id; when the peer goes offline nothing of its session is kept, and a
// signal pushed afterwards reaches no one.
#include <deque>
#include <map>
#include <memory>

#include "common/fuzz/fuzz.h"
#include "sdk/rpc_app.h"

namespace cb = common::cbor;

namespace {

struct Methods {
  std::map<std::uint64_t, sdk::Reply> watching;  // by arrival
  std::deque<sdk::Reply> later;
  std::uint64_t next = 0;
};

// The handlers hold the methods' state weakly, as the server's owners do:
// the replies it keeps hold the server.
void register_methods(sdk::Server& server, const std::shared_ptr<Methods>& methods) {
  std::weak_ptr<Methods> weak = methods;
  server.register_method("echo", [](cb::Value args, sdk::Reply reply) { reply.send(std::move(args)); });
  server.register_method("fail", [](cb::Value, sdk::Reply reply) { reply.error_msg(500, "no"); });
  server.register_method("watch", [weak](cb::Value, sdk::Reply reply) {
    auto m = weak.lock();
    if (!m) return;
    const std::uint64_t key = m->next++;
    reply.emit(cb::Array{"ok"});
    reply.on_end([weak, key] {
      if (auto held = weak.lock()) held->watching.erase(key);
    });
    if (reply.is_open()) m->watching.emplace(key, std::move(reply));
  });
  server.register_method("later", [weak](cb::Value, sdk::Reply reply) {
    if (auto m = weak.lock()) m->later.push_back(std::move(reply));
  });
  server.register_method("stream", [](cb::Value, sdk::Reply reply) {
    auto left = std::make_shared<int>(3);
    reply.stream_bulk([left]() -> std::optional<cb::Value> {
      if (*left == 0) return std::nullopt;
      return cb::Value((*left)--);
    });
  });
}

void check_kept(const Methods& m) {
  std::map<std::uint64_t, int> ids;
  for (const auto& [key, reply] : m.watching) {
    FUZZ_CHECK(reply.is_open());
    FUZZ_CHECK(++ids[reply.id()] == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sdk::RpcApp hub;
  auto server = hub.server("ostrel");
  auto methods = std::make_shared<Methods>();
  register_methods(*server, methods);
  sdk::Peer peer{{1}, {2}, {3}, {4}, "ostrel", true};
  using Kind = sdk::AppEvent::Kind;
  hub.process_event(sdk::AppEvent{Kind::PeerOnline, peer, {}, {}, {}, {}});

  ostrel_fuzz::Input in(data, size);
  while (!in.rest().empty()) {
    const std::size_t length = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
    const auto frame = in.take(length);
    if (frame.empty()) {
      hub.process_event(sdk::AppEvent{Kind::PeerOnline, peer, {}, {}, {}, {}});
    } else {
      hub.process_event(sdk::AppEvent{Kind::Frame, peer, sdk::Bytes(frame.begin(), frame.end()), {}, {}, {}});
    }
    server->emit("watch", cb::Array{"document.changed"});
    // Answers from elsewhere come in their own time: the oldest of two.
    if (methods->later.size() > 1) {
      methods->later.front().send("done");
      methods->later.pop_front();
    }
    check_kept(*methods);
  }

  hub.process_event(sdk::AppEvent{Kind::PeerOffline, peer, {}, {}, {}, {}});
  FUZZ_CHECK(methods->watching.empty());
  for (const sdk::Reply& reply : methods->later) FUZZ_CHECK(!reply.is_open());
  return 0;
}
