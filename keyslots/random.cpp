/*
 * Fills buffers from getentropy and offers two ways to fail, ending the process or throwing.
 */
#include "keyslots/random.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "keyslots/secret.h"

namespace keyslots {

namespace {

bool fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getentropy refuses more than 256 bytes per call, so 600 bytes take calls of 256, 256 and 88;
    // an empty span makes no call and succeeds.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  if (!fill(out)) {
    std::fputs("OS randomness\n", stderr);
    std::abort();
  }
}

void os_random_or_throw(std::span<std::uint8_t> out) {
  if (!fill(out)) throw RandomSourceFailure{};
}

}  // namespace keyslots
