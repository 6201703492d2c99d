/*
 * Delivers signals by walking the app server's open requests and emitting on those whose op is
 * "signals" and whose caller is still connected. The senders to admins and to identity holders
 * share one walk, which takes the rule for who may hear as a lambda; the ones that send a name
 * then pass the same bytes to remote cores, whether or not an app was reached here. Sending to one
 * app has its own loop, which stops at the first match. The identity access check also serves the
 * presence messages.
 */
#include "core/apps/signals.h"

#include <cstring>

#include "core/state/apps_db.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"

namespace quon {

namespace {

constexpr char kSignalsOp[] = "signals";

bool is_subscription(const rpc_server_req_t* r) {
  return r->op != nullptr && std::strncmp(r->op, kSignalsOp, kRpcMaxOp) == 0;
}

// The caller's registry entry when it is still a connected app.
const quon_app_entry_t* caller(quon_core_t* core, const rpc_server_req_t* r) {
  return r->app != nullptr && quon_app_exists(core, r->app) ? r->app : nullptr;
}

bool holds_identity(quon_core_t* core, const quon_app_entry_t* app) {
  if (app->admin) return true;
  // Being admin is enough by itself; the store is asked only for other apps, and one without an
  // entry there holds nothing.
  quon_app_permission_t* p = quon_app_db_find(core, app->app_id);
  return p != nullptr && p->identity_count > 0;
}

// Emits to every open subscription whose caller passes `wanted`; the
// number reached. The next request is taken before each emit, so delivery
// cannot upset the walk.
template <typename Wanted>
int emit_to_subscriptions(quon_core_t* core, const std::uint8_t* item, std::size_t length, Wanted&& wanted) {
  if (core->app_server == nullptr) return 0;
  int reached = 0;
  rpc_server_req_t* r = core->app_server->open;
  while (r != nullptr) {
    rpc_server_req_t* next = r->next;
    if (is_subscription(r)) {
      const quon_app_entry_t* app = caller(core, r);
      if (app != nullptr && wanted(app)) {
        rpc_server_emit(r, item, length);
        // Counts subscriptions, not apps: an app with two open ones adds 2.
        ++reached;
      }
    }
    r = next;
  }
  return reached;
}

// [name] into `buf`; 0 when it does not fit.
std::size_t name_item(const char* name, std::uint8_t* buf, std::size_t size) {
  cbor_writer_t w;
  // A signal is a bare array, hence init_value instead of cbor_writer_init, which the map-shaped
  // messages use.
  cbor_writer_init_value(&w, buf, size);
  cbor_write_array_begin(&w);
  cbor_append_string_elem(&w, name);
  return cbor_writer_finish(&w);
}

void broadcast_to_cores(quon_core_t* core, const std::uint8_t* item, std::size_t length) {
  if (core->c2c_server != nullptr) rpc_server_emit_broadcast(core->c2c_server, kSignalsOp, item, length);
}

}  // namespace

int quon_core_signals(rpc_server_req_t* request, const std::uint8_t* /*args*/, std::size_t /*length*/) {
  std::uint8_t buf[300];
  std::size_t n = name_item("ok", buf, sizeof buf);
  if (n > 0) rpc_server_emit(request, buf, n);
  return 0;
}

void quon_core_signals_emit_string_admin_only(quon_core_t* core, const char* name) {
  std::uint8_t buf[1024];
  std::size_t n = name_item(name, buf, sizeof buf);
  if (n == 0) return;
  emit_to_subscriptions(core, buf, n, [](const quon_app_entry_t* app) { return app->admin != 0; });
  broadcast_to_cores(core, buf, n);
}

void quon_core_signals_emit_string_identity_holders(quon_core_t* core, const char* name) {
  std::uint8_t buf[1024];
  std::size_t n = name_item(name, buf, sizeof buf);
  if (n == 0) return;
  emit_to_subscriptions(core, buf, n, [core](const quon_app_entry_t* app) { return holds_identity(core, app); });
  broadcast_to_cores(core, buf, n);
}

void quon_core_signals_emit_string_to_app(quon_core_t* core, const std::uint8_t* app_id, const char* name) {
  std::uint8_t buf[1024];
  std::size_t n = name_item(name, buf, sizeof buf);
  if (n > 0) quon_core_signals_emit_item_to_app(core, app_id, buf, n);
}

// Both ways to 1 need a connected app: one that has left gets 0 even if its grant is still stored.
// For an admin the uid is not looked at.
int quon_core_signal_check_luid_access(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  quon_app_entry_t* entry = quon_app_get_entry(core, app_id);
  if (entry == nullptr) return 0;
  if (entry->admin) return 1;
  return quon_app_db_has_identity(core, app_id, uid);
}

int quon_core_signals_emit_item_admin_apps(quon_core_t* core, const std::uint8_t* item, std::size_t length,
                                           const quon_app_entry_t* except) {
  // The exception is compared by registry entry, so all subscriptions of that app are passed over;
  // null excludes nobody, as app is not null here.
  return emit_to_subscriptions(core, item, length,
                               [except](const quon_app_entry_t* app) { return app->admin != 0 && app != except; });
}

bool quon_core_signals_emit_item_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* item,
                                        std::size_t length) {
  if (core->app_server == nullptr) return false;
  for (rpc_server_req_t* r = core->app_server->open; r != nullptr; r = r->next) {
    if (!is_subscription(r)) continue;
    const quon_app_entry_t* app = caller(core, r);
    if (app != nullptr && std::memcmp(app->app_id, app_id, 32) == 0) {
      rpc_server_emit(r, item, length);
      // Returning right after the emit means r is not read again, so this loop needs no saved
      // next.
      return true;
    }
  }
  return false;
}

}  // namespace quon
