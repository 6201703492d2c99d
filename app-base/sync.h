// Document sync in the app host: starts the sync runner over the app's
// services, reports stopped trees on the signal bus ("sync.error" for each
// stop, "sync.stopped" with the whole list whenever it changes), pulls at
// once on the in-process signal "sync.trigger_pull" [luid bytes], pulls the
// stopped trees again when the core's "identity" signal says that its
// identities, signers or contacts changed, and answers the web UI's
// "sync.stopped" with the list last signalled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/signal_bus.h"
#include "common/cbor.h"
#include "core-runner/services.h"
#include "sdk/rpc_server.h"
#include "sdk/sync.h"
#include "sdk/sync_runner.h"

namespace app_base {

// {"kind": "unknownSigner", "luid", "root", "peer", "uid", "signerId"|null}
cbor::Value sync_error_value(const sdk::StopReport& report);
// [{"luid", "root", "peer", "uid", "signerId"|null} ...] in the list's order.
cbor::Value stopped_list_value(const std::vector<sdk::StopReport>& list);

// Starts sync for `protocol`; nothing when the services hold no core
// connection. Unset reporters default to the bus signals above; an unset
// runtime to the runner's own task pool.
std::optional<sdk::SyncRunner> start_sync(const core_runner::services::Services& services,
                                          std::shared_ptr<SignalBus> bus, const std::string& protocol,
                                          sdk::SyncOptions options);

// The method "sync.stopped" on the app's own server, answering the list of
// the most recent "sync.stopped" signal ([] before any).
void register_stopped_endpoint(sdk::Server& server, SignalBus& bus);

}  // namespace app_base
