// The web UI's bridge: request bodies in, raw CBOR frames out on the page's
// channel, and what a new rpc_init does to the calls of the old page.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-base/rpc_bridge.h"
#include "app-base/signal_bus.h"

namespace app_base {
namespace {

using Frames = std::vector<std::string>;

// Stands in for the web view: keeps every raw message as the diagnostic
// text of the one CBOR item it must hold.
class FakePage final : public PageChannel {
 public:
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) override {
    std::lock_guard lock(mutex_);
    // A refused message is not recorded, so frames() holds just what the page accepted.
    if (refuse_) return std::unexpected(std::string("page gone"));
    auto item = cbor::decode(body);
    // A bad message still takes a place in the list, so a comparison of frames fails visibly
    // instead of missing it.
    frames_.push_back(item ? cbor::diagnostic(*item) : "undecodable");
    return {};
  }
  Frames frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }

 private:
  mutable std::mutex mutex_;
  Frames frames_;
  bool refuse_ = false;
};

// A complete request without arguments, in the raw form the page sends.
std::vector<std::uint8_t> request_bytes(std::string_view op, std::uint64_t id) {
  return cbor::encode(cbor::Value(cbor::Map{{"op", op}, {"args", cbor::Array{}}, {"id", id}}));
}

// The same bytes as JSON numbers: {1, 2} becomes "[1,2]", and no bytes become "[]".
std::string json_array_of(const std::vector<std::uint8_t>& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
  return text + "]";
}

class RpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server->register_method("core.status", [](cbor::Value, sdk::Reply reply) {
      reply.send(cbor::Value(cbor::Map{{"connected", false}, {"login", "normal"}}));
    });
    // Answered only when the test says so, as a slow task would.
    server->register_method("slow", [this](cbor::Value, sdk::Reply reply) { parked.emplace(std::move(reply)); });
    // Makes "signals" a method: a page that calls it gets an "ok" frame, then one frame for each
    // signal emitted, under the id of its call.
    bus->register_on(server, "signals");
  }
  // Checks only that the bridge took the body. The server's answer, errors included, arrives as a
  // frame on the page.
  void send_raw(std::string_view op, std::uint64_t id) {
    ASSERT_TRUE(rpc_send_on(*bridge, CommandBody::from_raw(request_bytes(op, id))));
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::shared_ptr<SignalBus> bus = SignalBus::create();
  std::shared_ptr<RpcBridge> bridge = RpcBridge::create(server);
  // Holds the reply of "slow" after its handler has returned, which keeps that request unanswered
  // until a test sends it.
  std::optional<sdk::Reply> parked;
};

constexpr char kStatusAck[] = R"({"ack": 1, "data": {"connected": false, "login": "normal"}})";

TEST_F(RpcBridgeTest, RawCborAndJsonByteArrayRoundTrip) {
  auto page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, page);
  send_raw("core.status", 1);
  // Repeats id 1 in the other body form. The first request is already answered, so the two acks
  // must be equal.
  ASSERT_TRUE(rpc_send_on(*bridge, CommandBody::from_json(json_array_of(request_bytes("core.status", 1)))));
  EXPECT_EQ(page->frames(), (Frames{kStatusAck, kStatusAck}));
}

TEST_F(RpcBridgeTest, ServerErrorsComeBackAsFrames) {
  auto page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, page);
  send_raw("no.such", 4);
  // The body is valid CBOR but has no op. The send therefore succeeds, and the error frame can
  // still name the request by its id, 5.
  ASSERT_TRUE(rpc_send_on(*bridge, CommandBody::from_raw(cbor::encode(cbor::Value(cbor::Map{{"id", 5}})))));
  EXPECT_EQ(page->frames(), (Frames{R"({"err": 4, "data": {"code": 300, "msg": "No method found: no.such"}})",
                                    R"({"err": 5, "data": {"code": 400, "msg": "Invalid message format"}})"}));
}

TEST_F(RpcBridgeTest, BodiesThatAreNoRequestFailWithTheirPrefix) {
  constexpr std::string_view kBody = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  struct Case {
    const char* name;
    CommandBody body;
    std::string_view prefix;
  };
  // The cases fail at two stages. Those with the long prefix never become bytes; the others do and
  // are then not a whole CBOR item. "[]" is a valid byte array of length zero, so it fails at the
  // second stage.
  const Case cases[] = {
      {"value above a byte", CommandBody::from_json("[256]"), kBody},
      {"negative", CommandBody::from_json("[-1]"), kBody},
      {"fraction", CommandBody::from_json("[1.5]"), kBody},
      {"json text", CommandBody::from_json(R"("abc")"), kBody},
      {"json object", CommandBody::from_json(R"({"op": "x"})"), kBody},
      {"not json", CommandBody::from_json("[1,"), kBody},
      {"empty raw body", CommandBody::from_raw({}), "decode cbor: "},
      {"truncated cbor", CommandBody::from_raw({0xa1, 0x62, 0x6f}), "decode cbor: "},
      {"empty json array", CommandBody::from_json("[]"), "decode cbor: "},
  };
  for (const auto& c : cases) {
    auto sent = rpc_send_on(*bridge, c.body);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_TRUE(sent.error().starts_with(c.prefix)) << c.name << ": " << sent.error();
    // An error longer than its prefix must carry the decoder's own message after it.
    EXPECT_GT(sent.error().size(), c.prefix.size()) << c.name << ": the cause is missing";
  }
}

TEST_F(RpcBridgeTest, BytesAfterTheFirstItemAreIgnored) {
  auto page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, page);
  auto bytes = request_bytes("core.status", 1);
  // A byte that must neither fail the request nor start a second one.
  bytes.push_back(0xff);
  ASSERT_TRUE(rpc_send_on(*bridge, CommandBody::from_raw(bytes)));
  EXPECT_EQ(page->frames(), (Frames{kStatusAck}));
}

TEST_F(RpcBridgeTest, RequestsBeforeRpcInitDeliverNothing) {
  send_raw("core.status", 1);
  // The subscription is accepted without a page, but it belongs to the time before rpc_init, so
  // the signal emitted below does not reach the new page.
  send_raw("signals", 2);
  auto page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, page);
  bus->emit("document.changed", {});
  EXPECT_TRUE(page->frames().empty());
}

TEST_F(RpcBridgeTest, SecondRpcInitEndsTheOldPagesCalls) {
  auto old_page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, old_page);
  // Kept to show that the second rpc_init opens a different session.
  const std::uint64_t old_session = bridge->session();
  send_raw("signals", 1);
  send_raw("slow", 2);
  bus->emit("a", {});

  auto new_page = std::make_shared<FakePage>();
  rpc_init_on(*bridge, new_page);
  EXPECT_NE(bridge->session(), old_session);
  // The new page counts its ids from 1 again, so they collide with those of the old page; the
  // sessions keep the calls apart.
  send_raw("signals", 1);
  bus->emit("b", {});
  ASSERT_TRUE(parked.has_value());
  // Ending the old session closed this reply, although its handler still holds it. The late send
  // below must reach neither page.
  EXPECT_FALSE(parked->is_open());
  parked->send(cbor::Value("late"));  // the old page's request, answered after the reload
  // Sent after the late answer, so its ack as the new page's last frame shows that nothing came
  // between.
  send_raw("core.status", 1);

  // The old page keeps what it got before the reload: the "ok" and signal "a", but not "b".
  EXPECT_EQ(old_page->frames(), (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 1, "data": ["a"]})"}));
  EXPECT_EQ(new_page->frames(),
            (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 1, "data": ["b"]})", kStatusAck}));
}

TEST_F(RpcBridgeTest, RefusedSendGoesBackToTheServerAsAnIoError) {
  auto page = std::make_shared<FakePage>();
  page->refuse();
  // Called directly, because rpc_send_on does not return the fate of an answer frame.
  auto sent = send_to_channel(page, cbor::Value(cbor::Map{{"fin", 1}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), sdk::RpcError::Kind::Io);
  EXPECT_EQ(sent.error().text(), "channel send: page gone");
  // With no page the frame is dropped and the send counts as a success, so requests made before
  // rpc_init do not produce errors.
  EXPECT_TRUE(send_to_channel(nullptr, cbor::Value(1)));
}

TEST(BridgeRegistry, FindsBridgesByExactLabel) {
  BridgeRegistry registry;
  auto main = RpcBridge::create(sdk::Server::create());
  registry.insert("main", main);
  EXPECT_EQ(registry.get("main"), main);
  // Labels are compared as they are, without folding case or trimming spaces, and an unknown one
  // gives null.
  EXPECT_EQ(registry.get("Main"), nullptr);
  EXPECT_EQ(registry.get("main "), nullptr);
  EXPECT_EQ(registry.get(""), nullptr);
}

}  // namespace
}  // namespace app_base
