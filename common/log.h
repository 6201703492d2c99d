// Logging: lines on standard error, each with its own bracketed prefix
// written by the caller ("[boot] ...", "[sync] ..."). A program may have
// every line stamped with the local time and its name in front, the form
// the headless node's lines take.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace common {

// Writes one line (a newline is added) to standard error, atomically with
// respect to other log lines.
void log_line(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// From now on every log line of this process is written as
// stamped_line(program, line); an empty name writes lines as they are.
void stamp_log_lines(std::string program);

// "2026-01-05 14:03:07 ostrel: [boot] ...": the local time to the second,
// the program's name and the line, without a newline.
std::string stamped_line(std::string_view program, std::string_view line);

}  // namespace common
