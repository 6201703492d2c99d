/*
 * Joins the sync runner to the signal bus and the web UI. A stop report leaves the runner through
 * a reporter callback, becomes a CBOR map and goes out as a bus signal; the other way, one bus
 * listener turns signals into calls on the runner's controller. The endpoint reads a cell that its
 * own bus listener fills, so it answers without asking the runner.
 */
#include "app-base/sync.h"

#include <mutex>
#include <utility>

namespace app_base {

namespace {

cbor::Value bytes(const cbor::Bytes& b) { return cbor::Value(b); }

// An absent signer id becomes null, so the map has the same five keys for either kind of report.
cbor::Map stop_entries(const sdk::StopReport& r) {
  return cbor::Map{{"luid", bytes(r.luid)},
                   {"root", cbor::Value(cbor::Bytes(r.root.bytes().begin(), r.root.bytes().end()))},
                   {"peer", cbor::Value(r.peer)},
                   {"uid", bytes(r.uid)},
                   {"signerId", r.signer_id ? bytes(*r.signer_id) : cbor::Value()}};
}

}  // namespace

cbor::Value sync_error_value(const sdk::StopReport& report) {
  cbor::Map m{{"kind", cbor::Value("unknownSigner")}};
  for (auto& entry : stop_entries(report)) m.push_back(std::move(entry));
  return cbor::Value(std::move(m));
}

cbor::Value stopped_list_value(const std::vector<sdk::StopReport>& list) {
  cbor::Array items;
  for (const sdk::StopReport& r : list) items.emplace_back(stop_entries(r));
  return cbor::Value(std::move(items));
}

std::optional<sdk::SyncRunner> start_sync(const core_runner::services::Services& services,
                                          std::shared_ptr<SignalBus> bus, const std::string& protocol,
                                          sdk::SyncOptions options) {
  if (!services.app) return std::nullopt;
  {
    // The holder can exist with no app in it, so both are checked. The lock ends with this block,
    // before the runner is handed the same shared app.
    std::lock_guard lock(services.app->mutex);
    if (!services.app->app) return std::nullopt;
  }
  // The bus keeps the controller (through the trigger listener below), so
  // the reporters must not keep the bus.
  std::weak_ptr<SignalBus> weak_bus = bus;
  if (!options.on_report) {
    options.on_report = [weak_bus](const sdk::StopReport& r) {
      if (auto b = weak_bus.lock()) b->emit("sync.error", cbor::Array{sync_error_value(r)});
    };
  }
  // A caller's own callback replaces the signal, and the stopped endpoint then sees just what that
  // caller emits.
  if (!options.on_stopped_changed) {
    options.on_stopped_changed = [weak_bus](const std::vector<sdk::StopReport>& list) {
      if (auto b = weak_bus.lock()) b->emit("sync.stopped", cbor::Array{stopped_list_value(list)});
    };
  }
  sdk::SyncRunner runner = sdk::sync_runner::start(services.app, protocol, services.store, std::move(options));
  bus->add_listener([controller = runner.controller](std::string_view name, std::span<const cbor::Value> args) {
    // The core's identities, signers or contacts changed: a signer that
    // stopped a tree may be known now.
    if (name == "identity") {
      controller->retry_stopped();
      return;
    }
    // A signal without a leading bytes argument is ignored; further arguments are not looked at.
    if (name != "sync.trigger_pull" || args.empty() || !args[0].is_bytes()) return;
    controller->trigger_pull(args[0].as_bytes());
  });
  return runner;
}

void register_stopped_endpoint(sdk::Server& server, SignalBus& bus) {
  struct Cell {
    std::mutex mutex;
    cbor::Value list = cbor::Value(cbor::Array{});
  };
  auto cell = std::make_shared<Cell>();
  bus.add_listener([cell](std::string_view name, std::span<const cbor::Value> args) {
    if (name != "sync.stopped" || args.empty()) return;
    std::lock_guard lock(cell->mutex);
    cell->list = args[0];
  });
  server.register_method("sync.stopped", [cell](cbor::Value, sdk::Reply reply) {
    cbor::Value list;
    {
      // Copied under the lock and sent after it, so a slow reply does not hold up the listener.
      std::lock_guard lock(cell->mutex);
      list = cell->list;
    }
    reply.send(std::move(list));
  });
}

}  // namespace app_base
