// The backend's way to the Quon core: one request at a time over the app's
// connection, and the RPC methods that forward a few core operations to the
// web UI, which has no connection of its own. Beside them, locale.set.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/cbor.h"

namespace core_runner::services {
struct Services;  // app_base::Services
}
namespace sdk {
class Server;
}

namespace ostrel_backend {

// Sends {op: method, args} to the core and waits (at most 15 seconds) for
// its answer, holding the connection's lock the whole time, so that core
// calls of the web UI, the notifier and the rest of the backend run one at
// a time. Gives the answer's data unchanged, or an error text: "no kernel
// attached" (nothing sent), or the connection's own text, e.g. "rpc error
// {code}: {msg}" for a refusal by the core, "request timed out after 15s",
// "disconnected from quon-core".
std::expected<common::cbor::Value, std::string> call_quon(const core_runner::services::Services& services,
                                                          std::string_view method, common::cbor::Value args);

// admin.request, identity.list, identity.get, host.get, in this order. Each
// call runs as a task; a failed core call answers 500 "{method}: {error}".
void register_core_bridge_methods(sdk::Server& server, std::shared_ptr<core_runner::services::Services> services);

// locale.set [tag]: switches the process-wide translator and answers the
// catalogue id now in force ("en" when nothing matched). Answered inside
// the dispatch.
void register_locale_method(sdk::Server& server);

}  // namespace ostrel_backend
