// Nodes of their own on loopback for forum sync across processes: the
// backend's loopback nodes (a quon-core process with a headless backend
// over it and one identity, two made contacts through their cards), with
// the calls the forum tests make on them.
#pragma once

#include <string_view>

#include "backend/tests/loopback_nodes.h"
#include "document-store/store.h"

namespace ostrel_backend::forums::testing {

namespace cb = common::cbor;

class ForumNode : public ostrel_backend::testing::LoopbackNode {
 public:
  ForumNode() : LoopbackNode("ostrel-forum-nodes-test") {}

  // A call on the backend's RPC server that must succeed.
  cb::Value ok(std::string_view op, cb::Map args) {
    return client().ok(op, cb::Value(cb::Array{cb::Value(std::move(args))}));
  }
  document_store::DocumentStore& store() { return *backend->services->store; }
  app_base::SignalBus& bus() { return *backend->bus; }
};

}  // namespace ostrel_backend::forums::testing
