// The one shared state of an identity in the app, on all its devices.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema app_state_schema();

}  // namespace ostrel_backend::schemas
