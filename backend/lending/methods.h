// The lending methods of the app RPC server: on the lender's side
// `lending.list`, `lending.set` and `lending.remove` read, set and withdraw
// the grants of one of the user's identities; on the borrower's side
// `storage.lenders` lists the online contact devices that lend it storage.
// `online_lenders` and `find_lender` find those devices for the backups kept
// at lenders too.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backend/files/blob_store.h"
#include "backend/lending/lending.h"
#include "backend/transfer/state.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::lending {

// One contact device that answered `store.info`.
struct Lender {
  cb::Bytes uid;
  cb::Bytes hid;
  std::shared_ptr<sdk::Rpc> client;
  std::uint64_t quota = 0;
  std::uint64_t used = 0;
};

// What a lender's `store.info` answer says: `quota` and `used`, each when it
// is an integer of 0 ... 2^64 - 1, else 0; an answer that is no map says
// 0 and 0.
struct LenderUsage {
  std::uint64_t quota = 0;
  std::uint64_t used = 0;
  bool operator==(const LenderUsage&) const = default;
};
LenderUsage read_lender_usage(const cb::Value& answer);

// Asks each online device once (by identity and host), one after another;
// those that refuse or do not answer are left out. Blocks on the network.
std::vector<Lender> online_lenders(const transfer::TransferState& state);
// The lender (uid, hid), asked anew: 404 "that contact is not online, or
// does not lend storage to you".
std::expected<Lender, LendError> find_lender(const transfer::TransferState& state, std::span<const std::uint8_t> uid,
                                             std::span<const std::uint8_t> hid);

struct EndpointsConfig {
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<Lending> lending;
  std::shared_ptr<transfer::TransferState> transfer;
  std::shared_ptr<const backend::files::BlobStore> files;
  // Paces the progress of backup transfers and bounds their waits (null:
  // the steady clock).
  std::shared_ptr<const sdk::Clock> clock;
};

// Registers `lending.list`, `lending.set`, `lending.remove`,
// `storage.lenders`, then the backups kept at lenders, in that order.
void register_endpoints(sdk::Server& server, EndpointsConfig config);

}  // namespace ostrel_backend::lending
