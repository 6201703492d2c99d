// One device's own state, a child of the identity's shared state.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema host_state_schema();

}  // namespace ostrel_backend::schemas
