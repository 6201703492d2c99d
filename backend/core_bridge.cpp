/*
 * Carries requests from the web UI to the core over the single connection held in the shared
 * services. Each forwarded method is registered with a reader that checks the arguments and shapes
 * what is sent: a refusal is answered 400 at once, while accepted arguments move into a task that
 * makes the blocking call and answers with the core's data or a 500. The tasks queue on the mutex
 * in call_quon, so a slow core call holds up those behind it. locale.set needs no core.
 */
#include "backend/core_bridge.h"

#include <mutex>
#include <utility>

#include "app-base/start.h"
#include "app-base/tasks.h"
#include "i18n/i18n.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend {

namespace cbor = common::cbor;

std::expected<cbor::Value, std::string> call_quon(const app_base::Services& services, std::string_view method,
                                                  cbor::Value args) {
  if (!services.app) return std::unexpected("no kernel attached");
  std::lock_guard lock(services.app->mutex);
  // The holder can exist while its connection does not, so the inner pointer is tested too, under
  // the lock that also covers the call.
  if (!services.app->app) return std::unexpected("no kernel attached");
  auto answer = services.app->app->rpc().call(method, std::move(args));
  if (!answer) return std::unexpected(answer.error().message());
  return std::move(*answer);
}

namespace {

// What a forwarded method sends to the core, or the 400 text of arguments
// it cannot read.
using Forward = std::expected<cbor::Value, std::string>;
using ArgsReader = Forward (*)(const cbor::Value& args);

Forward whole_array_with_kind(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected("args must be array");
  // Only the kind is checked; the array goes on whole, so ["x", 5] reaches the core as it came.
  if (list->empty() || !list->front().is_text()) return std::unexpected("expected [kind: string, access?]");
  return args;
}

Forward first_uid(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected("args must be array");
  if (list->empty() || !list->front().is_bytes()) return std::unexpected("expected [uid: bytes]");
  // Rebuilt with the uid alone: [uid, 7] is sent as [uid]. The uid's length is not checked here.
  return cbor::Value(cbor::Array{list->front()});
}

Forward nothing(const cbor::Value&) { return cbor::Value(cbor::Array{}); }

// The method forwards to the core operation of the same name. Bad arguments
// are answered inside the dispatch; the core call, which blocks, runs as a
// task.
void register_forward(sdk::Server& server, std::string_view method, ArgsReader read,
                      std::shared_ptr<app_base::Services> services) {
  server.register_method(std::string(method), [method = std::string(method), read, services = std::move(services)](
                                                  cbor::Value args, sdk::Reply reply) {
    Forward sent = read(args);
    if (!sent) {
      reply.error_msg(400, sent.error());
      return;
    }
    // The task owns its arguments, the reply and a share of the services, so nothing it uses
    // depends on the handler, which has returned by then.
    app_base::spawn_task([method, services, sent = std::move(*sent), reply = std::move(reply)]() mutable {
      auto answer = call_quon(*services, method, std::move(sent));
      if (answer) {
        reply.send(std::move(*answer));
      } else {
        reply.error_msg(500, method + ": " + answer.error());
      }
    });
  });
}

}  // namespace

void register_core_bridge_methods(sdk::Server& server, std::shared_ptr<app_base::Services> services) {
  register_forward(server, "admin.request", whole_array_with_kind, services);
  register_forward(server, "identity.list", nothing, services);
  register_forward(server, "identity.get", first_uid, services);
  register_forward(server, "host.get", nothing, std::move(services));
}

void register_locale_method(sdk::Server& server) {
  server.register_method("locale.set", [](cbor::Value args, sdk::Reply reply) {
    const cbor::Array* list = args.if_array();
    if (list == nullptr || list->empty() || !list->front().is_text()) {
      reply.error_msg(400, "locale.set([tag])");
      return;
    }
    i18n::set_locale(list->front().as_text());
    reply.send(cbor::Value(i18n::locale()));
  });
}

}  // namespace ostrel_backend
