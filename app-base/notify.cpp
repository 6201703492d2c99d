/*
 * Shows one desktop notification per key, folding repeated notices into a count, and takes it down
 * once the user has seen it. Notifications keeps the counts and the focus state under its mutex;
 * Platform keeps a registry of records and a single worker thread on which the backend is set up
 * and called. post records the notice, registers its callbacks and queues the showing. An answer
 * from the desktop comes back through respond, which takes the record and runs its open or close
 * callback, leading to activate or closed.
 */
#include "app-base/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/hex.h"
#include "common/log.h"

namespace app_base::notifications {

// A key gives the same identifier every time, so its next notification replaces the last: bytes
// 0x12 0x34 give "1234". An empty key uses the sequence, as in "test-7", so these stay separate.
std::string request_identifier(const Key& key, std::uint32_t sequence) {
  return key.empty() ? fmt::format("test-{}", sequence) : common::hex_encode(key);
}

std::string short_key(const Key& key) {
  if (key.empty()) return "-";
  // At most four bytes, that is eight hexadecimal digits, for log lines.
  return common::hex_encode(std::span(key.data(), std::min<std::size_t>(key.size(), 4)));
}

namespace {

std::string optional_text(std::optional<std::uint32_t> n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

}  // namespace

// ---- Platform ----

std::shared_ptr<Platform> Platform::process(std::string app_name) {
  // Lives as long as the process: its worker and registry outlast every service.
  static auto* platform = new std::shared_ptr<Platform>(create(libnotify_backend(std::move(app_name))));
  // The static is built on the first call, so the app_name of later calls has no effect.
  return *platform;
}

std::shared_ptr<Platform> Platform::create(std::unique_ptr<Backend> backend, Log log) {
  if (!log) {
    log = [](std::string_view line) { common::log_line(line); };
  }
  return std::shared_ptr<Platform>(new Platform(std::move(backend), std::move(log)));
}

Platform::Platform(std::unique_ptr<Backend> backend, Log log) : backend_(std::move(backend)), log_(std::move(log)) {}

Platform::~Platform() {
  std::thread thread;
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
    // A job may hold the last reference to a service, and the service the
    // last one to us: then we end on the worker itself, which must not
    // touch us again.
    if (worker_->thread.get_id() == std::this_thread::get_id()) {
      worker_->abandoned = true;
      worker_->thread.detach();
    } else {
      // Moved out under the lock but joined after it is released, because the worker needs the
      // same mutex to fetch its remaining jobs. Those jobs use a plain pointer to this object, and
      // the join lets them finish before the members go.
      thread = std::move(worker_->thread);
    }
  }
  worker_->cv.notify_all();
  if (thread.joinable()) thread.join();
}

void Platform::log(std::string_view message) const { log_(fmt::format("[notify] {}", message)); }

std::uint32_t Platform::next_sequence() {
  std::lock_guard lock(sequence_mutex_);
  return ++sequence_;
}

void Platform::deliver(Record record) {
  std::lock_guard lock(registry_mutex_);
  // Keeps one record per identifier, so a click on a replaced notification runs the newest
  // callbacks.
  std::erase_if(registry_, [&](const Record& r) { return r.identifier == record.identifier; });
  registry_.push_back(std::move(record));
}

std::optional<Platform::Record> Platform::take_first(const std::function<bool(const Record&)>& match) {
  std::lock_guard lock(registry_mutex_);
  // Found and removed under one lock, so a response and a clear racing for the same record cannot
  // both get it.
  auto it = std::ranges::find_if(registry_, match);
  if (it == registry_.end()) return std::nullopt;
  Record record = std::move(*it);
  registry_.erase(it);
  return record;
}

std::optional<Platform::Record> Platform::take_sequence(std::uint32_t sequence) {
  return take_first([&](const Record& r) { return r.sequence == sequence; });
}

std::optional<Platform::Record> Platform::take_identifier(const std::string& identifier) {
  return take_first([&](const Record& r) { return r.identifier == identifier; });
}

void Platform::queue(Job job) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
    // The worker starts with the first job. It gets its own shared reference to the Worker state,
    // which can therefore outlive the Platform.
    if (!worker_->thread.joinable()) worker_->thread = std::thread(&Platform::work, worker_);
  }
  worker_->cv.notify_one();
}

void Platform::work(const std::shared_ptr<Worker>& worker) {
  for (;;) {
    // Declared inside the loop so that the job and what it captured are destroyed, without the
    // lock held, before the next wait. That destruction may end the Platform on this very thread.
    Job job;
    {
      std::unique_lock lock(worker->mutex);
      worker->cv.wait(lock, [&] { return worker->stopping || !worker->jobs.empty(); });
      // abandoned is tested first because jobs still queued then point to a destroyed Platform and
      // must not run. With stopping alone, the queue is emptied before the thread returns.
      if (worker->abandoned || worker->jobs.empty()) return;  // stopping, every queued job run
      job = std::move(worker->jobs.front());
      worker->jobs.pop_front();
    }
    job();
  }
}

bool Platform::available() {
  if (!available_) {
    std::weak_ptr<Platform> weak = weak_from_this();
    // The backend is set up once and the answer kept. The handler holds the Platform weakly, since
    // the Platform owns the backend and a strong reference would keep both alive.
    available_ = backend_->set_up([weak](const std::string& identifier, bool clicked) {
      if (auto platform = weak.lock()) platform->respond(identifier, clicked);
    });
    if (!*available_) log("no bundle identifier (unbundled dev binary) — falling back to log output");
  }
  return *available_;
}

void Platform::respond(const std::string& identifier, bool clicked) {
  log(fmt::format("response for {}: {}", identifier, clicked ? "default" : "closed"));
  auto record = take_identifier(identifier);
  // No record means the notification was already answered or cleared, so the response is dropped.
  if (!record) return;
  if (clicked) {
    record->open();
  } else {
    record->close(record->sequence);
  }
}

// ---- Notifications ----

std::shared_ptr<Notifications> Notifications::create(std::string display_name, OnClick on_click,
                                                     std::shared_ptr<Platform> platform) {
  return std::shared_ptr<Notifications>(
      new Notifications(std::move(display_name), std::move(on_click), std::move(platform)));
}

Notifications::Notifications(std::string display_name, OnClick on_click, std::shared_ptr<Platform> platform)
    : display_name_(std::move(display_name)), on_click_(std::move(on_click)), platform_(std::move(platform)) {}

void Notifications::set_shell(std::shared_ptr<Shell> shell) {
  std::lock_guard lock(mutex_);
  // The first shell set stays; later ones are ignored.
  if (!shell_) shell_ = std::move(shell);
}

bool Notifications::post(const Key& key, const Notice& notice) {
  std::uint32_t count = 0;
  std::optional<std::uint32_t> previous;
  {
    std::lock_guard lock(mutex_);
    // The user is already looking at this key, so nothing is counted or shown.
    if (focused_ && viewing_ == key) return false;
    Entry& entry = keys_[key];
    count = ++entry.count;
    // A notice arriving out of order must not lower the position that acknowledge compares with.
    entry.newest = std::max(entry.newest, notice.position);
    // Emptied until the worker has handed the new notification to the backend.
    previous = std::exchange(entry.shown, std::nullopt);
  }
  // The first notice shows its body alone; the third adds a second line with fold(3).
  const std::string text = count == 1 ? notice.body : fmt::format("{}\n{}", notice.body, notice.fold(count));
  show(key, previous, notice.title, text);
  return true;
}

void Notifications::show(const Key& key, std::optional<std::uint32_t> replaces, const std::string& title,
                         const std::string& text) {
  platform_->log(fmt::format("show {} (replaces {}): {}", short_key(key), optional_text(replaces), title));
  const std::uint32_t sequence = platform_->next_sequence();
  std::string identifier = request_identifier(key, sequence);
  // Clicks and dismissals reach the service only while it exists.
  std::weak_ptr<Notifications> weak = weak_from_this();
  // Registered before the job is queued, so that a response can find its record however soon it
  // comes.
  platform_->deliver(Platform::Record{
      sequence, identifier,
      [weak, key] {
        if (auto self = weak.lock()) self->activate(key);
      },
      [weak, key](std::uint32_t n) {
        if (auto self = weak.lock()) self->closed(key, n);
      }});
  platform_->queue([platform = platform_.get(), weak, key, sequence, identifier = std::move(identifier), title, text] {
    if (!platform->available()) {
      platform->log(fmt::format("(no notification center) {}: {}", title, text));
      return;
    }
    try {
      if (auto failure = platform->backend().add(identifier, title, text)) {
        platform->log(fmt::format("add failed: {}", *failure));
        return;
      }
    } catch (const std::exception& e) {
      platform->log(fmt::format("show failed: {}", e.what()));
      return;
    }
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      // Reached only after a successful add, so shown names a notification the backend accepted.
      // The entry is looked up again because it may have been cleared since the job was queued.
      if (auto it = self->keys_.find(key); it != self->keys_.end()) it->second.shown = sequence;
    }
  });
}

void Notifications::clear(const Key& key) {
  std::optional<std::uint32_t> shown;
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    shown = it->second.shown;
    keys_.erase(it);
  }
  if (!shown) return;
  platform_->log(fmt::format("close {} (id {})", short_key(key), *shown));
  platform_->queue([platform = platform_.get(), n = *shown] {
    // Looked up by sequence, not identifier, because a key's notifications share one identifier.
    // If 6 replaced 5 before this job ran, record 5 is gone and the job leaves 6 alone.
    auto record = platform->take_sequence(n);
    if (!record) return;
    if (!platform->available()) return;
    try {
      platform->backend().remove(record->identifier);
    } catch (const std::exception&) {
      // Logged below all the same: the notification is no longer ours.
    }
    platform->log(fmt::format("closed {} ({})", n, record->identifier));
  });
}

void Notifications::acknowledge(const Key& key, std::int64_t position) {
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    // With newest at 12, acknowledging 11 keeps the notification and acknowledging 12 clears it.
    if (it == keys_.end() || it->second.newest > position) return;
  }
  clear(key);
}

void Notifications::set_focused(bool focused) {
  std::optional<Key> viewing;
  {
    std::lock_guard lock(mutex_);
    focused_ = focused;
    if (focused) viewing = viewing_;
  }
  // clear takes the same mutex, so it is called only after the lock above is released.
  if (viewing) clear(*viewing);
}

void Notifications::set_viewing(std::optional<Key> key) {
  bool focused = false;
  {
    std::lock_guard lock(mutex_);
    viewing_ = key;
    focused = focused_;
  }
  if (key && focused) clear(*key);
}

void Notifications::clicked(std::uint32_t sequence) {
  Key key;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, entry] : keys_) {
      // An entry with nothing shown matches no sequence. If none matches, key stays empty and
      // activate only raises the window.
      if (entry.shown == sequence) {
        key = k;
        break;
      }
    }
  }
  activate(key);
}

void Notifications::activate(const Key& key) {
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard lock(mutex_);
    shell = shell_;
  }
  if (shell) shell->raise_window("main");
  if (key.empty()) return;
  // The count is dropped before the callback runs, and no lock is held during it, so the callback
  // may call back into this object.
  clear(key);
  if (on_click_) on_click_(key);
}

void Notifications::closed(const Key& key, std::uint32_t sequence) {
  std::lock_guard lock(mutex_);
  // A late dismissal of 5 must not erase the count once 6 is shown, so the sequence has to match.
  if (auto it = keys_.find(key); it != keys_.end() && it->second.shown == sequence) keys_.erase(it);
}

std::uint32_t Notifications::count(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.count;
}

}  // namespace app_base::notifications
