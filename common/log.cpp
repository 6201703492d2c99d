/*
 * Writes log lines to standard error, optionally stamped with time and program name. One mutex
 * guards both the name and the write, so a name change never lands in the middle of a line.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace common {

namespace {

struct Log {
  std::mutex mutex;
  std::string program;  // empty: lines as written
};

// Built on first use, so logging also works from static initialisers in other files.
Log& log() {
  static Log l;
  return l;
}

}  // namespace

std::string stamped_line(std::string_view program, std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 19 characters plus the terminator.
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} {}: {}", std::string_view(stamp, n), program, line);
}

void stamp_log_lines(std::string program) {
  std::lock_guard lock(log().mutex);
  log().program = std::move(program);
}

void log_line(std::string_view line) {
  Log& l = log();
  std::lock_guard lock(l.mutex);
  std::string buf = l.program.empty() ? std::string(line) : stamped_line(l.program, line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
