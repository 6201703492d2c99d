// The task pool on which RPC method bodies run, so that a handler returns
// to the dispatching thread at once and requests proceed concurrently.
#pragma once

#include <functional>

namespace app_base {

// Runs `task` on the process-wide task pool (started on first use).
void spawn_task(std::move_only_function<void()> task);

// Runs `job` on the process-wide blocking pool (started on first use), for
// long file work that must not hold a task thread.
void spawn_blocking(std::move_only_function<void()> job);

}  // namespace app_base
