// The file commands over the blob store the setup hook hands to the
// managed state, and the gate that keeps the page's `file.ingest` to what
// the user dropped on the window.
#pragma once

#include <memory>

#include "app-base/ingest_allow.h"
#include "backend/files/ingest.h"
#include "shell/commands.h"
#include "shell/managed_state.h"

namespace shell {

// Ingest through the store in `state`; "file store not available yet"
// until the setup hook has put it there.
std::shared_ptr<FileIngest> store_ingest(std::shared_ptr<ManagedState> state);

// Accepts a path only when it was dropped on the main window and not yet
// taken (each drop once), as files_ingest does.
std::shared_ptr<const backend::files::IngestGate> dropped_paths_gate(std::shared_ptr<app_base::IngestAllowSet> dropped);

}  // namespace shell
