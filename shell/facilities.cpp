/*
 * Runs the window, application and event commands a page may call, and keeps the event listeners
 * of the pages. run_facility finds the command's handler in a fixed table, and the handler returns
 * either a JSON value or an error text, which run_facility passes to the resolver. Handlers read
 * their arguments through argument() and their window through calling_window(), so refusals are
 * worded alike. Event commands end in the EventHub, where listen gives out the id that unlisten
 * needs and emit sends to the matching channels under that id.
 */
#include "shell/facilities.h"

#include <vector>

#include <fmt/format.h>

#include "app-base/rpc_bridge.h"

namespace shell {

namespace {

using Answer = std::expected<Json, std::string>;
using Handler = Answer (*)(const FacilityEnv&, Invocation&);

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid argument `{}` for command {}: {}", key, command, why);
}

// The named argument `key` of a JSON object body; null when absent.
std::expected<Json, std::string> argument(const Invocation& inv, std::string_view key) {
  if (inv.body.kind != app_base::CommandBody::Kind::Json) {
    return std::unexpected(argument_error(inv.command, key, "the body is raw bytes, not named arguments"));
  }
  // Parsing without exceptions: malformed text comes back as a discarded value, which the next
  // check turns into an error answer.
  Json body = Json::parse(inv.body.json, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(argument_error(inv.command, key, "the body is not an object of named arguments"));
  }
  auto it = body.find(key);
  return it == body.end() ? Json() : *it;
}

std::expected<std::string, std::string> event_name(const Invocation& inv) {
  auto event = argument(inv, "event");
  if (!event) return std::unexpected(event.error());
  if (event->is_null()) return std::unexpected(argument_error(inv.command, "event", "missing required key"));
  if (!event->is_string() || event->get_ref<const std::string&>().empty()) {
    return std::unexpected(argument_error(inv.command, "event", "expected a non-empty text"));
  }
  return event->get<std::string>();
}

std::expected<WindowControl*, std::string> calling_window(const FacilityEnv& env, const Invocation& inv) {
  // An unset lookup function and an unknown label end alike, with "not found". On success the
  // pointer is never null, so handlers use it unchecked.
  WindowControl* w = env.window ? env.window(inv.label) : nullptr;
  if (w == nullptr) return std::unexpected(fmt::format("{}: window {} not found", inv.command, inv.label));
  return w;
}

Answer start_dragging(const FacilityEnv& env, Invocation& inv) {
  auto w = calling_window(env, inv);
  if (!w) return std::unexpected(w.error());
  if (auto started = (*w)->start_dragging(); !started) {
    return std::unexpected(fmt::format("{}: {}", inv.command, started.error()));
  }
  // A null pointer becomes JSON null here: the command succeeded and has nothing to tell.
  return nullptr;
}

Answer minimize(const FacilityEnv& env, Invocation& inv) {
  auto w = calling_window(env, inv);
  if (!w) return std::unexpected(w.error());
  (*w)->minimize();
  return nullptr;
}

Answer toggle_maximize(const FacilityEnv& env, Invocation& inv) {
  auto w = calling_window(env, inv);
  if (!w) return std::unexpected(w.error());
  (*w)->toggle_maximize();
  return nullptr;
}

Answer is_maximized(const FacilityEnv& env, Invocation& inv) {
  auto w = calling_window(env, inv);
  if (!w) return std::unexpected(w.error());
  return (*w)->is_maximized();
}

// Answered here; the window closes after the answer.
Answer close(const FacilityEnv& env, Invocation& inv) {
  auto w = calling_window(env, inv);
  if (!w) return std::unexpected(w.error());
  inv.resolver->resolve(nullptr);
  (*w)->close();
  return nullptr;
}

Answer app_name(const FacilityEnv& env, Invocation&) { return env.app_name; }
Answer app_version(const FacilityEnv& env, Invocation&) { return env.app_version; }
Answer app_identifier(const FacilityEnv& env, Invocation&) { return env.app_identifier; }

Answer listen(const FacilityEnv& env, Invocation& inv) {
  auto event = event_name(inv);
  if (!event) return std::unexpected(event.error());
  auto handler = argument(inv, "handler");
  if (!handler) return std::unexpected(handler.error());
  if (handler->is_null()) return std::unexpected(argument_error(inv.command, "handler", "missing required key"));
  // Only the kind of value is checked here; make_channel decides what the reference means.
  if (!handler->is_number_integer() && !handler->is_string()) {
    return std::unexpected(argument_error(inv.command, "handler", "expected a channel reference"));
  }
  // Made before the listener is registered, so a reference that yields no channel leaves no entry
  // in the hub.
  auto channel = env.make_channel ? env.make_channel(inv.label, *handler) : nullptr;
  if (!channel) return std::unexpected(fmt::format("{}: window {} not found", inv.command, inv.label));
  // The answer is the new listener's id, which the page must give back as "eventId" to stop
  // listening.
  return env.events->listen(inv.label, *event, std::move(channel));
}

Answer unlisten(const FacilityEnv& env, Invocation& inv) {
  auto event = event_name(inv);
  if (!event) return std::unexpected(event.error());
  auto id = argument(inv, "eventId");
  if (!id) return std::unexpected(id.error());
  if (id->is_null()) return std::unexpected(argument_error(inv.command, "eventId", "missing required key"));
  // The JSON parser marks non-negative whole numbers as unsigned, so 3 passes while -1, 3.0 and
  // "3" are refused.
  if (!id->is_number_unsigned()) return std::unexpected(argument_error(inv.command, "eventId", "expected a listener id"));
  // A listener that is gone already is no error: the page's wish holds.
  env.events->unlisten(inv.label, *event, id->get<std::uint64_t>());
  return nullptr;
}

Answer emit(const FacilityEnv& env, Invocation& inv) {
  auto event = event_name(inv);
  if (!event) return std::unexpected(event.error());
  auto payload = argument(inv, "payload");
  if (!payload) return std::unexpected(payload.error());
  // A missing payload reaches the listeners as null. The number of listeners reached is not told
  // to the page.
  env.events->emit(*event, *payload);
  return nullptr;
}

// Built on the first call and kept for the whole run. The string_view keys are sound because they
// refer to string literals.
const std::map<std::string_view, Handler>& handlers() {
  static const std::map<std::string_view, Handler> kHandlers = {
      {"plugin:window|start_dragging", start_dragging},
      {"plugin:window|minimize", minimize},
      {"plugin:window|toggle_maximize", toggle_maximize},
      {"plugin:window|is_maximized", is_maximized},
      {"plugin:window|close", close},
      {"plugin:app|name", app_name},
      {"plugin:app|version", app_version},
      {"plugin:app|identifier", app_identifier},
      {"plugin:event|listen", listen},
      {"plugin:event|unlisten", unlisten},
      {"plugin:event|emit", emit},
  };
  return kHandlers;
}

}  // namespace

std::uint64_t EventHub::listen(const std::string& label, const std::string& event,
                               std::shared_ptr<app_base::PageChannel> channel) {
  std::lock_guard lock(mutex_);
  // Ids only go up and are not used again after a listener goes, so an old id cannot hit a newer
  // listener.
  const std::uint64_t id = next_++;
  listeners_.emplace(id, Listener{label, event, std::move(channel)});
  return id;
}

bool EventHub::unlisten(const std::string& label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  // The id alone is not enough: if "main" listens under id 5, a call from another window, or for
  // another event, returns false and the listener stays.
  if (it == listeners_.end() || it->second.label != label || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

std::size_t EventHub::emit(const std::string& event, const Json& payload) {
  // The matching channels are copied under the lock and sent to without it, so a send can neither
  // hold up other calls to the hub nor deadlock by calling back into it. The shared pointers keep
  // the channels alive meanwhile. A listener removed during the sending may therefore still get
  // this event, and one added then does not.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<app_base::PageChannel>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) {
      if (l.event == event) targets.emplace_back(id, l.channel);
    }
  }
  std::size_t reached = 0;
  std::vector<std::uint64_t> gone;
  for (const auto& [id, channel] : targets) {
    // Built anew for each listener because the text carries that listener's id. With the `replace`
    // handler, bytes that are not UTF-8 become U+FFFD; the default handler would throw.
    const std::string text =
        Json{{"event", event}, {"id", id}, {"payload", payload}}.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (channel->send_raw(bytes)) {
      ++reached;
    } else {
      gone.push_back(id);
    }
  }
  std::lock_guard lock(mutex_);
  // Erasing by id does nothing if the listener was removed in the meantime, so the lock may be let
  // go between the copy and this step.
  for (std::uint64_t id : gone) listeners_.erase(id);
  return reached;
}

void run_facility(const FacilityEnv& env, Invocation inv) {
  const auto& table = handlers();
  const auto handler = table.find(inv.command);
  // Commands outside the table are answered too, so the page's call does not stay pending.
  if (handler == table.end()) return inv.resolver->reject(not_supported_text(inv.command));
  auto answer = handler->second(env, inv);
  if (answer) {
    inv.resolver->resolve(std::move(*answer));
  } else {
    inv.resolver->reject(std::move(answer.error()));
  }
}

std::string not_supported_text(std::string_view command) { return fmt::format("command {} not supported", command); }

}  // namespace shell
