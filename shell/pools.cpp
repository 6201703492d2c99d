/*
 * Forwards the shell's blocking jobs to the pool in app_base.
 */
#include "shell/pools.h"

#include "app-base/tasks.h"

namespace shell {

void spawn_blocking(std::move_only_function<void()> job) { app_base::spawn_blocking(std::move(job)); }

}  // namespace shell
