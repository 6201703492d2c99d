// Where the shell's work runs off the window's thread: the app host's task
// pool for commands, and its blocking pool (one per process, shared with
// the backup methods) for file reads, ingests and scheme answers.
#pragma once

#include <functional>

namespace shell {

// Runs `job` on the process-wide blocking pool (started on first use).
void spawn_blocking(std::move_only_function<void()> job);

}  // namespace shell
