// The schema methods: the registered document types as the web UI sees
// them (labels in every language, fields and their kinds, write rules, the
// actions and sharing options to offer). They only read the store's
// in-memory registry, so they answer within the call.
#pragma once

#include <memory>

#include "app-base/start.h"
#include "common/cbor.h"
#include "document-store/schema.h"
#include "sdk/rpc_server.h"

namespace app_base::schema_endpoints {

// Registers, in this order: schema.list, schema.get, schema.capabilities,
// schema.writeRules, schema.allCapabilities.
void register_on(sdk::Server& server, std::shared_ptr<Services> services);

// {"type", "meta", "fields"}: the answer of schema.get.
common::cbor::Value schema_view(const document_store::TypeSchema& schema);
// {"type", "meta", "fields", "actions", "share"?}: the answer of schema.capabilities.
common::cbor::Value capabilities_view(const document_store::TypeCapabilities& caps);

}  // namespace app_base::schema_endpoints
