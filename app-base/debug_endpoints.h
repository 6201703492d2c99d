// The debug methods: the web UI's document inspector looking straight into
// the document store (one document, a paged listing with child counts, a
// tree's edit history, the signature check of one version, a combined
// inspection), and, in developer mode only, a plain copy of ds.db. They only
// read; each request runs as its own task.
#pragma once

#include <memory>

#include "app-base/start.h"
#include "common/cbor.h"
#include "document-store/store.h"
#include "sdk/rpc_server.h"

namespace app_base::debug_endpoints {

// The variable that turns developer mode on when it reads "1".
inline constexpr const char* kDeveloperModeVariable = "QUON_DEVELOPER_MODE";

// Whether developer mode is on; the environment is read on the first call
// only, so a page cannot change it while the app runs.
bool developer_mode();

// Registers, in this order: debug.ds.export_plain (only with
// `plain_export`: it writes every document in clear), debug.ds.get,
// debug.ds.list, debug.document.inspect, debug.document.edits,
// debug.document.verify.
void register_on(sdk::Server& server, std::shared_ptr<Services> services, bool plain_export);

// The history view {"original", "states", "edits", "editCount"} of a tree,
// newest edit first, as debug.document.edits answers it.
common::cbor::Value versions_to_cbor(const document_store::TreeHistory& history);

}  // namespace app_base::debug_endpoints
