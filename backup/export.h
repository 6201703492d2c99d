// Writing one complete backup of an app: every logged version of every
// document tree the store holds (live and in the trash), ordered by when
// this store received it, then every stored file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backup/files.h"
#include "backup/io.h"
#include "backup/progress.h"
#include "backup/records.h"
#include "document-store/persistence.h"
#include "keyslots/app_secrets.h"

namespace backup {

// One logged version as the body of a Ds record: the luid and the version's
// sync item {hash, data, time, receivedAt, signed?}.
EntryRecord encode_ds_item(const document_store::LogEntry& version, const Bytes& luid);

// Writes the backup into `sink` from its first byte and flushes it; the
// caller syncs, renames or discards the file behind it. The error is a
// text: load_key's, "find_docs: {}", "list trash: {}", "change log {}: {}",
// a key-slot error's, a file source's, or a backup error's message.
std::expected<Summary, std::string> export_backup(const keyslots::secrets::AppSecrets& vault, std::string_view app,
                                                  document_store::PersistenceLayer& persistence,
                                                  const BackupFiles& files, Sink& sink, ProgressFn progress,
                                                  MonotonicClock clock = {});

}  // namespace backup
