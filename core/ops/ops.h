// ops/: the operations apps call, one file per family (admin, contact,
// host, identity, net), and the table that names all 72 of them on the
// app-facing server "core-from-app".
#pragma once

#include "core/base/rpc.h"

namespace quon {

struct quon_core_t;

// Creates the server, names it and registers the 72 operations in their
// order. Also routes the base parts' admin-only signals to the signals
// part when nothing else was linked for them.
int quon_core_app_rpc_init(quon_core_t* core);

// The operation table in registration order (also the `methods` order).
const rpc_handler_t* quon_app_rpc_table();

}  // namespace quon
