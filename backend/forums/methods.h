// The thirteen forum methods of the backend's RPC server, in their order:
// forum.key, forum.announce, forum.follow, forum.unfollow and forum.list
// here, the posts, comments and withdrawal in posts.h; the statements hold
// their places with an answer 500 "{method}: not available yet" until they
// are built.
#pragma once

#include <memory>

#include "app-base/signal_bus.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::forums {

// Called once at set-up, after ensure_indexes.
void register_endpoints(sdk::Server& server, std::shared_ptr<document_store::DocumentStore> store,
                        std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
                        std::shared_ptr<app_base::SignalBus> bus);

}  // namespace ostrel_backend::forums
