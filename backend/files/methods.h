// The app RPC methods `file` (what is known of a stored file) and
// `file.ingest` (store a file from a path), over the application's file
// services.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "backend/files/ingest.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace backend::files {

// null, booleans, integers (unsigned ones past the signed range as
// floats), floats, text, arrays in order, objects as maps in ascending
// byte order of their keys.
common::cbor::Value json_value_to_cbor(const nlohmann::json& value);

// Registers (or replaces) `file` and `file.ingest`. Their bodies run on the
// task pool: an ingest reads the whole file.
void register_file_methods(sdk::Server& server, std::shared_ptr<AppFiles> app);

}  // namespace backend::files
