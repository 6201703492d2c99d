// The framework's facility commands the web UI uses, once the access
// authority let the call through: on the calling window, start a drag,
// minimize, toggle maximize, ask whether maximized, close; the
// application's name, version and identifier; events listened to, no
// longer listened to and emitted between pages. Every other command the
// capability grants answers "not supported" and does nothing. No GTK here:
// the window supplies its operations.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/commands.h"

namespace app_base {
class PageChannel;
}

namespace shell {

// One window's operations, on the main thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Moves the window with the pointer from the last button press on its
  // view; an error text when there is none.
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  // The window goes after the answer is on its way.
  virtual void close() = 0;
};

// Event listeners of the pages: each a page channel that receives, for
// every event emitted under its name, the UTF-8 JSON text
// {"event": name, "id": listener id, "payload": value}.
class EventHub {
 public:
  // A new listener's id (from 1).
  std::uint64_t listen(const std::string& label, const std::string& event,
                       std::shared_ptr<app_base::PageChannel> channel);
  // False when no such listener of that window and event.
  bool unlisten(const std::string& label, const std::string& event, std::uint64_t id);
  // Delivers to every listener of `event`; those whose page is gone are
  // dropped. The number reached.
  std::size_t emit(const std::string& event, const Json& payload);

 private:
  struct Listener {
    std::string label;
    std::string event;
    std::shared_ptr<app_base::PageChannel> channel;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

struct FacilityEnv {
  std::string app_name;
  std::string app_version;
  std::string app_identifier;
  std::shared_ptr<EventHub> events;
  // The window of this label, or null.
  std::function<WindowControl*(const std::string& label)> window;
  // The page channel for a channel reference in the window of this label.
  std::function<std::shared_ptr<app_base::PageChannel>(const std::string& label, const Json& reference)> make_channel;
};

// Runs one facility command the authority allowed, answering through the
// invocation's resolver before it returns.
void run_facility(const FacilityEnv& env, Invocation invocation);

// The answer to a granted command this program does not carry out.
std::string not_supported_text(std::string_view command);

}  // namespace shell
