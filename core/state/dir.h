// Where the core's files live: the state directory every state file is
// read from and written to.
#pragma once

#include <cstddef>

namespace quon {

struct quon_core_t;

// Sets the directory of the core's files, creating it with mode 0700 when
// missing. -1 for a path that is too long or a directory that cannot be made.
int quon_core_set_dir(quon_core_t* core, const char* dir);
// "<dir>/<name>", or the bare name without a directory. -1 when too long.
int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size);

}  // namespace quon
