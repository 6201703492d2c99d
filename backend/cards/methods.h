// The card methods of the app RPC server: card.ensure brings an owner's
// card of one document in line with it, card.list pages the rendered cards,
// card.open resolves a card to its document and asks sync for it when this
// device lacks it.
#pragma once

#include <memory>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::shared_state {
class AppStates;
}

namespace ostrel_backend::cards {

// Registers card.ensure, card.list and card.open; each call runs as a task
// of its own. Without `states`, card.open answers a missing document with
// the pull-root addition's "shared state used before the app started".
void register_card_methods(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                           std::shared_ptr<app_base::RenderedDb> rendered, std::shared_ptr<app_base::SignalBus> bus,
                           std::shared_ptr<shared_state::AppStates> states);

}  // namespace ostrel_backend::cards
