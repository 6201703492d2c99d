/*
 * Wipes memory with libsodium's sodium_memzero, which the optimizer does not remove.
 */
#include "keyslots/secret.h"

#include <sodium.h>

namespace keyslots {

void wipe_memory(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

}  // namespace keyslots
