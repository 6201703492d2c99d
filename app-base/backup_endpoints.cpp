/*
 * Serves the recovery-word, export and restore methods of a backup over RPC, with one closure per
 * method sharing the services, the bus and the set of chosen paths. New words go from backup.setup
 * to backup.confirm through one locked slot and reach the vault only once confirmed. An export
 * writes to a temporary sibling and swaps it in by rename. A restore has two phases on one open
 * reader: the documents go in before the reply, then the reader moves to a blocking task that
 * takes in the files and reports through signals. Replies therefore carry document results, and
 * file results come only by signal.
 */
#include "app-base/backup_endpoints.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "app-base/tasks.h"
#include "backup/buffered_io.h"
#include "backup/export.h"
#include "backup/key.h"
#include "backup/text.h"
#include "keyslots/error.h"

namespace app_base::backup_endpoints {

namespace fs = std::filesystem;
using keyslots::kek::RecoveryKey;

namespace {

std::string os_text(int err) { return keyslots::errno_text(err); }

// Returns 0 or the errno of the failed sync, captured at once so that later calls cannot overwrite
// it. An interrupted sync is started again and is no failure.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A backup file opened for reading, with the buffer in front of it and,
// once the headers are read, the reader. It stays at one address: the
// reader points into it. Closing it closes the file.
struct OpenBackup {
  explicit OpenBackup(int descriptor) : fd(descriptor), raw(descriptor), buffered(raw) {}
  ~OpenBackup() {
    // The reader goes before the descriptor it reads through is closed; the members below would
    // otherwise be destroyed only after this body.
    reader.reset();
    ::close(fd);
  }
  // A copy would close the same descriptor twice and hold a reader pointing into the other
  // object's buffer.
  OpenBackup(const OpenBackup&) = delete;
  OpenBackup& operator=(const OpenBackup&) = delete;

  int fd;
  // Members are initialised in declaration order, and `buffered` is built on `raw`, so `raw` has
  // to stay above it.
  backup::FdSource raw;
  backup::BufferedSource buffered;
  std::optional<backup::BackupReader> reader;
};

// The files phase: every File record from `first` on goes into `files`
// unless it is held already; ends with "backup.restore.files".
void restore_files(std::unique_ptr<OpenBackup> open, std::optional<backup::FileRecord> first,
                   std::shared_ptr<const backup::BackupFiles> files, std::shared_ptr<SignalBus> bus,
                   std::move_only_function<void()> on_done) {
  backup::BackupReader& reader = *open->reader;
  const backup::Totals totals = reader.meta().totals;
  backup::ProgressState state(progress_callback(bus, "restore"));
  state.open_phase({0, totals.files, 0, totals.file_bytes, true});
  std::uint64_t restored = 0;
  std::uint64_t present = 0;
  std::uint64_t failed = 0;
  // Handles one File record while the reader stands at its content, so it must finish before the
  // next record is asked for. Each file ends in exactly one of the three counters, and `done`
  // rises in every case.
  auto take = [&](const backup::FileRecord& file) {
    if (files->has(file.hash)) {
      files->keep_record(file);
      ++present;
      // Content that is skipped never passes through Counting, so its size is added by hand. With
      // a held file of 300 bytes and a new one of 200, `bytes` still reaches 500.
      state.current().bytes += file.size;  // the reader skips its content
    } else {
      backup::FileBodyReader content(reader);
      backup::Counting counted(content, state);
      if (files->ingest(file, counted)) {
        ++restored;
      } else {
        // A file that cannot be taken in is counted and the loop goes on; only an error of the
        // reader itself ends the phase early.
        ++failed;
      }
    }
    ++state.current().done;
    state.report_if_due();
  };

  std::optional<std::string> error;
  // The documents phase has already pulled this record from the reader, so next_record will not
  // return it again; without this line the first file would be lost.
  if (first) take(*first);
  for (;;) {
    auto rec = reader.next_record();
    if (!rec) {
      error = rec.error().message();
      break;
    }
    // Kind::None marks the regular end of the backup. Records that are neither None nor File are
    // passed over.
    if (rec->kind == backup::BackupRecord::Kind::None) break;
    if (rec->kind == backup::BackupRecord::Kind::File) take(rec->file);
  }
  cbor::Value outcome;
  if (error) {
    // An error replaces the counts in the signal, but files taken in before it stay where they
    // are.
    outcome = map({{"error", cbor::Value(*error)}});
  } else {
    // The last report_if_due may have held its report back, so the final numbers are sent
    // regardless of the rate limit, ahead of the closing signal.
    state.report_now();
    outcome = map({{"restored", cbor::Value(restored)},
                   {"alreadyPresent", cbor::Value(present)},
                   {"failed", cbor::Value(failed)}});
  }
  open.reset();  // closed before the signal, so on_done may remove the file
  bus->emit("backup.restore.files", cbor::Array{std::move(outcome)});
  if (on_done) on_done();
}

// The reader's errors as restore_file answers them.
MethodError open_error(const backup::Error& e) {
  if (e.kind() == backup::Error::Kind::KeySlotError) return {400, "these words do not open this backup"};
  return {400, e.message()};
}

// Wipes the texts of the arguments (and the copy taken of one): the
// recovery words leave no copy behind in freed memory.
void wipe_texts(cbor::Value& args, std::optional<std::string>& copy) {
  if (copy) common::crypto::wipe(copy->data(), copy->size());
  if (!args.is_array()) return;
  for (cbor::Value& v : args.as_array()) {
    if (v.is_text()) common::crypto::wipe(v.as_text().data(), v.as_text().size());
  }
}

// Returns a copy of the text at `index`, or none when the arguments are no array, are too short or
// hold another type there. A caller reading a phrase thus has two texts to wipe, the argument and
// this copy.
std::optional<std::string> text_arg(const cbor::Value& args, std::size_t index) {
  if (!args.is_array() || args.as_array().size() <= index) return std::nullopt;
  const cbor::Value& v = args.as_array()[index];
  if (!v.is_text()) return std::nullopt;
  return v.as_text();
}

// [[[position, word], ...]]: the pairs in order, or none.
std::optional<std::vector<backup::TypedWord>> typed_words(const cbor::Value& args) {
  // The list of pairs is itself the first argument, hence the double nesting: [[[3, "apple"], [7,
  // "pear"]]] gives {3, "apple"} and {7, "pear"}. An empty inner list gives an empty vector, not
  // none, and is left to the confirmation to judge.
  if (!args.is_array() || args.as_array().empty() || !args.as_array()[0].is_array()) return std::nullopt;
  std::vector<backup::TypedWord> out;
  for (const cbor::Value& pair : args.as_array()[0].as_array()) {
    // One malformed pair refuses the whole list, so a caller never gets part of what was typed.
    // Elements after the second are ignored.
    if (!pair.is_array() || pair.as_array().size() < 2) return std::nullopt;
    const cbor::Value& position = pair.as_array()[0];
    const cbor::Value& word = pair.as_array()[1];
    // The range is compared as 128-bit integers before the cast below. Without it, -1 would turn
    // into a huge position and 2^64 would wrap to 0.
    if (!position.is_integer() || position.as_integer() < 0 ||
        position.as_integer() > static_cast<cbor::i128>(UINT64_MAX) || !word.is_text()) {
      return std::nullopt;
    }
    out.push_back({static_cast<std::size_t>(position.as_integer()), word.as_text()});
  }
  return out;
}

// The new words backup.setup showed and backup.confirm has not accepted.
struct PendingWords {
  std::mutex lock;  // "pending words lock"
  std::optional<RecoveryKey> words;
};

constexpr std::string_view kNoVault = "app has no vault";

}  // namespace

// Entries are appended without a search for equal keys, so a key given twice appears twice in the
// map; callers pass distinct ones.
cbor::Value map(std::vector<std::pair<std::string, cbor::Value>> pairs) {
  cbor::Map m;
  for (auto& [key, value] : pairs) m.emplace_back(cbor::Value(std::move(key)), std::move(value));
  return cbor::Value(std::move(m));
}

backup::ProgressFn progress_callback(std::shared_ptr<SignalBus> bus, std::string op) {
  // The callback holds its own share of the bus, so it can outlive the call that made it, as it
  // does in the files phase.
  return [bus = std::move(bus), op = std::move(op)](const backup::BackupProgress& p) {
    bus->emit("backup.progress", cbor::Array{map({{"op", cbor::Value(op)},
                                                   {"phase", cbor::Value(p.files ? "files" : "documents")},
                                                   {"done", cbor::Value(p.done)},
                                                   {"total", cbor::Value(p.total)},
                                                   {"bytes", cbor::Value(p.bytes)},
                                                   {"totalBytes", cbor::Value(p.total_bytes)}})});
  };
}

std::expected<backup::Summary, MethodError> export_file(const Services& services, const backup::BackupFiles& files,
                                                      std::string_view app, const std::shared_ptr<SignalBus>& bus,
                                                      const fs::path& target) {
  if (!services.secrets) return std::unexpected(MethodError{500, std::string(kNoVault)});
  const fs::path tmp = backup::tmp_path(target);
  // O_TRUNC lets a sibling left by an interrupted export be overwritten instead of blocking this
  // one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(MethodError{500, fmt::format("create {}: {}", tmp.string(), os_text(errno))});
  // Usable only while `fd` is open and the sibling still has its temporary name, that is, up to
  // and including a failed rename. Messages are built from errno before the close inside can
  // change it.
  auto fail = [&](std::string message) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(MethodError{500, std::move(message)});
  };
  if (!services.persistence) return fail("the document store is not open");
  backup::FdSink raw(fd);
  backup::BufferedSink sink(raw);
  auto summary = backup::export_backup(*services.secrets, app, *services.persistence, files, sink,
                                       progress_callback(bus, "export"));
  if (!summary) return fail(summary.error());
  // The order matters: flush hands the buffered bytes to the kernel, fsync puts them on disk, and
  // only then does the rename give them the target's name. Renaming earlier could leave an
  // incomplete file under that name after a crash.
  if (auto r = sink.flush(); !r) return fail(fmt::format("flush: {}", r.error().text));
  if (int err = fsync_retrying(fd); err != 0) return fail(fmt::format("sync: {}", os_text(err)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(fmt::format("rename: {}", os_text(errno)));
  ::close(fd);
  // The rename itself reaches the disk only with its directory.
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // A bare name such as "notes.bak" has an empty parent path, which open would refuse, so "."
  // stands in for it.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    int err = fsync_retrying(dir_fd);
    ::close(dir_fd);
    if (err != 0) return std::unexpected(MethodError{500, fmt::format("sync: {}", os_text(err))});
  }
  return *summary;
}

// `rejected` is the number of refused entries; the entries themselves are not sent.
cbor::Value stats_map(const backup::RestoreStats& stats) {
  cbor::Array signers;
  for (const std::string& uid : stats.unknown_signers) signers.emplace_back(uid);  // a set: ascending
  return map({{"asOf", cbor::Value(stats.as_of)},
              {"documents", cbor::Value(stats.documents)},
              {"documentBytes", cbor::Value(stats.document_bytes)},
              {"files", cbor::Value(stats.files)},
              {"fileBytes", cbor::Value(stats.file_bytes)},
              {"accepted", cbor::Value(stats.accepted)},
              {"duplicate", cbor::Value(stats.duplicate)},
              {"rejected", cbor::Value(static_cast<std::uint64_t>(stats.refused.size()))},
              {"unknownSigners", cbor::Value(std::move(signers))}});
}

std::expected<cbor::Value, MethodError> restore_file(const std::shared_ptr<Services>& services,
                                                     const std::shared_ptr<SignalBus>& bus,
                                                     const std::shared_ptr<const backup::BackupFiles>& files,
                                                     std::string_view app, const std::string& path,
                                                     const RecoveryKey& words,
                                                     std::move_only_function<void()> on_done) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MethodError{404, fmt::format("open {}: {}", path, os_text(errno))});
  // From here the descriptor has an owner, so each early return below closes it. The heap
  // allocation keeps the reader's pointers valid when ownership later moves to the blocking task.
  auto open = std::make_unique<OpenBackup>(fd);
  {
    // The app's name is part of the derivation label, so for an app "notes" the label is
    // "backup:notes" and the same words give each app a different key. The block ends the key's
    // life before the documents are restored.
    common::crypto::Key32 key = words.derive(fmt::format("backup:{}", app));
    auto reader = backup::BackupReader::open(open->buffered, key.span());
    if (!reader) return std::unexpected(open_error(reader.error()));
    open->reader.emplace(std::move(*reader));
  }
  const backup::Meta& meta = open->reader->meta();
  // Checked before the store is touched, so a backup of another app imports nothing.
  if (meta.app != app) {
    return std::unexpected(
        MethodError{400, fmt::format("this is a backup of {}, not {}", backup::text::quoted(meta.app), app)});
  }
  if (!services->store) return std::unexpected(MethodError{500, "the document store is not open"});
  auto restored = backup::restore(*services->store, *open->reader, progress_callback(bus, "restore"));
  if (!restored) return std::unexpected(MethodError{500, restored.error()});
  // A vault that already has a ready backup key keeps it. The result of the adoption is dropped,
  // since the documents are already in and the restore is answered as a success either way.
  if (services->secrets && !backup::key_status(*services->secrets).ready) {
    (void)backup::adopt_words(*services->secrets, app, words);
  }
  cbor::Value reply = stats_map(restored->stats);
  // The task takes over the open file, the first File record and `on_done`; the lambda is mutable
  // because it moves them on. It may start, and even finish, before the caller has sent the reply.
  spawn_blocking([open = std::move(open), first = std::move(restored->file), files, bus,
                  on_done = std::move(on_done)]() mutable {
    restore_files(std::move(open), std::move(first), std::move(files), std::move(bus), std::move(on_done));
  });
  return reply;
}

void register_endpoints(sdk::Server& server, std::shared_ptr<Services> services, std::shared_ptr<SignalBus> bus,
                        std::string app, std::shared_ptr<const backup::BackupFiles> files,
                        std::shared_ptr<BackupPaths> paths, std::function<void()> exported) {
  // Shared by the setup and confirm closures only. The words live in memory, so unconfirmed ones
  // are gone when the process ends.
  auto pending = std::make_shared<PendingWords>();

  server.register_method("backup.status", [services](cbor::Value, sdk::Reply reply) {
    spawn_task([services, reply = std::move(reply)]() mutable {
      if (!services->secrets) return reply.error_msg(500, kNoVault);
      const backup::BackupKeyStatus status = backup::key_status(*services->secrets);
      reply.send(map({{"recovery", cbor::Value(status.recovery)}, {"ready", cbor::Value(status.ready)}}));
    });
  });

  server.register_method("backup.setup", [services, pending](cbor::Value, sdk::Reply reply) {
    if (!services->secrets) return reply.error_msg(500, kNoVault);
    const backup::BackupKeyStatus status = backup::key_status(*services->secrets);
    // Three states are told apart: a ready key needs nothing more, a recovery without a ready key
    // asks for the existing words (backup.words takes them), and only a vault with neither is
    // shown new ones.
    if (status.ready) return reply.send(map({{"ready", cbor::Value(true)}}));
    if (status.recovery) return reply.send(map({{"needWords", cbor::Value(true)}}));
    RecoveryKey fresh = RecoveryKey::random();
    std::lock_guard lock(pending->lock);
    // Words already waiting win over the fresh ones, so calling setup again before confirming
    // shows the same words and what the user wrote down stays valid.
    if (!pending->words) pending->words.emplace(fresh.entropy());
    cbor::Array words;
    for (std::string_view w : pending->words->words()) words.emplace_back(std::string(w));
    reply.send(map({{"words", cbor::Value(std::move(words))}}));
  });

  server.register_method("backup.confirm", [services, pending, app](cbor::Value args, sdk::Reply reply) {
    if (!services->secrets) return reply.error_msg(500, kNoVault);
    auto typed = typed_words(args);
    if (!typed) return reply.error_msg(400, "expected [[[position, word], …]]");
    // Held through check and reset, so two confirmations cannot both use the same words, and setup
    // cannot read them while they are being cleared.
    std::lock_guard lock(pending->lock);
    if (!pending->words) return reply.error_msg(409, "no new words to confirm (backup.setup first)");
    // A wrong answer leaves the pending words in place, so the user can try again without a new
    // setup.
    if (auto r = backup::confirm_new_words(*services->secrets, app, *pending->words, *typed); !r) {
      return reply.error_msg(400, r.error());
    }
    pending->words.reset();
    reply.send(map({{"ready", cbor::Value(true)}}));
  });

  server.register_method("backup.words", [services, app](cbor::Value args, sdk::Reply reply) {
    if (!services->secrets) return reply.error_msg(500, kNoVault);
    std::optional<std::string> phrase = text_arg(args, 0);
    std::optional<RecoveryKey> words = phrase ? RecoveryKey::parse(*phrase) : std::nullopt;
    // Runs before the result is looked at, so a phrase that failed to parse is wiped as well.
    wipe_texts(args, phrase);
    if (!words) return reply.error_msg(400, "expected [12-word phrase]");
    if (auto r = backup::adopt_words(*services->secrets, app, *words); !r) return reply.error_msg(400, r.error());
    reply.send(map({{"ready", cbor::Value(true)}}));
  });

  server.register_method("backup.export", [services, files, bus, app, paths, exported](cbor::Value args,
                                                                                       sdk::Reply reply) {
    spawn_task([services, files, bus, app, paths, exported, args = std::move(args), reply = std::move(reply)]() mutable {
      if (!services->secrets) return reply.error_msg(500, kNoVault);
      std::optional<std::string> target = text_arg(args, 0);
      if (!target) return reply.error_msg(400, "expected [path]");
      // While the path check is on, this uses up one pick, so each export needs its own choice in
      // the save dialog.
      if (!paths->take(BackupPaths::Dialog::Save, *target)) {
        return reply.error_msg(403, "choose the backup file in the save dialog first");
      }
      if (!backup::key_status(*services->secrets).ready) {
        return reply.error_msg(409, "backups are not set up yet (backup.setup)");
      }
      auto summary = export_file(*services, *files, app, bus, *target);
      if (!summary) return reply.error_msg(summary.error().code, summary.error().message);
      // Reached only after export_file has succeeded, so the callback never runs for a failed
      // export.
      if (exported) exported();
      reply.send(map({{"ds", cbor::Value(summary->ds)},
                      {"files", cbor::Value(summary->files)},
                      {"fileBytes", cbor::Value(summary->file_bytes)}}));
    });
  });

  server.register_method("backup.restore", [services, files, bus, app, paths](cbor::Value args, sdk::Reply reply) {
    spawn_task([services, files, bus, app, paths, args = std::move(args), reply = std::move(reply)]() mutable {
      std::optional<std::string> path = text_arg(args, 0);
      std::optional<std::string> phrase = text_arg(args, 1);
      if (!path || !phrase) return reply.error_msg(400, "expected [path, phrase]");
      std::optional<RecoveryKey> words = RecoveryKey::parse(*phrase);
      // This also blanks the path inside `args`; `path` is a separate copy and stays usable below.
      wipe_texts(args, phrase);
      if (!words) return reply.error_msg(400, "not a valid 12-word phrase");
      // Asked after the phrase has parsed, so a mistyped phrase does not use up the user's pick.
      if (!paths->take(BackupPaths::Dialog::Open, *path)) {
        return reply.error_msg(403, "choose the backup file in the open dialog first");
      }
      auto answer = restore_file(services, bus, files, app, *path, *words);
      if (!answer) return reply.error_msg(answer.error().code, answer.error().message);
      reply.send(std::move(*answer));
    });
  });

  // backup.setup carries the words in its reply, while confirm, words and restore receive them as
  // arguments.
  for (const char* secret : {"backup.setup", "backup.confirm", "backup.words", "backup.restore", "backup.restoreFrom"}) {
    server.mark_secret(secret);
  }
}

}  // namespace app_base::backup_endpoints
