#include "app-base/rpc_bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace app_base {

// What one rpc_init attached: the channel and the session its requests run
// in. Sinks hold it, so a session's frames can be stopped at once when the
// channel is replaced.
struct RpcBridge::Attachment {
  Attachment(std::shared_ptr<PageChannel> c, std::uint64_t s) : channel(std::move(c)), session(s) {}
  const std::shared_ptr<PageChannel> channel;
  const std::uint64_t session;
  std::atomic<bool> live{true};
};

namespace {

// The request bytes of a JSON body: an array whose every element is an
// integer from 0 to 255.
std::expected<std::vector<std::uint8_t>, std::string> json_byte_array(const std::string& text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_array()) return std::unexpected(fmt::format("expected an array of bytes, got {}", value.type_name()));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const nlohmann::json& element = value[i];
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
      return std::unexpected(fmt::format("element {} is {}, not an integer from 0 to 255", i, element.dump()));
    }
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return bytes;
}

}  // namespace

RpcBridge::RpcBridge(std::shared_ptr<sdk::Server> server)
    : server_(std::move(server)), current_(std::make_shared<Attachment>(nullptr, server_->open())) {}

std::shared_ptr<RpcBridge> RpcBridge::create(std::shared_ptr<sdk::Server> server) {
  return std::shared_ptr<RpcBridge>(new RpcBridge(std::move(server)));
}

std::uint64_t RpcBridge::session() const {
  std::lock_guard lock(channel_mutex_);
  return current_->session;
}

void rpc_init_on(RpcBridge& bridge, std::shared_ptr<PageChannel> channel) {
  auto fresh = std::make_shared<RpcBridge::Attachment>(std::move(channel), bridge.server_->open());
  std::shared_ptr<RpcBridge::Attachment> previous;
  {
    std::lock_guard lock(bridge.channel_mutex_);
    previous = std::exchange(bridge.current_, std::move(fresh));
  }
  // The page that owned the previous channel is gone or starting over: its
  // open calls (a "signals" subscription above all) would otherwise live
  // on, one more with every reload.
  previous->live.store(false);
  bridge.server_->close(previous->session);
}

std::expected<void, std::string> rpc_send_on(RpcBridge& bridge, const CommandBody& body) {
  std::vector<std::uint8_t> from_json;
  std::span<const std::uint8_t> bytes = body.raw;
  if (body.kind == CommandBody::Kind::Json) {
    auto parsed = json_byte_array(body.json);
    if (!parsed) return std::unexpected("rpc_send: body wasn't raw bytes or a JSON byte array: " + parsed.error());
    from_json = std::move(*parsed);
    bytes = from_json;
  }
  auto decoded = cbor::decode_prefix(bytes, {.max_depth = cbor::kMaxDepth});
  if (!decoded) return std::unexpected("decode cbor: " + decoded.error().message);

  std::shared_ptr<RpcBridge::Attachment> attachment;
  {
    std::lock_guard lock(bridge.channel_mutex_);
    attachment = bridge.current_;
  }
  auto sink = std::make_shared<const sdk::ReplySender>([attachment](const cbor::Value& frame) -> sdk::RpcResult<void> {
    if (!attachment->live.load()) return {};
    return send_to_channel(attachment->channel, frame);
  });
  bridge.server_->parse_with_bulk(decoded->first, std::move(sink), nullptr, attachment->session);
  return {};
}

sdk::RpcResult<void> send_to_channel(const std::shared_ptr<PageChannel>& channel, const cbor::Value& frame) {
  cbor::Bytes encoded = cbor::encode(frame);
  if (!channel) return {};
  auto sent = channel->send_raw(encoded);
  if (!sent) return std::unexpected(sdk::RpcError::io("channel send: " + sent.error()));
  return {};
}

void BridgeRegistry::insert(std::string label, std::shared_ptr<RpcBridge> bridge) {
  std::lock_guard lock(mutex_);
  bridges_.insert_or_assign(std::move(label), std::move(bridge));
}

std::shared_ptr<RpcBridge> BridgeRegistry::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = bridges_.find(label);
  return it == bridges_.end() ? nullptr : it->second;
}

}  // namespace app_base
