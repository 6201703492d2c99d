/*
 * Answers two RPC methods with one fixed map, built afresh for each reply; the flag in a
 * stayConnected request reaches the log but never alters the answer.
 */
#include "backend/background.h"

#include "common/cbor.h"
#include "common/log.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend {

namespace {

namespace cbor = common::cbor;

cbor::Value background_reply() { return cbor::Value(cbor::Map{{"supported", false}, {"active", false}}); }

// The checks run left to right, so front() is reached only on a non-empty array.
bool requested_flag(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  return list != nullptr && !list->empty() && list->front().is_bool() && list->front().as_bool();
}

}  // namespace

void register_background_methods(sdk::Server& server) {
  server.register_method("background.stayConnected", [](cbor::Value args, sdk::Reply reply) {
    common::logf("[background] stayConnected({}) requested", requested_flag(args));
    reply.send(background_reply());
  });
  server.register_method("background.status",
                         [](cbor::Value, sdk::Reply reply) { reply.send(background_reply()); });
}

}  // namespace ostrel_backend
