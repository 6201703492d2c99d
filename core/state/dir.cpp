#include "core/state/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/hooks.h"
#include "core/core.h"

namespace quon {

int quon_core_set_dir(quon_core_t* core, const char* dir) {
  std::size_t n = std::strlen(dir);
  if (n >= sizeof core->dir) return -1;
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    quon_platform_log("Cannot create the core directory %s", dir);
    return -1;
  }
  std::memcpy(core->dir, dir, n + 1);
  return 0;
}

int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size) {
  int n = core->dir[0] == '\0' ? std::snprintf(out, size, "%s", name)
                               : std::snprintf(out, size, "%s/%s", core->dir, name);
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

}  // namespace quon
