// How far its owner has read a discussion, shared between the owner's devices.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema read_cursor_schema();

}  // namespace ostrel_backend::schemas
