// The thirteen forum methods of the backend's RPC server, in their order:
// forum.key, forum.announce, forum.follow, forum.unfollow and forum.list
// here, the posts, comments and withdrawal in posts.h, the statements in
// statements/statements.h.
#pragma once

#include <memory>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::forums {

// Called once at set-up, after ensure_indexes. `services` reach the core
// for the user's contacts.
void register_endpoints(sdk::Server& server, std::shared_ptr<document_store::DocumentStore> store,
                        std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
                        std::shared_ptr<app_base::SignalBus> bus, std::shared_ptr<app_base::Services> services);

}  // namespace ostrel_backend::forums
