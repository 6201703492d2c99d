// The web UI's screens in the program as it ships, driven over WebDriver as
// a person uses them: clicks and keys on the screens' own controls, files
// chosen in the native dialogs (answered by the tests' hand at SIGWINCH).
// The web UI makes no identity: as a person does in Quon, the test makes
// one in the core (its own, on the program's socket) and grants it to
// Ostrel once Ostrel is in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup_file.h"
#include "backup/io.h"
#include "common/cbor.h"
#include "core/tests/core_process.h"
#include "keyslots/kek.h"
#include "shell/tests/webdriver_session.h"

namespace {

namespace fs = std::filesystem;
namespace cb = common::cbor;
using namespace shell::testing;
using quon::testing::CoreProcess;
using quon::testing::RawApp;

// A selector of the element whose test id is `id`.
std::string by_id(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

// A home with a core of the test's own holding the identity "Alice", and the
// program on it with the web UI up and acting as Alice. `answers` are the
// dialogs' answers, in turn.
class Scenario {
 public:
  explicit Scenario(const std::vector<std::string>& answers = {}) {
    fs::create_directories(home.socket.parent_path());
    // Local apps are admitted without asking: the program's backend and the
    // test's own hand that makes the identity.
    core = std::make_unique<CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-Q", "-t", "unix:" + home.socket.string()},
        home.dir / "core");
    if (!core->wait_for("ICE off (-n)\n")) {
      why = "the core did not start: " + core->output();
      return;
    }
    const int fd = quon::testing::connect_unix(home.socket.string());
    if (fd < 0) {
      why = "the core's socket is not there";
      return;
    }
    quon = std::make_unique<RawApp>(fd, fd, "quon-admin", 7);
    quon->own_descriptors();
    if (quon->admit(true) != "approved") {
      why = "the test's admin app was not admitted: " + core->output();
      return;
    }
    const cb::Value created = call("identity.create", {"Alice"});
    const cb::Value* uid = created.is_map() ? created.find("uid") : nullptr;
    if (uid == nullptr || !uid->is_bytes()) {
      why = "identity.create: " + cb::diagnostic(created);
      return;
    }
    std::string script;
    for (const std::string& a : answers) script += (script.empty() ? "" : "\n") + a;
    std::map<std::string, std::string> env;
    if (!script.empty()) env["OSTREL_TEST_DIALOG_ANSWERS"] = script;
    program = std::make_unique<DrivenProgram>(home, WEBUI_TEST_PROGRAM, env);
    if (!program->started()) {
      why = "no WebDriver session: " + program->driver().output();
      return;
    }
    // Once Ostrel is in, Alice is granted to it, as the user does in Quon.
    cb::Value ostrel;
    const bool in = eventually([&] {
      const cb::Value apps = call("app.list", {});
      if (!apps.is_array()) return false;
      for (const cb::Value& app : apps.as_array()) {
        const cb::Value* name = app.find("name");
        if (name != nullptr && name->is_text() && name->as_text() == "Ostrel") ostrel = *app.find("qsid");
      }
      return !ostrel.is_null();
    });
    if (!in) {
      why = "Ostrel never reached the core: " + core->output();
      return;
    }
    if (call("app.grantIdentity", {ostrel, *uid}) != cb::Value(true)) {
      why = "app.grantIdentity failed: " + core->output();
      return;
    }
    if (!page_until(*program,
                    "window.ostrelStore && window.ostrelStore.state.ready &&"
                    " window.ostrelStore.state.identities.some((i) => i.name === 'Alice' && i.privkey === true)")) {
      why = "the web UI never had Alice";
    }
  }
  ~Scenario() {
    program.reset();
    quon.reset();
    if (core) core->stop();
  }
  bool ready() const { return why.empty(); }
  DrivenProgram& page() { return *program; }
  // What went wrong: the reason, the page's text and toasts, and the
  // program's output up to a line logged now.
  std::string output() {
    if (!program || !program->started()) return why + "\n" + (program ? program->driver().output() : std::string());
    const std::string mark = "diagnosis " + std::to_string(++marks_);
    program->async("window.__OSTREL__.invoke('webui_log', { level: 'info', msg: arguments[0] }).then(() => done(1))",
                   Json::array({mark}));
    program->driver().wait_for("[webui:info] " + mark);
    const Json page = program->sync("return document.body.innerText.slice(0, 3000)");
    return why + "\n--- page:\n" + (page.is_string() ? page.get<std::string>() : page.dump()) +
           "\n--- program:\n" + program->driver().output();
  }

  // The next dialog the program shows, as the hand reports it, answered.
  std::string answer_next_dialog() {
    const std::string marker = "[test-dialog] shown ";
    Program& driver = program->driver();
    if (!driver.wait_for(marker, seen_) || !driver.wait_for(";", seen_)) return "none";
    const std::string& out = driver.output();
    const std::size_t at = out.find(marker, seen_);
    const std::size_t end = out.find(';', at);
    seen_ = end;
    const std::string line = out.substr(at + marker.size(), end - at - marker.size());
    const pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.rfind("pid=") + 4)));
    ::kill(pid, SIGWINCH);
    return line.substr(0, line.rfind(" pid="));
  }

  Home home;
  std::string why;

 private:
  // One operation of the test's admin app: its answer's data, or null.
  cb::Value call(const std::string& op, cb::Array args) {
    const int id = next_id_++;
    quon->send(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}});
    for (;;) {
      const cb::Value frame = quon->read_frame();
      if (!frame.is_map()) return cb::Value();
      const cb::Value* ack = frame.find("ack");
      const cb::Value* err = frame.find("err");
      if (ack != nullptr && ack->is_integer() && ack->as_integer() == id) {
        const cb::Value* data = frame.find("data");
        return data != nullptr ? *data : cb::Value();
      }
      if (err != nullptr && err->is_integer() && err->as_integer() == id) return cb::Value();
    }
  }

  std::unique_ptr<CoreProcess> core;
  std::unique_ptr<RawApp> quon;
  std::unique_ptr<DrivenProgram> program;
  int next_id_ = 1;
  int marks_ = 0;
  std::size_t seen_ = 0;
};

// A file made here with GStreamer's test sources (`pipeline` ends in an
// encoder; the file sink is added); false when it could not be made.
bool gst_file(const fs::path& out, const std::vector<std::string>& pipeline) {
  std::vector<std::string> args{"-q"};
  args.insert(args.end(), pipeline.begin(), pipeline.end());
  args.insert(args.end(), {"!", "filesink", "location=" + out.string()});
  Program gst(GST_LAUNCH, args, {});
  return gst.wait_exit() == 0 && fs::exists(out) && fs::file_size(out) > 0;
}

// A PNG picture of 640 x 360 at `out`.
bool test_png(const fs::path& out) {
  return gst_file(out, {"videotestsrc", "num-buffers=1", "pattern=smpte", "!", "video/x-raw,width=640,height=360", "!",
                        "pngenc"});
}

// An Ogg Vorbis tone of about four seconds at `out`.
bool test_ogg(const fs::path& out) {
  return gst_file(out, {"audiotestsrc", "num-buffers=180", "!", "audioconvert", "!", "vorbisenc", "!", "oggmux"});
}

// A WebM of ten seconds of a moving test pattern at `out`, a key frame
// every second.
bool test_webm(const fs::path& out) {
  return gst_file(out, {"videotestsrc", "num-buffers=250", "!", "video/x-raw,width=320,height=240,framerate=25/1", "!",
                        "vp8enc", "deadline=1", "keyframe-max-dist=25", "!", "webmmux"});
}

// The whole of a file, or "" when it cannot be read.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page expression: the image `css` matches has loaded with a width.
std::string loaded_image(const std::string& css) {
  return "(() => { const img = document.querySelector('" + css + "');"
         " return img !== null && img.complete && img.naturalWidth > 0; })()";
}

// The hash in an ostrel://image/<hash>/<size> address, or "".
std::string image_hash(const Json& src) {
  if (!src.is_string()) return {};
  const std::string url = src;
  const std::string prefix = "ostrel://image/";
  if (url.rfind(prefix, 0) != 0) return {};
  return url.substr(prefix.size(), url.find('/', prefix.size()) - prefix.size());
}

#define SKIP_WITHOUT_DRIVER()                                                                          \
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";       \
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)"

TEST(WebUiProgram, AForumIsCreatedPostedInAndThePostCrossPostedToASecondForum) {
  SKIP_WITHOUT_DRIVER();
  Scenario s;
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  // Two forums, each made in the new-forum dialog once its key is shown.
  std::vector<std::string> forums;
  for (const std::string title : {"Birds of Finland", "Moths"}) {
    ASSERT_TRUE(p.click(by_id("nav-forums"))) << s.output();
    ASSERT_TRUE(p.click(forums.empty() ? by_id("forum-list-create") : by_id("forum-new")));
    ASSERT_TRUE(p.type(by_id("new-forum-title"), title));
    ASSERT_TRUE(p.type(by_id("new-forum-description"), "Sightings"));
    ASSERT_FALSE(p.attribute(by_id("new-forum-key"), "data-key").is_null());
    ASSERT_TRUE(p.click(by_id("new-forum-create") + ":not([disabled])"));
    ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"forum-title\"]')?.textContent === " +
                                  Json(title).dump()))
        << s.output();
    forums.push_back(p.attribute(by_id("forum-view"), "data-key").get<std::string>());
  }
  ASSERT_NE(forums[0], forums[1]);

  // A post in the first.
  ASSERT_TRUE(p.click(by_id("forum-row-" + forums[0])));
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"forum-view\"]')?.dataset.key === " +
                                Json(forums[0]).dump()));
  ASSERT_TRUE(p.click(by_id("forum-post-new")));
  ASSERT_TRUE(p.type(by_id("new-post-title"), "Waxwings everywhere"));
  ASSERT_TRUE(p.type(by_id("new-post-body"), "Flocks of **hundreds**."));
  ASSERT_TRUE(p.click(by_id("new-post-publish") + ":not([disabled])"));
  const Json post = p.attribute(by_id("post-view"), "data-hash");
  ASSERT_TRUE(post.is_string()) << s.output();
  const std::string original = post;
  EXPECT_TRUE(page_until(p, "document.querySelector('[data-testid=\"post-body-" + original + "\"] strong')?.textContent === 'hundreds'"));

  // Cross-posted to the second: the original links to the copy, the copy
  // back to the original.
  ASSERT_TRUE(p.click(by_id("post-crosspost-" + original)));
  ASSERT_TRUE(p.click(by_id("crosspost-choice-" + forums[1])));
  ASSERT_TRUE(p.click(by_id("crosspost-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(p, "!document.querySelector('[data-testid=\"crosspost-dialog\"]')"));
  ASSERT_TRUE(p.click("[data-testid^=\"crosspost-to-\"]")) << s.output();
  EXPECT_TRUE(page_until(p, "document.querySelector('[data-testid=\"forum-view\"]')?.dataset.key === " +
                                Json(forums[1]).dump()));
  // The badge is plain text until the copy has read which forum its original
  // is in; only then is it the button that leads there.
  ASSERT_TRUE(p.click("button[data-testid^=\"crosspost-from-\"]"));
  EXPECT_TRUE(page_until(p, "document.querySelector('[data-testid=\"post-view\"]')?.dataset.hash === " +
                                Json(original).dump()))
      << s.output();
}

TEST(WebUiProgram, ACommentWithAPickedPictureIsSentAndShowsWithItsThumbnail) {
  SKIP_WITHOUT_DRIVER();
  if (std::string(GST_LAUNCH).empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  ScratchDir files;
  const fs::path picture = fs::path(files.path()) / "harbour.png";
  ASSERT_TRUE(test_png(picture));
  Scenario s({"open:" + picture.string()});
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  ASSERT_TRUE(p.click(by_id("nav-discussion")));
  ASSERT_TRUE(p.click(by_id("discussion-list-start")));
  ASSERT_TRUE(p.type(by_id("field-name"), "Trip"));
  ASSERT_TRUE(p.click(by_id("discussion-composer-save") + ":not([disabled])"));
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"discussion-title\"]')?.textContent === 'Trip'"))
      << s.output();

  // The picture comes through the native dialog the attach button opens.
  ASSERT_TRUE(p.type(by_id("composer-input"), "The harbour this morning"));
  ASSERT_TRUE(p.click(by_id("composer-attach")));
  const std::string attach = s.answer_next_dialog();
  EXPECT_EQ(attach.rfind("open multiple filters= main-thread=yes parent=main folder=/", 0), 0u) << attach;
  EXPECT_TRUE(attach.ends_with(" title=\"Choose files\"")) << attach;
  const Json attached = p.attribute(by_id("composer-files") + " [data-testid^=\"composer-file-\"]", "data-testid");
  ASSERT_TRUE(attached.is_string()) << s.output();
  const std::string hash = attached.get<std::string>().substr(std::string("composer-file-").size());
  ASSERT_EQ(hash.size(), 64u) << hash;
  EXPECT_TRUE(page_until(p, "document.querySelector('[data-testid=\"composer-files\"]').textContent.includes('harbour.png')"));

  // Sent: the comment shows its text and the picture's thumbnail, loaded
  // from the program's store.
  ASSERT_TRUE(p.click(by_id("composer-send") + ":not([disabled])"));
  const std::string thumbnail = "[data-testid=\"comment-image-" + hash + "\"] img";
  ASSERT_TRUE(page_until(p, loaded_image(thumbnail))) << s.output();
  EXPECT_EQ(p.attribute(thumbnail, "src"), "ostrel://image/" + hash + "/square100");
  EXPECT_TRUE(page_until(p, "[...document.querySelectorAll('[data-testid^=\"comment-\"]')]"
                            ".some((c) => c.textContent.includes('The harbour this morning'))"));
  EXPECT_TRUE(page_until(p, "!document.querySelector('[data-testid=\"composer-files\"]')"));
}

TEST(WebUiProgram, AWorkspaceIsMadeWithALogoPickedInTheDialogAndADiscussionInsideIt) {
  SKIP_WITHOUT_DRIVER();
  if (std::string(GST_LAUNCH).empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  ScratchDir files;
  const fs::path logo = fs::path(files.path()) / "logo.png";
  ASSERT_TRUE(test_png(logo));
  Scenario s({"open:" + logo.string()});
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  ASSERT_TRUE(p.click(by_id("nav-workspaces")));
  ASSERT_TRUE(p.click(by_id("workspaces-start")));
  ASSERT_TRUE(p.type(by_id("field-name"), "Acme"));
  ASSERT_TRUE(p.click(by_id("ws-logo-choose")));
  const std::string dialog = s.answer_next_dialog();
  EXPECT_EQ(dialog.rfind("open single filters=", 0), 0u) << dialog;
  EXPECT_NE(dialog.find("*.[pP][nN][gG]"), std::string::npos) << dialog;
  EXPECT_TRUE(dialog.ends_with(" title=\"Choose a picture\"")) << dialog;
  // Chosen: the composer shows the logo from the program's store.
  ASSERT_TRUE(p.element(by_id("ws-logo-remove")).size() > 0) << s.output();
  const std::string preview = by_id("workspace-composer") + " .avatar img";
  ASSERT_TRUE(page_until(p, loaded_image(preview)));
  const std::string hash = image_hash(p.attribute(preview, "src"));
  ASSERT_EQ(hash.size(), 64u) << p.attribute(preview, "src").dump();

  ASSERT_TRUE(p.click(by_id("ws-composer-save") + ":not([disabled])"));
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"ws-name\"]')?.textContent === 'Acme'")) << s.output();
  const std::string shown = by_id("workspace-detail") + " .detail-head .avatar img";
  ASSERT_TRUE(page_until(p, loaded_image(shown))) << s.output();
  EXPECT_EQ(image_hash(p.attribute(shown, "src")), hash);

  // A discussion added inside is listed under the workspace and opens.
  ASSERT_TRUE(p.type(by_id("ws-new-discussion"), "Planning"));
  ASSERT_TRUE(p.click(by_id("ws-add-discussion") + ":not([disabled])"));
  const std::string row = by_id("ws-discussions") + " [data-testid^=\"ws-child-\"]";
  ASSERT_TRUE(page_until(p, "document.querySelector('" + row + "')?.textContent.includes('Planning')")) << s.output();
  ASSERT_TRUE(p.click(row));
  EXPECT_TRUE(page_until(p, "document.querySelector('[data-testid=\"discussion-title\"]')?.textContent === 'Planning'"))
      << s.output();
}

TEST(WebUiProgram, APhotoIsSavedFromTheViewerWithItsToastAndAPickedTrackPlays) {
  SKIP_WITHOUT_DRIVER();
  if (std::string(GST_LAUNCH).empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  ScratchDir files;
  const fs::path picture = fs::path(files.path()) / "harbour.png";
  const fs::path saved = fs::path(files.path()) / "saved copy.png";
  const fs::path track = fs::path(files.path()) / "tone.ogg";
  ASSERT_TRUE(test_png(picture));
  ASSERT_TRUE(test_ogg(track));
  Scenario s({"open:" + picture.string(), "save:" + saved.string(), "open:" + track.string()});
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  // A photo picked into a new album, opened in the viewer and saved
  // through the save dialog.
  ASSERT_TRUE(p.click(by_id("nav-albums")));
  ASSERT_TRUE(p.type(by_id("album-new-name"), "Harbour"));
  ASSERT_TRUE(p.click(by_id("album-create") + ":not([disabled])"));
  ASSERT_TRUE(p.click("[data-testid^=\"album-row-\"]"));
  ASSERT_TRUE(p.click(by_id("album-add-photos") + ":not([disabled])")) << s.output();
  const std::string photos = s.answer_next_dialog();
  EXPECT_EQ(photos.rfind("open multiple filters= main-thread=yes parent=main folder=/", 0), 0u) << photos;
  ASSERT_TRUE(p.click(by_id("album-photo-open-0"))) << s.output();
  ASSERT_TRUE(page_until(p, loaded_image(by_id("viewer-img")))) << s.output();
  ASSERT_TRUE(p.click(by_id("viewer-save") + ":not([disabled])"));
  const std::string save = s.answer_next_dialog();
  EXPECT_EQ(save.rfind("save single name=harbour.png confirm-overwrite filters= main-thread=yes parent=main folder=/", 0), 0u)
      << save;
  EXPECT_TRUE(save.ends_with(" title=\"Save harbour.png\"")) << save;
  EXPECT_TRUE(page_until(p, "[...document.querySelectorAll('[data-testid=\"toast-success\"]')]"
                            ".some((t) => t.textContent.includes(" + Json("Saved to " + saved.string()).dump() + "))"))
      << s.output();
  EXPECT_EQ(contents(saved), contents(picture));
  ASSERT_TRUE(p.click(by_id("viewer-close")));

  // A track picked with the audio filter into a new playlist plays: its
  // time moves on in the page's <audio>.
  ASSERT_TRUE(p.click(by_id("nav-music")));
  ASSERT_TRUE(p.type(by_id("playlist-new-name"), "Tones"));
  ASSERT_TRUE(p.click(by_id("playlist-create") + ":not([disabled])"));
  ASSERT_TRUE(p.click("[data-testid^=\"playlist-row-\"]"));
  ASSERT_TRUE(p.click(by_id("playlist-add-tracks") + ":not([disabled])")) << s.output();
  const std::string audio = s.answer_next_dialog();
  EXPECT_EQ(audio.rfind("open multiple filters=", 0), 0u) << audio;
  for (const char* pattern : {"*.[mM][pP]3", "*.[fF][lL][aA][cC]", "*.[oO][gG][gG]"}) {
    EXPECT_NE(audio.find(pattern), std::string::npos) << audio;
  }
  ASSERT_TRUE(p.click(by_id("track-play-0"))) << s.output();
  ASSERT_FALSE(p.element(by_id("music-audio")).empty());
  p.sync(
      "const a = document.querySelector('[data-testid=\"music-audio\"]'); window.__played = false;"
      "const from = a.currentTime; const on = () => { if (a.currentTime > from) window.__played = true; };"
      "a.addEventListener('timeupdate', on); on(); return 1");
  EXPECT_TRUE(page_until(p, "window.__played === true"))
      << p.sync("const a = document.querySelector('[data-testid=\"music-audio\"]');"
                " return [a.currentSrc, a.readyState, a.paused, a.error && a.error.message]").dump()
      << s.output();
}

TEST(WebUiProgram, BackupsAreSetUpInSettingsAndExportedThroughTheSaveDialogToAFileTheReaderOpens) {
  SKIP_WITHOUT_DRIVER();
  ScratchDir files;
  const fs::path target = fs::path(files.path()) / "my backup.qbk";
  Scenario s({"save:" + target.string()});
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  // Set up: the twelve words shown once, three of them typed back.
  ASSERT_TRUE(p.click(by_id("nav-settings")));
  ASSERT_TRUE(p.click(by_id("backup-setup")));
  ASSERT_FALSE(p.element(by_id("backup-words")).empty()) << s.output();
  const Json words = p.sync("return [...document.querySelectorAll('[data-testid=\"backup-words\"] li')].map((li) => li.textContent)");
  ASSERT_TRUE(words.is_array() && words.size() == 12) << words.dump();
  ASSERT_TRUE(p.click(by_id("backup-words-done")));
  ASSERT_FALSE(p.element(by_id("backup-check")).empty());
  const Json positions = p.sync("return [...document.querySelectorAll('[data-testid=\"backup-check\"] input[data-position]')]"
                                ".map((e) => Number(e.dataset.position))");
  ASSERT_TRUE(positions.is_array() && !positions.empty()) << positions.dump();
  for (const Json& at : positions) {
    const int i = at.get<int>();
    ASSERT_TRUE(p.type(by_id("backup-word-" + std::to_string(i)), words[i].get<std::string>()));
  }
  ASSERT_TRUE(p.click(by_id("backup-check-submit") + ":not([disabled])"));
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"settings-backup\"]')?.dataset.ready === 'true'"))
      << s.output();

  // Exported through the save dialog, named for today.
  ASSERT_TRUE(p.click(by_id("backup-to-file") + ":not([disabled])"));
  const std::string dialog = s.answer_next_dialog();
  EXPECT_EQ(dialog.rfind("save single name=Ostrel-", 0), 0u) << dialog;
  EXPECT_TRUE(dialog.ends_with(" title=\"Save a backup\"")) << dialog;
  EXPECT_NE(dialog.find(".qbk confirm-overwrite filters=('Ostrel backup', [(0, '*.[qQ][bB][kK]')]) main-thread=yes"),
            std::string::npos)
      << dialog;
  ASSERT_TRUE(page_until(p, "[...document.querySelectorAll('[data-testid=\"toast-success\"]')]"
                            ".some((t) => t.textContent.includes(" + Json("Backup saved to " + target.string()).dump() + "))"))
      << s.output();
  // This device now counts as backed up in the list of devices.
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"settings-devices\"] [data-backed-up=\"true\"]')"
                            "?.textContent.includes('Backed up')"))
      << p.sync("return document.querySelector('[data-testid=\"settings-devices\"]')?.textContent").dump() << s.output();

  // The backup reader opens the file with the key of those words and reads
  // it to its end, the store's documents in it.
  std::string phrase;
  for (const Json& w : words) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  const auto recovery = keyslots::kek::RecoveryKey::parse(phrase);
  ASSERT_TRUE(recovery.has_value());
  const auto key = recovery->derive("backup:Ostrel");
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << target;
  backup::FdSource source(fd);
  auto reader = backup::BackupReader::open(source, key.span());
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::map<backup::BackupRecord::Kind, int> kinds;
  for (;;) {
    auto record = reader->next_record();
    ASSERT_TRUE(record.has_value()) << record.error().message();
    if (record->kind == backup::BackupRecord::Kind::None) break;
    ++kinds[record->kind];
  }
  EXPECT_EQ(kinds[backup::BackupRecord::Kind::End], 1);
  EXPECT_GT(kinds[backup::BackupRecord::Kind::Ds], 0);
  ::close(fd);
}

TEST(WebUiProgram, AVideoPostSavedAsSoonAsItsFileIsPickedKeepsItsLengthPlaysAndResumesWhereItWasLeft) {
  SKIP_WITHOUT_DRIVER();
  if (std::string(GST_LAUNCH).empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  ScratchDir files;
  const fs::path clip = fs::path(files.path()) / "pattern.webm";
  ASSERT_TRUE(test_webm(clip));
  Scenario s({"open:" + clip.string()});
  ASSERT_TRUE(s.ready()) << s.output();
  DrivenProgram& p = s.page();

  // A channel, and a video post in it with its file picked in the dialog.
  ASSERT_TRUE(p.click(by_id("nav-channels")));
  ASSERT_TRUE(p.click(by_id("channels-empty-new") + ":not([disabled])"));
  ASSERT_TRUE(p.type(by_id("field-name"), "Patterns"));
  ASSERT_TRUE(p.click(by_id("channel-composer-save") + ":not([disabled])"));
  ASSERT_TRUE(p.click(by_id("channel-new-video"))) << s.output();
  ASSERT_TRUE(p.type(by_id("field-title"), "Test pattern"));
  ASSERT_TRUE(p.type(by_id("field-description"), "Ten seconds of it"));
  ASSERT_TRUE(p.click(by_id("video-file-choose") + ":not([disabled])"));
  const std::string dialog = s.answer_next_dialog();
  EXPECT_EQ(dialog.rfind("open single filters=", 0), 0u) << dialog;
  EXPECT_NE(dialog.find("*.[wW][eE][bB][mM]"), std::string::npos) << dialog;
  EXPECT_TRUE(dialog.ends_with(" title=\"Choose a video\"")) << dialog;
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"video-file-name\"]')?.textContent === 'pattern.webm'"))
      << s.output();
  ASSERT_TRUE(p.click(by_id("video-composer-save") + ":not([disabled])"));
  // Saved the moment its file was chosen, the post still carries its length.
  ASSERT_TRUE(page_until(p, "document.querySelector('[data-testid=\"video-post-duration\"]')?.textContent.includes('0:10')"))
      << s.output();

  // Watched: the player plays it from the program's store.
  ASSERT_TRUE(p.click(by_id("video-post-watch"))) << s.output();
  const std::string video = "document.querySelector('[data-testid=\"video-viewer-video\"]')";
  ASSERT_FALSE(p.element(by_id("video-viewer-video")).empty());
  p.sync("const v = " + video + "; window.__played = false; const from = v.currentTime;"
         "const on = () => { if (v.currentTime > from) window.__played = true; };"
         "v.addEventListener('timeupdate', on); on(); return 1");
  ASSERT_TRUE(page_until(p, "window.__played === true"))
      << p.sync("const v = " + video + "; return [v.currentSrc, v.readyState, v.paused, v.error && v.error.message]").dump()
      << s.output();

  // Paused and moved to four seconds in, as with the player's controls,
  // then closed. Paused first: a video still playing while the seek
  // completes moves on before a loaded page gets to pause it.
  p.sync("const v = " + video + "; window.__seeked = false; v.pause();"
         "v.addEventListener('seeked', () => { window.__seeked = true; }, { once: true });"
         "v.currentTime = 4; return 1");
  ASSERT_TRUE(page_until(p, "window.__seeked === true && " + video + ".paused"));
  const double left = p.sync("return " + video + ".currentTime").get<double>();
  EXPECT_NEAR(left, 4, 0.5);
  ASSERT_TRUE(p.click(by_id("video-viewer") + " " + by_id("dialog-close")));
  ASSERT_TRUE(page_until(p, "!document.querySelector('[data-testid=\"video-viewer\"]')"));

  // Opened again: it starts where it was left.
  ASSERT_TRUE(p.click(by_id("video-post-watch")));
  ASSERT_TRUE(page_until(p, "Number(document.querySelector('[data-testid=\"video-viewer-stage\"]')?.dataset.resume) > 0"))
      << s.output();
  const double resume = std::stod(p.attribute(by_id("video-viewer-stage"), "data-resume").get<std::string>());
  EXPECT_NEAR(resume, left, 0.01);
  EXPECT_TRUE(page_until(p, video + ".readyState >= 1 && " + video + ".currentTime >= " + std::to_string(left - 0.25)))
      << p.sync("return " + video + ".currentTime").dump();
}

}  // namespace
