// The generic document and trash methods: the web UI's direct access to the
// document store. Each request runs as its own task; a successful write is
// announced on the signal bus before the reply goes out, so that listeners
// (the transfer service telling peers) hear of it no later than the page.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"
#include "sdk/rpc_server.h"

namespace app_base::ds_endpoints {

// Registers, in this order: document.add, document.edit, document.save,
// document.delete, document.get, document.purge, trash.list, trash.restore.
void register_on(sdk::Server& server, std::shared_ptr<Services> services, std::shared_ptr<SignalBus> bus);

// Argument readers: the value, or the text of a 400 answer.

// The word for a value's kind in error texts: "integer", "bytes", "float",
// "text", "bool", "null", "other" (tagged and simple values), "array", "map".
std::string_view kind_word(const common::cbor::Value& value);
// The byte string at position `i`.
std::expected<common::cbor::Bytes, std::string> arg_bytes(const common::cbor::Value& args, std::size_t i);
// The 32-byte hash at position `i`.
std::expected<document_store::Hash, std::string> arg_hash(const common::cbor::Value& args, std::size_t i);
// The document (a map) at position 2.
std::expected<document_store::Document, std::string> arg_document(const common::cbor::Value& args);
// The hash at position 0, as 32 bytes or as 64 hexadecimal characters.
std::expected<document_store::Hash, std::string> arg_hash_or_hex(const common::cbor::Value& args);

}  // namespace app_base::ds_endpoints
