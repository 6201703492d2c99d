#include "sdk/sync_endpoints.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "sdk/sync_discovery.h"

namespace sdk {

// ---- Session table ---------------------------------------------------------------

void SyncSessionTable::add(std::uint64_t session, Peer peer) {
  std::lock_guard lock(mutex_);
  peers_.insert_or_assign(session, std::move(peer));
}

void SyncSessionTable::remove_peer(const Peer& peer) {
  const std::string key = peer.url();
  std::lock_guard lock(mutex_);
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.url() == key; });
}

void SyncSessionTable::remove(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  peers_.erase(session);
}

std::optional<Peer> SyncSessionTable::find(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(session);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// ---- Handlers --------------------------------------------------------------------

namespace {

using document_store::DocumentStore;
using document_store::Filter;
using document_store::LogEntry;

using Config = std::shared_ptr<const SyncEndpointsConfig>;
// The work of one request, given the peer of its session.
using PeerWork = void (*)(const SyncEndpointsConfig& config, const Peer& peer, cbor::Value args, Reply& reply);

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  return document_store::bytes_to_lower_hex(bytes.first(std::min(count, bytes.size())));
}

std::vector<SyncItem> to_items(const std::vector<LogEntry>& entries) {
  std::vector<SyncItem> items;
  items.reserve(entries.size());
  for (const LogEntry& entry : entries) items.push_back(DocumentStore::change_to_sync_item(entry));
  return items;
}

// Answers with the first page of `items`; returns how many it holds.
std::size_t send_page(const SyncEndpointsConfig& config, Reply& reply, const std::vector<SyncItem>& items) {
  cbor::Value page = encode_sync_page(items, config.page_budget);
  const std::size_t count = page.is_array() ? page.as_array().size() : 0;
  reply.send(std::move(page));
  return count;
}

void discover(const SyncEndpointsConfig& config, const Peer& peer, cbor::Value args, Reply& reply) {
  DiscoverArgs parsed = parse_discover_args(args);
  cbor::Value page = discover_page(*config.store, peer.ruid, peer.luid, parsed.types, parsed.since, config.page_budget);
  const std::size_t sent = page.is_array() ? page.as_array().size() : 0;
  reply.send(std::move(page));
  if (sync_trace_enabled()) {
    common::logf("[sync] discover from {} since={} → {} items", hex_prefix(peer.ruid, 8), parsed.since, sent);
  }
}

void pull(const SyncEndpointsConfig& config, const Peer& peer, cbor::Value args, Reply& reply) {
  auto parsed = parse_pull_args(args);
  if (!parsed) {
    reply.error_msg(parsed.error().code, parsed.error().msg);
    return;
  }
  std::optional<std::string_view> type;
  if (parsed->type) type = *parsed->type;
  std::optional<std::size_t> limit;
  if (parsed->limit) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*parsed->limit, SIZE_MAX));
  // A store failure answers like an empty tree.
  auto entries = config.store->changes_for_peer(peer.ruid, parsed->root, parsed->since, peer.luid, type, limit);
  const std::size_t sent = send_page(config, reply, to_items(entries.value_or(std::vector<LogEntry>{})));
  if (sent > 0 && sync_trace_enabled()) {
    common::logf("[sync] pull root={} since={} → {} items", parsed->root.to_hex().substr(0, 12), parsed->since, sent);
  }
}

// The log after `since` of the first document of the type and uid that is
// stored for the peer's identity and readable by it; empty on any failure.
std::vector<LogEntry> find_entries(const DocumentStore& store, const Peer& peer, const FindArgs& args) {
  auto found = store.find(Filter().eq("_type", args.type).eq("uid", cbor::Value(args.uid)));
  if (!found) return {};
  auto ctx = store.share_context(peer.ruid);
  if (!ctx) return {};
  for (const auto& [hash, stored] : *found) {
    if (stored.luid != peer.luid || !document_store::can_access(peer.ruid, hash, stored.doc, *ctx)) continue;
    return store.changes_for_root_since(hash, args.since).value_or(std::vector<LogEntry>{});
  }
  return {};
}

void find(const SyncEndpointsConfig& config, const Peer& peer, cbor::Value args, Reply& reply) {
  auto parsed = parse_find_args(args);
  if (!parsed) {
    reply.error_msg(parsed.error().code, parsed.error().msg);
    return;
  }
  send_page(config, reply, to_items(find_entries(*config.store, peer, *parsed)));
}

// Resolves the request's session to its peer, then does the work, as one
// task. The peer is the requester: nothing in the args can name another.
MethodHandler on_peer(Config config, PeerWork work, bool log_unknown) {
  return [config = std::move(config), work, log_unknown](cbor::Value args, Reply reply) {
    // The spawner takes a copyable task; the reply goes along in a box.
    auto boxed = std::make_shared<Reply>(std::move(reply));
    auto task = [config, work, log_unknown, args = std::move(args), boxed]() mutable {
      std::optional<Peer> peer = config->sessions ? config->sessions->find(boxed->session()) : std::nullopt;
      if (!peer) {
        if (log_unknown) common::logf("[sync] discover: unknown session {}", boxed->session());
        boxed->error_msg(kUnknownSessionCode, kUnknownSessionText);
        return;
      }
      work(*config, *peer, std::move(args), *boxed);
    };
    if (config->spawn) {
      config->spawn(std::move(task));
    } else {
      task();
    }
  };
}

void handle_signals(cbor::Value, Reply reply) {
  // Left open: the server's signals follow on this request.
  reply.emit(cbor::Value(cbor::Array{cbor::Value("ok")}));
}

}  // namespace

void register_sync_endpoints(Server& server, SyncEndpointsConfig config) {
  auto shared = std::make_shared<const SyncEndpointsConfig>(std::move(config));
  server.register_method(std::string(kSignalsMethod), handle_signals);
  server.register_method(std::string(kDiscoverMethod), on_peer(shared, discover, true));
  server.register_method(std::string(kPullMethod), on_peer(shared, pull, false));
  server.register_method(std::string(kFindMethod), on_peer(shared, find, false));
}

// ---- Peer adapter ---------------------------------------------------------------

std::shared_ptr<SyncPeer> QuonSyncPeer::create(std::shared_ptr<Rpc> rpc, Peer peer) {
  return std::make_shared<QuonSyncPeer>(peer.url(), std::move(peer.ruid), std::move(rpc));
}

namespace {

// Whether the peer's app still takes requests: its "signals" stream answers
// at once. Its answer travels behind what the peer sent before it, so a
// page still on its way arrives first.
bool peer_answers(Rpc& rpc) {
  auto probe = rpc.subscribe(kSignalsMethod, cbor::Value(cbor::Array{}));
  if (!probe) return false;
  const Subscription::Event event = probe->next_until(rpc.clock(), rpc.clock().now() + Rpc::kCallTimeout);
  return event.kind == Subscription::Event::Kind::Item || event.kind == Subscription::Event::Kind::Failed;
}

}  // namespace

std::expected<cbor::Value, std::string> QuonSyncPeer::request(std::string_view op, cbor::Value args) {
  if (!rpc_) return std::unexpected(RpcError::disconnected().message());
  auto reply = rpc_->call_patient(op, std::move(args), [rpc = rpc_] { return peer_answers(*rpc); }, kPatientWindows);
  if (!reply) return std::unexpected(reply.error().message());
  return std::move(*reply);
}

}  // namespace sdk
