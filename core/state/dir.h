// Where the core's files live: the state directory every state file is
// read from and written to.
#pragma once

#include <cstddef>

namespace quon {

struct quon_core_t;

// Sets the directory of the core's files, creating it with mode 0700 when
// missing. -1 for a path that is too long or a directory that cannot be made.
int quon_core_set_dir(quon_core_t* core, const char* dir);
// Whether `dir` may hold the core's files: a directory (not a symbolic link)
// owned by this user and writable by neither group nor others. Another
// user who could write there could replace the host key or the identities.
// 0 when it may; else -1 with the reason in `why`.
int quon_core_dir_check(const char* dir, char* why, std::size_t size);
// One core per state directory: takes an exclusive lock on "instance.lock"
// in `dir` without waiting and writes this process's pid into it; the lock
// is held until quon_core_dir_unlock or the end of the process. -1 with the
// reason in `why` when another process holds it ("state directory {dir} is
// in use by another process (pid {pid})") or the file cannot be locked.
int quon_core_dir_lock(const char* dir, char* why, std::size_t size);
void quon_core_dir_unlock();
// "<dir>/<name>", or the bare name without a directory. -1 when too long.
int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size);

}  // namespace quon
