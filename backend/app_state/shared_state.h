// The app's own settings schema, and (beside it) the registry of every
// identity's shared state on this device.
#pragma once

#include "backend/app_state/settings.h"

namespace ostrel_backend::shared_state {

// Settings "pullRoots" (empty map; User and Host; Map) and "lending" (empty
// map; Host; Map); status "backups" (Map).
app_state::Schema schema();

}  // namespace ostrel_backend::shared_state
