// The serving half of document sync, and the adapter through which the
// pulling half calls one peer.
//
// register_sync_endpoints puts "signals", "document.discover",
// "document.pull" and "document.find" on the app-to-app server of the app's
// protocol. Each document request is resolved to the peer of its session
// through the session table, which the sync runner fills as peers come and
// go; the peer's `ruid` is the requester of every access check, and only
// documents stored for the peer's `luid` are served. The work runs as a task
// handed to the spawner; each request gets exactly one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "document-store/store.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"
#include "sdk/sync_protocol.h"

namespace sdk {

// Server session id -> the peer on that session.
class SyncSessionTable {
 public:
  void add(std::uint64_t session, Peer peer);
  // Forgets every session of the peer (same Peer::url).
  void remove_peer(const Peer& peer);
  void remove(std::uint64_t session);
  // A copy of the session's peer; the lock is held for the lookup only.
  std::optional<Peer> find(std::uint64_t session) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Peer> peers_;
};

// Runs one request's work off the dispatching thread.
using SyncTaskSpawner = std::function<void(std::function<void()> task)>;

struct SyncEndpointsConfig {
  std::shared_ptr<document_store::DocumentStore> store;
  std::shared_ptr<SyncSessionTable> sessions;
  // Null: the work runs on the dispatching thread.
  SyncTaskSpawner spawn;
  // The byte budget of one answer page.
  std::size_t page_budget = kSyncPageBudget;
};

// Registers the four methods on `server`, replacing earlier ones.
void register_sync_endpoints(Server& server, SyncEndpointsConfig config);

// SyncPeer over the client Rpc toward one peer (RpcApp::client).
class QuonSyncPeer final : public SyncPeer {
 public:
  static std::shared_ptr<SyncPeer> create(std::shared_ptr<Rpc> rpc, Peer peer);

  const std::string& peer_key() const override { return peer_key_; }
  const cbor::Bytes& ruid() const override { return ruid_; }
  // Rpc::call_patient: the ack's data, or the RpcError's text. A page may
  // take long through a loaded machine: the request waits past 15 seconds
  // while the peer's app still answers a "signals" request within them,
  // for at most kPatientWindows spans of 15 seconds in all.
  std::expected<cbor::Value, std::string> request(std::string_view op, cbor::Value args) override;
  static constexpr int kPatientWindows = 8;

  QuonSyncPeer(std::string peer_key, cbor::Bytes ruid, std::shared_ptr<Rpc> rpc)
      : peer_key_(std::move(peer_key)), ruid_(std::move(ruid)), rpc_(std::move(rpc)) {}

 private:
  std::string peer_key_;
  cbor::Bytes ruid_;
  std::shared_ptr<Rpc> rpc_;
};

}  // namespace sdk
