// The web UI's transfer methods, registered in this order: `transfer.add`,
// `files.heldBy`, `peer.self`, `peers.online`, `transfer.list`, then
// `transfer.retry` and `transfer.cancel`.
//
// `files.heldBy` asks peers over the network: its requests go to one worker
// thread in turn, and a request identical to one still waiting there is
// answered with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app-base/start.h"
#include "backend/transfer/state.h"
#include "common/cbor.h"
#include "sdk/clock.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::transfer {

// The rows of a `files.heldBy` answer: one per well-formed peer entry
// ({uid, hid, sid} byte strings), each asking that peer when it is online.
cbor::Array peers_held_by(TransferState& state, const std::vector<std::string>& hashes, const cbor::Array& peers,
                          const sdk::Clock& clock);

// `services` serves `peer.self` (its core connection); the clock bounds the
// wait for each peer's answer to `files.heldBy` (null: the steady clock).
void register_transfer_endpoints(sdk::Server& server, std::shared_ptr<TransferState> state,
                                 std::shared_ptr<app_base::Services> services,
                                 std::shared_ptr<const sdk::Clock> clock = nullptr);

}  // namespace ostrel_backend::transfer
