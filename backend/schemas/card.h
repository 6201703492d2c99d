// The "card" type: a compact public discovery card standing for another
// document.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema card_schema();

}  // namespace ostrel_backend::schemas
