// The key buffers keyslots' interface hands out: the common wiped buffers,
// named in this namespace so callers of the vault need not spell common's.
#pragma once

#include "common/secret.h"

namespace keyslots {

using common::crypto::Key32;
using common::crypto::Secret;
using common::crypto::SecretBytes;

}  // namespace keyslots
