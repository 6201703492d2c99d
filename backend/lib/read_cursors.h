// Per-identity read cursors of discussions: readCursor.list, readCursor.get
// and readCursor.mark over the flat readCursor table that the render
// handler keeps, with the marks this process made itself kept in memory so
// that a second mark finds a cursor whose row has not been rendered yet.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app-base/signal_bus.h"
#include "common/cbor.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::read_cursors {

// (hex uid, hex discussionHash) -> (cursor hash, lastReadTime), for the
// life of the process. Marks take its mutex before the rendered
// connection's lock and hold it until they answer.
struct RecentMarks {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<common::cbor::Bytes, std::int64_t>> marks;
};

// Registers readCursor.list, readCursor.get and readCursor.mark, in this
// order; each call is a task of the task pool.
void register_endpoints(sdk::Server& server, std::shared_ptr<document_store::render_sqlite::RenderedDb> db,
                        std::shared_ptr<document_store::DocumentStore> store,
                        std::shared_ptr<app_base::SignalBus> bus);

}  // namespace ostrel_backend::read_cursors
