// The backend's part of the app RPC server, added after the host's generic
// methods: the notification, background, gatekeeper and locale methods, the
// document type schemas, the local tables in rendered.db, and every backend
// method in its fixed place. Methods whose bodies belong to parts of the
// backend not built yet hold their place with an answer 500
// "{method}: not available yet".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backend/files/ingest.h"
#include "document-store/schema.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend {

namespace gatekeeper {
class AskListener;
}
namespace shared_state {
class AppStates;
}

// What the registration started and the caller must keep: the gatekeeper's
// ask poller runs while its handle is held and ends on stop().
struct Registration {
  std::shared_ptr<gatekeeper::AskListener> ask_listener;
};

// The application's type schemas that exist, in registration order.
std::vector<document_store::TypeSchema> type_schemas();

// The answer of a method whose body is not built yet.
inline constexpr std::string_view kNotAvailable = "not available yet";
void register_placeholder(sdk::Server& server, std::string method);

// A per-table list method (album.list and the like) over `table`.
void register_named_method(sdk::Server& server, std::string method, std::string_view table,
                           std::shared_ptr<app_base::RenderedDb> rendered);

// Runs the registration in its fixed order on the calling thread (it blocks
// on the rendered connection's lock: never from a task). Every type schema
// the store refuses is logged ("[schema] {type} refused: {why}") and the
// registration goes on; since all of them are the application's own, any
// refusal is then reported as the error "type schema {type} refused: {why}"
// (several joined by "; "), and the ask poller is stopped again. `states`,
// when given, gets the started app first and serves appState.hosts;
// `file` and `file.ingest` keep their placeholders without `files`.
std::expected<Registration, std::string> register_app_endpoints(
    const std::shared_ptr<sdk::Server>& server, const std::shared_ptr<app_base::Services>& services,
    const std::shared_ptr<app_base::SignalBus>& bus, const std::shared_ptr<app_base::RenderedDb>& rendered,
    const std::shared_ptr<shared_state::AppStates>& states = nullptr,
    const std::shared_ptr<backend::files::AppFiles>& files = nullptr);

}  // namespace ostrel_backend
