// A VFS over the default one that gathers the writes of a write-ahead log
// and hands them to the file system in one piece when SQLite syncs the log:
// a commit appends each page as two writes (frame header, page), so a write
// of a dozen pages cost two dozen system calls instead of one.
//
// Only for a database whose log is synced at every commit (synchronous =
// FULL): SQLite syncs the log before it publishes the new frames to readers,
// so no reader, in this process or another, can look for a frame that is
// still gathered here. Every other file goes straight through.
#pragma once

namespace document_store::sqlite {

// The VFS's name, registered on first use (never as the default); null when
// it could not be registered.
const char* wal_batch_vfs();

}  // namespace document_store::sqlite
