// What the tests of the real program under a display share: a program run
// with its output collected, a home of the test's own, and a WebDriver
// session on the program (automation switch on) with the page helpers the
// scenarios drive it by. Needs WEBKIT_WEBDRIVER and QUON_CORE_EXE defined.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"
#include "core/tests/core_process.h"

namespace shell::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using quon::testing::ScratchDir;

constexpr std::chrono::seconds kWait{120};

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// One run of a program with its own environment, its standard output and
// error collected; ended by pid when the test is done with it.
using Program = common::testing::ChildProcess;

// A home of the test's own: state, runtime directory and core socket.
struct Home {
  ScratchDir dir;
  fs::path data = fs::path(dir.path()) / "data";
  fs::path run = fs::path(dir.path()) / "run";
  fs::path socket = run / "quon" / "core.sock";
  fs::path state = data / "ostrel";

  Home() {
    fs::create_directories(fs::path(dir.path()) / "home");
    fs::create_directories(data);
    ::mkdir(run.c_str(), 0700);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir / "home"},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_RUNTIME_DIR", run.string()},
            {"QUON_SOCKET", socket.string()},
            // The web process sandbox needs namespaces a test machine may not give.
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            // GTK and WebKit keep some allocations until the process ends.
            {"ASAN_OPTIONS", "detect_leaks=0"},
            // No session bus, and none started for us to leave behind.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            // The vault keeps its key in a file, not in a desktop keystore.
            {"QUON_KEYSTORE", "off"}};
  }
};

inline std::vector<std::string> program_args() {
  std::vector<std::string> args{"--core", QUON_CORE_EXE};
  for (const char* a : {"-p", "0", "-b", "-l", "-n"}) {
    args.push_back("--core-arg");
    args.push_back(a);
  }
  return args;
}

// The pid in "[shell] started the core (pid N)", or -1.
inline pid_t started_core(const std::string& output) {
  const std::string marker = "[shell] started the core (pid ";
  const std::size_t at = output.find(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(output.substr(at + marker.size())));
}

// One HTTP/1.1 exchange with the WebDriver on 127.0.0.1:`port`; the reply's
// JSON body, or null when there is none.
inline Json webdriver(std::uint16_t port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!payload.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    // Longer than a script may run, so a script's own timeout is what ends it.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(2 * kWait).count())) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t start = reply.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return Json::parse(reply.substr(start + 4), nullptr, false);
}

// The key under which WebDriver answers an element reference.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A WebDriver session on a program (automation switch on) with the page it
// loads; ended, with its driver, when the test is done.
class DrivenProgram {
 public:
  DrivenProgram(const Home& home, const std::string& binary,
                         const std::map<std::string, std::string>& more_env = {})
      : port_(quon::testing::free_tcp_port()),
        driver_(WEBKIT_WEBDRIVER, {"--port=" + std::to_string(port_)}, with(home.env(), more_env)) {
    Json status;
    const auto deadline = Clock::now() + kWait;
    while ((status = webdriver(port_, "GET", "/status")).is_null() && Clock::now() < deadline && alive(driver_.pid())) {
      struct pollfd none {};
      ::poll(&none, 0, 50);
    }
    if (status.is_null()) return;
    std::vector<std::string> args = program_args();
    args.push_back("--automation");
    Json options = {{"binary", binary}, {"args", args}};
    const Json session = webdriver(port_, "POST", "/session",
                                   {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
    if (session.contains("value") && session["value"].contains("sessionId")) {
      base_ = "/session/" + session["value"]["sessionId"].get<std::string>();
      // An asynchronous script waits for what the page is doing (a file
      // hashed, a reply from the core): as long as any other wait here, not
      // the driver's 30 s, which a loaded machine outruns.
      webdriver(port_, "POST", base_ + "/timeouts",
                {{"script", std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count()}});
    }
  }
  ~DrivenProgram() {
    if (!base_.empty()) webdriver(port_, "DELETE", base_);
    driver_.signal(SIGTERM);
    driver_.wait_exit();
  }
  bool started() const { return !base_.empty(); }
  Program& driver() { return driver_; }

  Json sync(const std::string& script, const Json& args = Json::array()) {
    return webdriver(port_, "POST", base_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
  }
  // The script calls `done(value)` (its last argument) when it has finished.
  Json async(const std::string& script, const Json& args = Json::array()) {
    return webdriver(port_, "POST", base_ + "/execute/async",
                     {{"script", "const done = arguments[arguments.length - 1];" + script}, {"args", args}})["value"];
  }
  void refresh() { webdriver(port_, "POST", base_ + "/refresh", Json::object()); }

  // The program's windows the session sees, the one its commands go to,
  // and a switch to another.
  std::vector<std::string> window_handles() {
    const Json handles = webdriver(port_, "GET", base_ + "/window/handles")["value"];
    return handles.is_array() ? handles.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  std::string window_handle() {
    const Json handle = webdriver(port_, "GET", base_ + "/window")["value"];
    return handle.is_string() ? handle.get<std::string>() : std::string();
  }
  bool switch_to(const std::string& handle) {
    const Json done = webdriver(port_, "POST", base_ + "/window", {{"handle", handle}});
    return done.is_object() && done.contains("value") && done["value"].is_null();
  }

  // The WebDriver reference of the first element `css` matches, once one
  // does; empty at the deadline.
  std::string element(const std::string& css) {
    for (auto until = Clock::now() + kWait; Clock::now() < until;) {
      const Json found =
          webdriver(port_, "POST", base_ + "/element", {{"using", "css selector"}, {"value", css}})["value"];
      if (found.is_object() && found.contains(kElementKey)) return found[kElementKey];
      struct pollfd none {};
      ::poll(&none, 0, 50);
    }
    return {};
  }
  // Clicks the element `css` matches as a pointer does (scrolled into view,
  // at its centre), once there is one that takes the click; false at the
  // deadline.
  bool click(const std::string& css) { return act(css, "click", Json::object()); }
  // Clicks the element `css` matches once, for a click that closes the
  // window it is in: the driver's answer may then be an error, so only
  // finding the element counts.
  bool click_closing(const std::string& css) {
    const std::string id = element(css);
    if (id.empty()) return false;
    webdriver(port_, "POST", base_ + "/element/" + id + "/click", Json::object());
    return true;
  }
  // Types `text` into the field `css` matches, key by key, once there is
  // one that takes the keys (a field in a dialog still opening may not).
  bool type(const std::string& css, const std::string& text) { return act(css, "value", {{"text", text}}); }
  // Empties the field `css` matches, as a person selecting all of it and
  // deleting it.
  bool clear(const std::string& css) { return act(css, "clear", Json::object()); }
  // The current window's page as a PNG, Base64-encoded; empty when the
  // driver gave none.
  std::string screenshot() {
    const Json shot = webdriver(port_, "GET", base_ + "/screenshot")["value"];
    return shot.is_string() ? shot.get<std::string>() : std::string();
  }
  // The attribute `name` of the element `css` matches, once there is one.
  Json attribute(const std::string& css, const std::string& name) {
    const std::string id = element(css);
    if (id.empty()) return nullptr;
    return webdriver(port_, "GET", base_ + "/element/" + id + "/attribute/" + name)["value"];
  }

 private:
  // Runs the element command `what` on the element `css` matches until the
  // driver takes it: a match can be there before it takes a pointer or
  // keys, or be drawn anew between the find and the command.
  bool act(const std::string& css, const std::string& what, const Json& body) {
    Json done;
    for (auto until = Clock::now() + kWait; Clock::now() < until;) {
      const std::string id = element(css);
      if (id.empty()) {
        std::cerr << "webdriver: nothing matches " << css << "\n";
        return false;
      }
      done = webdriver(port_, "POST", base_ + "/element/" + id + "/" + what, body);
      if (done.is_object() && done.contains("value") && done["value"].is_null()) return true;
      struct pollfd none {};
      ::poll(&none, 0, 50);
    }
    // The driver's last word says why, in the test's output.
    std::cerr << "webdriver: " << what << " on " << css << " refused: " << done.dump() << "\n";
    return false;
  }

  static std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                                 const std::map<std::string, std::string>& more) {
    for (const auto& [name, value] : more) env.insert_or_assign(name, value);
    return env;
  }

  std::uint16_t port_;
  Program driver_;
  std::string base_;
};

// Until `ready` holds, checked again every 100 ms up to the deadline.
template <typename F>
bool eventually(F ready) {
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    if (ready()) return true;
    struct pollfd none {};
    ::poll(&none, 0, 100);
  }
  return ready();
}

// Polls a page expression until it is true (or the deadline).
inline bool page_until(DrivenProgram& program, const std::string& expression) {
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    if (program.sync("return Boolean(" + expression + ")") == true) return true;
    struct pollfd none {};
    ::poll(&none, 0, 50);
  }
  return false;
}

}  // namespace shell::testing
