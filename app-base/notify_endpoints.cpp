/*
 * Connects three RPC methods to the notification service. Each handler reads its positional
 * arguments through a tolerant parser, calls the service and then replies, so malformed input ends
 * in a default value and not in an error.
 */
#include "app-base/notify_endpoints.h"

#include <limits>

#include "sdk/rpc_server.h"

namespace app_base::notifications {

namespace cbor = common::cbor;

namespace {

// Null stands both for a non-array and for an index past the end, so callers need one check before
// testing the type.
const cbor::Value* argument(const cbor::Value& args, std::size_t index) {
  if (!args.is_array() || args.as_array().size() <= index) return nullptr;
  return &args.as_array()[index];
}

}  // namespace

std::optional<Key> viewing_argument(const cbor::Value& args) {
  const cbor::Value* key = argument(args, 0);
  if (key == nullptr || !key->is_bytes()) return std::nullopt;
  return key->as_bytes();
}

// The cast through unsigned 64 bits keeps the low 32 bits: 4294967298 gives 2, and -1 gives
// 4294967295. Integers outside the signed 64-bit range give 0 instead of being cut down.
std::uint32_t clicked_argument(const cbor::Value& args) {
  const cbor::Value* n = argument(args, 0);
  if (n == nullptr || !n->is_integer()) return 0;
  const auto value = n->as_integer();
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

std::pair<std::string, std::string> test_arguments(const cbor::Value& args, const std::string& display_name) {
  const cbor::Value* title = argument(args, 0);
  const cbor::Value* body = argument(args, 1);
  return {title != nullptr && title->is_text() ? title->as_text() : display_name,
          body != nullptr && body->is_text() ? body->as_text() : "Test notification"};
}

void register_endpoints(sdk::Server& server, std::shared_ptr<Notifications> service) {
  server.register_method("notify.viewing", [service](cbor::Value args, sdk::Reply reply) {
    service->set_viewing(viewing_argument(args));
    reply.send(cbor::Value());
  });
  server.register_method("notify.clicked", [service](cbor::Value args, sdk::Reply reply) {
    // The reply is true whether or not the number matched, as clicked returns nothing.
    service->clicked(clicked_argument(args));
    reply.send(cbor::Value(true));
  });
  server.register_method("notify.test",
                         [service, name = service->display_name()](cbor::Value args, sdk::Reply reply) {
                           auto [title, body] = test_arguments(args, name);
                           // The empty key and absent predecessor make this a standalone
                           // notification that replaces none.
                           service->show({}, std::nullopt, title, body);
                           reply.send(cbor::Value());
                         });
}

void Notifications::register_endpoints(sdk::Server& server) {
  // The qualified name is needed because the member hides the free function. The service must
  // already be owned by a shared_ptr, or shared_from_this throws.
  notifications::register_endpoints(server, shared_from_this());
}

}  // namespace app_base::notifications
