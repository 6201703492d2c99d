// A VFS over the default one that gathers the writes of a write-ahead log
// and hands them to the file system in one piece: a commit appends each
// page as two writes (frame header, page), so a write of a dozen pages cost
// two dozen system calls instead of one.
//
// What is gathered is written before SQLite publishes the new frames to
// readers (at the shared-memory barrier between the two copies of the log
// header, or when the log is synced), and before the connection lets go of
// the log's write lock, so no reader, in this process or another, looks for
// a frame that is not yet on file, and nothing gathered is written after
// another writer took the lock. Every other file goes straight through.
#pragma once

namespace document_store::sqlite {

// The VFS's name, registered on first use (never as the default); null when
// it could not be registered.
const char* wal_batch_vfs();

}  // namespace document_store::sqlite
