// The operating system's random source for keys, salts, nonces and ids.
#pragma once

#include <cstdint>
#include <span>

namespace keyslots {

// Fills `out` with getentropy, at most 256 bytes a call. A failure of the
// source ends the process with the message "OS randomness": no key may be
// made from anything weaker, and there is no fallback source.
void os_random(std::span<std::uint8_t> out);

// As os_random, but throws RandomSourceFailure instead of ending the
// process; used inside keystore worker threads, whose failures come back to
// the caller as errors.
struct RandomSourceFailure {};
void os_random_or_throw(std::span<std::uint8_t> out);

}  // namespace keyslots
