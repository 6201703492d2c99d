#include "document-store/sqlite/wal_batch_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace document_store::sqlite {

namespace {

constexpr const char* kName = "ds-wal-batch";
// The frames of a usual commit; a longer run is written as it fills. The
// unix VFS takes at most 128 KiB - 1 in one write (it masks the length with
// 0x1ffff), so a flush stays below that.
constexpr std::size_t kCapacity = 64 * 1024;

sqlite3_vfs* g_base = nullptr;

// A frame header in the log: page number, then the database's size in
// pages after a commit (0 on every frame but a commit's last), big-endian.
constexpr int kFrameHeaderSize = 24;

// Our file: the base VFS's file follows it in the same allocation.
struct File {
  sqlite3_file head;  // pMethods: ours
  sqlite3_file* real;
  bool gathers;  // a write-ahead log
  unsigned char* buffer;
  sqlite3_int64 start;  // file offset of buffer[0]
  std::size_t size;     // bytes gathered
  // Where the log's appends stand: bytes before it were written (or are
  // gathered) since the log last began anew at offset 0.
  sqlite3_int64 end;
  // The last gathered frame header closes a commit: its page completes it.
  bool commit_pending;
  // A flush that failed where SQLite takes no result; the next call that
  // returns one reports it.
  int failed;
  // A database and its log, linked while both are open: the database's
  // shared-memory calls tell when the log's frames must be on file.
  const char* name;  // a main database's name, as SQLite passed it
  File* peer;
};

// Main databases open through this VFS, for their logs to find them.
// Never destroyed: a connection may close after static destructors ran (a
// thread still ending as the process exits).
struct Links {
  std::mutex mutex;
  std::vector<File*> databases;
};
Links& links() {
  static Links* const all = new Links;
  return *all;
}

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Writes what is gathered. An error kept from a flush whose result had
// nowhere to go is returned first, once.
int flush(File* f) {
  f->commit_pending = false;
  if (f->failed != SQLITE_OK) {
    const int kept = f->failed;
    f->failed = SQLITE_OK;
    f->size = 0;
    return kept;
  }
  if (f->size == 0) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->buffer, static_cast<int>(f->size), f->start);
  f->size = 0;
  return rc;
}

// A flush where SQLite looks at no result: its failure waits for the next
// call that has one.
void flush_keeping_error(File* f) {
  if (int rc = flush(f); rc != SQLITE_OK) f->failed = rc;
}

// ---- Methods every file passes through -----------------------------------

void unlink_file(File* f) {
  Links& l = links();
  std::lock_guard lock(l.mutex);
  if (f->peer != nullptr) f->peer->peer = nullptr;
  f->peer = nullptr;
  l.databases.erase(std::remove(l.databases.begin(), l.databases.end(), f), l.databases.end());
}

// The frames of the database's log must reach the file before SQLite
// publishes them, and none may stay gathered once the write lock is let go.
void flush_log_of(File* f) {
  if (f->peer != nullptr) flush_keeping_error(f->peer);
}

int close_file(sqlite3_file* file) {
  File* f = as_file(file);
  unlink_file(f);
  const int flushed = flush(f);
  const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  std::free(f->buffer);
  f->buffer = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int read_file(sqlite3_file* file, void* out, int n, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, offset);
}

// Only appends are gathered, and a commit's frames are on file before the
// write of its last page returns: that is the last call of a commit whose
// result SQLite looks at before it publishes the frames (with synchronous
// below FULL no sync follows), so a failed write fails the commit. A write
// into what the log already holds (a page written again in one transaction,
// the checksums rewritten before a commit) goes straight through for the
// same reason: it may be the commit's last.
int write_file(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (!f->gathers) return f->real->pMethods->xWrite(f->real, data, n, offset);
  const auto len = static_cast<std::size_t>(n);
  if (offset == 0) f->end = 0;  // the log begins anew with its header
  const bool closes_commit = f->commit_pending;
  const bool follows = f->size != 0 && offset == f->start + static_cast<sqlite3_int64>(f->size);
  if (!follows || f->size + len > kCapacity) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (offset < f->end || len > kCapacity) {
    f->end = std::max(f->end, offset + n);
    return f->real->pMethods->xWrite(f->real, data, n, offset);
  }
  if (f->size == 0) f->start = offset;
  std::memcpy(f->buffer + f->size, data, len);
  f->size += len;
  f->end = offset + n;
  if (closes_commit) return flush(f);
  const auto* bytes = static_cast<const unsigned char*>(data);
  f->commit_pending = n == kFrameHeaderSize && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  f->end = std::min(f->end, size);
  return f->real->pMethods->xTruncate(f->real, size);
}

int sync_file(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int lock_file(sqlite3_file* file, int level) {
  File* f = as_file(file);
  return f->real->pMethods->xLock(f->real, level);
}

int unlock_file(sqlite3_file* file, int level) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xUnlock(f->real, level);
}

int check_reserved(sqlite3_file* file, int* out) {
  File* f = as_file(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int sector_size(sqlite3_file* file) {
  File* f = as_file(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int device_characteristics(sqlite3_file* file) {
  File* f = as_file(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  File* f = as_file(file);
  return f->real->pMethods->xShmMap(f->real, page, size, extend, out);
}

int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  File* f = as_file(file);
  // Slot 0 is the log's write lock: what a transaction left gathered
  // (frames of one rolled back) is written while this connection still
  // holds it, never later over frames another writer has put there.
  // SQLite takes no result of an unlock, so a failure waits for the log's
  // next call.
  if (offset == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) flush_log_of(f);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void shm_barrier(sqlite3_file* file) {
  File* f = as_file(file);
  // SQLite writes the new log header's two copies around this barrier, and
  // a reader takes the header only once both agree: the frames are on file
  // before any reader can ask for them. A commit's frames were written with
  // its last page already; whatever is left here and fails is reported by
  // the log's next call.
  flush_log_of(f);
  f->real->pMethods->xShmBarrier(f->real);
}

int shm_unmap(sqlite3_file* file, int remove) {
  File* f = as_file(file);
  return f->real->pMethods->xShmUnmap(f->real, remove);
}

int fetch(sqlite3_file* file, sqlite3_int64 offset, int n, void** out) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFetch(f->real, offset, n, out);
}

int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  File* f = as_file(file);
  return f->real->pMethods->xUnfetch(f->real, offset, page);
}

// Version 3 methods: every file of the unix VFS has them.
const sqlite3_io_methods kMethods = {
    3,           close_file,  read_file,   write_file,   truncate_file, sync_file,
    file_size,   lock_file,   unlock_file, check_reserved, file_control, sector_size,
    device_characteristics, shm_map, shm_lock, shm_barrier, shm_unmap, fetch,
    unfetch,
};

// ---- The VFS -----------------------------------------------------------------

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = as_file(file);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  std::memset(f->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  f->gathers = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->gathers) {
    f->buffer = static_cast<unsigned char*>(std::malloc(kCapacity));
    if (f->buffer == nullptr) return SQLITE_NOMEM;
  }
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The base may leave a file to close even after a failure.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    std::free(f->buffer);
    f->buffer = nullptr;
    return rc;
  }
  f->head.pMethods = &kMethods;
  Links& l = links();
  std::lock_guard lock(l.mutex);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    f->name = name;
    l.databases.push_back(f);
  } else if (f->gathers && name != nullptr) {
    // The log's name lies in the same buffer as its database's: SQLite
    // gives back the very pointer the database was opened with.
    const char* database = sqlite3_filename_database(name);
    for (File* d : l.databases) {
      if (d->name == database && d->peer == nullptr) {
        d->peer = f;
        f->peer = d;
        break;
      }
    }
  }
  // A log whose database is not known here could not be flushed in time:
  // its writes go straight through.
  if (f->gathers && f->peer == nullptr) {
    f->gathers = false;
    std::free(f->buffer);
    f->buffer = nullptr;
  }
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int full_path(sqlite3_vfs*, const char* name, int n, char* out) { return g_base->xFullPathname(g_base, name, n, out); }
void* dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) { return g_base->xDlSym(g_base, handle, name); }
void dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int sleep_for(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int current_time_ms(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

sqlite3_vfs g_vfs{};

}  // namespace

const char* wal_batch_vfs() {
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr || g_base->iVersion < 2 || g_base->xCurrentTimeInt64 == nullptr) return false;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = open_file;
    g_vfs.xDelete = delete_file;
    g_vfs.xAccess = access_file;
    g_vfs.xFullPathname = full_path;
    g_vfs.xDlOpen = dl_open;
    g_vfs.xDlError = dl_error;
    g_vfs.xDlSym = dl_sym;
    g_vfs.xDlClose = dl_close;
    g_vfs.xRandomness = randomness;
    g_vfs.xSleep = sleep_for;
    g_vfs.xCurrentTime = current_time;
    g_vfs.xGetLastError = last_error;
    g_vfs.xCurrentTimeInt64 = current_time_ms;
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

}  // namespace document_store::sqlite
