// A wait with a deadline for tests whose event has no signal of its own to
// wait on: header-only, so any test target can use it without linking more.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace common::testing {

// Waits (with a real deadline) until `done` holds; false when it never did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A short sleep, not a spin: a waiting test must leave the machine to
    // the processes it waits on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace common::testing
