/*
 * Carries the file and backup dialog commands from the page's request to its answer. Each command
 * builds a DialogRequest, hands the facility a one-shot completion and returns, so the rest
 * happens in that completion: it tells a dropped dialog from a cancelled one, remembers the
 * folder, then answers or passes file work to the pool. Pool work runs inside a BlockingJob, which
 * answers even if the work throws or is never run. The completions hold their own copy of the
 * DialogEnv, so the folder memory and the file store are shared between commands and outlive any
 * one call. Helpers at the end turn locations into text that is well-formed UTF-8.
 */
#include "shell/dialogs.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "backend/files/ingest.h"
#include "i18n/i18n.h"
#include "shell/managed_state.h"

namespace shell {

namespace {

constexpr std::string_view kSaveClosed = "save dialog closed unexpectedly";
constexpr std::string_view kPickerClosed = "file picker closed unexpectedly";

// Empty text is refused, and both letter cases pass. files_export runs this before the hash is
// used to look anything up.
bool hex_only(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

DialogFilter backup_filter() { return DialogFilter{"Ostrel backup", {"qbk"}}; }

// The request of `kind` for `caller`: titled as the page asks or, without
// a title of the page's, by `fallback`; opening where the person was last.
DialogRequest request_for(DialogRequest::Kind kind, DialogCaller caller, const std::string& fallback,
                          const DialogEnv& env) {
  DialogRequest request;
  request.kind = kind;
  request.title = caller.title.empty() ? fallback : std::move(caller.title);
  request.window = std::move(caller.window);
  // Without a folder memory the folder stays empty, which leaves the starting place to the
  // toolkit.
  if (env.folders) request.folder = env.folders->start();
  return request;
}

// The folder of the first chosen location, for the next dialog.
void remember(const DialogEnv& env, const DialogChoice& choice) {
  // Call this before the locations are moved out of `choice`: it reads the first one. A cancelled
  // or empty choice leaves the remembered folder as it was.
  if (env.folders && choice && !choice->empty()) env.folders->chose(choice->front());
}

// Blocking work with its own answer: a job that throws, or that the pool
// drops without running, is answered "{prefix}{why}" rather than never.
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<Resolver> answer, std::string prefix)
      : answer_(std::move(answer)), prefix_(std::move(prefix)) {}
  // Moving leaves the source with a null answer, so destroying a moved-from job rejects nothing.
  // Only the last holder, on its way to the pool, can report a cancelled task.
  BlockingJob(BlockingJob&& other) noexcept : answer_(std::move(other.answer_)), prefix_(std::move(other.prefix_)) {}
  // Reached with an answer still held only when run() was never called, since run() takes it out
  // first.
  ~BlockingJob() {
    if (answer_) answer_->reject(prefix_ + "the task was cancelled");
  }
  template <typename F>
  void run(F work) {
    // Taken out before the work starts, so the destructor stays silent afterwards. `work` itself
    // must answer on each path that returns normally; only exceptions are turned into an answer
    // here.
    auto answer = std::move(answer_);
    try {
      work(*answer);
    } catch (const std::exception& e) {
      answer->reject(prefix_ + e.what());
    } catch (...) {
      answer->reject(prefix_ + "the task failed");
    }
  }

 private:
  std::shared_ptr<Resolver> answer_;
  std::string prefix_;
};

// The completions capture a copy of env_ instead of `this`, so a dialog may still be open when
// this object is gone.
class NativeDialogs final : public DialogCommands {
 public:
  explicit NativeDialogs(DialogEnv env) : env_(std::move(env)) {}

  void files_pick(bool multiple, std::optional<std::vector<std::string>> filters, DialogCaller caller,
                  std::shared_ptr<Resolver> answer) override {
    DialogRequest request = request_for(DialogRequest::Kind::Open, std::move(caller),
                                        i18n::t(multiple ? "dialogs.chooseFiles" : "dialogs.chooseFile"), env_);
    request.multiple = multiple;
    // A missing list and an empty one both mean no filter, so the dialog is not narrowed to
    // nothing.
    if (filters && !filters->empty()) request.filter = DialogFilter{"files", std::move(*filters)};
    env_.facility->show(std::move(request), DialogCompletion([env = env_, answer](DialogChoice choice, bool dropped) {
      // The order matters: a dropped completion also arrives with no choice, and would otherwise
      // look like a cancel. Dropped is an error, while a cancel resolves to an empty array, so the
      // page gets a list either way.
      if (dropped) return answer->reject(std::string(kPickerClosed));
      if (!choice) return answer->resolve(Json::array());
      remember(env, choice);
      // The lambda is mutable because run() empties the job it is called on. It owns the locations
      // and shares the file store, so nothing it uses depends on the completion still existing.
      env.spawn_blocking([job = BlockingJob(answer, "ingest join: "), files = env.files,
                          locations = std::move(*choice)]() mutable {
        job.run([&](Resolver& r) {
          auto records = files->ingest_picked(locations);
          // One failing location fails the whole answer: the page gets the error text and no
          // partial list of records.
          if (!records) return r.reject(std::move(records.error()));
          Json out = Json::array();
          for (const FileRecord& record : *records) out.push_back(to_json(record));
          r.resolve(std::move(out));
        });
      });
    }));
  }

  void files_export(std::string hash, std::string name, DialogCaller caller, std::shared_ptr<Resolver> answer) override {
    // Both checks before any dialog.
    if (!hex_only(hash)) return answer->reject("files_export: invalid hash");
    if (!env_.files->has(hash)) return answer->reject("files_export: file not held locally");
    DialogRequest request =
        request_for(DialogRequest::Kind::Save, std::move(caller), i18n::t("dialogs.saveFile", {{"name", name}}), env_);
    request.suggested_name = std::move(name);
    env_.facility->show(std::move(request), DialogCompletion([env = env_, answer, hash = std::move(hash)](
                                                                 DialogChoice choice, bool dropped) mutable {
      if (dropped) return answer->reject(std::string(kSaveClosed));
      // Unlike files_pick, a cancelled save resolves to null, as there is no list to give.
      if (!choice || choice->empty()) return answer->resolve(nullptr);
      remember(env, choice);
      std::string destination = std::move(choice->front());
      // Two forms of one location: `destination` keeps the exact bytes for writing, since a file
      // name on Linux need not be UTF-8, and `shown` is the text the page is told. A URL is shown
      // unchanged. `shown` has to be made before `destination` is moved into the job.
      std::string shown = backend::files::looks_like_url(destination) ? destination : lossy_utf8(destination);
      env.spawn_blocking([job = BlockingJob(answer, "files_export: join: "), files = env.files,
                          destination = std::move(destination), shown = std::move(shown),
                          hash = std::move(hash)]() mutable {
        job.run([&](Resolver& r) {
          auto written = files->export_to(destination, hash);
          if (!written) return r.reject(std::move(written.error()));
          r.resolve(shown);
        });
      });
    }));
  }

  void backup_pick_save(std::string name, DialogCaller caller, std::shared_ptr<Resolver> answer) override {
    DialogRequest request =
        request_for(DialogRequest::Kind::Save, std::move(caller), i18n::t("dialogs.saveBackup"), env_);
    request.filter = backup_filter();
    request.suggested_name = std::move(name);
    show_backup(std::move(request), BackupDialog::Save, kSaveClosed, std::move(answer));
  }

  void backup_pick_open(DialogCaller caller, std::shared_ptr<Resolver> answer) override {
    DialogRequest request =
        request_for(DialogRequest::Kind::Open, std::move(caller), i18n::t("dialogs.openBackup"), env_);
    request.filter = backup_filter();
    show_backup(std::move(request), BackupDialog::Open, kPickerClosed, std::move(answer));
  }

 private:
  // The shared second half of both backup commands, which do no file work here and only answer a
  // path. `closed` is captured as a view, so it must refer to text that outlives the dialog, as
  // the two constants at the top do.
  void show_backup(DialogRequest request, BackupDialog kind, std::string_view closed, std::shared_ptr<Resolver> answer) {
    env_.facility->show(std::move(request), DialogCompletion([env = env_, kind, closed, answer](DialogChoice choice,
                                                                                               bool dropped) {
      if (dropped) return answer->reject(std::string(closed));
      if (!choice || choice->empty()) return answer->resolve(nullptr);
      remember(env, choice);
      auto path = dialog_path(choice->front());
      if (!path) return answer->reject(std::move(path.error()));
      // Recorded before the page can name it.
      if (env.granted) env.granted(kind, *path);
      answer->resolve(*path);
    }));
  }

  DialogEnv env_;
};

// Looks the store up in the shared state on each call instead of keeping it, so the object can be
// made before the store exists and starts working once it does.
class StoreDialogFiles final : public DialogFiles {
 public:
  explicit StoreDialogFiles(std::shared_ptr<ManagedState> state) : state_(std::move(state)) {}

  std::expected<std::vector<FileRecord>, std::string> ingest_picked(std::span<const std::string> locations) override {
    auto files = state_->get<backend::files::AppFiles>();
    if (!files || !files->find_store()) return std::unexpected(std::string("file store not available yet"));
    auto metas = backend::files::ingest_picked(*files, locations);
    if (!metas) return std::unexpected(std::move(metas.error()));
    std::vector<FileRecord> records;
    for (auto& m : *metas) records.push_back(FileRecord{std::move(m.hash), std::move(m.name), std::move(m.type), m.size});
    return records;
  }
  bool has(std::string_view hash) override {
    auto store = store_();
    // Also false while there is no store yet, in which case files_export reports the file as not
    // held locally.
    return store && store->has(hash);
  }
  std::expected<void, std::string> export_to(std::string_view destination, std::string_view hash) override {
    auto store = store_();
    if (!store) return std::unexpected(std::string("file store not available yet"));
    return backend::files::export_to(destination, *store, hash);
  }

 private:
  std::shared_ptr<backend::files::BlobStore> store_() const {
    auto files = state_->get<backend::files::AppFiles>();
    return files ? files->find_store() : nullptr;
  }
  std::shared_ptr<ManagedState> state_;
};

// The length of the well-formed sequence at `at`, or of its longest
// well-formed start when it is cut short (at least 1), and whether it is
// whole.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  // The second byte's range is narrowed for four leads: e0 and f0 would otherwise allow overlong
  // forms, ed would allow surrogates, and f4 would go past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Stray continuation bytes 80 to bf, the overlong leads c0 and c1, and f5 and above can start
    // nothing, so each is one ill-formed byte.
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = at + 1 + k;
    if (i >= s.size()) return {len, false};
    const unsigned char b = byte(i);
    const bool ok = k == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
    // The offending byte is not counted, so it is read again as a possible start. For e2 82 41 the
    // result is length 2, not whole: one replacement, and then the 'A' survives. For e0 9f the 9f
    // is out of range, so each byte is replaced on its own.
    if (!ok) return {len, false};
    ++len;
  }
  return {len, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess only: a single bad byte becomes the three bytes of U+FFFD, so the text can grow
  // beyond this.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto [len, whole] = utf8_sequence(bytes, at);
    if (whole) {
      out.append(bytes.substr(at, len));
    } else {
      out.append("\xef\xbf\xbd");
    }
    at += len;
  }
  return out;
}

std::expected<std::string, std::string> dialog_path(std::string_view location) {
  // Anything that does not look like a URL is taken as a local path. Of the URLs, only those that
  // convert to a local path are accepted.
  if (!backend::files::looks_like_url(location)) return lossy_utf8(location);
  auto path = backend::files::file_url_to_path(location);
  if (!path) return std::unexpected(fmt::format("backups to {} are not supported yet on this platform", location));
  return lossy_utf8(path->native());
}

std::string download_title(std::string_view suggested) {
  constexpr std::string_view kCard = ".quoncard";
  // The strict size comparison keeps a file named just ".quoncard" out of this branch, where the
  // card's name would be empty; it gets the plain file title.
  if (suggested.size() > kCard.size() && suggested.ends_with(kCard)) {
    return i18n::t("dialogs.saveCard", {{"name", std::string(suggested.substr(0, suggested.size() - kCard.size()))}});
  }
  return i18n::t("dialogs.saveFile", {{"name", std::string(suggested)}});
}

DialogFolders::DialogFolders(std::string documents, std::string home)
    : documents_(std::move(documents)), home_(std::move(home)) {}

std::string DialogFolders::start() const {
  {
    // Guards last_ alone, as the other two folders never change after construction. The block ends
    // the lock before the disk is asked about the documents folder.
    std::lock_guard lock(mutex_);
    if (!last_.empty()) return last_;
  }
  std::error_code ec;
  // The error_code form does not throw: a folder that is missing or cannot be examined counts as
  // no folder, and home is used.
  if (!documents_.empty() && std::filesystem::is_directory(documents_, ec)) return documents_;
  return home_;
}

void DialogFolders::chose(std::string_view location) {
  std::string path;
  if (!backend::files::looks_like_url(location)) {
    path = std::string(location);
  } else if (auto local = backend::files::file_url_to_path(location)) {
    path = local->native();
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // "/home/a/x.txt" gives "/home/a". A bare "x.txt" has an empty parent, and a URL with no local
  // path leaves `path` empty; both return here, keeping the folder remembered before.
  if (path.empty() || !folder.is_absolute()) return;
  std::lock_guard lock(mutex_);
  last_ = folder.native();
}

std::shared_ptr<DialogFiles> store_dialog_files(std::shared_ptr<ManagedState> state) {
  return std::make_shared<StoreDialogFiles>(std::move(state));
}

std::shared_ptr<DialogCommands> native_dialogs(DialogEnv env) { return std::make_shared<NativeDialogs>(std::move(env)); }

}  // namespace shell
