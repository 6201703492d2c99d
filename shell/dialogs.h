// The file and backup dialog commands: files_pick, files_export,
// backup_pick_save and backup_pick_open, over a dialog facility that shows
// the native dialogs (GTK in the program, a scripted fake in tests). Each
// command shows its dialog and returns; the dialog's completion carries it
// on, so no thread waits for the user. File work runs on the blocking pool.
// No GTK here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.h"

namespace shell {

class ManagedState;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without a leading dot
};

// What one dialog is to show; every setting not named here is the
// toolkit's default.
struct DialogRequest {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  bool multiple = false;
  std::optional<DialogFilter> filter;
  std::string suggested_name;  // save dialogs; empty for none
  std::string title;           // what the dialog is for
  std::string folder;          // where it opens; empty: the toolkit's choice
  std::string window;          // the label of the window it belongs to; empty: none
};

// Where the dialogs open: the folder of the last file chosen in one during
// this run, else the person's documents folder when there is one, else
// their home; never the folder the program was started from.
class DialogFolders {
 public:
  // `documents` may be empty or name a folder that does not exist.
  DialogFolders(std::string documents, std::string home);
  std::string start() const;
  // A chosen location: a local path's folder is remembered, a URL is not.
  void chose(std::string_view location);

 private:
  std::string documents_;
  std::string home_;
  mutable std::mutex mutex_;
  std::string last_;
};

// A dialog's result: the chosen locations (local paths, or URLs for files
// that are not local) in the dialog's order, or none when the user
// cancelled.
using DialogChoice = std::optional<std::vector<std::string>>;

// The one-shot completion of a dialog. Dropped without being called (the
// dialog could not be shown, or went without an answer), it reports that
// instead.
class DialogCompletion {
 public:
  // `dropped` is true when the completion went unanswered.
  using Fn = std::move_only_function<void(DialogChoice choice, bool dropped)>;
  explicit DialogCompletion(Fn fn) : fn_(std::move(fn)) {}
  DialogCompletion(DialogCompletion&& other) noexcept : fn_(std::move(other.fn_)) { other.fn_ = nullptr; }
  DialogCompletion& operator=(DialogCompletion&&) = delete;
  ~DialogCompletion() {
    if (fn_) fn_(std::nullopt, true);
  }
  void operator()(DialogChoice choice) {
    Fn fn = std::move(fn_);
    fn_ = nullptr;
    if (fn) fn(std::move(choice), false);
  }

 private:
  Fn fn_;
};

class DialogFacility {
 public:
  virtual ~DialogFacility() = default;
  // Shows the dialog (on the main thread) and calls `done` once the user
  // has chosen or cancelled. Returns at once.
  virtual void show(DialogRequest request, DialogCompletion done) = 0;
};

// The blob store as the dialog commands need it. ingest_picked and
// export_to block: they run on the blocking pool.
class DialogFiles {
 public:
  virtual ~DialogFiles() = default;
  // Each location in order; the first failure ends it, what was stored
  // before stays.
  virtual std::expected<std::vector<FileRecord>, std::string> ingest_picked(std::span<const std::string> locations) = 0;
  virtual bool has(std::string_view hash) = 0;
  // Written beside the destination and renamed over it when complete.
  virtual std::expected<void, std::string> export_to(std::string_view destination, std::string_view hash) = 0;
};

// Over the blob store in `state`, once the setup hook has put it there.
std::shared_ptr<DialogFiles> store_dialog_files(std::shared_ptr<ManagedState> state);

enum class BackupDialog { Save, Open };

struct DialogEnv {
  std::shared_ptr<DialogFacility> facility;
  std::shared_ptr<DialogFiles> files;
  // None: the dialogs open where the toolkit chooses.
  std::shared_ptr<DialogFolders> folders;
  Spawn spawn_blocking;
  // Each path a backup dialog answers to the page: the backup methods take
  // only such a path, once.
  std::function<void(BackupDialog dialog, const std::string& path)> granted;
};

std::shared_ptr<DialogCommands> native_dialogs(DialogEnv env);

// The title of the save dialog for a file the dashboard's page offers (a
// download named `suggested`): "Save Aino's card" for a card
// ("Aino.quoncard"), "Save {file}" for any other file, in the program's
// language.
std::string download_title(std::string_view suggested);

// A backup dialog's location as a path text: a path, or a file URL's path,
// with bytes that are not UTF-8 replaced by U+FFFD; any other URL is
// "backups to {url} are not supported yet on this platform".
std::expected<std::string, std::string> dialog_path(std::string_view location);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace shell
