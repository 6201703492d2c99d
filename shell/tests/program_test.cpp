// The real desktop program under a display (xvfb-run): the window "main",
// the setup hook before the first command, the test page's commands
// answered with their exact texts, the media scheme answered off the main
// thread, the core started when none runs and stopped at the end (and a
// core it did not start left alone), one program per state directory, the
// exit statuses 101 and 1, the terminal from a start to a close, and the
// Quon dashboard's window: opened by itself on a first start and from the
// main page on a click, the core's admin operations open to it alone,
// closed by its own dashboard_close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "common/cbor.h"
#include "core/tests/core_process.h"
#include "shell/tests/webdriver_session.h"
#include "shell/tests/x_pointer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quon::testing::CoreProcess;
using Json = nlohmann::json;
using quon::testing::ScratchDir;
using namespace shell::testing;

// Runs a shell command line; its standard output, and whether it exited 0.
std::string output_of(const std::string& command, bool* succeeded = nullptr) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    status = ::pclose(p);
  }
  if (succeeded != nullptr) *succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The lines of the X windows titled `title` ("0x... "title": ... WxH+X+Y
// ...", one line each, other tests' too on a shared display) on `display`
// (the one in DISPLAY when empty), or nothing when there is none. A window
// that goes while xwininfo walks the tree (another test's, or a program's
// short-lived one) ends the walk with an error and a listing cut short, which
// may lack a window that is there; only a walk that finished is read.
std::string titled_window(const std::string& display, const std::string& title) {
  const std::string command =
      "xwininfo " + (display.empty() ? std::string() : "-display " + display + " ") + "-root -tree 2>/dev/null";
  std::string tree;
  bool whole = false;
  for (int attempt = 0; attempt < 200 && !whole; ++attempt) tree = output_of(command, &whole);
  if (!whole) return "xwininfo never finished a walk of the window tree";
  // The title is the quoted name before the colon; the class names in
  // parentheses (a leader window carries them too) do not count.
  std::string lines;
  for (std::size_t at = 0; (at = tree.find("\"" + title + "\": (", at)) != std::string::npos; ++at) {
    const std::size_t start = tree.rfind('\n', at) + 1;
    lines += (lines.empty() ? "" : "\n") + tree.substr(start, tree.find('\n', at) - start);
  }
  return lines;
}

TEST(Program, OneWindowTheHookBeforeCommandsExactAnswersAndItsOwnCore) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  Home home;
  Program program(TEST_PROGRAM, program_args(), home.env());
  ASSERT_TRUE(program.wait_for("[webui:test] core connected")) << program.output();
  const std::string& out = program.output();

  // The hook started the backend before the page's first command. The
  // program asks for no admin place even of a core it started: the
  // dashboard's link takes it, and its page approves the program.
  const std::size_t hook = out.find("quon-app-base: connecting to kernel at " + home.socket.string() + " (admin=false)");
  const std::size_t first_command = out.find("[webui:test] page loaded ostrel-app://localhost/index.html");
  ASSERT_NE(hook, std::string::npos) << out;
  ASSERT_NE(first_command, std::string::npos) << out;
  EXPECT_LT(hook, first_command);
  EXPECT_EQ(out.find("[boot] setup re-entered"), std::string::npos);

  for (const char* line : {
           "[webui:test] dashboard_close ok null\n",
           "[webui:test] letter-case err \"command Dashboard_close not found\"\n",
           "[webui:test] object-body err \"files_ingest_bytes expects raw bytes or a byte array\"\n",
           "[webui:test] non-byte err \"files_ingest_bytes: non-byte value in JSON array\"\n",
           // Stored in the program's own blob store, under its decoded name.
           "[webui:test] raw-bytes ok {\"hash\":\"039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81\","
           "\"name\":\"\u00e9t\u00e9.txt\",\"type\":\"application/octet-stream\",\"size\":3}\n",
           "[webui:test] not-dropped err \"files_ingest: /etc/passwd was not dropped on this window\"\n",
           "[webui:test] no-path err \"invalid argument `path` for command files_ingest: missing required key\"\n",
           "[webui:test] alert ok undefined\n",
           "[webui:test] confirm err \"command plugin:dialog|confirm not allowed\"\n",
           "[webui:test] media 404 file not found\n",
           "[webui:test] rpc_init ok null\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }

  // The web view keeps its storage in the state directory.
  EXPECT_TRUE(fs::is_directory(home.state / "webview" / "data")) << "no web storage in the state directory";

  // The window "main": titled Ostrel, 1200 x 800.
  const std::string window = titled_window("", "Ostrel");
  EXPECT_NE(window.find("1200x800"), std::string::npos) << window;
  // The dashboard's page answers apart from the main page's: its line is
  // waited for.
  EXPECT_TRUE(program.wait_for("[webui:dash] approved Ostrel true\n")) << program.output();

  // The program started the core; a second launch on the same state
  // directory is refused with the holder's pid.
  const pid_t core = started_core(out);
  ASSERT_GT(core, 0) << out;
  {
    Program second(TEST_PROGRAM, program_args(), home.env());
    EXPECT_EQ(second.wait_exit(), 1) << second.output();
    EXPECT_NE(second.output().find("[fatal] Ostrel failed to start: state directory " + home.state.string() +
                                   " is in use by another process (pid " + std::to_string(program.pid()) + ")"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(started_core(second.output()), -1);
  }
  EXPECT_TRUE(alive(core));

  // Quitting stops that core and removes its socket.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(fs::exists(home.socket));
  EXPECT_NE(out.find("[webui:test] storage null\n"), std::string::npos) << out;

  // The next run finds what the page kept in web storage.
  Program again(TEST_PROGRAM, program_args(), home.env());
  ASSERT_TRUE(again.wait_for("[webui:test] storage ")) << again.output();
  EXPECT_TRUE(again.wait_for("[webui:test] storage kept\n")) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.output();
}

TEST(Program, ACoreItDidNotStartIsUsedAndLeftRunning) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  Home home;
  fs::create_directories(home.socket.parent_path());
  // Started elsewhere, admitting local apps itself: the program is not its
  // owner (and asks for no admin place of any core).
  CoreProcess core({"-p", "0", "-b", "-l", "-n", "-Q", "-t", "unix:" + home.socket.string()}, home.dir / "core");
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();

  Program program(TEST_PROGRAM, program_args(), home.env());
  ASSERT_TRUE(program.wait_for("[webui:test] core connected")) << program.output();
  EXPECT_EQ(started_core(program.output()), -1);
  EXPECT_NE(program.output().find("(admin=false)"), std::string::npos) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(alive(core.pid()));
}

TEST(Program, ExitsOneWithTheFatalLineWhenTheBackendCannotStartAndStopsItsCore) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  Home home;
  // rendered.db cannot be opened when a directory stands in its place.
  fs::create_directories(home.state / "rendered.db");
  ::chmod(home.state.c_str(), 0700);
  ::chmod(home.data.c_str(), 0700);
  Program program(TEST_PROGRAM, program_args(), home.env());
  EXPECT_EQ(program.wait_exit(), 1) << program.output();
  EXPECT_NE(program.output().find("[fatal] Ostrel failed to start: "), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("[webui:"), std::string::npos) << "no command was served";
  const pid_t core = started_core(program.output());
  ASSERT_GT(core, 0) << program.output();
  EXPECT_FALSE(alive(core));
}

// The text of a line in the program's stamped form, "YYYY-MM-DD HH:MM:SS
// ostrel: text"; empty for a line in any other form.
std::string stamped_text(const std::string& line) {
  constexpr std::string_view kForm = "0000-00-00 00:00:00 ostrel: ";
  if (line.size() <= kForm.size()) return {};
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return {};
  }
  return line.substr(kForm.size());
}

// What a person sees on the terminal from a start to a normal close: every
// line in the one stamped form, a ready line naming the identity and the
// state directory, and nothing amiss: no warning, no trace, no error.
TEST(Program, TheTerminalShowsOneFormAReadyLineAndNothingAmissFromStartToClose) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  Home home;
  {
    // An identity made by the headless node on the core's state, which the
    // program's own core then opens.
    CoreProcess core({"-p", "0", "-b", "-l", "-n", "-t", "unix:" + home.socket.string()}, home.data.string());
    ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();
    Program node(OSTREL_BACKEND_EXE, {"--socket", home.socket.string(), "--name", "Aino"}, home.env());
    ASSERT_TRUE(node.wait_for("; Ctrl-C stops the node\n")) << node.output();
    node.signal(SIGTERM);
    ASSERT_EQ(node.wait_exit(), 0) << node.output();
  }

  Program program(OSTREL_PROGRAM, program_args(), home.env());
  ASSERT_TRUE(program.wait_for("; closing the window stops Ostrel\n")) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  const std::string& out = program.output();

  const std::string ready_head = "[shell] ready: identity \"Aino\" (";
  const std::string ready_tail =
      "), state directory " + home.state.string() + "; closing the window stops Ostrel";
  std::size_t ready_lines = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = stamped_text(line);
    EXPECT_FALSE(text.empty()) << "not in the stamped form: " << line;
    std::string lower = text;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* amiss : {"critical", "warning", "error", "[resize]", "[media]"}) {
      EXPECT_EQ(lower.find(amiss), std::string::npos) << line;
    }
    // The identity's name and the start of its id, then the state directory.
    if (text.starts_with(ready_head) && text.ends_with(ready_tail) &&
        text.size() == ready_head.size() + 8 + ready_tail.size()) {
      ++ready_lines;
    }
  }
  EXPECT_EQ(ready_lines, 1u) << out;
  EXPECT_TRUE(out.ends_with(" ostrel: [shell] stopped\n")) << out;
}

// A first start: the program's connection waits for the person's approval
// in the dashboard, and the ready line says so, in words, instead of the
// error of a call made on a socket not connected yet.
TEST(Program, OnAFirstStartTheReadyLineSaysItWaitsForAnIdentity) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  Home home;
  Program program(OSTREL_PROGRAM, program_args(), home.env());
  ASSERT_TRUE(program.wait_for("; closing the window stops Ostrel\n")) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  const std::string& out = program.output();
  EXPECT_NE(out.find("[shell] ready: waiting for an identity (approve Ostrel in the Quon dashboard and make one there), "
                     "state directory " +
                     home.state.string() + "; closing the window stops Ostrel\n"),
            std::string::npos)
      << out;
  std::string lower = out;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* amiss : {"broken pipe", "os error", "critical", "warning", "error"}) {
    EXPECT_EQ(lower.find(amiss), std::string::npos) << amiss << "\n" << out;
  }
}

TEST(Program, ExitsOneHundredAndOneWhenTheContextFails) {
  Home home;
  Program program(BAD_CONTEXT_PROGRAM, program_args(), home.env());
  EXPECT_EQ(program.wait_exit(), 101) << program.output();
  EXPECT_NE(program.output().find(
                "[fatal] the generated application context failed during its creation: version x: not MAJOR.MINOR.PATCH\n"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(started_core(program.output()), -1) << "nothing started";
}

// The whole of a file.
std::string file_text(const fs::path& path) {
  // In one read: the programs are hundreds of megabytes, and a character at
  // a time through a sanitized stream took the better part of two minutes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

TEST(Program, TheProgramThatShipsTakesNoTestSwitchAndLinksNoTestHook) {
  Home home;
  Program program(OSTREL_PROGRAM, {"--automation"}, home.env());
  EXPECT_EQ(program.wait_exit(), 2) << program.output();
  EXPECT_NE(program.output().find("usage: "), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("--automation"), std::string::npos) << program.output();
  EXPECT_EQ(started_core(program.output()), -1) << "nothing started";
  // What lets WebDriver in or hands the page a drop is not in the program
  // at all; the test programs, which the same search finds it in, carry it.
  const std::string shipped = file_text(OSTREL_PROGRAM);
  const std::string tested = file_text(WEBUI_TEST_PROGRAM);
  ASSERT_FALSE(shipped.empty());
  for (const char* mark : {"webkit_web_context_set_automation_allowed", "automation-started", "ostrelTestDrop",
                           "[test] opened outside"}) {
    EXPECT_EQ(shipped.find(mark), std::string::npos) << mark;
    EXPECT_NE(tested.find(mark), std::string::npos) << mark;
  }
}

TEST(Program, WebDriverDrivesTheRealProgramWithTheAutomationSwitch) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  Home home;
  const std::uint16_t port = quon::testing::free_tcp_port();
  // The driver starts the program (with its switch) and reaches it through
  // the inspector server address it puts in the program's environment.
  Program driver(WEBKIT_WEBDRIVER, {"--port=" + std::to_string(port)}, home.env());
  Json status;
  const auto deadline = Clock::now() + kWait;
  while ((status = webdriver(port, "GET", "/status")).is_null() && Clock::now() < deadline && alive(driver.pid())) {
    struct pollfd none {};
    ::poll(&none, 0, 50);
  }
  ASSERT_FALSE(status.is_null()) << driver.output();

  std::vector<std::string> args = program_args();
  args.push_back("--automation");
  Json options = {{"binary", TEST_PROGRAM}, {"args", args}};
  const Json session = webdriver(port, "POST", "/session",
                                 {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << session.dump() << driver.output();
  const std::string id = session["value"]["sessionId"];
  const std::string base = "/session/" + id;

  // The view the driver controls is the program's window on the app origin,
  // and the page's invoke reaches the commands.
  Json href;
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    href = webdriver(port, "POST", base + "/execute/sync", {{"script", "return location.href"}, {"args", Json::array()}});
    if (href["value"] == "ostrel-app://localhost/index.html") break;
    struct pollfd none {};
    ::poll(&none, 0, 100);
  }
  EXPECT_EQ(href["value"], "ostrel-app://localhost/index.html") << href.dump();
  const Json answer = webdriver(
      port, "POST", base + "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "window.__OSTREL__.invoke('files_ingest_bytes', [300]).then((v) => done('ok ' + v), (e) => done('err ' + e));"},
       {"args", Json::array()}});
  EXPECT_EQ(answer["value"], "err files_ingest_bytes: non-byte value in JSON array") << answer.dump();
  // Messages the page's script did not make are answered, not fatal.
  const Json odd = webdriver(
      port, "POST", base + "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "const post = (m) => window.webkit.messageHandlers.ostrel.postMessage(m);"
        "Promise.all([post(42), post('{'), post('{\"cmd\":1,\"body\":\"{}\"}'),"
        "             post('{\"cmd\":\"dashboard_close\",\"body\":\"{}\",\"kind\":5,\"headers\":[1]}')])"
        "  .then(done, (e) => done('rejected ' + e));"},
       {"args", Json::array()}});
  EXPECT_EQ(odd["value"], Json::array({R"({"err":"command message is not a text"})", R"({"err":"command message is malformed"})",
                                       R"({"err":"command message is malformed"})", R"({"ok":null})"}))
      << odd.dump();

  const Json title = webdriver(port, "GET", base + "/title");
  EXPECT_EQ(title["value"], "shell test") << title.dump();

  // A page that tries to leave, for a local file or a web address it was
  // not sent to by the user, stays where it is. (WebKit itself refuses the
  // file before asking; the web address is refused by the window, which
  // says so after the file's turn has passed.)
  webdriver(port, "POST", base + "/execute/sync",
            {{"script", "window.__leave = true; location.href = 'file:///etc/hostname'; return 1"}, {"args", Json::array()}});
  webdriver(port, "POST", base + "/execute/sync",
            {{"script", "location.href = 'https://example.invalid/'; return 1"}, {"args", Json::array()}});
  ASSERT_TRUE(driver.wait_for("[shell] refused to leave the app for https://example.invalid/\n")) << driver.output();
  EXPECT_EQ(driver.output().find("file:///etc/hostname"), std::string::npos) << driver.output();
  // A frame of another origin never loads either, so every frame that can
  // reach the commands is the app's own.
  webdriver(port, "POST", base + "/execute/sync",
            {{"script",
              "const f = document.createElement('iframe'); f.src = 'data:text/html,<p>x</p>';"
              "document.body.appendChild(f); return 1"},
             {"args", Json::array()}});
  EXPECT_TRUE(driver.wait_for("[shell] refused to leave the app for data:text/html,<p>x</p>\n")) << driver.output();

  const Json stayed = webdriver(port, "POST", base + "/execute/sync",
                                {{"script", "return [location.href, window.__leave === true]"}, {"args", Json::array()}});
  EXPECT_EQ(stayed["value"], Json::array({"ostrel-app://localhost/index.html", true})) << stayed.dump();

  // A link the page's own script clicks, or a window it opens, is no link
  // the user followed: nothing opens. The user's click on the same link
  // hands it to the system browser (which the test program notes instead),
  // and it is noted after anything the script could have opened.
  webdriver(port, "POST", base + "/execute/sync",
            {{"script",
              "const a = document.createElement('a'); a.id = 'out'; a.textContent = 'out';"
              "a.href = 'https://example.invalid/scripted'; document.body.prepend(a); a.click();"
              "window.open('https://example.invalid/opened'); return 1"},
             {"args", Json::array()}});
  ASSERT_TRUE(driver.wait_for("[shell] refused to leave the app for https://example.invalid/scripted\n"))
      << driver.output();
  webdriver(port, "POST", base + "/execute/sync",
            {{"script", "document.getElementById('out').href = 'https://example.invalid/clicked'; return 1"},
             {"args", Json::array()}});
  const Json link =
      webdriver(port, "POST", base + "/element", {{"using", "css selector"}, {"value", "#out"}})["value"];
  ASSERT_TRUE(link.is_object() && link.contains(kElementKey)) << link.dump();
  webdriver(port, "POST", base + "/element/" + link[kElementKey].get<std::string>() + "/click", Json::object());
  ASSERT_TRUE(driver.wait_for("[test] opened outside https://example.invalid/clicked\n")) << driver.output();
  EXPECT_EQ(driver.output().find("[test] opened outside https://example.invalid/scripted"), std::string::npos);
  EXPECT_EQ(driver.output().find("[test] opened outside https://example.invalid/opened"), std::string::npos);

  webdriver(port, "DELETE", base);
  driver.signal(SIGTERM);
  driver.wait_exit();
}

namespace cbor = common::cbor;

// One request frame, as the page sends it: its bytes as a JSON array.
Json request(std::string op, cbor::Array args, std::int64_t id) {
  const auto bytes = cbor::encode(cbor::Value(cbor::Map{{"op", std::move(op)}, {"args", std::move(args)}, {"id", id}}));
  return Json(std::vector<int>(bytes.begin(), bytes.end()));
}

// The frames a channel received, each in CBOR's diagnostic notation.
std::vector<std::string> frames(const Json& received) {
  std::vector<std::string> out;
  if (!received.is_array()) return {"not a list: " + received.dump()};
  for (const Json& frame : received) {
    const auto bytes = frame.get<std::vector<std::uint8_t>>();
    auto item = cbor::decode(bytes);
    out.push_back(item ? cbor::diagnostic(*item) : "undecodable");
  }
  return out;
}

// Page-side helpers: `open(name)` makes a channel whose frames collect in
// window.__got[name] and attaches it; `send(frames)` sends each request in
// turn; `until(name, n)` waits until the channel holds n frames.
constexpr const char* kPageHelpers = R"js(
  window.__got = window.__got || {};
  window.__open = window.__open || (async (name) => {
    window.__got[name] = [];
    const channel = window.__OSTREL__.channel((frame) => window.__got[name].push(Array.from(frame)));
    await window.__OSTREL__.invoke('rpc_init', { channel });
  });
  window.__send = window.__send || (async (list) => {
    for (const frame of list) await window.__OSTREL__.invoke('rpc_send', new Uint8Array(frame));
  });
  window.__until = window.__until || (async (name, n) => {
    while (window.__got[name].length < n) await new Promise((resolve) => setTimeout(resolve, 20));
    return window.__got[name];
  });
  return 1;
)js";

// The answer the dashboard's page gets from its server for "quon" [op,
// args]: the data's JSON, or "err " and the error's.
std::string dashboard_quon(DrivenProgram& program, const std::string& op, const Json& args) {
  const Json answer = program.async(
      "window.__dash.call('quon', [arguments[0], arguments[1]]).then((r) => done(r.ok !== undefined ?"
      " JSON.stringify(r.ok, (k, v) => v instanceof Uint8Array ? 'bytes' : v) : 'err ' + JSON.stringify(r.err)));",
      Json::array({op, args}));
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

TEST(Program, TheDashboardOpensOnAFirstStartAndOnAClickReachesTheCoreAloneAndClosesItself) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  Home home;
  DrivenProgram program(home, TEST_PROGRAM);
  ASSERT_TRUE(program.started()) << program.driver().output();
  Program& out = program.driver();

  // A first start on a new core: the dashboard's link is its admin, its
  // window opens by itself, its page approves the program (which waited in
  // quarantine) and closes itself.
  ASSERT_TRUE(out.wait_for("[webui:dash] page loaded ostrel-app://localhost/dashboard/ in dashboard\n")) << out.output();
  ASSERT_TRUE(out.wait_for("[webui:dash] approved Ostrel true\n")) << out.output();
  ASSERT_TRUE(out.wait_for("[webui:test] core connected")) << out.output();
  const std::string main = program.window_handle();
  ASSERT_TRUE(eventually([&] { return program.window_handles().size() == 1; })) << "the dashboard closed itself";

  // A script on its own opens no window.
  program.sync("window.open('/dashboard/', 'dashboard'); return 1");
  // A click on the main page does: the same window however often it asks.
  std::size_t from = out.output().size();
  ASSERT_TRUE(program.click("#open-dashboard"));
  ASSERT_TRUE(out.wait_for("[webui:dash] status approved\n", from)) << out.output();
  std::vector<std::string> handles;
  ASSERT_TRUE(eventually([&] { return (handles = program.window_handles()).size() == 2; }));
  ASSERT_TRUE(program.click("#open-dashboard"));
  EXPECT_EQ(program.window_handles(), handles);
  const std::string dashboard = handles[0] == main ? handles[1] : handles[0];
  ASSERT_TRUE(program.switch_to(dashboard));
  EXPECT_EQ(program.sync("return [location.href, window.__OSTREL__.label]"),
            Json::array({"ostrel-app://localhost/dashboard/", "dashboard"}));
  from = out.output().size();

  // The dashboard reaches the core's admin operations.
  EXPECT_EQ(dashboard_quon(program, "identity.create", Json::array({"Alice"})).rfind(R"({"uid":"bytes")", 0), 0u);
  const std::string apps = dashboard_quon(program, "app.list", Json::array());
  EXPECT_NE(apps.find(R"("name":"Quon Dashboard","admin":true)"), std::string::npos) << apps;
  EXPECT_NE(apps.find(R"("name":"Ostrel","admin":false)"), std::string::npos) << apps;

  // The main window reaches none of them: it has no "quon", and nothing it
  // asks for there reaches the core.
  ASSERT_TRUE(program.switch_to(main));
  ASSERT_EQ(program.sync(kPageHelpers), 1);
  const Json refused = program.async(
      "window.__open('q').then(() => window.__send(arguments[0])).then(() => window.__until('q', 2)).then(done,"
      " (e) => done('failed ' + e));",
      Json::array({Json::array({request("quon", {"identity.create", cbor::Array{"Mallory"}}, 1),
                                request("app.list", {}, 2)})}));
  EXPECT_EQ(frames(refused), (std::vector<std::string>{
                                 R"({"err": 1, "data": {"code": 300, "msg": "No method found: quon"}})",
                                 R"({"err": 2, "data": {"code": 300, "msg": "No method found: app.list"}})"}));
  ASSERT_TRUE(program.switch_to(dashboard));
  const std::string names = program.async(
      "window.__dash.call('quon', ['identity.list', []]).then((r) => done(r.ok.map((i) => i.name).join()))");
  EXPECT_EQ(names, "Alice");

  // The camera (WebKit's stand-in under a test) is the dashboard's, to read
  // a QR code; never the main window's.
  const std::string camera =
      "if (!navigator.mediaDevices) { done('no media devices'); return; }"
      "navigator.mediaDevices.getUserMedia({ video: true }).then((s) => done('camera ' + s.getVideoTracks().length),"
      " (e) => done('refused ' + e.name));";
  EXPECT_EQ(program.async(camera), "camera 1");
  ASSERT_TRUE(program.switch_to(main));
  const Json main_camera = program.async(camera);
  EXPECT_TRUE(main_camera == "no media devices" || main_camera.get<std::string>().starts_with("refused ")) << main_camera;

  // dashboard_close from the main window leaves it; from its own, it goes.
  EXPECT_EQ(program.async("window.__OSTREL__.invoke('dashboard_close').then(done)"), nullptr);
  program.async("window.__OSTREL__.invoke('webui_log', { level: 'test', msg: 'after close' }).then(done)");
  ASSERT_TRUE(out.wait_for("[webui:test] after close\n", from));
  EXPECT_EQ(program.window_handles().size(), 2u);
  ASSERT_TRUE(program.switch_to(dashboard));
  program.sync("window.__OSTREL__.invoke('dashboard_close'); return 1");
  EXPECT_TRUE(eventually([&] { return program.window_handles() == std::vector<std::string>{main}; }));
  ASSERT_TRUE(program.switch_to(main));
  EXPECT_EQ(program.sync("return location.href"), "ostrel-app://localhost/index.html");
}

TEST(Program, ThePagesChannelCarriesRepliesAndSignalsInOrderAndOnlyTheNewPageHearsAfterAReload) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  Home home;
  DrivenProgram program(home, TEST_PROGRAM);
  ASSERT_TRUE(program.started()) << program.driver().output();
  // The test page's own script is done with the bridge once the core is in.
  ASSERT_TRUE(program.driver().wait_for("[webui:test] core connected")) << program.driver().output();
  ASSERT_EQ(program.sync(kPageHelpers), 1);

  // Requests in the page's order: a subscription (its ack is a signal), a
  // method the server lacks, a frame without an op, the core's status.
  const Json sent = Json::array({request("signals", {}, 1), request("no.such", {}, 2),
                                 Json(std::vector<int>{0xa1, 0x62, 'i', 'd', 0x03}), request("core.status", {}, 4)});
  const Json got = program.async(
      "window.__open('a').then(() => window.__send(arguments[0])).then(() => window.__until('a', 4)).then(done,"
      " (e) => done('failed ' + e));",
      Json::array({sent}));
  const auto a = frames(got);
  ASSERT_EQ(a.size(), 4u) << got.dump();
  EXPECT_EQ(a[0], R"({"sig": 1, "data": ["ok"]})");
  EXPECT_EQ(a[1], R"({"err": 2, "data": {"code": 300, "msg": "No method found: no.such"}})");
  EXPECT_EQ(a[2], R"({"err": 3, "data": {"code": 400, "msg": "Invalid message format"}})");
  EXPECT_EQ(a[3].rfind(R"({"ack": 4, "data": )", 0), 0u) << a[3];

  // The bridge's failure texts, as the page's invoke rejects them.
  const Json failures = program.async(
      "const inv = window.__OSTREL__.invoke;"
      "const text = (p) => p.then((v) => 'ok ' + JSON.stringify(v), (e) => 'err ' + e);"
      "Promise.all([text(inv('rpc_send', [])), text(inv('rpc_send', { a: 1 })), text(inv('rpc_init', {})),"
      "             text(inv('rpc_init', { channel: [1] })),"
      "             text(inv('webui_log', new Uint8Array([1])))]).then(done);");
  EXPECT_EQ(failures[0].get<std::string>().rfind("err decode cbor: ", 0), 0u) << failures.dump();
  EXPECT_EQ(failures[1], "err rpc_send: body wasn't raw bytes or a JSON byte array: expected an array of bytes, got object")
      << failures.dump();
  EXPECT_EQ(failures[2], "err invalid argument `channel` for command rpc_init: missing required key") << failures.dump();
  EXPECT_EQ(failures[3], "err invalid argument `channel` for command rpc_init: expected a channel reference")
      << failures.dump();
  EXPECT_EQ(failures[4], "err webui_log expects JSON payload, got raw bytes") << failures.dump();

  // A 40,000-character method name goes out in one frame and comes back in
  // the server's answer.
  const std::string long_name(40'000, 'm');
  const Json big = program.async(
      "window.__send(arguments[0]).then(() => window.__until('a', 5)).then((f) => done(f[4]), (e) => done('failed ' + e));",
      Json::array({Json::array({request(long_name, {}, 5)})}));
  const auto echoed = frames(Json::array({big}));
  // Compared whole, shown short: the text is long.
  EXPECT_TRUE(echoed[0] == R"({"err": 5, "data": {"code": 300, "msg": "No method found: )" + long_name + R"("}})")
      << echoed[0].substr(0, 200) << "... (" << echoed[0].size() << " characters)";

  // A console line of the page, as the log command writes it.
  program.async(
      "window.__OSTREL__.invoke('webui_log', { level: 'warn', msg: 'x', args: ['a', 1, { k: true }] }).then(done);");
  EXPECT_TRUE(program.driver().wait_for("[webui:warn] x a 1 {\"k\":true}\n")) << program.driver().output();

  // A real reload: the new page opens a channel of the same number, and
  // only it hears the replies to its requests; the old page's signals call
  // sends nothing there.
  const std::size_t before_reload = program.driver().output().size();
  program.refresh();
  // The reloaded test page's own script has its answer before ours start.
  ASSERT_TRUE(program.driver().wait_for("[webui:test] core connected", before_reload)) << program.driver().output();
  Json reloaded;
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    reloaded = program.sync("return window.__got === undefined && document.readyState === 'complete'");
    if (reloaded == true) break;
    struct pollfd none {};
    ::poll(&none, 0, 100);
  }
  ASSERT_EQ(reloaded, true);
  ASSERT_EQ(program.sync(kPageHelpers), 1);
  const Json after = program.async(
      "window.__open('b').then(() => window.__send(arguments[0])).then(() => window.__until('b', 2))"
      ".then(() => window.__send(arguments[1])).then(() => window.__until('b', 3)).then(done,"
      " (e) => done('failed ' + e));",
      Json::array({Json::array({request("signals", {}, 1), request("core.status", {}, 6)}),
                   Json::array({request("no.such", {}, 7)})}));
  const auto b = frames(after);
  ASSERT_EQ(b.size(), 3u) << after.dump();
  EXPECT_EQ(b[0], R"({"sig": 1, "data": ["ok"]})");
  EXPECT_EQ(b[1].rfind(R"({"ack": 6, "data": )", 0), 0u) << b[1];
  EXPECT_EQ(b[2], R"({"err": 7, "data": {"code": 300, "msg": "No method found: no.such"}})");
}


TEST(Program, TheProgramShowsTheWebUiUnderItsContentSecurityPolicy) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  Home home;
  DrivenProgram program(home, WEBUI_TEST_PROGRAM);
  ASSERT_TRUE(program.started()) << program.driver().output();
  // The bundle's script ran (the policy lets the app origin's own scripts
  // run) once the root holds what it rendered.
  Json rendered;
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    rendered = program.sync(
        "const root = document.getElementById('root');"
        "return [location.href, document.title, root !== null && root.childElementCount > 0]");
    if (rendered.is_array() && rendered[2] == true) break;
    struct pollfd none {};
    ::poll(&none, 0, 100);
  }
  EXPECT_EQ(rendered, Json::array({"ostrel-app://localhost/index.html", "Ostrel", true})) << rendered.dump();
  const Json policy = program.async(
      "fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done('failed ' + e));");
  ASSERT_TRUE(policy.is_string()) << policy.dump();
  EXPECT_EQ(policy.get<std::string>().rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << policy.dump();
  // An inline script the page did not ship is refused.
  const Json injected = program.async(
      "const s = document.createElement('script'); s.textContent = 'window.__ran = true';"
      "document.body.appendChild(s); setTimeout(() => done(window.__ran === true), 0);");
  EXPECT_EQ(injected, false);
  // The page's image comes from the table, as the policy's img-src allows.
  const Json icon = program.async(
      "const img = document.querySelector('img');"
      "const report = () => done([img.currentSrc, img.complete, img.naturalWidth]);"
      "if (img.complete) report(); else { img.onload = report; img.onerror = report; }");
  EXPECT_EQ(icon, Json::array({"ostrel-app://localhost/ostrel-icon.png", true, 512})) << icon.dump();

  // The web UI's own store reaches "connected": its signals stream confirmed.
  Json connected;
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    connected = program.sync("const s = window.ostrelStore; return s !== undefined && s.state.ready === true");
    if (connected == true) break;
    struct pollfd none {};
    ::poll(&none, 0, 100);
  }
  EXPECT_EQ(connected, true) << program.driver().output();
  // The page knows its window, and marks itself as a Linux desktop page.
  const Json marks = program.sync(
      "const d = document.documentElement.dataset;"
      "return [window.__OSTREL__.label, d.desktop !== undefined, String(d.platform).toLowerCase()]");
  EXPECT_EQ(marks, Json::array({"main", true, "linux"})) << marks.dump();

  // A console error of the page reaches the program's standard error once.
  const std::size_t before_error = program.driver().output().size();
  program.sync("console.error('x'); return 1");
  ASSERT_TRUE(program.driver().wait_for("[webui:error] x\n", before_error)) << program.driver().output();
  // A later line closes the window in which a second copy would show.
  program.async("window.__OSTREL__.invoke('webui_log', { level: 'info', msg: 'after' }).then(() => done(1));");
  ASSERT_TRUE(program.driver().wait_for("[webui:info] after\n", before_error)) << program.driver().output();
  const std::string out = program.driver().output().substr(before_error);
  std::size_t copies = 0;
  for (std::size_t at = 0; (at = out.find(" ostrel: [webui:error] x\n", at)) != std::string::npos; ++at) ++copies;
  EXPECT_EQ(copies, 1u) << out;
}


// A display of the test's own, with a window manager (minimizing and
// maximizing are the manager's work): Xvfb on a free display number and
// openbox on it, both ended by pid when the test is done.
class OwnDisplay {
 public:
  explicit OwnDisplay(const fs::path& home)
      : xvfb_(XVFB, {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}) {
    // The server writes its display number as a line of its own.
    std::size_t from = 0;
    while (name_.empty() && xvfb_.wait_for("\n", from)) {
      const std::string& out = xvfb_.output();
      for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = out.substr(from, end - from);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
      }
    }
    if (name_.empty()) return;
    // The manager is in charge once it names itself on the root window. One
    // that ended before that is started again, its output kept for the
    // report.
    const auto named = [&] { return xprop("-root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; };
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      if (wm_) earlier_wm_ += "[openbox ended: " + std::to_string(wm_->wait_exit()) + "] " + wm_->output();
      wm_.emplace(OPENBOX, std::vector<std::string>{"--sm-disable"},
                  std::map<std::string, std::string>{{"DISPLAY", name_}, {"HOME", home.string()}});
      ready_ = eventually([&] { return named() || wm_->wait_exit(std::chrono::seconds(0)) >= 0; }) && named();
    }
  }
  // Asked to end, so the server removes its lock and socket files.
  ~OwnDisplay() {
    if (wm_) {
      wm_->signal(SIGTERM);
      wm_->wait_exit();
    }
    xvfb_.signal(SIGTERM);
    xvfb_.wait_exit();
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // What both have written so far (a manager still running is not waited for).
  std::string output() {
    if (wm_) wm_->wait_exit(std::chrono::seconds(0));
    return xvfb_.output() + earlier_wm_ + (wm_ ? wm_->output() : "");
  }

  std::string xprop(const std::string& args) { return output_of("xprop -display " + name_ + " " + args + " 2>&1"); }
  // "X,Y": where the window `id` stands on the screen.
  std::string origin(const std::string& id) {
    const std::string info = output_of("xwininfo -display " + name_ + " -id " + id + " 2>/dev/null");
    const auto value = [&](const std::string& key) {
      const std::size_t at = info.find(key);
      return at == std::string::npos ? std::string("?") : info.substr(at + key.size(), info.find('\n', at) - at - key.size());
    };
    return value("Absolute upper-left X:") + "," + value("Absolute upper-left Y:");
  }
  // The line of the X window titled `title`, or nothing when there is none.
  std::string window(const std::string& title) { return titled_window(name_, title); }

 private:
  Program xvfb_;
  std::optional<Program> wm_;
  std::string earlier_wm_;
  std::string name_;
  bool ready_ = false;
};

TEST(Program, ThePageControlsItsWindowAndIsRefusedWhatItsCapabilityDoesNotAllow) {
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  if (std::string(XVFB).empty() || std::string(OPENBOX).empty()) GTEST_SKIP() << "needs Xvfb and openbox";
  Home home;
  OwnDisplay display(home.dir / "home");
  ASSERT_TRUE(display.ready()) << display.output();
  DrivenProgram program(home, TEST_PROGRAM, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(program.started()) << program.driver().output();
  // The test page's own script is done with the bridge once the core is in.
  ASSERT_TRUE(program.driver().wait_for("[webui:test] core connected")) << program.driver().output();
  const pid_t core = started_core(program.driver().output());
  ASSERT_GT(core, 0) << program.driver().output();

  // Each call's outcome as the page sees it.
  const auto outcome = [&](const std::string& command, const Json& args = Json::object()) {
    return program.async(
        "window.__OSTREL__.invoke(arguments[0], arguments[1]).then((v) => done('ok ' + JSON.stringify(v)),"
        " (e) => done('err ' + e));",
        Json::array({command, args}));
  };
  EXPECT_EQ(outcome("plugin:app|name"), "ok \"Ostrel\"");
  EXPECT_EQ(outcome("plugin:app|version"), "ok \"0.1.22\"");
  EXPECT_EQ(outcome("plugin:app|identifier"), "ok \"org.ostrel.Ostrel\"");
  // Refused by the capability, or granted and not carried out.
  EXPECT_EQ(outcome("plugin:window|set_title", {{"value", "x"}}), "err command plugin:window|set_title not allowed");
  EXPECT_EQ(outcome("plugin:dialog|open"), "err command plugin:dialog|open not allowed");
  EXPECT_EQ(outcome("plugin:image|from_path", {{"path", "/etc/passwd"}}),
            "err command plugin:image|from_path not supported");
  EXPECT_EQ(program.sync("return document.title"), "shell test");

  // An event the page emits reaches the page's listener.
  const Json heard = program.async(
      "const got = []; const inv = window.__OSTREL__.invoke;"
      "const handler = window.__OSTREL__.channel((f) => got.push(new TextDecoder().decode(f)));"
      "inv('plugin:event|listen', { event: 'ping', handler }).then(async (id) => {"
      "  await inv('plugin:event|emit', { event: 'ping', payload: { n: 1 } });"
      "  while (got.length === 0) await new Promise((r) => setTimeout(r, 20));"
      "  done([id, JSON.parse(got[0])]);"
      "}, (e) => done('err ' + e));");
  ASSERT_TRUE(heard.is_array()) << heard.dump();
  EXPECT_EQ(heard[1], (Json{{"event", "ping"}, {"id", heard[0]}, {"payload", {{"n", 1}}}})) << heard.dump();

  // Maximize and restore: the manager resizes the window and is-maximized
  // follows.
  EXPECT_NE(display.window("Ostrel").find("1200x800"), std::string::npos) << display.window("Ostrel");
  EXPECT_EQ(outcome("plugin:window|is_maximized"), "ok false");
  EXPECT_EQ(outcome("plugin:window|toggle_maximize"), "ok null");
  EXPECT_TRUE(eventually([&] { return outcome("plugin:window|is_maximized") == "ok true"; }));
  EXPECT_TRUE(eventually([&] { return display.window("Ostrel").find("1600x1000") != std::string::npos; }))
      << display.window("Ostrel");
  EXPECT_EQ(outcome("plugin:window|toggle_maximize"), "ok null");
  EXPECT_TRUE(eventually([&] { return outcome("plugin:window|is_maximized") == "ok false"; }));
  EXPECT_TRUE(eventually([&] { return display.window("Ostrel").find("1200x800") != std::string::npos; }))
      << display.window("Ostrel");

  // A drag starts from a button press on the view, and only from one.
  EXPECT_EQ(outcome("plugin:window|start_dragging"),
            "err plugin:window|start_dragging: no button press to drag from");
  program.sync(
      "window.__drag = 'none'; document.addEventListener('mousedown', () => {"
      "  window.__drag = 'pending';"
      "  window.__OSTREL__.invoke('plugin:window|start_dragging').then(() => { window.__drag = 'ok'; },"
      "                                                                (e) => { window.__drag = 'err ' + e; });"
      "}); return 1");
  // A real press of the pointer's button on the view, held while the
  // manager moves the window, then let go.
  const std::string line = display.window("Ostrel");
  const std::size_t hex = line.find("0x");
  ASSERT_NE(hex, std::string::npos) << line;
  const std::string id = line.substr(hex, line.find(' ', hex) - hex);
  const std::string before = display.origin(id);
  ASSERT_TRUE(shell::testing::x_pointer_button(display.name(), id, 50, 50, true));
  EXPECT_TRUE(eventually([&] {
    const Json drag = program.sync("return window.__drag");
    return drag == "ok" || drag.get<std::string>().starts_with("err");
  }));
  EXPECT_EQ(program.sync("return window.__drag"), "ok");
  ASSERT_TRUE(shell::testing::x_pointer_button(display.name(), id, 80, 60, false));
  // The manager moved the window with the pointer.
  EXPECT_TRUE(eventually([&] { return display.origin(id) != before; })) << before;

  // Minimized: the manager makes the window iconic.
  EXPECT_EQ(outcome("plugin:window|minimize"), "ok null");
  EXPECT_TRUE(eventually([&] { return display.xprop("-id " + id + " WM_STATE").find("Iconic") != std::string::npos; }))
      << display.xprop("-id " + id + " WM_STATE");

  // Closed: the window goes, and with it the program and the core it started.
  program.sync("window.__OSTREL__.invoke('plugin:window|close'); return 1");
  EXPECT_TRUE(eventually([&] { return !alive(core); })) << program.driver().output();
  EXPECT_TRUE(display.window("Ostrel").empty());
}

TEST(Program, TheNativeDialogsOpenOnTheMainThreadWhileThePageStaysResponsiveAndTheCommandsAnswerTheChoice) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  Home home;
  const fs::path files = home.dir / "files";
  fs::create_directories(files);
  std::ofstream(files / "a.txt") << "first";
  // The test program's hand answers each dialog, in turn, at SIGWINCH.
  const std::string answers = "save:" + (files / "b.qbk").string() + "\ncancel\nopen:" + (files / "a.txt").string() +
                              "\nsave:" + (files / "out.txt").string();
  DrivenProgram program(home, TEST_PROGRAM, {{"OSTREL_TEST_DIALOG_ANSWERS", answers}});
  ASSERT_TRUE(program.started()) << program.driver().output();
  ASSERT_TRUE(program.driver().wait_for("[webui:test] core connected")) << program.driver().output();

  // A command left running in the page, and its outcome when it has one.
  const auto start = [&](const std::string& name, const std::string& command, const Json& args) {
    program.sync(
        "window.__r = window.__r || {}; window.__r[arguments[0]] = window.__OSTREL__.invoke(arguments[1], arguments[2])"
        ".then((v) => 'ok ' + JSON.stringify(v), (e) => 'err ' + e); return 1",
        Json::array({name, command, args}));
  };
  const auto outcome = [&](const std::string& name) {
    return program.async("window.__r[arguments[0]].then(done)", Json::array({name}));
  };
  // The next dialog shown: its report, and the program's id to answer it.
  std::size_t seen = 0;
  pid_t pid = -1;
  const auto next_dialog = [&]() -> std::string {
    const std::string marker = "[test-dialog] shown ";
    if (!program.driver().wait_for(marker, seen) || !program.driver().wait_for(";", seen)) return "none";
    const std::string& out = program.driver().output();
    const std::size_t at = out.find(marker, seen);
    const std::size_t end = out.find(';', at);
    seen = end;
    const std::string line = out.substr(at + marker.size(), end - at - marker.size());
    pid = static_cast<pid_t>(std::stol(line.substr(line.rfind("pid=") + 4)));
    return line.substr(0, line.rfind(" pid="));
  };

  start("save", "backup_pick_save", {{"name", "b.qbk"}});
  EXPECT_EQ(next_dialog(),
            "save single name=b.qbk confirm-overwrite filters=('Ostrel backup', [(0, '*.[qQ][bB][kK]')]) main-thread=yes");
  // The dialog is open and the page is answered meanwhile.
  EXPECT_EQ(program.async("window.__OSTREL__.invoke('webui_log', { level: 'test', msg: 'meanwhile' }).then(() => done(1))"), 1);
  EXPECT_EQ(program.sync("return document.title"), "shell test");
  ::kill(pid, SIGWINCH);
  EXPECT_EQ(outcome("save"), "ok " + Json((files / "b.qbk").string()).dump()) << program.driver().output();

  start("open", "backup_pick_open", Json::object());
  EXPECT_EQ(next_dialog(), "open single filters=('Ostrel backup', [(0, '*.[qQ][bB][kK]')]) main-thread=yes")
      << program.driver().output().substr(seen);
  ::kill(pid, SIGWINCH);
  EXPECT_EQ(outcome("open"), "ok null");

  start("pick", "files_pick", {{"multiple", true}, {"filters", {"txt"}}});
  EXPECT_EQ(next_dialog(), "open multiple filters=('files', [(0, '*.[tT][xX][tT]')]) main-thread=yes");
  ::kill(pid, SIGWINCH);
  const Json picked = outcome("pick");
  ASSERT_TRUE(picked.is_string() && picked.get<std::string>().starts_with("ok "))
      << picked.dump() << program.driver().output().substr(seen);
  const Json records = Json::parse(picked.get<std::string>().substr(3));
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["name"], "a.txt");
  EXPECT_EQ(records[0]["size"], 5);

  start("export", "files_export", {{"hash", records[0]["hash"]}, {"name", "a.txt"}});
  EXPECT_EQ(next_dialog(), "save single name=a.txt confirm-overwrite filters= main-thread=yes");
  ::kill(pid, SIGWINCH);
  EXPECT_EQ(outcome("export"), "ok " + Json((files / "out.txt").string()).dump());
  std::ifstream written(files / "out.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "first");
}

TEST(Program, TheWebUiIngestsADroppedFileAndItsTopBarCallsTheWindowCommands) {
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  // The window commands act only under a window manager.
  if (std::string(XVFB).empty() || std::string(OPENBOX).empty()) GTEST_SKIP() << "needs Xvfb and openbox";
  Home home;
  OwnDisplay display(home.dir / "home");
  ASSERT_TRUE(display.ready()) << display.output();
  const fs::path dropped = fs::path(home.dir.path()) / "home" / "dropped note.txt";
  {
    std::FILE* f = std::fopen(dropped.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("dropped on the window", f);
    std::fclose(f);
  }
  DrivenProgram program(home, WEBUI_TEST_PROGRAM, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(program.started()) << program.driver().output();
  ASSERT_TRUE(page_until(program, "window.ostrelStore && window.ostrelStore.state.ready")) << program.driver().output();
  ASSERT_TRUE(page_until(program, "document.querySelector('[data-testid=\"topbar\"]')"));

  // A drop through the test hook: announced as started, ingested by
  // files_ingest, announced as finished with the stored record.
  program.sync(
      "window.__files = []; window.__started = false;"
      "window.addEventListener('ostrel-files', (e) => window.__files.push(...e.detail));"
      "new MutationObserver(() => { if (document.querySelector('[data-testid=\"toast-info\"]')) window.__started = true; })"
      ".observe(document.body, { childList: true, subtree: true }); return 1");
  const std::string uri = "file://" + dropped.string();
  std::string escaped;
  for (char c : uri) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
  program.sync("window.webkit.messageHandlers.ostrelTestDrop.postMessage(JSON.stringify([arguments[0]])); return 1",
               Json::array({escaped}));
  ASSERT_TRUE(page_until(program, "window.__files.length === 1")) << program.driver().output();
  const Json record = program.sync("return window.__files[0]");
  EXPECT_EQ(record["name"], "dropped note.txt") << record.dump();
  EXPECT_EQ(record["size"], 21) << record.dump();
  EXPECT_EQ(record["hash"].get<std::string>().size(), 64u) << record.dump();
  EXPECT_EQ(program.sync("return window.__started"), true);
  EXPECT_TRUE(page_until(program,
                         "[...document.querySelectorAll('[data-testid=\"toast-success\"]')]"
                         ".some((t) => t.textContent.includes('dropped note.txt'))"));

  // The top bar's window buttons act on the window: maximize grows it to
  // the screen and the button reports it maximized; minimize iconifies it.
  const std::string line = display.window("Ostrel");
  const std::size_t hex = line.find("0x");
  ASSERT_NE(hex, std::string::npos) << line;
  const std::string id = line.substr(hex, line.find(' ', hex) - hex);
  program.sync("document.querySelector('[data-testid=\"window-maximize\"]').click(); return 1");
  EXPECT_TRUE(page_until(program,
                         "document.querySelector('[data-testid=\"window-maximize\"]').dataset.maximized === 'true'"))
      << program.driver().output();
  EXPECT_TRUE(eventually([&] { return display.window("Ostrel").find("1600x1000") != std::string::npos; }))
      << display.window("Ostrel");
  program.sync("document.querySelector('[data-testid=\"window-minimize\"]').click(); return 1");
  EXPECT_TRUE(eventually([&] { return display.xprop("-id " + id + " WM_STATE").find("Iconic") != std::string::npos; }))
      << display.xprop("-id " + id + " WM_STATE");
}

// A WebM made here with GStreamer's test source: 320 x 240 of noise,
// `seconds` long, at about 6 Mbit/s so that it spans several slices, with
// a key frame every second so that a seek near the end reads near the end.
std::vector<std::uint8_t> test_webm(const fs::path& dir, int seconds) {
  const fs::path out = dir / "test.webm";
  Program gst(GST_LAUNCH,
              {"-q", "videotestsrc", "pattern=snow", "num-buffers=" + std::to_string(seconds * 25), "!",
               "video/x-raw,width=320,height=240,framerate=25/1", "!", "vp8enc", "deadline=1",
               "target-bitrate=6000000", "keyframe-max-dist=25", "!", "webmmux", "!",
               "filesink", "location=" + out.string()},
              {});
  if (gst.wait_exit() != 0) return {};
  std::vector<std::uint8_t> bytes(fs::file_size(out));
  FILE* f = std::fopen(out.c_str(), "rb");
  if (f == nullptr) return {};
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST(Program, TheMediaSchemePlaysAStoredVideoWithSeekingAndShowsARendition) {
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  if (std::string(WEBKIT_WEBDRIVER).empty()) GTEST_SKIP() << "WebKitWebDriver is not installed (webkit2gtk-driver)";
  if (std::string(GST_LAUNCH).empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  // The program reports each slice it serves.
  ::setenv("OSTREL_MEDIA_TRACE", "1", 1);
  Home home;
  const auto webm = test_webm(home.dir.path(), 8);
  ASSERT_GT(webm.size(), 5u << 20) << "GStreamer made no WebM of several slices";
  DrivenProgram program(home, TEST_PROGRAM);
  ASSERT_TRUE(program.started()) << program.driver().output();
  ASSERT_TRUE(program.driver().wait_for("[webui:test] core connected")) << program.driver().output();

  // Both files go into the program's store through the page's own command.
  const Json stored = program.async(
      "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
      "const canvas = document.createElement('canvas'); canvas.width = 1000; canvas.height = 500;"
      "const g = canvas.getContext('2d'); g.fillStyle = '#c04020'; g.fillRect(0, 0, 1000, 500);"
      "const put = (body, name, type) => window.__OSTREL__.invoke('files_ingest_bytes', body,"
      "  { 'x-file-name': name, 'x-file-type': type });"
      "canvas.toBlob(async (png) => {"
      "  try {"
      "    const video = await put(bytes, 'test.webm', 'video/webm');"
      "    const picture = await put(new Uint8Array(await png.arrayBuffer()), 'p.png', 'image/png');"
      "    done([video.hash, picture.hash]);"
      "  } catch (e) { done('failed ' + e); }"
      "}, 'image/png');",
      Json::array({base64(webm)}));
  ASSERT_TRUE(stored.is_array()) << stored.dump();
  const std::string video_hash = stored[0];
  const std::string picture_hash = stored[1];

  // The player loads the video, seeks to half a second before its end and
  // plays on from there.
  const Json played = program.async(
      "const v = document.createElement('video'); v.muted = true; v.preload = 'auto';"
      "const fail = (what) => done('failed at ' + what + ': ' + (v.error ? v.error.code + ' ' + v.error.message : ''));"
      "v.onerror = () => fail('error');"
      "v.addEventListener('loadedmetadata', () => {"
      "  const target = v.duration - 0.5;"
      "  v.addEventListener('seeked', () => {"
      "    const from = v.currentTime;"
      "    const on = () => { if (v.currentTime > from || v.ended) { v.ontimeupdate = null;"
      "      done(['played', v.duration > 7, from >= target - 0.1]); } };"
      "    v.ontimeupdate = on; v.onended = on;"
      "    v.play().catch((e) => done('failed at play: ' + e));"
      "  }, { once: true });"
      "  v.currentTime = target;"
      "}, { once: true });"
      "v.src = 'ostrel://video/' + arguments[0]; document.body.appendChild(v);",
      Json::array({video_hash}));
  EXPECT_EQ(played, Json::array({"played", true, true})) << played.dump() << program.driver().output();

  const Json picture = program.async(
      "const img = new Image();"
      "img.onload = () => done([img.naturalWidth, img.naturalHeight]);"
      "img.onerror = () => done('failed');"
      "img.src = 'ostrel://image/' + arguments[0] + '/small'; document.body.appendChild(img);",
      Json::array({picture_hash}));
  EXPECT_EQ(picture, Json::array({360, 180})) << picture.dump() << program.driver().output();
  EXPECT_TRUE(program.driver().wait_for("[resize] 1000x500 \xe2\x86\x92 360x180")) << program.driver().output();

  // The video came in slices of at most 4 MiB, the first from the start
  // and, for the seek, one from past the first slice.
  const std::string out = program.driver().output();
  const std::string prefix = "[media] video " + video_hash.substr(0, 8) + " range ";
  const std::string total = "/" + std::to_string(webm.size()) + " ";
  std::vector<std::uint64_t> starts;
  for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    const std::string line = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    const std::uint64_t start = std::stoull(line);
    const std::uint64_t end = std::stoull(line.substr(line.find('-') + 1));
    EXPECT_LT(end - start, 4u << 20) << line;
    EXPECT_NE(line.find(total), std::string::npos) << line;
    starts.push_back(start);
  }
  ASSERT_FALSE(starts.empty()) << out;
  EXPECT_EQ(starts.front(), 0u);
  EXPECT_GE(*std::max_element(starts.begin(), starts.end()), 4u << 20) << out;
}


}  // namespace
