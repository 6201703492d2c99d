// Where a platform app keeps its files and how it reaches the Quon core:
// the state directory, the default path of the core's app socket, the
// app's vault, and an immediate exit. The core running inside the process
// (argument list, kernel thread, in-process descriptor) is core_runner's.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-runner/runner.h"
#include "keyslots/app_secrets.h"

namespace app_base {

using core_runner::build_argv;
using core_runner::spawn_kernel;
using core_runner::wait_for_inproc_fd_at;

// The app's state directory: $QUON_APPS_DIR/<app>, else the per-user data
// directory ($XDG_DATA_HOME/<app>, else ~/.local/share/<app>). Not created
// here. Without a home directory there is no state directory: a directory
// shared with other users is never a fallback, since the app's keys and
// databases would live where others can reach them.
std::expected<std::filesystem::path, std::string> state_dir(std::string_view app);

// Makes `dir` (and missing parents) with mode 0700, or accepts it when it
// exists and is ours alone: a directory (not a symbolic link), owned by
// this user, writable by neither group nor others. Fails with
// "create state dir {dir}: {why}".
std::expected<void, std::string> ensure_state_dir(const std::filesystem::path& dir);

// The core's app socket: $QUON_SOCKET as given (when it is UTF-8 text), else
// "quon/core.sock" in $XDG_RUNTIME_DIR, else ".quon/core.sock" in $HOME;
// absent when none of them is set. There is no shared fallback, and the
// connection checks that the socket's listener runs as this user.
std::optional<std::filesystem::path> default_socket_path();

// Ensures the state directory (ensure_state_dir) and opens, creating on
// first use, the app's key slots, master and credential there. Errors:
// "create state dir {}: {}", "services: {}".
std::expected<std::shared_ptr<keyslots::secrets::AppSecrets>, std::string> open_app_secrets(
    const std::filesystem::path& dir, std::string_view app);

// Flushes standard error and ends the process with `status` at once: no
// exit handlers, destructors or further event-loop work.
[[noreturn]] void exit_now(int status);

}  // namespace app_base
