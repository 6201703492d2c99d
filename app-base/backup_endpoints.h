// The backup methods of the app RPC server (backup.status, .setup,
// .confirm, .words, .export, .restore), the restore of a backup file with
// its background files phase, and the progress signals both directions
// send: "backup.progress" {op, phase, done, total, bytes, totalBytes} and
// "backup.restore.files" {restored, alreadyPresent, failed} or {error}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app-base/backup_paths.h"
#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backup/backup_file.h"
#include "backup/files.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "common/cbor.h"
#include "keyslots/kek.h"
#include "sdk/rpc_server.h"

namespace app_base::backup_endpoints {

namespace cbor = common::cbor;

// A map with text keys in the order of `pairs`.
cbor::Value map(std::vector<std::pair<std::string, cbor::Value>> pairs);

// Emits "backup.progress" [{op, phase, done, total, bytes, totalBytes}] on
// `bus` for every report; `op` is "export", "restore", "upload" or
// "download". Callers limit the rate.
backup::ProgressFn progress_callback(std::shared_ptr<SignalBus> bus, std::string op);

// An error answer: code and message.
struct MethodError {
  std::int64_t code = 500;
  std::string message;
  bool operator==(const MethodError&) const = default;
};

// The reply map of a restore: asOf, documents, documentBytes, files,
// fileBytes, accepted, duplicate, rejected, unknownSigners.
cbor::Value stats_map(const backup::RestoreStats& stats);

// Exports into `target`'s temporary sibling (created 0666 before the
// umask), flushes and syncs it, renames it over the target and syncs the
// directory; on failure the sibling is removed and the target untouched.
// Errors (500): "create {}: {}", the export's text, "flush: {}", "sync:
// {}", "rename: {}".
std::expected<backup::Summary, MethodError> export_file(const Services& services, const backup::BackupFiles& files,
                                                        std::string_view app, const std::shared_ptr<SignalBus>& bus,
                                                        const std::filesystem::path& target);

// Opens the backup at `path` with the words, restores its documents into
// the services' store, adopts the words when the vault has no backup key,
// and starts the files phase on the blocking pool, which ends with
// "backup.restore.files" and then runs `on_done`. Returns the reply map;
// on failure nothing was imported and `on_done` is dropped unrun.
std::expected<cbor::Value, MethodError> restore_file(const std::shared_ptr<Services>& services,
                                                     const std::shared_ptr<SignalBus>& bus,
                                                     const std::shared_ptr<const backup::BackupFiles>& files,
                                                     std::string_view app, const std::string& path,
                                                     const keyslots::kek::RecoveryKey& words,
                                                     std::move_only_function<void()> on_done = {});

// Registers the six methods in their order; `paths` is consulted before a
// backup file is written or read (the desktop program's dialogs fill it);
// `exported`, when set, runs after each backup written to a file, before
// the answer (the app records it where its devices show it).
// Every method but backup.restore answers 500 "app has no vault" when the
// services hold none. The four that carry recovery words, and
// backup.restoreFrom, are marked secret on the server.
void register_endpoints(sdk::Server& server, std::shared_ptr<Services> services, std::shared_ptr<SignalBus> bus,
                        std::string app, std::shared_ptr<const backup::BackupFiles> files,
                        std::shared_ptr<BackupPaths> paths = BackupPaths::process(),
                        std::function<void()> exported = {});

}  // namespace app_base::backup_endpoints
