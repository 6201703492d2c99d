// A VFS over the default one that gathers the writes of a write-ahead log
// and hands them to the file system in one piece: a commit appends each
// page as two writes (frame header, page), so a write of a dozen pages cost
// two dozen system calls instead of one.
//
// A commit's frames are written with its last page, inside the write whose
// failure fails the commit (or earlier, when the log is synced), so every
// write error reaches the commit, and no reader, in this process or
// another, looks for a frame that is not yet on file. What a transaction
// that did not commit left gathered is written before the connection lets
// go of the log's write lock, never after another writer took it; a failure
// there is reported by the log's next call. Every other file goes straight
// through.
#pragma once

namespace document_store::sqlite {

// The VFS's name, registered on first use (never as the default); null when
// it could not be registered.
const char* wal_batch_vfs();

}  // namespace document_store::sqlite
