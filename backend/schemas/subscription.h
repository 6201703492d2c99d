// A private record that its owner follows a channel.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema subscription_schema();

}  // namespace ostrel_backend::schemas
