// The RPC engine: reply bytes, id handling, the open list and the client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/base/cbor.h"
#include "core/base/hooks.h"
#include "core/base/rpc.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

using testing::captured_log;
using testing::from_hex;
using testing::to_hex;

// What the server sent, in order.
std::vector<std::string> g_sent;
// Holds the requests that keep_open left unanswered, in arrival order. The server owns them, so an
// entry may only be compared, not read, once its request has ended.
std::vector<rpc_server_req_t*> g_kept;
std::vector<std::string> g_args;
// Counts runs of both handlers below, which lets a test prove that a handler ran, or did not, even
// when nothing was sent.
int g_calls;

// Records each send as one hex string, so g_sent.size() counts frames and whole replies can be
// compared byte for byte.
int capture_send(rpc_server_req_t*, const std::uint8_t* bytes, std::size_t length) {
  g_sent.push_back(to_hex(bytes, length));
  return 0;
}

// Answers inside the handler call, and the answer finishes the request: it is off the open list by
// the time receive returns.
int answer_version(rpc_server_req_t* req, const std::uint8_t*, std::size_t) {
  ++g_calls;
  const std::uint8_t v[2] = {0x61, 0x76};  // "v"
  return rpc_server_send(req, v, sizeof v);
}

// Returns without answering, so the request stays on the server's open list until a test ends it.
// The args are stored as hex text because the bytes passed in may belong to the frame.
int keep_open(rpc_server_req_t* req, const std::uint8_t* args, std::size_t length) {
  ++g_calls;
  g_kept.push_back(req);
  g_args.push_back(to_hex(args, length));
  return 0;
}

// The alphabet plus a to u gives 26 + 21 = 47 bytes, the longest op that the server accepts.
const char kOp47[] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu";

// SetUp registers these four records by address with each test's new server, so they need static
// storage that outlives every server.
rpc_handler_t g_version{"version", "Returns core version.", "(void): string", answer_version, nullptr};
rpc_handler_t g_keep{"keep", nullptr, nullptr, keep_open, nullptr};
rpc_handler_t g_other{"other", nullptr, nullptr, keep_open, nullptr};
rpc_handler_t g_long{kOp47, nullptr, nullptr, keep_open, nullptr};

// Frames as the engine's own writer would send them.
std::vector<std::uint8_t> request(const char* op, std::int32_t id, bool with_id = true, const char* args_hex = nullptr) {
  std::uint8_t buf[512];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "op", op);
  // Without args_hex the key is left out altogether, which is a different case from sending an
  // empty array.
  if (args_hex != nullptr) {
    auto args = from_hex(args_hex);
    // The bytes go in already encoded and unchecked, so a test can also send args that are not an
    // array.
    cbor_append_raw(&w, "args", args.data(), args.size());
  }
  if (with_id) cbor_append_int(&w, "id", id);
  std::size_t n = cbor_writer_finish(&w);
  return std::vector<std::uint8_t>(buf, buf + n);
}

// Builds a map whose single key "end" carries the id of the request to end. At most it takes 1 + 4
// + 5 + 1 = 11 bytes, for the map start, the key, a 32-bit integer and the break, so 32 are
// enough.
std::vector<std::uint8_t> end_frame(std::int32_t id) {
  std::uint8_t buf[32];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_int(&w, "end", id);
  std::size_t n = cbor_writer_finish(&w);
  return std::vector<std::uint8_t>(buf, buf + n);
}

int count_open(rpc_server_t* s) {
  int n = 0;
  for (rpc_server_req_t* r = s->open; r != nullptr; r = r->next) ++n;
  return n;
}

// The "data" key and its value as they appear in replies to an unknown op. The value is a map with
// its own bf and ff, so a test adds only the outer bf, the "err" key with the id, and the outer
// ff.
const std::string kErr8Data =
    "6464617461bf64636f646508636d73677827"
    "436f6d6d616e64206e6f7420666f756e64206f72207065726d697373696f6e2064656e6965642e"
    "ff";

class RpcServerTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so they are emptied before each one. Otherwise g_kept would still
  // point at requests of a server that is already freed.
  void SetUp() override {
    testing::install_test_hooks();
    testing::clear_log();
    g_sent.clear();
    g_kept.clear();
    g_args.clear();
    g_calls = 0;
    server = rpc_server_init(nullptr, capture_send);
    // The name turns up in the server's log lines, where the tests look for it.
    rpc_server_set_name(server, "core-from-app");
    rpc_server_register(server, &g_version);
    rpc_server_register(server, &g_keep);
    rpc_server_register(server, &g_other);
    rpc_server_register(server, &g_long);
  }
  // A test that frees the server itself must set the pointer to nullptr, or it would be freed a
  // second time here.
  void TearDown() override { rpc_server_free(server); }

  // Lends the frame to the server for the length of this call only. Tests that leave out app send
  // every request as the same null sender.
  void receive(const std::vector<std::uint8_t>& frame, quon_app_entry_t* app = nullptr) {
    rpc_server_receive(server, nullptr, app, frame.data(), frame.size());
  }

  rpc_server_t* server = nullptr;
  // Two apps, told apart by address only.
  char app_a_ = 0, app_b_ = 0;
  // Each pointer leads to a single char, so it may be compared but must not be read through as an
  // app entry.
  quon_app_entry_t* app_a = reinterpret_cast<quon_app_entry_t*>(&app_a_);
  quon_app_entry_t* app_b = reinterpret_cast<quon_app_entry_t*>(&app_b_);
};

TEST_F(RpcServerTest, IdZeroRunsTheHandlerWithoutAnAck) {
  // The handler calls rpc_server_send as usual. With id 0 no ack goes out, yet the request is
  // still finished and leaves the open list.
  receive(request("version", 0));
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(count_open(server), 0);
}

TEST_F(RpcServerTest, AckCarriesDataBeforeTheKind) {
  receive(request("version", 7));
  ASSERT_EQ(g_sent.size(), 1u);
  // The literal is split at the CBOR items: map start, key "data", the handler's two bytes, key
  // "ack", id 7, break.
  EXPECT_EQ(g_sent[0], "bf" "6464617461" "6176" "6361636b" "07" "ff");
  EXPECT_EQ(count_open(server), 0);
}

TEST_F(RpcServerTest, UnknownOpIsAnsweredAndNotKept) {
  // Id 0 silences an ack but not an error, so this request is answered too, with id 00.
  receive(request("nope", 0));
  receive(request("nope", 3));
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0], "bf" + kErr8Data + "63657272" "00" "ff");
  EXPECT_EQ(g_sent[1], "bf" + kErr8Data + "63657272" "03" "ff");
  EXPECT_EQ(count_open(server), 0);
  // An unknown op still uses up a sequence number: two requests bring the counter to 2 although
  // neither stays open.
  EXPECT_EQ(server->counter, 2u);
  // An op that is not UTF-8 names no operation; it is not too long either.
  receive(request("n\xFFpe", 4));
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2], "bf" + kErr8Data + "63657272" "04" "ff");
  EXPECT_EQ(count_open(server), 0);
}

TEST_F(RpcServerTest, MissingArgsBecomeAnEmptyArray) {
  receive(request("keep", 1));
  receive(request("keep", 2, true, "820102"));
  receive(request("keep", 3, true, "a0"));  // not an array
  // 80 is the empty CBOR array. The handler gets it both when args is absent and when it is a map,
  // so a handler can count on receiving an array.
  EXPECT_EQ(g_args, (std::vector<std::string>{"80", "820102", "80"}));
  ASSERT_EQ(g_kept.size(), 3u);
  // The sequence counts requests from 1 for each server and is separate from the id the sender
  // chose.
  EXPECT_EQ(g_kept[0]->sequence, 1u);
  EXPECT_EQ(g_kept[2]->sequence, 3u);
  EXPECT_EQ(count_open(server), 3);
}

TEST_F(RpcServerTest, OpLengthLimit) {
  receive(request(kOp47, 1));
  EXPECT_EQ(g_calls, 1);
  // One byte more makes 48, the shortest op that is refused.
  std::string op48 = std::string(kOp47) + "v";
  receive(request(op48.c_str(), 9));
  // The 47-byte op reached keep_open, which sends nothing, so the only frame is the error for id
  // 9.
  ASSERT_EQ(g_sent.size(), 1u);
  // 183f is an integer held in one following byte, 0x3f = 63. 76 starts a text of 0x76 - 0x60 = 22
  // bytes.
  EXPECT_EQ(g_sent[0],
            "bf" "6464617461" "bf" "64636f6465" "183f" "636d7367" "76"
            "4f7020737472696e6720697320746f6f206c6f6e672e" "ff" "63657272" "09" "ff");
  EXPECT_NE(captured_log().find("quon_rpc_server_receive(core-from-app): too long op string.\n"), std::string::npos);
  EXPECT_EQ(count_open(server), 1);  // only the 47-byte one
}

TEST_F(RpcServerTest, EndMatchesTheSenderAndTheId) {
  receive(request("keep", 5), app_a);
  receive(request("keep", 5), app_b);
  // Both apps have a request with id 5 open. Matching by id alone would end the older one, which
  // belongs to app_a.
  receive(end_frame(5), app_b);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], "bf" "6366696e" "05" "ff");
  ASSERT_EQ(count_open(server), 1);
  EXPECT_EQ(server->open->app, app_a);
  // Of two requests of one sender with the same id, the first one ends.
  receive(request("keep", 5), app_a);
  receive(end_frame(5), app_a);
  ASSERT_EQ(count_open(server), 1);
  // Entries 0 and 1 have ended by now, so only the address of the third request is compared with
  // the list head.
  EXPECT_EQ(server->open, g_kept[2]);
}

TEST_F(RpcServerTest, EndOfIdZeroDeletesSilentlyAndRunsTheEndHook) {
  // Static because a lambda used as a plain function pointer cannot capture. It is reset on each
  // run, since a static keeps its value if the test is repeated.
  static int ended;
  ended = 0;
  receive(request("keep", 0), app_a);
  g_kept[0]->end = [](rpc_server_req_t*) { ++ended; };
  // Id 5 in the test above got a "fin" reply. Id 0 gets none, but the hook still runs once and the
  // request is removed.
  receive(end_frame(0), app_a);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(count_open(server), 0);
}

TEST_F(RpcServerTest, FrameWithoutOpOrEndIsDropped) {
  // A map with one entry, id 1. Having an id does not earn the frame a reply; it is only logged.
  receive(from_hex("a1626964 01"));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_NE(captured_log().find("rpc_server_receive: core-from-app (no op or end)\n"), std::string::npos);
}

TEST_F(RpcServerTest, EmitStreamsAndErrorFinishes) {
  receive(request("keep", 0));
  rpc_server_req_t* req = g_kept[0];
  const std::uint8_t ok[4] = {0x81, 0x62, 0x6f, 0x6b};  // ["ok"]
  // An emit goes out as "sig" and leaves the request open, and unlike an ack it is sent for id 0
  // as well.
  EXPECT_EQ(rpc_server_emit(req, ok, sizeof ok), 0);
  EXPECT_EQ(g_sent.back(), "bf" "6464617461" "81626f6b" "63736967" "00" "ff");
  EXPECT_EQ(count_open(server), 1);
  // A message of 256 characters is refused with -1 and the request stays open, so the caller can
  // still finish it with a shorter one, as happens below.
  std::string long_msg(256, 'x');
  EXPECT_EQ(rpc_server_error_msg(req, 400, long_msg.c_str()), -1);
  EXPECT_NE(captured_log().find("Error message too long in quon_rpc_server_error"), std::string::npos);
  EXPECT_EQ(count_open(server), 1);
  EXPECT_EQ(rpc_server_error_msg(req, 400, "bad"), 0);
  // 190190 is the code: 19 announces two bytes, and 0x0190 = 400.
  EXPECT_EQ(g_sent.back(), "bf" "6464617461" "bf" "64636f6465" "190190" "636d7367" "63626164" "ff" "63657272" "00" "ff");
  EXPECT_EQ(count_open(server), 0);
}

// A handler reads the args in the frame; a request it keeps open holds
// its own copy, still there once the frame is gone.
TEST_F(RpcServerTest, AKeptRequestKeepsItsArgsAfterTheFrameIsGone) {
  {
    // The array holds nested items, so the copy has to cover the whole encoded value and not just
    // its first bytes.
    auto frame = request("keep", 9, true, "824178a1616b01");
    receive(frame);
    // Wiping the frame makes a request that still pointed into it show zeros in the check of its
    // args below.
    std::memset(frame.data(), 0, frame.size());
  }
  ASSERT_EQ(g_kept.size(), 1u);
  EXPECT_EQ(g_args.back(), "824178a1616b01");
  EXPECT_EQ(to_hex(g_kept[0]->args, g_kept[0]->args_length), "824178a1616b01");
  EXPECT_EQ(rpc_server_fin(g_kept[0]), 0);
  EXPECT_EQ(count_open(server), 0);
}

TEST_F(RpcServerTest, BroadcastReachesOnlyThatOp) {
  receive(request("keep", 1));
  receive(request("other", 2));
  receive(request("keep", 3));
  const std::uint8_t item[1] = {0x80};
  rpc_server_emit_broadcast(server, "keep", item, 1);
  // Each open "keep" request gets its own frame with its own id, the oldest first. The "other"
  // request with id 2 gets nothing.
  EXPECT_EQ(g_sent, (std::vector<std::string>{"bf" "6464617461" "80" "63736967" "01" "ff",
                                              "bf" "6464617461" "80" "63736967" "03" "ff"}));
}

TEST_F(RpcServerTest, AccessHookDecides) {
  static rpc_acl_continue_fn saved;
  static rpc_server_req_t* pending;
  // The hook returns no verdict. It answers by calling next with the request and 0 to deny or 1 to
  // allow, either at once or later through a saved pointer.
  rpc_server_set_acl(server, [](rpc_server_req_t* req, const char* op, const char* perm, void*,
                                rpc_acl_continue_fn next) {
    EXPECT_STREQ(perm, "call");
    if (std::strcmp(op, "version") == 0) {
      next(req, 0);
    } else {
      saved = next;  // decide later
      pending = req;
    }
  });
  receive(request("version", 4));
  EXPECT_EQ(g_calls, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // The refusal is an ordinary error reply that finishes the request. 18c8 is the code, 0xc8 =
  // 200.
  EXPECT_EQ(g_sent[0], "bf" "6464617461" "bf" "64636f6465" "18c8" "636d7367" "72"
                       "5065726d697373696f6e2064656e6965642e" "ff" "63657272" "04" "ff");
  EXPECT_EQ(count_open(server), 0);

  // A deferred decision calls the handler with the request's own args,
  // after the frame is gone.
  {
    auto frame = request("keep", 6, true, "8163616263");
    receive(frame);
    std::memset(frame.data(), 0, frame.size());
  }
  EXPECT_EQ(g_calls, 0);
  // The handler runs inside this call, not inside receive, so its args can only come from the
  // request's own copy.
  saved(pending, 1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_args.back(), "8163616263");
}

// A request that ends while its access check is outstanding takes the
// check's continuation with it: the hook is told, and lets go of the
// request before it is freed (an end frame, or the server going away).
TEST_F(RpcServerTest, AnEndedRequestCancelsItsOutstandingAccessCheck) {
  static std::vector<rpc_server_req_t*> held;
  static std::vector<rpc_server_req_t*> cancelled;
  static rpc_acl_continue_fn saved;
  held.clear();
  cancelled.clear();
  rpc_server_set_acl(
      server,
      [](rpc_server_req_t* req, const char*, const char*, void*, rpc_acl_continue_fn next) {
        saved = next;
        held.push_back(req);
      },
      [](rpc_server_req_t* req) {
        cancelled.push_back(req);
        std::erase(held, req);
      });
  receive(request("keep", 6));
  receive(request("keep", 7));
  ASSERT_EQ(held.size(), 2u);
  // Saved now because removing request 6 from held moves this entry from index 1 to index 0.
  rpc_server_req_t* seven = held[1];
  receive(end_frame(6));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(held, std::vector<rpc_server_req_t*>{seven});

  // An answered check is not cancelled again, and a second answer is void.
  saved(seven, 1);
  EXPECT_EQ(g_calls, 1);
  // keep_open left the request open, so the pointer is still valid here, and the repeated answer
  // must not run the handler again.
  saved(seven, 1);
  EXPECT_EQ(g_calls, 1);
  // Leaves one check unanswered for rpc_server_free to cancel.
  receive(request("keep", 8));
  ASSERT_EQ(held.size(), 2u);
  rpc_server_req_t* eight = held.back();
  rpc_server_free(server);
  server = nullptr;
  // The two cancelled checks are those of ids 6 and 8. Id 7 had its answer, so freeing the server
  // does not report it.
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled.back(), eight);
  EXPECT_EQ(held, std::vector<rpc_server_req_t*>{seven});
}

// ---- Client --------------------------------------------------------------------

struct ClientLog {
  std::vector<std::string> sent;
  std::vector<std::string> replies;  // "<kind>:<id>"
};
ClientLog g_client;

int client_send(rpc_client_req_t*, const std::uint8_t* bytes, std::size_t length) {
  g_client.sent.push_back(to_hex(bytes, length));
  return 0;
}

// Turns the flags on the request into text such as "sig:1". No flag is tested for "ack"; it is
// what remains when the other three are unset.
void client_cb(rpc_client_req_t* req, void*, const std::uint8_t*, std::size_t) {
  const char* kind = req->fin ? "fin" : req->sig ? "sig" : req->err ? "err" : "ack";
  g_client.replies.push_back(std::string(kind) + ":" + std::to_string(req->id));
}

class RpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_test_hooks();
    testing::clear_log();
    g_client = {};
    rpc_client_init(&client, "c2c", client_send, nullptr);
  }
  // Requests may still be pending here: the first client test, for one, leaves two unanswered.
  void TearDown() override { rpc_client_free_all(&client); }

  // Feeds the client a reply of one key and an id, without data. The result is 0 when a pending
  // request took it and 1 when none has that id.
  int reply(const char* kind, std::int32_t id) {
    std::uint8_t buf[32];
    cbor_writer_t w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_append_int(&w, kind, id);
    std::size_t n = cbor_writer_finish(&w);
    return rpc_client_receive(&client, nullptr, buf, n);
  }

  int pending() {
    int n = 0;
    for (rpc_client_req_t* r = client.pending; r != nullptr; r = r->next) ++n;
    return n;
  }

  rpc_client_t client;
};

TEST_F(RpcClientTest, IdsStartAtOneAndFramesCarryOpArgsId) {
  const std::uint8_t args[2] = {0x81, 0x01};
  ASSERT_NE(rpc_client_request(&client, "peers", nullptr, 0, client_cb, nullptr), nullptr);
  ASSERT_NE(rpc_client_request(&client, "send", args, 2, client_cb, nullptr), nullptr);
  // Null args of length 0 are sent as 80, the empty array, so the "args" key is present in either
  // case.
  EXPECT_EQ(g_client.sent[0], "bf" "626f70" "657065657273" "6461726773" "80" "626964" "01" "ff");
  EXPECT_EQ(g_client.sent[1], "bf" "626f70" "6473656e64" "6461726773" "8101" "626964" "02" "ff");
  // The counter holds the next id to give out: after ids 1 and 2 it stands at 3.
  EXPECT_EQ(client.counter, 3u);
}

TEST_F(RpcClientTest, SigKeepsFinFreesAfterOneLastCallback) {
  rpc_client_request(&client, "signals", nullptr, 0, client_cb, nullptr);
  EXPECT_EQ(reply("sig", 1), 0);
  EXPECT_EQ(reply("sig", 1), 0);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(reply("fin", 1), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(g_client.replies, (std::vector<std::string>{"sig:1", "sig:1", "fin:1"}));
  // Nothing pending any more: a fin is silent, others are logged.
  EXPECT_EQ(reply("fin", 1), 1);
  // This has to be checked before the late ack below, which does write that line.
  EXPECT_EQ(captured_log().find("No RPC entry"), std::string::npos);
  EXPECT_EQ(reply("ack", 1), 1);
  EXPECT_NE(captured_log().find("No RPC entry for id 1 c2c\n"), std::string::npos);
}

TEST_F(RpcClientTest, AckAndErrFinishAndEndByContextForgets) {
  int ctx_a = 0, ctx_b = 0;
  rpc_client_request(&client, "a", nullptr, 0, client_cb, &ctx_a);
  rpc_client_request(&client, "b", nullptr, 0, client_cb, &ctx_b);
  rpc_client_request(&client, "c", nullptr, 0, client_cb, &ctx_a);
  EXPECT_EQ(reply("err", 2), 0);
  EXPECT_EQ(g_client.replies, (std::vector<std::string>{"err:2"}));
  // Requests 1 and 3 share ctx_a and are both dropped without a callback. Request 2 is already
  // gone through its "err".
  rpc_client_end_by_ctx(&client, &ctx_a);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(reply("ack", 1), 1);
  EXPECT_EQ(g_client.replies.size(), 1u);
}

TEST_F(RpcClientTest, CallbackMayEndRequestsOfItsOwnContext) {
  static rpc_client_t* self;
  self = &client;
  int ctx = 0;
  rpc_client_request(
      &client, "a", nullptr, 0, [](rpc_client_req_t*, void*, const std::uint8_t*, std::size_t) {
        // Takes the context from the first pending request. Both requests share ctx, so the call
        // ends "b" too, whether or not "a" is still on the list while its callback runs.
        rpc_client_end_by_ctx(self, self->pending != nullptr ? self->pending->callback_context : nullptr);
      },
      &ctx);
  rpc_client_request(&client, "b", nullptr, 0, client_cb, &ctx);
  // The callback changes the pending list in the middle of this call, so the client must not free
  // "a" again or follow a stale link afterwards.
  EXPECT_EQ(reply("ack", 1), 0);  // no double free under ASan
  EXPECT_EQ(pending(), 0);
}

TEST_F(RpcClientTest, RefusesMissingPieces) {
  EXPECT_EQ(rpc_client_request(&client, "a", nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(rpc_client_request(&client, nullptr, nullptr, 0, client_cb, nullptr), nullptr);
  EXPECT_NE(captured_log().find("rpc_client_request: cb == NULL\n"), std::string::npos);
  EXPECT_NE(captured_log().find("rpc_client_request: op == NULL\n"), std::string::npos);
  // An empty map, with no reply kind at all. The client logs it and returns 0, not the 1 that
  // stands for an unknown id.
  const std::uint8_t nothing[1] = {0xa0};
  EXPECT_EQ(rpc_client_receive(&client, nullptr, nothing, 1), 0);
  EXPECT_NE(captured_log().find("RPC error: no ack, sig, err or fin\n"), std::string::npos);
}

}  // namespace
}  // namespace quon
