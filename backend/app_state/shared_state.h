// The app's own settings schema and, beside it, the registry of every
// identity's shared state on this device (`AppStates`): how the backend
// learns its host id, finds or makes an identity's two documents and keeps
// this device's facts current; the roots document sync pulls; and the two
// read-only views of the device states (appState.hosts, backup records).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backend/app_state/app_state.h"
#include "backend/app_state/settings.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::shared_state {

namespace cb = common::cbor;

// The app name both genesis documents carry: it fixes every identity's
// appState hash, so it never changes with the program's name on disk.
inline constexpr std::string_view kAppName = "Ostrel";
// This build's application version, as its device facts report it.
inline constexpr std::string_view kAppVersion = "0.1.22";

// Settings "pullRoots" (empty map; User and Host; Map), "lending" (empty
// map; Host; Map) and "downloadLimit" (4 GiB; User and Host; Int: the most
// bytes a download from a peer may bring when no document gives the file's
// size); status "backups" (Map).
app_state::Schema schema();
inline constexpr std::string_view kDownloadLimitSetting = "downloadLimit";


// A cell filled at most once; later fills are ignored. A filled cell is read
// without a lock.
template <class T>
class WriteOnce {
 public:
  // True when this call filled the cell.
  bool fill(T value) {
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null while empty.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

// The one registry of the shared state in a backend process.
class AppStates {
 public:
  static std::shared_ptr<AppStates> create() { return std::shared_ptr<AppStates>(new AppStates()); }
  AppStates(const AppStates&) = delete;
  AppStates& operator=(const AppStates&) = delete;

  // Stores the started app (its core connection and document store); done
  // once, by the registration of the app's methods. Later offers are dropped.
  void attach(std::shared_ptr<app_base::Services> app) { app_.fill(std::move(app)); }

  // The identity's state on this device: asks the core for the host id
  // (once per run), makes sure the appState and this device's hostState
  // exist, and refreshes this device's facts once per identity and run (a
  // failed refresh is only logged). Errors: "shared state used before the
  // app started", "host.get: {}", "host.get: no hid", the core call's text,
  // a store or settings error's text. Blocks on the core and the store:
  // call it from a task.
  std::expected<app_state::AppState, std::string> ensure(std::span<const std::uint8_t> uid);

  // The identities an ensure made ready in this run, in the order of their
  // bytes.
  std::vector<cb::Bytes> ensured() const;

  // This device's host id once an ensure learned it; read without a lock.
  const cb::Bytes* hid() const { return hid_.get(); }
  // Set with hid(): this device's name as the core last gave it (none when
  // it gave none); empty before.
  std::optional<std::optional<std::string>> host_name() const;

  // This device's name as the core gives it now, written into this
  // device's facts of every identity made ready in this run when it is not
  // the name last written: the person renames a device while the program
  // runs, and the identity's other devices list it by its facts. Asks
  // nothing before an ensure learned the host id (that ensure reads the
  // name itself); a failure is only logged. Blocks on the core and the
  // store: call it from a task.
  void follow_host_name();

  // The roots last listed for an identity, for a pass that finds the
  // rendered database busy.
  void remember_roots(std::span<const std::uint8_t> uid,
                      std::shared_ptr<const std::vector<document_store::Hash>> roots);
  std::shared_ptr<const std::vector<document_store::Hash>> last_roots(std::span<const std::uint8_t> uid) const;
  std::size_t last_roots_size(std::span<const std::uint8_t> uid) const;
  // The roots add_pull_root wrote for an identity in this run. A pass that
  // finds the database busy pulls them too: the list it was last given may
  // predate them, and that pass may be the very one the adding asked for.
  void note_added_root(std::span<const std::uint8_t> uid, const document_store::Hash& root);
  std::vector<document_store::Hash> added_roots(std::span<const std::uint8_t> uid) const;

 private:
  AppStates() = default;
  void refresh_facts(const app_state::AppState& state) const;

  mutable std::mutex refreshed_mutex_;
  // Keyed by the identity's bytes as a string.
  std::set<std::string> refreshed_;
  WriteOnce<cb::Bytes> hid_;
  mutable std::mutex name_mutex_;
  std::optional<std::optional<std::string>> host_name_;
  WriteOnce<std::shared_ptr<app_base::Services>> app_;

  mutable std::mutex roots_mutex_;
  std::map<std::string, std::shared_ptr<const std::vector<document_store::Hash>>> roots_;
  std::map<std::string, std::vector<document_store::Hash>> added_;
};

// The setting "downloadLimit" of the identity on this device: a positive
// integer as it is; the default when it is anything else or the state
// cannot be read. Blocks like ensure.
std::uint64_t download_limit(AppStates& states, std::span<const std::uint8_t> uid);

// The key of the backups status entry that records this device's latest
// backup to a file. Not hex: backup_records never takes it for a backup
// kept by a lender.
inline constexpr std::string_view kFileBackupKey = "file";

// Records a backup of this device to a file at `time_ms` in this device's
// status of every identity ensured in this run ({"time"} under
// kFileBackupKey of "backups"), so that the identity's devices show it as
// backed up. Failures are logged. Blocks like ensure.
void record_file_backup(AppStates& states, std::uint64_t time_ms);

// The facts this build reports for its device, in order: type, os, version
// and, when known, name.
std::vector<std::pair<std::string, cb::Value>> device_facts(const std::optional<std::string>& host_name);

// add_pull_root's failure: 400 for a malformed root, 500 for the rest.
struct PullRootError {
  int code = 500;
  std::string text;
  bool operator==(const PullRootError&) const = default;
};

// Records `root` in the identity's appState setting pullRoots (so every
// device of the identity pulls it) and asks sync to pull now with
// "sync.trigger_pull" [uid]. False, with nothing written or sent, when the
// root is listed already at User or Host scope.
std::expected<bool, PullRootError> add_pull_root(AppStates& states, std::span<const std::uint8_t> uid,
                                                 std::span<const std::uint8_t> root, app_base::SignalBus& bus);

// One backup a device recorded in its status "backups".
struct BackupRecord {
  cb::Bytes hid;  // the device that recorded it
  cb::Bytes hash;
  cb::Bytes lender;
  cb::Bytes lender_host;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  bool operator==(const BackupRecord&) const = default;
};

// Every device's backups, device by device, each in key order; malformed
// entries are skipped and a failure to read gives none.
std::vector<BackupRecord> backup_records(const app_state::AppState& state);

// appState.hosts [uid]: every device of the identity with its facts,
// groups, status and effective settings. Runs on the calling thread.
void app_state_hosts(AppStates& states, const cb::Value& args, sdk::Reply reply);

// Registers appState.hosts (replacing an earlier handler); each call runs as
// a task.
void register_endpoints(sdk::Server& server, std::shared_ptr<AppStates> states);

// Follows this device's name: each "identity" signal of the core on `bus`
// (a rename of this host among them) runs states.follow_host_name() as a
// task of the group current now, one at a time; signals during a run ask
// for one more run after it.
void follow_host_name(app_base::SignalBus& bus, const std::shared_ptr<AppStates>& states);

}  // namespace ostrel_backend::shared_state

namespace ostrel_backend {

// The roots document sync pulls for the local identity `uid`: the rendered
// documents of the followed types, the identity's appState, and the
// pullRoots entries of its appState and (once the host id is known) this
// device's hostState. Does not queue for the rendered database: when another
// holder has it, the identity's last list comes back; before a first list,
// a wait of at most two seconds, after which the identity's appState alone.
std::vector<document_store::Hash> pull_roots(app_base::RenderedDb& db, shared_state::AppStates& states,
                                             std::span<const std::uint8_t> uid);

}  // namespace ostrel_backend
