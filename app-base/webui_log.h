// The web UI's console on the backend's standard error: the shell's
// webui_log command hands each record here and it becomes one line,
// "[webui:{level}] {msg}" or "[webui:{level}] {msg} {args...}".
#pragma once

#include <expected>
#include <string>

#include "app-base/command_body.h"

namespace app_base {

// The line for one JSON record {"level"?, "msg"?, "args"?}, without its
// newline. Control characters other than tab, line breaks among them, and
// the Unicode line separators come out as \uXXXX, so a page can neither
// write a line that looks like the program's own nor move the cursor or
// recolour the terminal of whoever reads the log. A raw body fails with
// "webui_log expects JSON payload, got raw bytes".
std::expected<std::string, std::string> webui_log_line(const CommandBody& payload);

// Writes the record's line to standard error in one write.
std::expected<void, std::string> webui_log_impl(const CommandBody& payload);

}  // namespace app_base
