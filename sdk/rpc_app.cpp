#include "sdk/rpc_app.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/log.h"

namespace sdk {

namespace {

// Whether the map has an entry under one of the text keys.
bool has_key(const cbor::Map& map, std::initializer_list<std::string_view> keys) {
  return std::ranges::any_of(map, [&](const auto& entry) {
    const std::string* name = entry.first.if_text();
    return name != nullptr && std::ranges::find(keys, std::string_view(*name)) != keys.end();
  });
}

}  // namespace

RpcApp::RpcApp(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : system_clock()) {
  std::tie(outbound_tx_, outbound_rx_) = make_channel<OutboundItem>();
  std::tie(bulk_tx_, bulk_rx_) = make_channel<BulkItem>();
}

std::shared_ptr<Server> RpcApp::server(const std::string& protocol) {
  auto& slot = servers_[protocol];
  if (!slot) slot = Server::create();
  return slot;
}

std::shared_ptr<Rpc> RpcApp::client(const Peer& peer) const {
  auto it = links_.find(peer.url());
  return it == links_.end() ? nullptr : it->second.client;
}

std::optional<std::uint64_t> RpcApp::session_for_peer(const Peer& peer) const {
  auto it = links_.find(peer.url());
  if (it == links_.end()) return std::nullopt;
  return it->second.session;
}

bool RpcApp::any_held_back() const {
  return std::ranges::any_of(outboxes_, [](const auto& entry) { return entry.second.blocked_since.has_value(); });
}

void RpcApp::notify_on_queue(const std::function<void()>& hook) {
  outbound_rx_.notify_on_change(hook);
  bulk_rx_.notify_on_change(hook);
}

// ---- Senders handed to the servers and clients -----------------------------

// Requests the app makes of a peer and answers it gives that peer share this
// one queue, so they leave in the order they were made. The frame is encoded
// here, on the answering thread.
std::shared_ptr<const ReplySender> RpcApp::reply_sender(const Peer& peer) const {
  return std::make_shared<const ReplySender>(
      [tx = outbound_tx_, peer](const cbor::Value& frame) -> RpcResult<void> {
        cbor::Bytes payload;
        payload.reserve(cbor::encoded_length(frame));
        cbor::append(payload, frame);
        if (!tx.send({peer, std::move(payload)})) return std::unexpected(RpcError::disconnected());
        return {};
      });
}

std::shared_ptr<const BulkSink> RpcApp::bulk_sink(const Peer& peer) const {
  // Once the hub is gone the stream is dropped with the failed send.
  return std::make_shared<const BulkSink>(
      [tx = bulk_tx_, peer](BulkStream stream) { (void)tx.send({peer, std::move(stream)}); });
}

// ---- Events ------------------------------------------------------------------

void RpcApp::forget(const std::string& key) {
  outboxes_.erase(key);
  auto it = links_.find(key);
  if (it == links_.end()) return;
  PeerLink link = std::move(it->second);
  links_.erase(it);
  next_ids_[key] = link.client->next_id();
  if (auto s = servers_.find(link.protocol); s != servers_.end()) s->second->close(link.session);
  link.client->fail_pending_no_connection();
}

void RpcApp::link(const Peer& peer, const std::string& key) {
  auto s = servers_.find(peer.protocol);
  if (s == servers_.end()) return;
  std::uint64_t session = s->second->open();
  // The client's requests share the peer's queue with the server's answers.
  auto sender = reply_sender(peer);
  auto client = Rpc::with_sender(*sender, clock_);
  if (auto ids = next_ids_.find(key); ids != next_ids_.end()) client->continue_ids_from(ids->second);
  links_.emplace(key, PeerLink{peer, peer.protocol, std::move(client), session});
}

bool RpcApp::take_frame(const AppEvent& event) {
  auto it = links_.find(event.peer.url());
  if (it == links_.end()) return false;
  auto value = cbor::decode(event.data, {.max_memory = kPeerFrameDecodeMemory});
  if (!value) return false;
  const cbor::Map* map = value->if_map();
  if (map == nullptr) return false;
  const PeerLink& link = it->second;
  // A map with both kinds of key counts as a request.
  if (has_key(*map, {"op", "end"})) {
    servers_.at(link.protocol)->parse_with_bulk(std::move(*value), reply_sender(link.peer), bulk_sink(link.peer),
                                                link.session);
    return true;
  }
  if (has_key(*map, {"ack", "err", "sig", "fin"})) {
    link.client->handle_frame(std::move(*value));
    return true;
  }
  return false;
}

bool RpcApp::process_event(const AppEvent& event) {
  switch (event.kind) {
    case AppEvent::Kind::PeerOnline: {
      // A peer that reports online again while linked starts over: its old
      // session and waiting calls end, and what was queued for it is dropped.
      std::string key = event.peer.url();
      forget(key);
      link(event.peer, key);
      return false;
    }
    case AppEvent::Kind::PeerOffline:
      forget(event.peer.url());
      return false;
    case AppEvent::Kind::Frame:
      return take_frame(event);
    case AppEvent::Kind::Disconnected:
    case AppEvent::Kind::Reconnected:
      for (auto& [key, box] : outboxes_) box.blocked_since.reset();
      return false;
    case AppEvent::Kind::Writable:
      // The notice names a connection: every app of that host behind it.
      for (auto& [key, box] : outboxes_) {
        if (box.peer.luid == event.luid && box.peer.ruid == event.ruid && box.peer.rhid == event.rhid) {
          box.blocked_since.reset();
        }
      }
      return false;
  }
  return false;
}

// ---- Flush -------------------------------------------------------------------

RpcApp::Outbox& RpcApp::outbox_for(const Peer& peer) {
  auto [it, made] = outboxes_.try_emplace(peer.url());
  if (made) it->second.peer = peer;
  return it->second;
}

bool RpcApp::next_stream_frame(Outbox& box) {
  for (std::size_t turns = box.streams.size(); turns > 0; --turns) {
    BulkStream stream = std::move(box.streams.front());
    box.streams.pop_front();
    // Cancelled, or its session closed: dropped without a fin of its own.
    if (!stream.reply().is_open()) continue;
    std::optional<cbor::Value> frame = stream.next_frame();
    if (!frame) {
      // Queued behind the stream's last sig frame, which the core took.
      stream.reply().close();
      continue;
    }
    box.streams.push_back(std::move(stream));
    box.in_flight = cbor::encode(*frame);
    return true;
  }
  return false;
}

bool RpcApp::send_outbox(App& app, const std::string& key, Outbox& box, Clock::time_point now) {
  int sent = 0;
  for (;;) {
    const bool queued = !box.frames.empty();
    if (!queued) {
      // Only stream frames count against the budget.
      if (sent >= kStreamBudget) return true;
      if (!box.in_flight && !next_stream_frame(box)) return false;
    }
    const Bytes& payload = queued ? box.frames.front() : *box.in_flight;
    auto outcome = Peer::try_send(app.rpc(), box.peer, payload);
    if (!outcome) {
      // A peer gone is said once, by its offline notice.
      if (!outcome.error().is_no_connection()) {
        common::logf("rpc_app: peer.send failed for {}: {}", app.peer_label(box.peer), outcome.error().message());
      }
      if (auto it = links_.find(key); it != links_.end()) it->second.client->fail_pending_no_connection();
      // The streams' requests get no fin: the peer is unreachable.
      box.frames.clear();
      box.streams.clear();
      box.in_flight.reset();
      return false;
    }
    if (*outcome == Peer::SendOutcome::Full) {
      // The payload stays where it is and goes first next time.
      box.blocked_since = now;
      return false;
    }
    if (queued) {
      box.frames.pop_front();
    } else {
      box.in_flight.reset();
      ++sent;
    }
  }
}

bool RpcApp::flush_outbound(App& app) {
  while (auto item = outbound_rx_.try_recv()) outbox_for(item->first).frames.push_back(std::move(item->second));
  while (auto item = bulk_rx_.try_recv()) outbox_for(item->first).streams.push_back(std::move(item->second));

  const Clock::time_point now = clock_->now();
  bool more = false;
  for (auto& [key, box] : outboxes_) {
    if (box.blocked_since) {
      // Held back for 2 whole seconds, or while the mark lies in the future.
      if (*box.blocked_since > now || now - *box.blocked_since < kHoldBack) continue;
      box.blocked_since.reset();
    }
    if (send_outbox(app, key, box, now)) more = true;
  }
  std::erase_if(outboxes_, [](const auto& entry) { return entry.second.empty(); });
  return more;
}

}  // namespace sdk
