// The window's `ostrel` media scheme, answered by the file store that the
// setup hook put in the managed state.
#pragma once

#include <memory>

#include "backend/files/ingest.h"
#include "shell/window.h"

namespace shell {

class ManagedState;

// Hands each request to the store's scheme on the blocking pool and returns
// at once; before the store is there, the answer is 503.
SchemeHandler media_scheme(std::shared_ptr<ManagedState> state);

// The store's answer as the window hands it to the web view, readable
// across origins by the app's pages.
ServedAsset served_media(backend::files::Response response);

}  // namespace shell
