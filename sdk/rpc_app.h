// The app-to-app RPC hub.
//
// Instances of one app on different hosts (or beside each other on one
// host) speak the same RPC frames as the web UI and the core, carried whole
// as the payload of the core's peer.send and received as Frame events. The
// hub turns that into RPC both ways: toward each online peer it is a server
// (one Server per protocol, one session per peer) and a client (one Rpc per
// peer). Every frame for a peer waits in that peer's outbox until a flush
// hands it to the core:
//
//   - frames leave in the order they were queued, from any thread;
//   - a frame the core refuses as Full holds back everything behind it
//     until the core says the peer is writable again, the app reconnects,
//     or 2 seconds have passed;
//   - bulk streams are pulled only while no ordinary frame waits, one item
//     per stream in turn, at most 8 per peer per flush, so replies are never
//     stuck behind them.
//
// The hub has no locks: one thread (the sync event loop) owns it, passes it
// every app event and flushes after each pass. Answering threads only append
// to its two unbounded queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/app.h"
#include "sdk/channel.h"
#include "sdk/clock.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace sdk {

class RpcApp {
 public:
  // Stream frames one outbox may send in one flush.
  static constexpr int kStreamBudget = 8;
  // How long a Full answer holds an outbox back without a writable event.
  static constexpr std::chrono::seconds kHoldBack{2};

  // Empty queues and tables; `clock` (null: the steady clock) times the
  // hold-back and the peers' client calls.
  explicit RpcApp(std::shared_ptr<const Clock> clock = nullptr);
  RpcApp(const RpcApp&) = delete;
  RpcApp& operator=(const RpcApp&) = delete;

  // The server of a protocol, made on first use. Peers are served only when
  // their protocol's server exists when they come online.
  std::shared_ptr<Server> server(const std::string& protocol);
  // The client toward a linked peer, or null.
  std::shared_ptr<Rpc> client(const Peer& peer) const;
  // The server session of a linked peer.
  std::optional<std::uint64_t> session_for_peer(const Peer& peer) const;

  // Applies one app event; true when it was a frame handed to a server or a
  // client.
  bool process_event(const AppEvent& event);
  // Sends what may be sent through the app's core connection; true when some
  // outbox used up its stream budget, so that the caller flushes again at
  // once.
  bool flush_outbound(App& app);
  // Whether some outbox is held back by a Full answer.
  bool any_held_back() const;
  // Has `hook` called, on the queuing thread, whenever a frame or stream is
  // queued for a peer, so that the owner can sleep until there is work.
  void notify_on_queue(const std::function<void()>& hook);

 private:
  struct PeerLink {
    Peer peer;
    std::string protocol;
    std::shared_ptr<Rpc> client;
    std::uint64_t session = 0;
  };

  struct Outbox {
    Peer peer;
    std::deque<Bytes> frames;
    std::deque<BulkStream> streams;
    std::optional<Bytes> in_flight;
    std::optional<Clock::time_point> blocked_since;

    bool empty() const { return frames.empty() && streams.empty() && !in_flight; }
  };

  using OutboundItem = std::pair<Peer, Bytes>;
  using BulkItem = std::pair<Peer, BulkStream>;

  std::shared_ptr<const ReplySender> reply_sender(const Peer& peer) const;
  std::shared_ptr<const BulkSink> bulk_sink(const Peer& peer) const;
  // Ends the link and drops the outbox of a peer key.
  void forget(const std::string& key);
  void link(const Peer& peer, const std::string& key);
  bool take_frame(const AppEvent& event);
  Outbox& outbox_for(const Peer& peer);
  // Sends from one outbox; true when its stream budget ran out.
  bool send_outbox(App& app, const std::string& key, Outbox& box, Clock::time_point now);
  // Makes the next stream frame the in-flight one; false when no stream
  // yields one.
  static bool next_stream_frame(Outbox& box);

  Sender<OutboundItem> outbound_tx_;
  Receiver<OutboundItem> outbound_rx_;
  Sender<BulkItem> bulk_tx_;
  Receiver<BulkItem> bulk_rx_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
  std::map<std::string, PeerLink> links_;      // by Peer::url
  std::map<std::string, std::uint64_t> next_ids_;  // by Peer::url: where a new client's ids go on
  std::map<std::string, Outbox> outboxes_;     // by Peer::url
  std::shared_ptr<const Clock> clock_;
};

}  // namespace sdk
