#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace common {

void log_line(std::string_view line) {
  static std::mutex mu;
  std::string buf(line);
  buf.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
