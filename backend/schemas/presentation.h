// The presentation: a canvas-style slideshow with members holding the roles
// admin and member, canvas settings, an overview position and its slides.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema presentation_schema();

}  // namespace ostrel_backend::schemas
