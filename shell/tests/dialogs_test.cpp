// The dialog commands through invoke_handler with a scripted dialog facility
// and a real blob store: what each dialog is asked to show, the answers to a
// choice, a cancel and a dialog that went without answering, the checks
// made before any dialog, and the paths handed to the backup methods.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/files/blob_store.h"
#include "backend/files/ingest.h"
#include "common/hash.h"
#include "shell/dialogs.h"
#include "shell/managed_state.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// What one command answered. `count` rises on either kind of answer, so a test can tell one answer
// from none or two. A JSON null counts as an answer: it leaves `ok` present and holding null,
// which is different from `ok` being empty.
struct Answer {
  int count = 0;
  std::optional<Json> ok;
  std::optional<std::string> err;
};

// Writes into an Answer owned by the caller through a plain pointer, so that Answer must outlive
// every call on the resolver. `invoke` passes its own local, which works because the fixture runs
// jobs in place and the answer arrives before `invoke` returns.
class RecordingResolver final : public Resolver {
 public:
  explicit RecordingResolver(Answer* a) : a_(a) {}
  void resolve(Json value) override {
    ++a_->count;
    a_->ok = std::move(value);
  }
  void reject(std::string text) override {
    ++a_->count;
    a_->err = std::move(text);
  }

 private:
  Answer* a_;
};

// Answers each dialog at once as scripted: the locations chosen, a cancel,
// or a completion dropped unanswered.
class ScriptedFacility final : public DialogFacility {
 public:
  enum class Act { Choose, Cancel, Drop };
  Act act = Act::Cancel;
  std::vector<std::string> choice;
  std::vector<DialogRequest> shown;
  // The request is recorded first, because `done` runs the rest of the command inside this call.
  // For Drop neither branch is taken and `done` is destroyed uncalled, which the command has to
  // notice and answer by itself.
  void show(DialogRequest request, DialogCompletion done) override {
    shown.push_back(std::move(request));
    if (act == Act::Choose) done(choice);
    if (act == Act::Cancel) done(std::nullopt);
  }
};

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a comparison
// with expected text fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes are in the file before the next line runs.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A fresh directory for one test, removed with everything in it at the end. It should not be
// copied, since each copy would remove the same directory.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "shell-dialogs-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, hence the writable buffer; `path` is
    // taken only after that and stays empty if the call fails.
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs real commands against scripted dialogs: `invoke` goes through `invoke_handler` and
// `env.dialogs` to the facility, and file work reaches the same store the test holds. All jobs run
// on the calling thread. A test that needs another pool, other file work or remembered folders
// replaces `env.dialogs` and keeps the rest.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key;
    key.fill(7);
    auto made = backend::files::BlobStore::create(dir / "store", key);
    // A fatal failure here leaves SetUp and the test body is not run, so `*made` below is read
    // only when there is a store.
    ASSERT_TRUE(made) << made.error();
    store = *made;
    // The dialogs get at the store by way of `state`, while the fixture keeps its own pointer to
    // put blobs in and look them up directly.
    auto files = std::make_shared<backend::files::AppFiles>();
    files->set_store(store);
    state->manage(files);
    // `folders` is left unset here, which is why the table test expects an empty folder in each
    // request.
    DialogEnv denv;
    denv.facility = facility;
    denv.files = store_dialog_files(state);
    // Only work that the dialogs hand off is counted in `blocking`; the pool given to `env` below
    // runs its jobs uncounted.
    denv.spawn_blocking = [this](std::move_only_function<void()> job) {
      ++blocking;
      job();
    };
    denv.granted = [this](BackupDialog d, const std::string& path) { granted.emplace_back(d, path); };
    env.dialogs = native_dialogs(std::move(denv));
    env.spawn_task = [](std::move_only_function<void()> job) { job(); };
    env.spawn_blocking = [](std::move_only_function<void()> job) { job(); };
  }

  // Runs one command to its end and returns what it answered. The arguments travel as JSON text,
  // so a null `args` arrives as the body "null" and not as an empty object. If a job were put off
  // instead of run in place, `count` would still be 0 on return.
  Answer invoke(const std::string& command, const Json& args) {
    Answer a;
    Invocation inv;
    inv.command = command;
    inv.body = app_base::CommandBody::from_json(args.dump());
    inv.label = "main";
    inv.resolver = std::make_shared<RecordingResolver>(&a);
    EXPECT_TRUE(invoke_handler(env, std::move(inv)));
    return a;
  }

  // Puts text in the store and returns the hash that `files_export` takes. A failed ingest is
  // recorded as a test failure and gives an empty hash.
  std::string stored(std::string_view text) {
    auto meta = store->ingest_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                    "x.txt", "text/plain");
    EXPECT_TRUE(meta) << meta.error();
    return meta ? meta->hash : "";
  }

  // Must stay the first member: `dir` is initialised from it, and since members are destroyed in
  // reverse order the directory is removed only after the fixture has let go of the store and the
  // state.
  TempDir scratch;
  fs::path dir = scratch.path;
  std::shared_ptr<backend::files::BlobStore> store;
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
  std::shared_ptr<ScriptedFacility> facility = std::make_shared<ScriptedFacility>();
  std::vector<std::pair<BackupDialog, std::string>> granted;
  CommandEnv env;
  int blocking = 0;
};

TEST_F(Dialogs, EachCommandShowsItsDialogAndAnswersAChoiceACancelAndAnUnansweredDialog) {
  // Really in the store, so the export rows using it get past the check for a held file and reach
  // the dialog.
  const std::string held = stored("held file");
  // One digit short of a 64-digit hash, yet all hex. Its row expects "file not held locally", not
  // "invalid hash", so the length alone does not make a hash invalid; "xyz" and the empty string
  // do fail as invalid.
  const std::string sixty_three(63, 'a');
  // The refused exports are scripted to choose this path. Should a check let one through, the
  // dialog would be recorded and the file might be written, and both are looked for below.
  const fs::path out = dir / "out.txt";
  using Act = ScriptedFacility::Act;
  using Kind = DialogRequest::Kind;
  // The rows fill these members by position, so a new member in the middle shifts the meaning of
  // every value after it.
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Act act;
    std::vector<std::string> choice;
    // The dialog asked for; none when no dialog may be shown.
    std::optional<DialogRequest> dialog;
    // In a row, `nullptr` here means the command answers JSON null, while `{}` means it gives no
    // value and `err` holds the expected text.
    std::optional<Json> ok;
    std::optional<std::string> err;
  };
  const std::optional<DialogFilter> none;
  const DialogFilter backup{"Ostrel backup", {"qbk"}};
  // Titled by what it is for (the page's title, else the command's own),
  // and belonging to the window that asked.
  const auto ask = [](Kind kind, bool multiple, std::optional<DialogFilter> filter, std::string name,
                      std::string title) {
    // "main" is the label `invoke` puts on each invocation, and the empty string before it is the
    // folder.
    return DialogRequest{kind, multiple, std::move(filter), std::move(name), std::move(title), "", "main"};
  };
  // A cancel is an ordinary answer, an empty array from `files_pick` and null from the other
  // commands, while a dialog that never answers is an error. In the backup rows the byte FF, raw
  // or written as %FF, is not valid UTF-8 and comes back as EF BF BD, the replacement character.
  const Case cases[] = {
      {"pick cancelled", "files_pick", {{"multiple", false}}, Act::Cancel, {},
       ask(Kind::Open, false, none, "", "Choose a file"), Json::array(), {}},
      {"pick several with filters", "files_pick", {{"multiple", true}, {"filters", {"mp3", "m4a"}}}, Act::Cancel, {},
       ask(Kind::Open, true, DialogFilter{"files", {"mp3", "m4a"}}, "", "Choose files"), Json::array(), {}},
      {"pick with no filters", "files_pick", {{"multiple", true}, {"filters", Json::array()}}, Act::Cancel, {},
       ask(Kind::Open, true, none, "", "Choose files"), Json::array(), {}},
      {"pick with null filters", "files_pick", {{"multiple", false}, {"filters", nullptr}}, Act::Cancel, {},
       ask(Kind::Open, false, none, "", "Choose a file"), Json::array(), {}},
      {"pick titled by the page", "files_pick", {{"multiple", false}, {"title", "Choose a picture"}}, Act::Cancel, {},
       ask(Kind::Open, false, none, "", "Choose a picture"), Json::array(), {}},
      {"pick with a null title", "files_pick", {{"multiple", true}, {"title", nullptr}}, Act::Cancel, {},
       ask(Kind::Open, true, none, "", "Choose files"), Json::array(), {}},
      {"pick with a title not text", "files_pick", {{"multiple", false}, {"title", 3}}, Act::Cancel, {}, {}, {},
       "invalid argument `title` for command files_pick: expected a text"},
      {"pick unanswered", "files_pick", {{"multiple", false}}, Act::Drop, {},
       ask(Kind::Open, false, none, "", "Choose a file"), {}, "file picker closed unexpectedly"},
      {"export of an empty hash", "files_export", {{"hash", ""}, {"name", "a"}}, Act::Choose, {out}, {}, {},
       "files_export: invalid hash"},
      {"export of a hash not hex", "files_export", {{"hash", "xyz"}, {"name", "a"}}, Act::Choose, {out}, {}, {},
       "files_export: invalid hash"},
      {"export of 63 digits", "files_export", {{"hash", sixty_three}, {"name", "a"}}, Act::Choose, {out}, {}, {},
       "files_export: file not held locally"},
      {"export of a hash not held", "files_export", {{"hash", std::string(64, 'B')}, {"name", "a"}}, Act::Choose, {out},
       {}, {}, "files_export: file not held locally"},
      {"export cancelled", "files_export", {{"hash", held}, {"name", "a.txt"}}, Act::Cancel, {},
       ask(Kind::Save, false, none, "a.txt", "Save a.txt"), nullptr, {}},
      {"export unanswered", "files_export", {{"hash", held}, {"name", "a.txt"}}, Act::Drop, {},
       ask(Kind::Save, false, none, "a.txt", "Save a.txt"), {}, "save dialog closed unexpectedly"},
      {"export to another scheme", "files_export", {{"hash", held}, {"name", "a.txt"}}, Act::Choose, {"smb://h/a.txt"},
       ask(Kind::Save, false, none, "a.txt", "Save a.txt"), {}, "files_export: unsupported destination URL: smb://h/a.txt"},
      {"backup save chosen", "backup_pick_save", {{"name", "b.qbk"}}, Act::Choose, {"/tmp/b.qbk"},
       ask(Kind::Save, false, backup, "b.qbk", "Save a backup"), "/tmp/b.qbk", {}},
      {"backup save as a file URL", "backup_pick_save", {{"name", "b.qbk"}}, Act::Choose, {"file:///tmp/%FF.qbk"},
       ask(Kind::Save, false, backup, "b.qbk", "Save a backup"), "/tmp/\xef\xbf\xbd.qbk", {}},
      {"backup save cancelled", "backup_pick_save", {{"name", "b.qbk"}}, Act::Cancel, {},
       ask(Kind::Save, false, backup, "b.qbk", "Save a backup"), nullptr, {}},
      {"backup save unanswered", "backup_pick_save", {{"name", "b.qbk"}}, Act::Drop, {},
       ask(Kind::Save, false, backup, "b.qbk", "Save a backup"), {}, "save dialog closed unexpectedly"},
      {"backup save to another scheme", "backup_pick_save", {{"name", "b.qbk"}}, Act::Choose, {"smb://h/b.qbk"},
       ask(Kind::Save, false, backup, "b.qbk", "Save a backup"), {},
       "backups to smb://h/b.qbk are not supported yet on this platform"},
      {"backup open chosen", "backup_pick_open", Json::object(), Act::Choose, {"/tmp/\xff.qbk"},
       ask(Kind::Open, false, backup, "", "Choose a backup to restore"), "/tmp/\xef\xbf\xbd.qbk", {}},
      {"backup open without named arguments", "backup_pick_open", nullptr, Act::Cancel, {},
       ask(Kind::Open, false, backup, "", "Choose a backup to restore"), nullptr, {}},
      {"backup open cancelled", "backup_pick_open", Json::object(), Act::Cancel, {},
       ask(Kind::Open, false, backup, "", "Choose a backup to restore"), nullptr, {}},
      {"backup open unanswered", "backup_pick_open", Json::object(), Act::Drop, {},
       ask(Kind::Open, false, backup, "", "Choose a backup to restore"), {}, "file picker closed unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so what the facility and the grants recorded is cleared each
    // time. `blocking` is left to add up over the whole table.
    facility->shown.clear();
    facility->act = c.act;
    facility->choice = c.choice;
    granted.clear();
    const Answer a = invoke(c.command, c.args);
    // Stops the test at a command that answered twice or not at all, before either kind of answer
    // is looked at.
    ASSERT_EQ(a.count, 1);
    if (c.ok) {
      ASSERT_TRUE(a.ok) << a.err.value_or("");
      EXPECT_EQ(*a.ok, *c.ok);
    } else {
      // The message can read `a.ok`: with one answer counted and no error, it was `resolve` that
      // was called.
      ASSERT_TRUE(a.err) << a.ok->dump();
      EXPECT_EQ(*a.err, *c.err);
    }
    // Comes before `front()` below, and for the rows without a dialog it shows that the check
    // refused before anything was put on screen.
    ASSERT_EQ(facility->shown.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      const DialogRequest& got = facility->shown.front();
      EXPECT_EQ(got.kind, c.dialog->kind);
      EXPECT_EQ(got.multiple, c.dialog->multiple);
      EXPECT_EQ(got.suggested_name, c.dialog->suggested_name);
      EXPECT_EQ(got.title, c.dialog->title);
      EXPECT_EQ(got.window, c.dialog->window);
      EXPECT_EQ(got.folder, "") << "no folders given: the toolkit's choice";
      ASSERT_EQ(got.filter.has_value(), c.dialog->filter.has_value());
      if (got.filter) {
        EXPECT_EQ(got.filter->name, c.dialog->filter->name);
        EXPECT_EQ(got.filter->extensions, c.dialog->filter->extensions);
      }
    }
    // A backup dialog grants exactly the path it answered.
    const bool backup_answer = std::string_view(c.command).starts_with("backup_") && c.ok && c.ok->is_string();
    if (backup_answer) {
      const auto kind = std::string_view(c.command) == "backup_pick_save" ? BackupDialog::Save : BackupDialog::Open;
      EXPECT_EQ(granted, (std::vector<std::pair<BackupDialog, std::string>>{{kind, c.ok->get<std::string>()}}));
    } else {
      EXPECT_TRUE(granted.empty());
    }
  }
  EXPECT_FALSE(fs::exists(out)) << "nothing was written";
  EXPECT_EQ(blocking, 1) << "file work only for the export that got a destination";
}

TEST_F(Dialogs, PickedFilesAreStoredInOrderUntilTheFirstThatFails) {
  spit(dir / "a.txt", "first");
  spit(dir / "c.txt", "third");
  facility->act = ScriptedFacility::Act::Choose;
  // One plain path and one file URL, since a chosen location may come in either form.
  facility->choice = {(dir / "a.txt").string(), "file://" + (dir / "c.txt").string()};
  const Answer both = invoke("files_pick", {{"multiple", true}});
  ASSERT_TRUE(both.ok) << both.err.value_or("");
  ASSERT_EQ(both.ok->size(), 2u);
  EXPECT_EQ((*both.ok)[0]["name"], "a.txt");
  EXPECT_EQ((*both.ok)[1]["name"], "c.txt");
  EXPECT_EQ((*both.ok)[1]["size"], 5);

  // The second of three cannot be read: its error is the answer, the first
  // is stored and the third never read.
  spit(dir / "d.txt", "fourth one");
  spit(dir / "f.txt", "sixth");
  facility->choice = {(dir / "d.txt").string(), (dir / "missing.txt").string(), (dir / "f.txt").string()};
  const Answer failed = invoke("files_pick", {{"multiple", true}});
  ASSERT_TRUE(failed.err);
  // Only the start of the text is compared; what follows the colon is the reason for the failure
  // and is left open.
  EXPECT_EQ(failed.err->rfind("open " + (dir / "missing.txt").string() + ": ", 0), 0u) << *failed.err;
  // Blobs are looked up by the hash of their content, so the test can ask for one whose record it
  // was never given.
  const auto hash_of = [](std::string_view text) {
    return common::Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).to_hex();
  };
  EXPECT_TRUE(store->has(hash_of("fourth one")));
  // f.txt exists and is readable, so its absence from the store shows that the ingest stopped at
  // the failure.
  EXPECT_FALSE(store->has(hash_of("sixth")));
}

TEST_F(Dialogs, AnExportWritesTheChosenFileAndAFailedOneLeavesTheOldFileAsItWas) {
  const std::string hash = stored("exported bytes");
  const fs::path target = dir / "target.txt";
  facility->act = ScriptedFacility::Act::Choose;
  facility->choice = {target.string()};
  const Answer done = invoke("files_export", {{"hash", hash}, {"name", "target.txt"}});
  ASSERT_TRUE(done.ok) << done.err.value_or("");
  EXPECT_EQ(*done.ok, target.string());
  EXPECT_EQ(slurp(target), "exported bytes");

  // The user replaces a file of theirs, and the blob turns out damaged.
  spit(target, "the user's own file");
  for (const auto& entry : fs::directory_iterator(dir / "store")) {
    if (entry.is_regular_file()) {
      // Opening for both reading and writing keeps the content, where writing alone would empty
      // the file. The last four bytes are then overwritten in place, so the size stays the same
      // and only the content is wrong.
      std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(-4, std::ios::end);
      f.write("XXXX", 4);
    }
  }
  const Answer failed = invoke("files_export", {{"hash", hash}, {"name", "target.txt"}});
  ASSERT_TRUE(failed.err) << failed.ok->dump();
  EXPECT_EQ(failed.err->rfind("files_export: ", 0), 0u) << *failed.err;
  // The damage has to be found before the target is replaced; an export writing straight into it
  // would already have lost the user's text.
  EXPECT_EQ(slurp(target), "the user's own file");
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
}

TEST_F(Dialogs, FileWorkThatDoesNotFinishIsAnsweredWithTheJoinText) {
  const std::string hash = stored("x");
  facility->act = ScriptedFacility::Act::Choose;
  facility->choice = {(dir / "never.txt").string()};
  // A pool that drops its jobs unrun.
  DialogEnv dropping;
  dropping.facility = facility;
  dropping.files = store_dialog_files(state);
  // The job is destroyed when this returns without having run, and the command must still answer.
  dropping.spawn_blocking = [](std::move_only_function<void()>) {};
  // Passed as a copy, not moved, because `throwing` is built from the same object further down.
  env.dialogs = native_dialogs(dropping);
  // `err` is an optional, so if the command gave no error this comparison fails without reading an
  // empty value.
  EXPECT_EQ(invoke("files_pick", {{"multiple", false}}).err, "ingest join: the task was cancelled");
  EXPECT_EQ(invoke("files_export", {{"hash", hash}, {"name", "n"}}).err, "files_export: join: the task was cancelled");

  // File work that throws.
  class Throwing final : public DialogFiles {
   public:
    std::expected<std::vector<FileRecord>, std::string> ingest_picked(std::span<const std::string>) override {
      throw std::runtime_error("disk on fire");
    }
    // Lets `files_export` past its check for a held file, so that it goes on to the `export_to`
    // that throws.
    bool has(std::string_view) override { return true; }
    std::expected<void, std::string> export_to(std::string_view, std::string_view) override {
      throw std::runtime_error("disk on fire");
    }
  };
  DialogEnv throwing = dropping;
  throwing.files = std::make_shared<Throwing>();
  throwing.spawn_blocking = [](std::move_only_function<void()> job) { job(); };
  env.dialogs = native_dialogs(throwing);
  EXPECT_EQ(invoke("files_pick", {{"multiple", false}}).err, "ingest join: disk on fire");
  EXPECT_EQ(invoke("files_export", {{"hash", hash}, {"name", "n"}}).err, "files_export: join: disk on fire");
}

TEST_F(Dialogs, EachDialogOpensWhereTheLastOneChoseAFileElseInTheDocumentsFolder) {
  fs::create_directories(dir / "Documents");
  fs::create_directories(dir / "elsewhere");
  DialogEnv denv;
  denv.facility = facility;
  denv.files = store_dialog_files(state);
  denv.spawn_blocking = [](std::move_only_function<void()> job) { job(); };
  denv.folders = std::make_shared<DialogFolders>((dir / "Documents").string(), (dir / "home").string());
  env.dialogs = native_dialogs(denv);
  // Runs a command and returns the folder its dialog was asked to open in, or "none" if it showed
  // no dialog. Clearing first makes `front()` the request of this call.
  const auto folder_of_next = [&](const std::string& command, const Json& args) {
    facility->shown.clear();
    invoke(command, args);
    return facility->shown.empty() ? std::string("none") : facility->shown.front().folder;
  };
  // A cancel remembers nothing.
  facility->act = ScriptedFacility::Act::Cancel;
  EXPECT_EQ(folder_of_next("backup_pick_open", Json::object()), (dir / "Documents").string());
  EXPECT_EQ(folder_of_next("files_pick", {{"multiple", false}}), (dir / "Documents").string());
  // A choice elsewhere: the next dialog, of whatever kind, opens there.
  facility->act = ScriptedFacility::Act::Choose;
  // The file itself is never made: the backup command only answers a path, and it is the path's
  // parent that is remembered.
  facility->choice = {(dir / "elsewhere" / "b.qbk").string()};
  // Still Documents, because the folder is settled before the user chooses; the choice shows only
  // in the next request.
  EXPECT_EQ(folder_of_next("backup_pick_save", {{"name", "b.qbk"}}), (dir / "Documents").string());
  facility->act = ScriptedFacility::Act::Cancel;
  EXPECT_EQ(folder_of_next("files_pick", {{"multiple", true}}), (dir / "elsewhere").string());
}

TEST(DialogFolders, TheLastFolderChosenElseDocumentsWhereItExistsElseHome) {
  TempDir scratch;
  const fs::path documents = scratch.path / "Documents";
  // Never created, so the fallback to home has to hold without the folder being there.
  const fs::path home = scratch.path / "home";
  // No documents folder (none named, or one that is not there): home.
  EXPECT_EQ(DialogFolders("", home.string()).start(), home.string());
  EXPECT_EQ(DialogFolders(documents.string(), home.string()).start(), home.string());
  fs::create_directories(documents);
  DialogFolders folders(documents.string(), home.string());
  EXPECT_EQ(folders.start(), documents.string());
  // Locations that name no local folder are passed over.
  for (const char* other : {"", "b.qbk", "smb://h/share/b.qbk", "https://example.org/b.qbk"}) {
    // The same object is used throughout, so a location wrongly remembered would show in `start()`
    // at once. "b.qbk" is a path without a folder, and the two URLs do not point to local files.
    folders.chose(other);
    EXPECT_EQ(folders.start(), documents.string()) << other;
  }
  folders.chose("/srv/photos/a.jpg");
  // The test does not create this folder, so a chosen one is given back without having to exist,
  // unlike Documents.
  EXPECT_EQ(folders.start(), "/srv/photos");
  // The URL is decoded before its parent is taken: %20 becomes a space in the folder's name.
  folders.chose("file:///srv/with%20space/a.jpg");
  EXPECT_EQ(folders.start(), "/srv/with space");
}

TEST(DownloadTitle, ACardIsSavedAsItsPersonsCardAnyOtherFileByItsName) {
  EXPECT_EQ(download_title("Aino.quoncard"), "Save Aino's card");
  EXPECT_EQ(download_title("Aino Virtanen.quoncard"), "Save Aino Virtanen's card");
  EXPECT_EQ(download_title("notes.txt"), "Save notes.txt");
  // With nothing before the suffix there is no name to put in the title, so the file is treated
  // like any other.
  EXPECT_EQ(download_title(".quoncard"), "Save .quoncard");
}

TEST(DialogPath, PathsAndFileUrlsGiveTextOtherSchemesAreRefused) {
  EXPECT_EQ(dialog_path("/home/u/b.qbk"), "/home/u/b.qbk");
  EXPECT_EQ(dialog_path("file:///home/u/a%20b.qbk"), "/home/u/a b.qbk");
  // %C3%A9 is a whole two-byte character and is kept. %FF can never occur in UTF-8 and gives one
  // replacement character; %E2%82 is the start of a three-byte character cut short, and the pair
  // gives one more, not two.
  EXPECT_EQ(dialog_path("file:///tmp/%C3%A9%FF%E2%82.qbk"), "/tmp/\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd.qbk");
  EXPECT_EQ(dialog_path("https://example.org/b.qbk").error(),
            "backups to https://example.org/b.qbk are not supported yet on this platform");
  // A file URL that names another host is refused like a foreign scheme, with the whole URL in the
  // text.
  EXPECT_EQ(dialog_path("file://otherhost/b.qbk").error(),
            "backups to file://otherhost/b.qbk are not supported yet on this platform");
}

}  // namespace
}  // namespace shell
