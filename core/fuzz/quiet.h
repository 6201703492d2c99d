// The core's POSIX port for the fuzz entry points, with its log lines
// dropped: hostile input is logged on every other run.
#pragma once

#include <cstdarg>

#include "core/hooks.h"

namespace quon::fuzz {

inline int drop_log(const char*, va_list) { return 0; }

inline void install_quiet_hooks() {
  static const bool installed = [] {
    quon_platform_install_posix();
    quon_platform_set_vprintf(drop_log);
    return true;
  }();
  (void)installed;
}

}  // namespace quon::fuzz
