// Desktop notifications, one stack per key. A key is an opaque byte
// string chosen by the caller (the hash of a discussion, say). Per key the
// service keeps at most one notification on screen, folds repeated ones
// into a counting last line, shows nothing while the user looks at that
// key in the focused main window, withdraws it once the user has read what
// it is about, and on a click brings the main window forward and reports
// the key.
//
// Everything that talks to the notification server runs on one worker
// thread, in the order queued. Without a server every notification is
// written to standard error instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app-base/notify_backend.h"

namespace sdk {
class Server;
}

namespace app_base::notifications {

using Key = std::vector<std::uint8_t>;

// The request identifier of a key: its lower-case hexadecimal, or
// "test-<sequence>" for the empty key.
std::string request_identifier(const Key& key, std::uint32_t sequence);
// The first four bytes of the key in hexadecimal, "-" for the empty key.
std::string short_key(const Key& key);

// What a notification click needs of the desktop shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Un-minimises, shows and focuses the window of this label; false when
  // there is no such window.
  virtual bool raise_window(std::string_view label) = 0;
};

// The state every service of a process shares: the sequence counter, the
// registry of delivered notifications, the server's availability and the
// worker. Each has its own lock; none is held while another is taken.
class Platform : public std::enable_shared_from_this<Platform> {
 public:
  using Log = std::function<void(std::string_view line)>;
  using Job = std::function<void()>;

  // The process's own: freedesktop notifications under the app name, log
  // lines on standard error. The first call's name stays.
  static std::shared_ptr<Platform> process(std::string app_name);
  // A platform over the given backend; `log` receives each log line with
  // its "[notify] " prefix, without the newline.
  static std::shared_ptr<Platform> create(std::unique_ptr<Backend> backend, Log log = {});
  ~Platform();

  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  void log(std::string_view message) const;
  // 2 for the first notification of the process, then 3, 4, ...
  std::uint32_t next_sequence();

  struct Record {
    std::uint32_t sequence = 0;
    std::string identifier;
    std::function<void()> open;
    std::function<void(std::uint32_t)> close;
  };
  // Drops (without running) every record of the same identifier, then
  // appends this one.
  void deliver(Record record);
  std::optional<Record> take_sequence(std::uint32_t sequence);
  std::optional<Record> take_identifier(const std::string& identifier);

  // Queues a job for the worker, started on first use.
  void queue(Job job);
  // On the worker: the server's set-up, run once; whether it is available.
  bool available();
  Backend& backend() { return *backend_; }

  // The user's answer to a notification, from the backend.
  void respond(const std::string& identifier, bool clicked);

 private:
  Platform(std::unique_ptr<Backend> backend, Log log);
  std::optional<Record> take_first(const std::function<bool(const Record&)>& match);

  // The worker's queue, shared with its thread so the thread may outlive
  // a platform dropped by one of its own jobs.
  struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;
    // Set when the platform ended on the worker: the rest is not run.
    bool abandoned = false;
    std::thread thread;
  };
  static void work(const std::shared_ptr<Worker>& worker);

  std::unique_ptr<Backend> backend_;
  Log log_;

  std::mutex sequence_mutex_;
  std::uint32_t sequence_ = 1;

  std::mutex registry_mutex_;
  std::vector<Record> registry_;

  // Worker-only.
  std::optional<bool> available_;

  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
};

// What a caller posts.
struct Notice {
  std::string title;
  // The text of the newest item.
  std::string body;
  // The last line for a key with this many notifications (2 or more).
  std::function<std::string(std::uint32_t count)> fold;
  // Where the item stands; compared by `acknowledge`.
  std::int64_t position = 0;
};

class Notifications : public std::enable_shared_from_this<Notifications> {
 public:
  using OnClick = std::function<void(const Key& key)>;

  // `on_click` is called after a click on a notification of a non-empty key.
  static std::shared_ptr<Notifications> create(std::string display_name, OnClick on_click,
                                               std::shared_ptr<Platform> platform);

  const std::string& display_name() const { return display_name_; }
  // The desktop shell, set once; later ones are ignored.
  void set_shell(std::shared_ptr<Shell> shell);

  // True when shown, false when suppressed because the key is being
  // viewed in the focused window.
  bool post(const Key& key, const Notice& notice);
  // Withdraws the key's notification and forgets its count.
  void clear(const Key& key);
  // The user has read the key up to this position: clears it unless a
  // newer item was posted.
  void acknowledge(const Key& key, std::int64_t position);
  void set_focused(bool focused);
  void set_viewing(std::optional<Key> key);
  // A click on the notification of this sequence number.
  void clicked(std::uint32_t sequence);
  // Hands a notification to the server, around the per-key bookkeeping.
  void show(const Key& key, std::optional<std::uint32_t> replaces, const std::string& title,
            const std::string& text);
  // "notify.viewing", "notify.clicked", "notify.test".
  void register_endpoints(sdk::Server& server);

  // Of the key's entry, for tests and the log: notifications since cleared.
  std::uint32_t count(const Key& key) const;

 private:
  Notifications(std::string display_name, OnClick on_click, std::shared_ptr<Platform> platform);
  void activate(const Key& key);
  void closed(const Key& key, std::uint32_t sequence);

  struct Entry {
    std::uint32_t count = 0;
    std::int64_t newest = 0;
    std::optional<std::uint32_t> shown;
  };

  const std::string display_name_;
  const OnClick on_click_;
  const std::shared_ptr<Platform> platform_;
  mutable std::mutex mutex_;
  std::shared_ptr<Shell> shell_;
  bool focused_ = false;
  std::optional<Key> viewing_;
  std::map<Key, Entry> keys_;
};

}  // namespace app_base::notifications
