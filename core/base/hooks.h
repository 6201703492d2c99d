// base/: what every part of the core stands on: the platform and file hooks,
// the CBOR reader and writer, crypto, RPC frames, timers, rings, texts, the
// wall clock, transport addresses and what the parts hand to the loop.
//
// Process-wide platform and file hooks of the Quon core.
//
// The core never calls the C library for memory, randomness, log output or
// files directly: it goes through these function pointers, which the core's
// entry installs once before anything else runs. The POSIX port below is
// what this program installs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace quon {

using quon_fill_random_fn = int (*)(void* buffer, std::size_t length);
using quon_malloc_fn = void* (*)(std::size_t size);
using quon_realloc_fn = void* (*)(void* pointer, std::size_t size);
using quon_free_fn = void (*)(void* pointer);
using quon_vprintf_fn = int (*)(const char* format, va_list args);

struct quon_platform_hooks {
  quon_fill_random_fn fill_random;
  quon_malloc_fn malloc;
  quon_realloc_fn realloc;
  quon_free_fn free;
  quon_vprintf_fn vprintf;
};

using quon_fs_open_fn = int (*)(const char* path);
using quon_fs_read_fn = long (*)(int fd, void* buffer, std::size_t size);
using quon_fs_write_fn = long (*)(int fd, const void* data, std::size_t length);
using quon_fs_lseek_fn = long (*)(int fd, std::int32_t offset, int whence);
using quon_fs_close_fn = int (*)(int fd);
using quon_fs_rename_fn = int (*)(const char* from, const char* to);
using quon_fs_remove_fn = int (*)(const char* path);
using quon_fs_fsync_fn = int (*)(int fd);

// The first seven in their historical order; fsync was added so that files
// can be replaced durably (quon_fs_replace).
struct quon_fs_hooks {
  quon_fs_open_fn open;
  quon_fs_read_fn read;
  quon_fs_write_fn write;
  quon_fs_lseek_fn lseek;
  quon_fs_close_fn close;
  quon_fs_rename_fn rename;
  quon_fs_remove_fn remove;
  quon_fs_fsync_fn fsync;
};

// ---- Platform hooks ------------------------------------------------------

quon_malloc_fn quon_platform_set_malloc(quon_malloc_fn fn);
quon_realloc_fn quon_platform_set_realloc(quon_realloc_fn fn);
quon_free_fn quon_platform_set_free(quon_free_fn fn);
quon_fill_random_fn quon_platform_set_fill_random(quon_fill_random_fn fn);
quon_vprintf_fn quon_platform_set_vprintf(quon_vprintf_fn fn);

void* quon_platform_malloc(std::size_t size);
void* quon_platform_realloc(void* pointer, std::size_t size);
void quon_platform_free(void* pointer);

// Fills the buffer from the installed secure random source. Returns only on
// success: without a source, or when it fails, the process aborts.
void quon_platform_fill_random(void* ignored, void* buffer, std::size_t length);
// A 64-bit value from the secure random source (same fatal outcomes).
std::uint64_t quon_platform_rng();

// Hands the format to the log hook; prints nothing without one.
int quon_platform_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One core log line: the message, then a separate "\n", as every core
// log line is written.
void quon_platform_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A copy made with the C library's own allocator (free it with free()).
char* quon_platform_strdup(const char* text);

// ---- File hooks ----------------------------------------------------------

void quon_fs_set_open(quon_fs_open_fn fn);
void quon_fs_set_read(quon_fs_read_fn fn);
void quon_fs_set_write(quon_fs_write_fn fn);
void quon_fs_set_lseek(quon_fs_lseek_fn fn);
void quon_fs_set_close(quon_fs_close_fn fn);
void quon_fs_set_rename(quon_fs_rename_fn fn);
void quon_fs_set_remove(quon_fs_remove_fn fn);
void quon_fs_set_fsync(quon_fs_fsync_fn fn);

// Each forwards to its hook; a missing hook logs "quon_fs not initialised
// properly" and gives -1.
int quon_fs_open(const char* path);
long quon_fs_read(int fd, void* buffer, std::size_t size);
long quon_fs_write(int fd, const void* data, std::size_t length);
long quon_fs_lseek(int fd, std::int32_t offset, int whence);
int quon_fs_close(int fd);
int quon_fs_rename(const char* from, const char* to);
int quon_fs_remove(const char* path);
// Removes the "<path>.tmp" sibling that quon_fs_replace leaves when the
// process dies mid-write; loaders call it so no stale copy stays for good.
void quon_fs_remove_staging(const char* path);
int quon_fs_fsync(int fd);

// Results of quon_fs_replace.
enum : int {
  QUON_FS_REPLACE_OK = 0,
  QUON_FS_REPLACE_OPEN = -1,    // the temporary sibling could not be created
  QUON_FS_REPLACE_WRITE = -2,   // a write failed or wrote short
  QUON_FS_REPLACE_SYNC = -3,    // the data could not be flushed
  QUON_FS_REPLACE_RENAME = -4,  // the temporary could not take the file's place
};

// Replaces the file at `path` with `data` so that a crash leaves either the
// old or the new contents: the bytes go to the sibling "<path>.tmp" (created
// afresh, mode 0600), every write is checked, the file is flushed and then
// renamed over `path`. On failure the old file is untouched and the
// temporary is removed; `written` (may be null) receives the bytes written.
int quon_fs_replace(const char* path, const std::uint8_t* data, std::size_t length,
                    std::size_t* written);

// Results of quon_fs_read_all.
enum : int {
  QUON_FS_READ_OK = 0,
  QUON_FS_READ_MISSING = -1,  // the file does not exist (the open failed with ENOENT)
  QUON_FS_READ_TOO_BIG = -2,  // larger than the limit
  QUON_FS_READ_NOMEM = -3,
  QUON_FS_READ_IO = -4,       // a seek or read failed, or read short
  QUON_FS_READ_OPEN = -5,     // the open failed for another reason (EMFILE, EACCES, ...)
};

// Reads a whole file of at most `limit` bytes into a buffer from
// quon_platform_malloc; `size` receives the file's size and `got` (may be
// null) the bytes read. 0 with *out set (null for an empty file), or one
// of the QUON_FS_READ_* failures. Descriptor 0 is a descriptor like any
// other.
int quon_fs_read_all(const char* path, std::size_t limit, std::uint8_t** out, std::size_t* size,
                     std::size_t* got);

// Keeps a state file that could not be parsed under a new name
// ("<path>.unreadable-<unix time>", then ".1", ".2" ... when that is
// taken) so that no later write or move replaces it, and logs where it
// went. -1 when the rename failed (logged too): the caller
// must then refuse to write over the file.
int quon_fs_move_aside(const char* path, const char* what);

// ---- The POSIX port ------------------------------------------------------

// Opens read-write, creating a missing file with mode 0600; never truncates.
int my_fs_open(const char* path);
long my_fs_read(int fd, void* buffer, std::size_t size);
long my_fs_write(int fd, const void* data, std::size_t length);
long my_fs_lseek(int fd, std::int32_t offset, int whence);
int my_fs_close(int fd);
// Renames, then flushes the directory of `to` so the new name is durable.
// The result is the rename's: once it is done a failed directory flush is
// only logged, since the file is in its place either way.
int my_fs_rename(const char* from, const char* to);
int my_fs_remove(const char* path);
int my_fs_fsync(int fd);

// Fills from the operating system's entropy source; non-zero on failure.
int my_fill_random(void* buffer, std::size_t length);

// Installs the POSIX port in the start-up order: malloc, realloc, free, the
// random source, seeding random() and rand(), vprintf (standard output),
// then the file hooks.
void quon_platform_install_posix();

}  // namespace quon
