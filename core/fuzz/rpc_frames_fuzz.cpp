// The core's RPC frames, as a peer or an app sends them: the input is a run
// of frames (each CBOR item is one frame; a malformed rest is one last
// frame), handed to a server with three operations and to a client with
// requests pending. Every reply the server sends is a map with one reply
// kind whose id is the frame's; an echo acknowledges exactly the frame's
// args; an unknown op is refused and never kept; the client calls back at
// most once per frame and forgets a request once it is finished.
#include <cstring>
#include <vector>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "core/base/cbor.h"
#include "core/fuzz/core_fuzz.h"
#include "core/base/rpc.h"

namespace cb = common::cbor;
using namespace quon;

namespace {

std::vector<cb::Bytes> g_replies;

int capture(rpc_server_req_t*, const std::uint8_t* bytes, std::size_t length) {
  g_replies.emplace_back(bytes, bytes + length);
  return 0;
}

int echo(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length) {
  return rpc_server_send(request, args, length);
}
int stream(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length) {
  return rpc_server_emit(request, args, length);
}
int fail(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  return rpc_server_error_msg(request, 400, "refused");
}

int count_open(const rpc_server_t* server) {
  int n = 0;
  for (const rpc_server_req_t* r = server->open; r != nullptr; r = r->next) ++n;
  return n;
}

// What the frame asks, as the codec reads it.
struct Expect {
  bool known = false;  // the frame decoded to a map
  const cb::Value* op = nullptr;
  std::int32_t id = 0;   // "id", as the server keeps it (the low 32 bits)
  std::int32_t end = 0;  // "end" of a cancel
  cb::Value args = cb::Array{};
};

std::int32_t low32(const cb::Value* v) {
  if (v == nullptr || !v->is_integer()) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->as_integer())));
}

Expect expect_of(const cb::Value& frame) {
  Expect e;
  if (!frame.is_map()) return e;
  e.known = true;
  e.op = frame.find("op");
  e.id = low32(frame.find("id"));
  e.end = low32(frame.find("end"));
  if (const cb::Value* args = frame.find("args"); args != nullptr && args->is_array()) e.args = *args;
  return e;
}

void check_server_reply(const Expect& e, const cb::Bytes& bytes, int open_before, int open_after) {
  auto reply = cb::decode(bytes);
  // The server echoes args as they came, text that is not UTF-8 included:
  // a reply the strict reader refuses must come from a frame it refuses too.
  if (!reply) {
    FUZZ_CHECK(!e.known);
    return;
  }
  FUZZ_CHECK(reply->is_map());
  std::int64_t id = 0;
  const std::string kind = fuzz::reply_kind(*reply, &id);
  if (!e.known) return;
  const bool has_op = e.op != nullptr && e.op->is_text();
  if (!has_op) {
    FUZZ_CHECK(kind == "fin" && id == e.end && e.end != 0 && open_after == open_before - 1);
    return;
  }
  FUZZ_CHECK(id == e.id);
  const std::string& op = e.op->as_text();
  const cb::Value* data = reply->find("data");
  if (op == "echo") {
    FUZZ_CHECK(kind == "ack" && data != nullptr && cb::encode(*data) == cb::encode(e.args));
  } else if (op == "stream") {
    FUZZ_CHECK(kind == "sig" && data != nullptr && cb::encode(*data) == cb::encode(e.args));
    FUZZ_CHECK(open_after == open_before + 1);
  } else {
    FUZZ_CHECK(kind == "err" && data != nullptr && data->is_map());
    const cb::Value* code = data->find("code");
    FUZZ_CHECK(code != nullptr && code->is_integer());
    const int expected = op == "fail" ? 400 : op.size() >= kRpcMaxOp ? kRpcErrOpTooLong : kRpcErrNoSuchOp;
    FUZZ_CHECK(code->as_integer() == expected);
  }
  if (op != "stream") FUZZ_CHECK(open_after == open_before);
}

int g_callbacks;
const std::uint8_t* g_frame;
std::size_t g_frame_length;

void on_reply(rpc_client_req_t*, void* context, const std::uint8_t* frame, std::size_t length) {
  ++g_callbacks;
  FUZZ_CHECK(context == &g_callbacks && frame == g_frame && length == g_frame_length);
}
int client_send(rpc_client_req_t*, const std::uint8_t*, std::size_t) { return 0; }

int count_pending(const rpc_client_t* client) {
  int n = 0;
  for (const rpc_client_req_t* r = client->pending; r != nullptr; r = r->next) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_quiet_hooks();
  static rpc_handler_t records[] = {
      {"echo", nullptr, nullptr, echo, nullptr},
      {"stream", nullptr, nullptr, stream, nullptr},
      {"fail", nullptr, nullptr, fail, nullptr},
  };
  rpc_server_t* server = rpc_server_init(nullptr, capture);
  rpc_server_set_name(server, "fuzz");
  for (rpc_handler_t& r : records) rpc_server_register(server, &r);

  rpc_client_t client;
  rpc_client_init(&client, "fuzz", client_send, nullptr);
  for (int i = 0; i < 3; ++i) rpc_client_request(&client, "echo", nullptr, 0, on_reply, &g_callbacks);

  fuzz::for_each_frame(data, size, [&](const std::uint8_t* frame, std::size_t n) {
    g_replies.clear();
    const int open_before = count_open(server);
    FUZZ_CHECK(rpc_server_receive(server, nullptr, nullptr, frame, n) == 0);
    const int open_after = count_open(server);
    FUZZ_CHECK(g_replies.size() <= 1);
    auto decoded = cb::decode(std::span<const std::uint8_t>(frame, n));
    const Expect e = decoded ? expect_of(*decoded) : Expect{};
    for (const cb::Bytes& reply : g_replies) check_server_reply(e, reply, open_before, open_after);
    if (g_replies.empty() && e.known) {
      // Nothing is said: an echo without id, or a cancel of an open stream
      // without id, which ends it quietly.
      const bool cancel = e.op == nullptr || !e.op->is_text();
      FUZZ_CHECK(open_after == open_before || (cancel && e.end == 0 && open_after == open_before - 1));
    }

    g_callbacks = 0;
    g_frame = frame;
    g_frame_length = n;
    const int pending_before = count_pending(&client);
    const int r = rpc_client_receive(&client, &g_callbacks, frame, n);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(g_callbacks <= 1 && (r == 0 || g_callbacks == 0));
    FUZZ_CHECK(count_pending(&client) >= pending_before - g_callbacks);
  });
  rpc_client_free_all(&client);
  rpc_server_free(server);
  return 0;
}
