// Signals to apps: short named events on the "signals" subscription that an
// app opens on the app-facing server. A signal only says that something
// changed; the app asks again. Admin apps hear everything, other apps only
// what concerns the identities they were granted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"

namespace quon {

struct quon_core_t;
struct quon_app_entry_t;

// The "signals" operation: emits ["ok"] and leaves the request open.
int quon_core_signals(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

// [name] to every "signals" subscription of an admin app, then to remote
// cores subscribed through the core-to-core server.
void quon_core_signals_emit_string_admin_only(quon_core_t* core, const char* name);
// The same for apps that are admin or hold at least one granted identity.
void quon_core_signals_emit_string_identity_holders(quon_core_t* core, const char* name);
// [name] to the oldest "signals" subscription of that app only.
void quon_core_signals_emit_string_to_app(quon_core_t* core, const std::uint8_t* app_id, const char* name);
// 1 when the app is connected and admin, or was granted the uid.
int quon_core_signal_check_luid_access(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid);

// Ready-made signal items (an encoded array): to every subscription of an
// admin app but `except` (none: every admin app; no remote cores), giving
// the number of subscriptions reached; to the oldest subscription of one
// app (false when it has none).
int quon_core_signals_emit_item_admin_apps(quon_core_t* core, const std::uint8_t* item, std::size_t length,
                                           const quon_app_entry_t* except = nullptr);
bool quon_core_signals_emit_item_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* item,
                                        std::size_t length);

}  // namespace quon
