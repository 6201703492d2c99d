// The web UI's bridge to the app RPC server: the backend side of the shell's
// commands rpc_init (the page hands over a channel for frames to it) and
// rpc_send (one request frame from it).
//
// Each window has one RpcBridge: the server, the server session its
// requests run in and the page's channel. Every request takes the channel
// that was attached when it arrived; each frame the server produces for it
// (ack, sig, fin, err) is encoded as one CBOR item and sent on that channel
// as a raw message. A request sent before any channel was attached never
// delivers anything.
//
// Attaching a channel starts a new session: the calls of the previous one
// (a page that reloaded and left its "signals" call open) end, and frames
// still produced for them are dropped, so only the new channel hears from
// the server.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "app-base/command_body.h"
#include "common/cbor.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace app_base {

namespace cbor = common::cbor;

// The page side of a window: the desktop shell implements it over its web
// view. Sends may come from several threads at once.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Delivers one raw message to the page; an error text when it cannot.
  virtual std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) = 0;
};

class RpcBridge {
 public:
  // A bridge with a new session on `server` and no channel.
  static std::shared_ptr<RpcBridge> create(std::shared_ptr<sdk::Server> server);
  RpcBridge(const RpcBridge&) = delete;
  RpcBridge& operator=(const RpcBridge&) = delete;

  const std::shared_ptr<sdk::Server>& server() const { return server_; }
  // The session the window's requests run in now.
  std::uint64_t session() const;

 private:
  friend void rpc_init_on(RpcBridge& bridge, std::shared_ptr<PageChannel> channel);
  friend std::expected<void, std::string> rpc_send_on(RpcBridge& bridge, const CommandBody& body);
  struct Attachment;

  explicit RpcBridge(std::shared_ptr<sdk::Server> server);

  std::shared_ptr<sdk::Server> server_;
  // Held only to swap or copy the attachment, never while sending.
  mutable std::mutex channel_mutex_;
  std::shared_ptr<Attachment> current_;
};

// Attaches the page's channel, replacing the previous one, and ends the
// calls of the previous session.
void rpc_init_on(RpcBridge& bridge, std::shared_ptr<PageChannel> channel);

// Decodes one request frame from the body (raw CBOR, or a JSON array of
// byte values) and hands it to the server; the answers arrive later on the
// channel. Errors: "rpc_send: body wasn't raw bytes or a JSON byte array: {}",
// "decode cbor: {}".
std::expected<void, std::string> rpc_send_on(RpcBridge& bridge, const CommandBody& body);

// Encodes `frame` and sends it on `channel` as one raw message; without a
// channel the frame is dropped. Error: io "channel send: {}".
sdk::RpcResult<void> send_to_channel(const std::shared_ptr<PageChannel>& channel, const cbor::Value& frame);

// Window label to bridge; the shell looks a window's bridge up by its label.
class BridgeRegistry {
 public:
  void insert(std::string label, std::shared_ptr<RpcBridge> bridge);
  // Exact match of the label; null when there is none.
  std::shared_ptr<RpcBridge> get(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RpcBridge>, std::less<>> bridges_;
};

}  // namespace app_base
