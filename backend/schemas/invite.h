// An invitation to one invitee to join a shared context, answered by the invitee.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema invite_schema();

}  // namespace ostrel_backend::schemas
