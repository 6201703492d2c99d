// Logging: lines on standard error, each with its own bracketed prefix
// written by the caller ("[boot] ...", "[sync] ...").
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace common {

// Writes one line (a newline is added) to standard error, atomically with
// respect to other log lines.
void log_line(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
