// The Quon dashboard in the program as it ships, driven over WebDriver as a
// person uses it: clicks and keys in its window and in Ostrel's, files
// through the native dialogs (answered by the tests' hand). Each person has
// a home of their own with the core the program starts there (its own
// state, on loopback), and each test a display of its own, so that what
// one copies is what the other pastes. Every screen the person meets is
// photographed in English and Finnish (in OSTREL_SCREENSHOT_DIR, else the
// build's folder for them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::string by_id(const std::string& id) { return "[data-testid=" + Json(id).dump() + "]"; }
// A page expression: the first element `css` matches, or null.
std::string q(const std::string& css) { return "document.querySelector(" + Json(css).dump() + ")"; }
std::string quoted(const std::string& text) { return Json(text).dump(); }

// The keys of Ctrl+V, as WebDriver names them: the person's paste.
const std::string kPaste = "\xee\x80\x89v\xee\x80\x80";

// What shows trouble in a window: error toasts, danger banners, a stopped
// sync, a core lost or refused.
const std::string kTrouble =
    "[data-testid=\"toast-error\"], .banner-danger, [data-testid=\"sync-stopped\"], "
    "[data-testid=\"connection-banner\"]:not([data-login=\"pending\"])";

#define SKIP_WITHOUT_DRIVER()                                                                                   \
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)"; \
  if (std::string(XVFB).empty()) GTEST_SKIP() << "Xvfb is not installed (xvfb)"

// An X display of the test's own (Xvfb on a free display number), ended by
// pid when the test is done.
class Screen {
 public:
  Screen() : xvfb_(XVFB, {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}) {
    // The server writes its display number as a line of its own.
    std::size_t from = 0;
    while (name_.empty() && xvfb_.wait_for("\n", from)) {
      const std::string& out = xvfb_.output();
      for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = out.substr(from, end - from);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
      }
    }
  }
  ~Screen() {
    xvfb_.signal(SIGTERM);
    xvfb_.wait_exit();
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  const std::string& name() const { return name_; }
  std::string output() const { return xvfb_.output(); }

 private:
  Program xvfb_;
  std::string name_;
};

// One person: a home, the program on it under WebDriver, its two windows.
// `answers` are their native dialogs' answers, in turn.
class Person {
 public:
  Person(const Screen& screen, std::string who, const std::vector<std::string>& answers = {})
      : who_(std::move(who)) {
    std::map<std::string, std::string> env{{"DISPLAY", screen.name()}};
    std::string script;
    for (const std::string& a : answers) script += (script.empty() ? "" : "\n") + a;
    if (!script.empty()) env["OSTREL_TEST_DIALOG_ANSWERS"] = script;
    program_ = std::make_unique<DrivenProgram>(home, WEBUI_TEST_PROGRAM, env);
    if (program_->started()) main_ = program_->window_handle();
  }
  ~Person() { program_.reset(); }
  // Closes Ostrel's window, as a person does: the program stops, and the
  // core it started with it.
  void close() {
    if (in_main()) program_->sync("window.__OSTREL__.invoke('plugin:window|close'); return 1");
  }

  bool started() const { return !main_.empty(); }
  DrivenProgram& p() { return *program_; }
  Program& out() { return program_->driver(); }

  // The dashboard's window, once the program has two; the session works
  // in it from then on.
  bool in_dashboard() {
    std::vector<std::string> handles;
    if (!eventually([&] { return (handles = program_->window_handles()).size() == 2; })) return false;
    dashboard_ = handles[0] == main_ ? handles[1] : handles[0];
    return program_->switch_to(dashboard_) &&
           page_until(*program_, q(by_id("dashboard") + "[data-link=\"approved\"]"));
  }
  bool in_main() { return program_->switch_to(main_); }
  // Ostrel's window alone is left.
  bool dashboard_closed() {
    return eventually([&] { return program_->window_handles() == std::vector<std::string>{main_}; });
  }
  // Opened again from Ostrel's settings.
  bool open_dashboard() {
    return in_main() && program_->click(by_id("nav-settings")) && program_->click(by_id("settings-open-dashboard")) &&
           in_dashboard();
  }
  // Opened again from the identity menu at the foot of Ostrel's side bar.
  bool open_dashboard_from_menu() {
    return in_main() && program_->click(by_id("identity-switcher")) &&
           program_->click(by_id("identity-open-dashboard")) && in_dashboard();
  }

  // The dashboard's window, opened again from Ostrel's settings when it
  // closed by itself (after a decision, with nothing else waiting).
  bool dashboard() {
    if (program_->window_handles().size() == 2) return in_dashboard();
    return open_dashboard();
  }

  // What went wrong that the person is shown, in either window: error
  // toasts, danger banners, a stopped sync, a lost or refused core; empty
  // when nothing. Besides what shows now, what Ostrel's window showed at
  // any time since the last look (once watch_trouble() set it watching;
  // its watch starts again after a reload of its page).
  std::string trouble() {
    out().drain();
    std::string found;
    in_each_window([&](const std::string& handle) {
      const Json shown = program_->sync("return [...document.querySelectorAll(" + quoted(kTrouble) +
                                        ")].map((e) => e.textContent.trim()).join(' | ')");
      if (shown.is_string() && !shown.get<std::string>().empty()) found += shown.get<std::string>() + "\n";
      if (handle != main_) return;
      const Json seen = program_->sync("const s = window.troubleSeen ?? []; window.troubleSeen = []; return s.join(' | ')");
      if (seen.is_string() && !seen.get<std::string>().empty()) found += "since the last look: " + seen.get<std::string>() + "\n";
      watch_trouble();
    });
    return found;
  }
  // Ostrel's window notes every element of trouble() that appears in it,
  // however briefly, for trouble() to report.
  void watch_trouble() {
    if (!program_->switch_to(main_)) return;
    program_->sync(
        "if (window.troubleSeen) return 1; window.troubleSeen = []; const seen = new WeakSet();"
        "const look = () => document.querySelectorAll(arguments[0]).forEach((e) => { if (seen.has(e)) return; "
        "seen.add(e); window.troubleSeen.push(e.textContent.trim() || e.outerHTML.slice(0, 160)); });"
        "new MutationObserver(look).observe(document.documentElement, {subtree: true, childList: true, "
        "attributes: true, characterData: true}); look(); return 1",
        Json::array({kTrouble}));
  }

  // The core's identities read as the dashboard's screens read them (its
  // "quon" call), started now and waited for: "listed N" or why not.
  std::string reads_identities() {
    if (!dashboard()) return "no dashboard";
    const Json r = program_->async(
        "window.rpc.requestAsync('quon', ['identity.list', []]).then(([e, d]) => done(e === undefined && "
        "Array.isArray(d) ? 'listed ' + d.length : 'failed: ' + JSON.stringify(e && (e.msg || e.message) || "
        "String(e))), (x) => done('failed: ' + x))");
    return r.is_string() ? r.get<std::string>() : r.dump();
  }

  // On a new machine: Ostrel approved, the identity `name` made and handed
  // to it; Ostrel's window then shows the getting-started page as `name`.
  bool first_run(const std::string& name) {
    DrivenProgram& p = *program_;
    return approve_ostrel() && p.type(by_id("first-run-name"), name) &&
           p.click(by_id("first-run-create") + ":not([disabled])") && page_until(p, q(by_id("identity-" + name))) &&
           shows_ostrel_as(name);
  }
  // On a new machine, in the dashboard: Ostrel let in, no identity yet.
  bool approve_ostrel() {
    DrivenProgram& p = *program_;
    return in_dashboard() && p.click(by_id("pending-app-Ostrel") + " " + by_id("pending-approve")) &&
           page_until(p, q(by_id("first-run-apps")) + "?.textContent.includes('Ostrel')");
  }
  // Ostrel's window shows the getting-started page as `name`.
  bool shows_ostrel_as(const std::string& name) {
    return in_main() && program_->click(by_id("nav-getting-started")) &&
           page_until(*program_, q(by_id("identity-current")) + "?.textContent === " + quoted(name) + " && " +
                                     q(by_id("getting-started-profile")));
  }

  // Starts the discussion `name` in Ostrel's window; its hash, or empty.
  std::string start_discussion(const std::string& name) {
    DrivenProgram& p = *program_;
    if (!in_main() || !p.click(by_id("nav-discussion")) || !p.click(by_id("discussion-list-start")) ||
        !p.type(by_id("field-name"), name) || !p.click(by_id("discussion-composer-save") + ":not([disabled])") ||
        !page_until(p, q(by_id("discussion-title")) + "?.textContent === " + quoted(name)))
      return {};
    const Json hash = p.attribute(by_id("discussion-thread"), "data-hash");
    return hash.is_string() ? hash.get<std::string>() : std::string();
  }
  // Ostrel's window lists the discussion `hash`, and opening it shows `name`.
  bool sees_discussion(const std::string& hash, const std::string& name) {
    DrivenProgram& p = *program_;
    return in_main() && p.click(by_id("nav-discussion")) && p.click(by_id("discussion-row-" + hash)) &&
           page_until(p, q(by_id("discussion-title")) + "?.textContent === " + quoted(name));
  }

  // The next dialog the program shows, as the hand reports it, answered.
  std::string answer_next_dialog() {
    const std::string marker = "[test-dialog] shown ";
    if (!out().wait_for(marker, seen_) || !out().wait_for(";", seen_)) return "none";
    const std::string& text = out().output();
    const std::size_t at = text.find(marker, seen_);
    const std::size_t end = text.find(';', at);
    seen_ = end;
    const std::string line = text.substr(at + marker.size(), end - at - marker.size());
    ::kill(static_cast<pid_t>(std::stol(line.substr(line.rfind("pid=") + 4))), SIGWINCH);
    return line.substr(0, line.rfind(" pid="));
  }

  // Ostrel's settings with the backup section ready.
  bool open_backups() {
    return in_main() && program_->click(by_id("nav-settings")) &&
           page_until(*program_, q(by_id("settings-backup") + "[data-ready]"));
  }

  // Backups set up in Ostrel's settings, the twelve words read and checked
  // as the person copies them; the words, or none.
  std::vector<std::string> set_up_backups() {
    DrivenProgram& p = *program_;
    const std::string word = by_id("backup-words") + " li";
    if (!open_backups() || !p.click(by_id("backup-setup")) ||
        !page_until(p, "document.querySelectorAll(" + quoted(word) + ").length === 12"))
      return {};
    const Json shown = p.sync("return [...document.querySelectorAll(" + quoted(word) + ")].map((e) => e.textContent.trim())");
    if (!shown.is_array() || shown.size() != 12 || !p.click(by_id("backup-words-done"))) return {};
    const std::vector<std::string> words = shown.get<std::vector<std::string>>();
    const std::string check = by_id("backup-check") + " input[data-position]";
    if (!page_until(p, q(check))) return {};
    const Json positions =
        p.sync("return [...document.querySelectorAll(" + quoted(check) + ")].map((e) => Number(e.dataset.position))");
    for (const Json& at : positions) {
      const int position = at.get<int>();
      if (position < 0 || position >= 12 ||
          !p.type(by_id("backup-check") + " input[data-position=\"" + std::to_string(position) + "\"]", words[position]))
        return {};
    }
    if (!p.click(by_id("backup-check-submit")) ||
        !page_until(p, q(by_id("settings-backup") + "[data-ready=\"true\"]")))
      return {};
    return words;
  }

  // What went wrong: the windows' text and the program's output.
  std::string output() {
    if (!program_ || !program_->started()) return who_ + ": no WebDriver session: " + (program_ ? out().output() : "");
    std::string pages;
    in_each_window([&](const std::string&) {
      const Json text = program_->sync("return location.pathname + '\\n' + document.body.innerText.slice(0, 2500)");
      pages += "--- " + who_ + " page " + (text.is_string() ? text.get<std::string>() : text.dump()) + "\n";
    });
    return pages + "--- " + who_ + " program:\n" + out().drain();
  }

  // Runs `look(handle)` in each of the program's windows. The window worked
  // in before is worked in again after, so that a look (a check that failed
  // among them) does not send the test's next steps to another window.
  template <typename Look>
  void in_each_window(Look look) {
    const std::string current = program_->window_handle();
    for (const std::string& handle : program_->window_handles()) {
      if (program_->switch_to(handle)) look(handle);
    }
    program_->switch_to(current);
  }

  Home home;

 private:
  std::string who_;
  std::unique_ptr<DrivenProgram> program_;
  std::string main_;
  std::string dashboard_;
  std::size_t seen_ = 0;
};

// The current window's page, as the driver shows it, written to `file`.
void save_shot(DrivenProgram& p, const fs::path& file) {
  const std::string shot = p.screenshot();
  std::vector<unsigned char> png(shot.size());
  std::size_t size = 0;
  ASSERT_EQ(sodium_base642bin(png.data(), png.size(), shot.data(), shot.size(), nullptr, &size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0)
      << file;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(size));
}

// The current window as a person sees it, in Finnish and in English (the
// language it is left in).
void look(DrivenProgram& p, const std::string& name) {
  const char* given = ::getenv("OSTREL_SCREENSHOT_DIR");
  const fs::path dir = given != nullptr && *given != '\0' ? fs::path(given) : fs::path(SCREENSHOT_DIR);
  fs::create_directories(dir);
  for (const std::string locale : {"fi", "en"}) {
    p.sync("window.ostrelUi.setLocale(arguments[0]); return 1", Json::array({locale}));
    ASSERT_TRUE(page_until(p, q("[data-locale=" + quoted(locale) + "]"))) << name;
    p.async("document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(1))))");
    save_shot(p, dir / ("program-" + name + "-" + locale + ".png"));
  }
}

// `asker`'s identity becomes a contact of `giver`'s identity `given`: the
// card copied in giver's dashboard, pasted in asker's, the request
// accepted by giver. A waiting request stays unanswered if a step fails.
bool become_contacts(Person& giver, const std::string& given, Person& asker, const std::string& asker_name) {
  DrivenProgram& g = giver.p();
  DrivenProgram& a = asker.p();
  if (!giver.dashboard() || !g.click(by_id("identity-" + given) + " " + by_id("identity-card")) ||
      !page_until(g, q(by_id("my-card-text")) + "?.value.startsWith('quon-card:')") || !g.click(by_id("my-card-copy")) ||
      !page_until(g, q(by_id("my-card-copy")) + ".dataset.copied === 'true'"))
    return false;
  const std::string card = g.sync("return " + q(by_id("my-card-text")) + ".value").get<std::string>();
  if (!g.click(by_id("my-card-close")) || !asker.dashboard() || !a.click(by_id("contact-add")) ||
      !a.type(by_id("add-contact-card-text"), kPaste) ||
      !page_until(a, q(by_id("add-contact-card-text")) + ".value === " + quoted(card)) ||
      !page_until(a, q(by_id("add-contact-found")) + "?.textContent.includes(" + quoted(given) + ")") ||
      !a.click(by_id("add-contact-send") + ":not([disabled])") || !page_until(a, q(by_id("sent-" + given))))
    return false;
  // With nothing else waiting, giver's dashboard closes by itself after
  // the decision; the asker's core lists the request no more and the
  // contact instead.
  return giver.dashboard() && g.click(by_id("request-" + asker_name) + " " + by_id("request-accept")) &&
         giver.dashboard_closed() && asker.dashboard() &&
         page_until(a, "!" + q(by_id("sent-" + given)) + " && " + q(by_id("contacts-" + asker_name)) +
                           "?.textContent.includes(" + quoted(given) + ")");
}

// The contact `uid` added in the members panel of the discussion open in
// `p`'s window, once the panel lists it.
bool add_member(DrivenProgram& p, const std::string& uid) {
  return p.click(by_id("discussion-members")) && p.click(by_id("members-direct-add")) &&
         p.click(by_id("contact-" + uid)) && p.click(by_id("direct-add-confirm") + ":not([disabled])") &&
         page_until(p, q(by_id("member-" + uid)));
}

// The digits of the join code the add-device dialog shows ("" when it shows
// no text).
std::string join_code_shown(DrivenProgram& p) {
  const Json shown = p.sync("return " + q(by_id("join-code")) + ".textContent");
  EXPECT_TRUE(shown.is_string()) << shown;
  std::string code;
  if (shown.is_string())
    for (const char ch : shown.get<std::string>())
      if (ch >= '0' && ch <= '9') code += ch;
  return code;
}

// A page expression: the discussion open in Ostrel's window shows a
// comment with `text`.
std::string shows_comment(const std::string& text) {
  return "[...document.querySelectorAll('[data-testid^=\"comment-\"]')].some((c) => c.textContent.includes(" +
         quoted(text) + "))";
}

TEST(DashboardProgram, OnAFirstStartItOpensByItselfMakesTheIdentityOstrelUsesAndLetsInAnAppThatWaits) {
  SKIP_WITHOUT_DRIVER();
  Screen screen;
  ASSERT_FALSE(screen.name().empty()) << screen.output();
  Person aino(screen, "Aino");
  ASSERT_TRUE(aino.started()) << aino.output();
  DrivenProgram& p = aino.p();

  // Nothing yet: Ostrel waits for approval and has no identity; the
  // dashboard opens by itself.
  ASSERT_TRUE(page_until(p, q(by_id("connection-banner") + "[data-login=\"pending\"]"))) << aino.output();
  ASSERT_TRUE(page_until(p, q(by_id("getting-started-no-identity"))));
  look(p, "ostrel-waits");
  ASSERT_TRUE(aino.in_dashboard()) << aino.output();
  ASSERT_TRUE(page_until(p, q(by_id("pending-app-Ostrel")) + " && " + q(by_id("first-run"))));
  look(p, "first-run");
  ASSERT_TRUE(aino.first_run("Aino")) << aino.output();
  look(p, "getting-started");

  // A second identity made, renamed and removed: the removal says what
  // goes and asks for the name, this device being its only one.
  ASSERT_TRUE(aino.in_dashboard()) << aino.output();
  look(p, "people");
  ASSERT_TRUE(p.click(by_id("identity-new")));
  ASSERT_TRUE(p.type("input" + by_id("identity-name"), "Work"));
  look(p, "identity-new");
  ASSERT_TRUE(p.click(by_id("identity-create-submit") + ":not([disabled])"));
  ASSERT_TRUE(p.click(by_id("identity-Work") + " " + by_id("identity-rename"))) << aino.output();
  ASSERT_TRUE(p.clear("input" + by_id("identity-rename")));
  ASSERT_TRUE(p.type("input" + by_id("identity-rename"), "Work things"));
  look(p, "identity-rename");
  ASSERT_TRUE(p.click(by_id("identity-rename-submit") + ":not([disabled])"));
  ASSERT_TRUE(p.click(by_id("identity-Work things") + " " + by_id("identity-remove"))) << aino.output();
  ASSERT_TRUE(page_until(p, q(by_id("identity-remove-lost")) + "?.textContent.includes('Work things')"));
  EXPECT_EQ(p.attribute(by_id("identity-remove-confirm"), "disabled"), "true");
  look(p, "identity-remove");
  ASSERT_TRUE(p.type(by_id("identity-remove-name"), "Work things"));
  ASSERT_TRUE(p.click(by_id("identity-remove-confirm") + ":not([disabled])"));
  ASSERT_TRUE(page_until(p, "!" + q(by_id("identity-Work things")) + " && " + q(by_id("identity-Aino"))))
      << aino.output();

  // An app that connects waits in quarantine until the dashboard lets it in.
  const int fd = quon::testing::connect_unix(aino.home.socket.string());
  ASSERT_GE(fd, 0);
  RawApp notes(fd, fd, "Notes", 9);
  notes.own_descriptors();
  ASSERT_EQ(notes.admit(false), "pending");
  ASSERT_TRUE(page_until(p, q(by_id("pending-app-Notes")))) << aino.output();
  ASSERT_TRUE(page_until(p, q(by_id("dash-nav-apps-badge")) + "?.textContent === '1'"));
  look(p, "app-waits");
  ASSERT_TRUE(p.click(by_id("pending-app-Notes") + " " + by_id("pending-approve")));
  const cb::Value decision = notes.read_frame();
  const cb::Value* auth = decision.find("auth");
  ASSERT_TRUE(auth != nullptr && auth->find("status") != nullptr) << cb::diagnostic(decision);
  EXPECT_EQ(*auth->find("status"), cb::Value("approved"));
  ASSERT_TRUE(p.click(by_id("dash-nav-apps")));
  ASSERT_TRUE(page_until(p, q(by_id("app-Notes")) + " && " + q(by_id("app-Ostrel") + " " + by_id("app-identity-Aino"))))
      << aino.output();
  look(p, "apps");
  ASSERT_TRUE(p.click(by_id("dash-nav-settings")));
  ASSERT_TRUE(page_until(p, q(by_id("host-port")) + "?.textContent !== '—' && " + q(by_id("settings-dht"))));
  look(p, "settings");

  // Done: the window goes; getting started's step for adding devices opens
  // it again, and so do Ostrel's settings.
  ASSERT_TRUE(p.click_closing(by_id("dash-close")));
  ASSERT_TRUE(aino.dashboard_closed());
  ASSERT_TRUE(aino.in_main() && p.click(by_id("step-hosts")) && aino.in_dashboard()) << aino.output();
  ASSERT_TRUE(p.click_closing(by_id("dash-close")));
  ASSERT_TRUE(aino.dashboard_closed());
  ASSERT_TRUE(aino.open_dashboard()) << aino.output();
}

TEST(DashboardProgram, ACardGivenAsTextMakesTwoPeopleContactsAndADiscussionSharedWithTheOtherReachesThem) {
  SKIP_WITHOUT_DRIVER();
  Screen screen;
  ASSERT_FALSE(screen.name().empty()) << screen.output();
  // Aino saves her card as a file there.
  ScratchDir saved;
  const fs::path card_file = fs::path(saved.path()) / "Aino.quoncard";
  Person a(screen, "Aino", {"save:" + card_file.string()});
  Person b(screen, "Bruno");
  ASSERT_TRUE(a.started()) << a.output();
  ASSERT_TRUE(b.started()) << b.output();
  ASSERT_TRUE(a.first_run("Aino")) << a.output();
  ASSERT_TRUE(b.first_run("Bruno")) << b.output();
  DrivenProgram& pa = a.p();
  DrivenProgram& pb = b.p();

  // Aino copies her card's text.
  ASSERT_TRUE(a.in_dashboard());
  ASSERT_TRUE(pa.click(by_id("identity-Aino") + " " + by_id("identity-card")));
  ASSERT_TRUE(page_until(pa, q(by_id("my-card-text")) + "?.value.startsWith('quon-card:') && " + q(by_id("my-card-qr"))));
  const std::string card = pa.sync("return " + q(by_id("my-card-text")) + ".value").get<std::string>();
  ASSERT_TRUE(pa.click(by_id("my-card-copy")));
  ASSERT_TRUE(page_until(pa, q(by_id("my-card-copy")) + ".dataset.copied === 'true'")) << a.output();
  look(pa, "my-card");
  // Saved as a file: the dialog says what it saves, belongs to the
  // dashboard and opens in her home; the dashboard says where it went.
  ASSERT_TRUE(pa.click(by_id("my-card-save")));
  const std::string dialog = a.answer_next_dialog();
  EXPECT_EQ(dialog.rfind("save single name=Aino.quoncard confirm-overwrite filters= main-thread=yes parent=dashboard folder=" +
                             (fs::path(a.home.dir.path()) / "home").string() + " title=\"Save Aino's card\"",
                         0),
            0u)
      << dialog;
  ASSERT_TRUE(page_until(pa, q(by_id("toast-success")) + "?.textContent.includes(" + quoted("Card saved to " + card_file.string()) +
                                 ")"))
      << a.output();
  std::ifstream written(card_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}).rfind("quon-card:", 0), 0u);
  ASSERT_TRUE(pa.click(by_id("my-card-close")));

  // Bruno pastes it, adds a message and sends the request.
  ASSERT_TRUE(b.in_dashboard());
  const std::string uid_b = pb.attribute(by_id("identity-Bruno"), "data-uid").get<std::string>();
  ASSERT_TRUE(pb.click(by_id("contact-add")));
  ASSERT_TRUE(pb.type(by_id("add-contact-card-text"), kPaste));
  ASSERT_TRUE(page_until(pb, q(by_id("add-contact-card-text")) + ".value === " + quoted(card))) << b.output();
  ASSERT_TRUE(page_until(pb, q(by_id("add-contact-found")) + "?.textContent.includes('Aino')"));
  ASSERT_TRUE(pb.type(by_id("add-contact-message"), "Hi Aino, Bruno here"));
  look(pb, "add-contact");
  ASSERT_TRUE(pb.click(by_id("add-contact-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pb, q(by_id("sent-Aino"))));
  look(pb, "sent");

  // Aino sees it with its message and accepts; with nothing else waiting,
  // her dashboard closes by itself.
  ASSERT_TRUE(page_until(pa, q(by_id("request-Bruno") + " " + by_id("request-message")) +
                                 "?.textContent.includes('Hi Aino, Bruno here')"))
      << a.output();
  look(pa, "request");
  ASSERT_TRUE(pa.click(by_id("request-Bruno") + " " + by_id("request-accept")));
  ASSERT_TRUE(a.dashboard_closed()) << a.output();

  // Each is now the other's contact; the core lists the request no more.
  ASSERT_TRUE(page_until(pb, "!" + q(by_id("sent-Aino")) + " && " + q(by_id("contacts-Bruno")) +
                                 "?.textContent.includes('Aino')"))
      << b.output();
  look(pb, "contact-made");
  ASSERT_TRUE(a.open_dashboard_from_menu()) << a.output();
  ASSERT_TRUE(page_until(pa, q(by_id("contacts-Aino")) + "?.textContent.includes('Bruno')")) << a.output();

  // Aino starts a discussion in Ostrel and adds Bruno in its members panel.
  const std::string discussion = a.start_discussion("Weekend plans");
  ASSERT_FALSE(discussion.empty()) << a.output();
  ASSERT_TRUE(add_member(pa, uid_b)) << a.output();

  // It reaches Bruno's Ostrel.
  EXPECT_TRUE(b.sees_discussion(discussion, "Weekend plans")) << b.output() << a.output();

  // Bruno closes Ostrel. Aino's terminal says so once, in words, and
  // shows no connection's error code.
  const std::size_t before = a.out().drain().size();
  b.close();
  const std::string gone = "[sync] \"Bruno\" went away (their device ";
  EXPECT_TRUE(a.out().wait_for(gone, before)) << a.out().output().substr(before) << "\n--- Bruno:\n" << b.out().drain();
  // Aino's own next request is answered after whatever was on its way to
  // Bruno has failed.
  ASSERT_TRUE(a.in_dashboard());
  ASSERT_TRUE(pa.click(by_id("dash-nav-settings")));
  ASSERT_TRUE(page_until(pa, q(by_id("host-id")) + "?.textContent.length > 0")) << a.output();
  const std::string after = a.out().drain().substr(before);
  EXPECT_EQ(after.find(gone), after.rfind(gone)) << after;
  EXPECT_EQ(after.find("rpc error 311"), std::string::npos) << after;
  EXPECT_EQ(after.find("No connection"), std::string::npos) << after;
}

TEST(DashboardProgram, AnotherDeviceRestoresNothingUntilItJoinsTheIdentityThenActsAsItAndRestoresItsBackupWhole) {
  SKIP_WITHOUT_DRIVER();
  Screen screen;
  ASSERT_FALSE(screen.name().empty()) << screen.output();
  ScratchDir files;
  const std::string backup = (fs::path(files.path()) / "aino.qbk").string();
  // Their dialogs' answers: Aino saves a backup, the laptop opens it twice.
  Person a(screen, "Aino", {"save:" + backup});
  Person c(screen, "Aino's laptop", {"open:" + backup, "open:" + backup});
  ASSERT_TRUE(a.started()) << a.output();
  ASSERT_TRUE(c.started()) << c.output();
  ASSERT_TRUE(a.first_run("Aino")) << a.output();
  const std::string discussion = a.start_discussion("Weekend plans");
  ASSERT_FALSE(discussion.empty()) << a.output();
  DrivenProgram& pa = a.p();
  DrivenProgram& pc = c.p();

  // Aino saves a backup.
  const std::vector<std::string> words = a.set_up_backups();
  ASSERT_EQ(words.size(), 12u) << a.output();
  ASSERT_TRUE(pa.click(by_id("backup-to-file")));
  EXPECT_NE(a.answer_next_dialog(), "none") << a.output();
  ASSERT_TRUE(page_until(pa, q(by_id("toast-success")) + "?.textContent.includes(" + quoted(backup) + ")")) << a.output();
  std::string phrase;
  for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;

  // The new device, holding no identity yet, says before a file is chosen
  // that a backup brings documents back only where their identity is; a
  // restore brings none back, and nothing calls backups set up there.
  ASSERT_TRUE(c.approve_ostrel()) << c.output();
  ASSERT_TRUE(c.open_backups()) << c.output();
  ASSERT_TRUE(page_until(pc, q(by_id("backup-no-identity")) + " && " +
                                 q(by_id("backup-status") + "[data-state=\"no-identity\"]")))
      << c.output();
  look(pc, "restore-no-identity-before");
  ASSERT_TRUE(pc.click(by_id("backup-from-file")));
  EXPECT_NE(c.answer_next_dialog(), "none") << c.output();
  ASSERT_TRUE(page_until(pc, q(by_id("backup-enter") + "[data-purpose=\"restore\"] " + by_id("backup-restore-no-identity"))))
      << c.output();
  ASSERT_TRUE(pc.type(by_id("backup-phrase"), phrase));
  ASSERT_TRUE(pc.click(by_id("backup-phrase-submit")));
  ASSERT_TRUE(page_until(pc, q(by_id("backup-restored-files") + "[data-state=\"done\"]") + " && " +
                                 q(by_id("settings-backup") + "[data-ready=\"true\"]")))
      << c.output();
  EXPECT_EQ(pc.attribute(by_id("backup-restored"), "data-outcome"), "partial") << c.output();
  EXPECT_EQ(pc.attribute(by_id("backup-restored"), "data-restored"), "0") << c.output();
  EXPECT_TRUE(page_until(pc, q(by_id("backup-restored-unknown-signer")) + " && " +
                                 q(by_id("backup-status") + "[data-state=\"no-identity\"]") + " && !" +
                                 q("[data-testid^=\"backup-progress-restore-\"]")))
      << c.output();
  look(pc, "restore-no-identity-after");

  // Then "join an identity" in place of making one.
  ASSERT_TRUE(c.in_dashboard()) << c.output();
  ASSERT_TRUE(pc.click(by_id("first-run-join")));

  // On Aino's device: "add a device" shows the code and gives the card.
  ASSERT_TRUE(a.in_dashboard()) << a.output();
  ASSERT_TRUE(pa.click(by_id("identity-Aino") + " " + by_id("identity-add-device")));
  ASSERT_TRUE(page_until(pa, q(by_id("join-code")) + " && " + q(by_id("join-qr")) + " && " + q(by_id("add-device-waiting"))))
      << a.output();
  const std::string code = join_code_shown(pa);
  ASSERT_EQ(code.size(), 6u) << code;
  ASSERT_TRUE(pa.click(by_id("add-device-copy")));
  ASSERT_TRUE(page_until(pa, q(by_id("add-device-copy")) + ".dataset.copied === 'true'")) << a.output();
  look(pa, "add-device");

  // The new device takes the card pasted and the code typed, and asks.
  ASSERT_TRUE(pc.type(by_id("join-card-text"), kPaste));
  ASSERT_TRUE(page_until(pc, q(by_id("join-found")) + "?.textContent.includes('Aino')")) << c.output();
  ASSERT_TRUE(pc.clear(by_id("join-code-input")));
  ASSERT_TRUE(pc.type(by_id("join-code-input"), code));
  look(pc, "join");
  ASSERT_TRUE(pc.click(by_id("join-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pc, q(by_id("join-waiting")))) << c.output();
  look(pc, "join-waiting");

  // Aino's device lets it in; the identity arrives and is handed to Ostrel
  // there.
  ASSERT_TRUE(page_until(pa, q(by_id("add-device-request")))) << a.output();
  look(pa, "add-device-request");
  ASSERT_TRUE(pa.click(by_id("add-device-request") + " " + by_id("add-device-accept")))
      << pa.sync("const b = " + q(by_id("add-device-accept")) +
                 ".getBoundingClientRect(); return JSON.stringify([b, document.elementFromPoint(b.x + b.width / 2, "
                 "b.y + b.height / 2)?.outerHTML.slice(0, 200)])")
      << a.output();
  ASSERT_TRUE(page_until(pa, q(by_id("add-device-joined")))) << a.output();
  ASSERT_TRUE(page_until(pc, q(by_id("join-arrived")))) << c.output() << a.output();
  look(pc, "join-arrived");
  EXPECT_TRUE(c.shows_ostrel_as("Aino")) << c.output();
  // and with it what Aino wrote on her first device.
  ASSERT_TRUE(c.sees_discussion(discussion, "Weekend plans")) << c.output() << a.output();

  // Now the laptop holds the identity: the same backup restored with her
  // words brings all its documents back, and backups are set up here.
  ASSERT_TRUE(c.open_backups()) << c.output();
  ASSERT_TRUE(pc.click(by_id("backup-from-file")));
  EXPECT_NE(c.answer_next_dialog(), "none") << c.output();
  ASSERT_TRUE(page_until(pc, q(by_id("backup-enter") + "[data-purpose=\"restore\"]"))) << c.output();
  EXPECT_EQ(pc.sync("return " + q(by_id("backup-restore-no-identity")) + " === null"), true);
  ASSERT_TRUE(pc.type(by_id("backup-phrase"), phrase));
  ASSERT_TRUE(pc.click(by_id("backup-phrase-submit")));
  ASSERT_TRUE(page_until(pc, q(by_id("backup-restored-files") + "[data-state=\"done\"]"))) << c.output();
  EXPECT_EQ(pc.attribute(by_id("backup-restored"), "data-outcome"), "whole") << c.output();
  EXPECT_TRUE(page_until(pc, q(by_id("backup-status") + "[data-state=\"ready\"]"))) << c.output();
  look(pc, "join-restored");
}

// Three homes. Aino and Bruno are contacts and share "Nest boxes", where
// Bruno writes. Aino's laptop joins her identity, naming itself, after a
// first request that her desktop refuses; right after each decision both
// dashboards read their identities and get them. The laptop then lists
// Bruno among Aino's contacts, both devices by their names, and Bruno's
// comment, and a contact Aino makes afterwards reaches it too. Nothing on
// the laptop shows an error at any step.
TEST(DashboardProgram, ALaptopJoiningAnIdentityGetsItsContactsDiscussionsAndLaterContactsWithNoErrorShown) {
  SKIP_WITHOUT_DRIVER();
  Screen screen;
  ASSERT_FALSE(screen.name().empty()) << screen.output();
  Person a(screen, "Aino");
  Person b(screen, "Bruno");
  Person c(screen, "Aino's laptop");
  ASSERT_TRUE(a.started()) << a.output();
  ASSERT_TRUE(b.started()) << b.output();
  ASSERT_TRUE(c.started()) << c.output();
  DrivenProgram& pa = a.p();
  DrivenProgram& pb = b.p();
  DrivenProgram& pc = c.p();
  const auto calm = [&](const char* step) { EXPECT_EQ(c.trouble(), "") << step << "\n" << c.output(); };
  ASSERT_TRUE(a.first_run("Aino")) << a.output();
  ASSERT_TRUE(b.first_run("Bruno")) << b.output();
  c.watch_trouble();
  calm("the laptop started");

  // Contacts, and a discussion in which both write.
  ASSERT_TRUE(b.dashboard()) << b.output();
  const std::string uid_b = pb.attribute(by_id("identity-Bruno"), "data-uid").get<std::string>();
  ASSERT_TRUE(become_contacts(a, "Aino", b, "Bruno")) << a.output() << b.output();
  const std::string discussion = a.start_discussion("Nest boxes");
  ASSERT_FALSE(discussion.empty()) << a.output();
  ASSERT_TRUE(add_member(pa, uid_b)) << a.output();
  ASSERT_TRUE(b.sees_discussion(discussion, "Nest boxes")) << b.output() << a.output();
  ASSERT_TRUE(pb.type(by_id("composer-input"), "Two boxes on the birch"));
  ASSERT_TRUE(pb.click(by_id("composer-send") + ":not([disabled])"));
  // Aino's window still shows the discussion; its members' dialog goes.
  ASSERT_TRUE(a.in_main());
  ASSERT_TRUE(pa.click(by_id("members-panel") + " " + by_id("dialog-close")));
  ASSERT_TRUE(page_until(pa, "!" + q(by_id("members-panel")) + " && " + shows_comment("Two boxes on the birch")))
      << a.output() << b.output();
  ASSERT_TRUE(pa.type(by_id("composer-input"), "And one by the shed"));
  ASSERT_TRUE(pa.click(by_id("composer-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pb, shows_comment("And one by the shed"))) << b.output() << a.output();
  calm("before the join");

  // Aino's desktop gets a name of its own in its list of devices, then
  // opens a join window.
  ASSERT_TRUE(c.approve_ostrel()) << c.output();
  ASSERT_TRUE(pc.click(by_id("first-run-join")));
  ASSERT_TRUE(a.dashboard()) << a.output();
  const std::string desktop = by_id("identity-Aino") + " [data-this=\"true\"] ";
  ASSERT_TRUE(pa.click(desktop + by_id("device-rename"))) << a.output();
  ASSERT_TRUE(pa.clear(by_id("device-rename-input")));
  ASSERT_TRUE(pa.type(by_id("device-rename-input"), "Aino's desktop"));
  ASSERT_TRUE(pa.click(by_id("device-rename-save") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pa, q(desktop + by_id("device-name-text")) + "?.textContent === " + quoted("Aino's desktop")))
      << a.output();
  ASSERT_TRUE(pa.click(by_id("identity-Aino") + " " + by_id("identity-add-device")));
  ASSERT_TRUE(page_until(pa, q(by_id("join-code")) + " && " + q(by_id("add-device-waiting")) + " && " +
                                 q(by_id("add-device-this") + " " + by_id("device-name-text")) +
                                 "?.textContent === " + quoted("Aino's desktop")))
      << a.output();
  const std::string code = join_code_shown(pa);
  ASSERT_EQ(code.size(), 6u) << code;
  ASSERT_TRUE(pa.click(by_id("add-device-copy")));
  ASSERT_TRUE(page_until(pa, q(by_id("add-device-copy")) + ".dataset.copied === 'true'")) << a.output();

  // The laptop is offered a name none of Aino's devices goes by, and the
  // person gives it one.
  ASSERT_TRUE(pc.type(by_id("join-card-text"), kPaste));
  ASSERT_TRUE(page_until(pc, q(by_id("join-found")) + "?.textContent.includes('Aino')")) << c.output();
  ASSERT_TRUE(pc.clear(by_id("join-code-input")));
  ASSERT_TRUE(pc.type(by_id("join-code-input"), code));
  ASSERT_TRUE(page_until(pc, q(by_id("join-device-name")) + "?.value !== ''")) << c.output();
  const std::string proposed = pc.sync("return " + q(by_id("join-device-name")) + ".value").get<std::string>();
  EXPECT_NE(proposed, "Aino's desktop");
  ASSERT_TRUE(pc.clear(by_id("join-device-name")));
  ASSERT_TRUE(pc.type(by_id("join-device-name"), "Aino's laptop"));
  ASSERT_TRUE(pc.click(by_id("join-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pc, q(by_id("join-waiting")))) << c.output();

  // The desktop shows the request by the laptop's name and refuses it;
  // both read their identities at once.
  const std::string asks = q(by_id("add-device-request")) + "?.textContent.includes(" + quoted("Aino's laptop asks to join") + ")";
  ASSERT_TRUE(page_until(pa, asks)) << a.output() << c.output();
  look(pa, "three-homes-join-request");
  ASSERT_TRUE(pa.click(by_id("add-device-request") + " " + by_id("add-device-decline")));
  EXPECT_EQ(a.reads_identities().substr(0, 7), "listed ") << a.output();
  EXPECT_EQ(c.reads_identities().substr(0, 7), "listed ") << c.output();
  ASSERT_TRUE(page_until(pc, q(by_id("join-declined")))) << c.output() << a.output();
  // The desktop's dialog no longer offers the declined request: it waits again.
  ASSERT_TRUE(page_until(pa, "!" + q(by_id("add-device-request")) + " && " + q(by_id("add-device-waiting")))) << a.output();
  look(pa, "three-homes-declined");
  calm("refused");

  // Asked again, and accepted; again both read at once.
  ASSERT_TRUE(pc.click(by_id("join-again")));
  ASSERT_TRUE(pc.click(by_id("join-send") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pc, q(by_id("join-waiting")))) << c.output();
  ASSERT_TRUE(page_until(pa, asks)) << a.output() << c.output();
  ASSERT_TRUE(pa.click(by_id("add-device-request") + " " + by_id("add-device-accept"))) << a.output();
  EXPECT_EQ(a.reads_identities().substr(0, 7), "listed ") << a.output();
  EXPECT_EQ(c.reads_identities().substr(0, 7), "listed ") << c.output();
  ASSERT_TRUE(page_until(pa, q(by_id("add-device-joined")))) << a.output();
  ASSERT_TRUE(page_until(pc, q(by_id("join-arrived")))) << c.output() << a.output();
  ASSERT_TRUE(pa.click(by_id("add-device-close")));
  EXPECT_TRUE(c.shows_ostrel_as("Aino")) << c.output();
  calm("joined");

  // The laptop lists Aino's contact and both devices by their names.
  ASSERT_TRUE(c.dashboard()) << c.output();
  ASSERT_TRUE(pc.click(by_id("join-close")));
  EXPECT_TRUE(page_until(pc, q(by_id("contacts-Aino")) + "?.textContent.includes('Bruno')")) << c.output() << a.output();
  EXPECT_TRUE(page_until(pc, q(by_id("identity-Aino") + " " + by_id("device-Aino's laptop") + "[data-this=\"true\"]") +
                                 " && " + q(by_id("identity-Aino") + " " + by_id("device-Aino's desktop"))))
      << c.output() << a.output();
  ASSERT_TRUE(c.dashboard());
  look(pc, "three-homes-laptop-people");
  calm("the laptop's people");

  // Ostrel's settings on either device list both by the names given, each
  // device marking itself.
  const std::string named = q(by_id("settings-devices")) + "?.textContent.includes(" + quoted("Aino's laptop") + ") && " +
                            q(by_id("settings-devices")) + ".textContent.includes(" + quoted("Aino's desktop") + ")";
  ASSERT_TRUE(c.in_main() && pc.click(by_id("nav-settings")));
  EXPECT_TRUE(page_until(pc, named)) << c.output() << a.output();
  pc.sync(q(by_id("settings-devices")) + "?.scrollIntoView(); return 1");
  look(pc, "three-homes-laptop-devices");
  ASSERT_TRUE(a.in_main() && pa.click(by_id("nav-settings")));
  EXPECT_TRUE(page_until(pa, named)) << a.output() << c.output();

  // and the discussion with Bruno's comment.
  EXPECT_TRUE(c.sees_discussion(discussion, "Nest boxes")) << c.output() << a.output();
  EXPECT_TRUE(page_until(pc, shows_comment("Two boxes on the birch"))) << c.output() << a.output() << b.output();
  ASSERT_TRUE(c.in_main());
  look(pc, "three-homes-laptop-discussion");
  calm("the laptop's discussion");

  // A contact Aino makes on her desktop after the join reaches the laptop.
  ASSERT_TRUE(b.dashboard()) << b.output();
  ASSERT_TRUE(pb.click(by_id("identity-new")));
  ASSERT_TRUE(pb.type("input" + by_id("identity-name"), "Choir"));
  ASSERT_TRUE(pb.click(by_id("identity-create-submit") + ":not([disabled])"));
  ASSERT_TRUE(page_until(pb, q(by_id("identity-Choir")))) << b.output();
  ASSERT_TRUE(become_contacts(b, "Choir", a, "Aino")) << a.output() << b.output();
  ASSERT_TRUE(c.dashboard()) << c.output();
  EXPECT_TRUE(page_until(pc, q(by_id("contacts-Aino")) + "?.textContent.includes('Choir')")) << c.output() << a.output();
  calm("a contact made after the join");
}

}  // namespace
