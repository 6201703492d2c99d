/*
 * Gives each identity its two shared documents, appState and this device's hostState, and the
 * views built on them. Most work enters through AppStates::ensure, which learns the host id,
 * creates the documents in order and yields an AppState that other functions read settings from or
 * write updates to. The core connection must be attached first, since ensure fails until then.
 * Host id, host name and root lists live in the registry behind separate locks, and those locks
 * are released before any call that blocks on the core or the store. pull_roots reads the rendered
 * database and falls back on the remembered lists when that database is busy.
 */
#include "backend/app_state/shared_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/rows.h"
#include "backend/transfer/worker.h"
#include "common/log.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend::shared_state {

namespace ds = document_store;
using app_state::AppState;
using app_state::Entries;
using app_state::Scope;
using app_state::ValueKind;
using cb::Array;
using cb::Map;
using cb::Value;

// Returned by ensure both when no app has been attached and when the attached app has no store.
constexpr std::string_view kNotStarted = "shared state used before the app started";

// Each settings row gives the default, the key, the scopes that may set it and the kind of value.
// ensure builds a new schema on every call and moves it into the AppState it returns.
app_state::Schema schema() {
  app_state::Schema s;
  s.settings = {
      {Value(Map{}), "pullRoots", {Scope::User, Scope::Host}, ValueKind::Map},
      {Value(Map{}), "lending", {Scope::Host}, ValueKind::Map},
      {Value(transfer::kDefaultDownloadLimit), std::string(kDownloadLimitSetting), {Scope::User, Scope::Host},
       ValueKind::Int},
  };
  s.status = {{"backups", ValueKind::Map}};
  return s;
}

std::vector<std::pair<std::string, Value>> device_facts(const std::optional<std::string>& host_name) {
  std::vector<std::pair<std::string, Value>> facts = {
      {"type", Value("desktop")},
      {"os", Value("linux")},
      {"version", Value(std::string(kAppVersion))},
  };
  // Without a name the entry is left out instead of being null. refresh_facts goes only through
  // the facts listed here, so a name already stored then stays as it is.
  if (host_name) facts.emplace_back("name", Value(*host_name));
  return facts;
}

namespace {

// The value of the first entry `key` of a document, or null.
const Value& field_or_null(const ds::Document& doc, std::string_view key) {
  // Static because the function returns a reference: a local null would be gone on return. In the
  // other case the reference points into `doc`, which must therefore outlive its use.
  static const Value kNull;
  const Value* value = doc.get(key);
  return value != nullptr ? *value : kNull;
}

// host.get through the app's core connection. A call that ends by an
// exception (out of memory, say) counts as a failed task.
std::expected<Value, std::string> ask_host(const app_base::Services& app) {
  try {
    return app_state::fetch_host_info(app);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("host.get: {}", e.what()));
  }
}

// The name in a host.get answer, or none.
std::optional<std::string> name_of(const Entries& info) {
  auto name = info.find("name");
  // A name that is present but not text counts as no name, so it does not fail the caller.
  if (name == info.end() || !name->second.is_text()) return std::nullopt;
  return name->second.as_text();
}

}  // namespace

// Runs on every use of an identity's state, so the later calls must be cheap in side effects: the
// host id is asked for only while its cell is empty, and the facts are refreshed only for an
// identity not seen before. Any failure before the last step returns early and leaves the identity
// out of ensured().
std::expected<AppState, std::string> AppStates::ensure(std::span<const std::uint8_t> uid) {
  // 1. This device's host id, asked of the core until one call succeeds.
  if (hid_.get() == nullptr) {
    const std::shared_ptr<app_base::Services>* app = app_.get();
    if (app == nullptr) return std::unexpected(std::string(kNotStarted));
    auto reply = ask_host(**app);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Entries info = app_state::entries(*reply);
    auto hid = info.find("hid");
    if (hid == info.end() || !hid->second.is_bytes()) return std::unexpected(std::string("host.get: no hid"));
    // The name first: whoever sees the host id sees the name settled.
    {
      std::lock_guard lock(name_mutex_);
      // No lock is held while the core is asked, so two first callers can both arrive here.
      // Checking the cell again under the name lock keeps the slower one from overwriting a newer
      // name that follow_host_name stored, which it does only once the host id is known.
      if (hid_.get() == nullptr) host_name_ = name_of(info);
    }
    hid_.fill(hid->second.as_bytes());
  }
  // Read back from the cell instead of from the reply: if another caller filled it first, our fill
  // was dropped, and both must go on with the same host id.
  const cb::Bytes hid = *hid_.get();

  // 2, 3.
  const std::shared_ptr<app_base::Services>* app = app_.get();
  // Checked again because the block above is skipped once the host id is known, and it never looks
  // at the store.
  if (app == nullptr || !(*app)->store) return std::unexpected(std::string(kNotStarted));
  std::shared_ptr<ds::DocumentStore> store = (*app)->store;
  app_state::Schema settings = schema();

  // 4, 5. The identity's document, then this device's.
  auto root = app_state::ensure_genesis(*store, app_state::root_genesis(kAppName, uid), "appState", uid);
  if (!root) return std::unexpected(root.error().message());
  // The hostState genesis is built from the appState's hash, so the appState has to be settled
  // first.
  auto host = app_state::ensure_genesis(*store, app_state::host_genesis(*root, uid, hid), "hostState", uid);
  if (!host) return std::unexpected(host.error().message());

  // `store` and `settings` are moved from here on; later steps must go through `state`.
  AppState state{std::move(settings), cb::Bytes(uid.begin(), uid.end()), hid, std::move(store), *root, *host};

  // 6. Facts, once per identity and run whatever comes of it.
  bool first = false;
  {
    std::lock_guard lock(refreshed_mutex_);
    // insert reports true only to the first caller for these bytes, so concurrent ensures refresh
    // once. The entry is made after both documents exist and before the refresh, and it stays if
    // the refresh fails. The lock ends with this block because the refresh blocks on the store.
    first = refreshed_.insert(std::string(state.uid.begin(), state.uid.end())).second;
  }
  if (first) refresh_facts(state);
  return state;
}

// Returns copies so that callers can loop over them and call ensure, which takes the same
// non-recursive mutex; holding it through such a loop would deadlock.
std::vector<cb::Bytes> AppStates::ensured() const {
  std::lock_guard lock(refreshed_mutex_);
  std::vector<cb::Bytes> out;
  for (const std::string& uid : refreshed_) out.emplace_back(uid.begin(), uid.end());
  return out;
}

void record_file_backup(AppStates& states, std::uint64_t time_ms) {
  for (const cb::Bytes& uid : states.ensured()) {
    auto state = states.ensure(uid);
    if (!state) {
      common::logf("[shared-state] record file backup: {}", state.error());
      // One identity's failure does not keep the remaining ones from getting their entry.
      continue;
    }
    cb::Value entry(cb::Map{{"time", cb::Value(time_ms)}});
    if (auto written = state->set_status_entry("backups", kFileBackupKey, std::move(entry)); !written) {
      common::logf("[shared-state] record file backup: {}", written.error().message());
    }
  }
}

// Copied under the lock, since follow_host_name may replace the name at any time.
std::optional<std::optional<std::string>> AppStates::host_name() const {
  std::lock_guard lock(name_mutex_);
  return host_name_;
}

void AppStates::follow_host_name() {
  if (hid_.get() == nullptr) return;
  const std::shared_ptr<app_base::Services>* app = app_.get();
  if (app == nullptr) return;
  auto reply = ask_host(**app);
  if (!reply) {
    common::logf("[shared-state] facts: {}", reply.error());
    return;
  }
  const std::optional<std::string> now = name_of(app_state::entries(*reply));
  {
    std::lock_guard lock(name_mutex_);
    // Comparing and storing under one lock lets only one of two overlapping calls with the same
    // answer go on to write. The new name must be stored before the loop below, because
    // refresh_facts takes it from host_name(), and the lock must be released by then, because
    // host_name() locks it again.
    if (host_name_ == now) return;
    host_name_ = now;
  }
  for (const cb::Bytes& uid : ensured()) {
    auto state = ensure(uid);
    if (!state) {
      common::logf("[shared-state] facts: {}", state.error());
      continue;
    }
    // The ensure above does not refresh here: these identities are already in refreshed_, so the
    // new name reaches their documents only through this call.
    refresh_facts(*state);
  }
}

void AppStates::refresh_facts(const AppState& state) const {
  // value_or folds "not learned yet" and "the core gave no name" into one case: no name fact.
  auto facts = device_facts(host_name().value_or(std::nullopt));

  auto fail = [](const std::string& text) { common::logf("[shared-state] facts: {}", text); };
  auto current = state.store->get(state.host);
  if (!current) return fail(current.error().message());
  // With no document there is nothing to compare against, so every fact counts as changed.
  const Entries stored = current->has_value() ? app_state::entries(field_or_null(**current, "facts")) : Entries{};

  ds::Update update;
  for (auto& [key, value] : facts) {
    auto held = stored.find(key);
    // Only differences are written. If the stored name is "desk", the new one is "den" and the
    // rest match, the update holds just facts.name.
    if (held != stored.end() && held->second == value) continue;
    // Checked before the key becomes part of a dotted path. One bad key drops the whole update, as
    // nothing is applied until the loop is done.
    if (!app_state::is_valid_key(key)) return fail(app_state::SchemaError::invalid_key(key).message());
    update.set.emplace("facts." + key, std::move(value));
  }
  // Unchanged facts end here, so an ordinary start adds no write to the hostState.
  if (update.set.empty()) return;
  if (auto applied = state.apply_update(state.host, update); !applied) fail(applied.error().message());
}

void AppStates::remember_roots(std::span<const std::uint8_t> uid, std::shared_ptr<const std::vector<ds::Hash>> roots) {
  std::shared_ptr<const std::vector<ds::Hash>> previous;
  std::lock_guard lock(roots_mutex_);
  auto& slot = roots_[std::string(uid.begin(), uid.end())];
  // The list replaced is freed after the lock is released (declared before it).
  previous = std::exchange(slot, std::move(roots));
}

// Hands out a share of the list, not a copy. Lists are const and are replaced whole, so a reader
// can keep using its list after remember_roots has put another in its place. Null until a first
// list is remembered.
std::shared_ptr<const std::vector<ds::Hash>> AppStates::last_roots(std::span<const std::uint8_t> uid) const {
  std::lock_guard lock(roots_mutex_);
  auto found = roots_.find(std::string(uid.begin(), uid.end()));
  return found == roots_.end() ? nullptr : found->second;
}

// Zero when there is no list yet; pull_roots uses this only to size its buffer.
std::size_t AppStates::last_roots_size(std::span<const std::uint8_t> uid) const {
  auto last = last_roots(uid);
  return last ? last->size() : 0;
}

void AppStates::note_added_root(std::span<const std::uint8_t> uid, const ds::Hash& root) {
  std::lock_guard lock(roots_mutex_);
  std::vector<ds::Hash>& added = added_[std::string(uid.begin(), uid.end())];
  // Keeps each root once, even when two adds both found it unlisted. A noted root stays for the
  // life of the registry.
  if (std::ranges::find(added, root) == added.end()) added.push_back(root);
}

// Copies the vector, because note_added_root may grow it, and so move its elements, as soon as the
// lock is released.
std::vector<ds::Hash> AppStates::added_roots(std::span<const std::uint8_t> uid) const {
  std::lock_guard lock(roots_mutex_);
  auto found = added_.find(std::string(uid.begin(), uid.end()));
  return found == added_.end() ? std::vector<ds::Hash>{} : found->second;
}

// ---- Pull roots ---------------------------------------------------------------

std::expected<bool, PullRootError> add_pull_root(AppStates& states, std::span<const std::uint8_t> uid,
                                                 std::span<const std::uint8_t> root, app_base::SignalBus& bus) {
  // Checked before ensure, so a malformed root costs no call to the core or the store.
  if (root.size() != 32) return std::unexpected(PullRootError{400, "root must be 32 bytes"});
  auto state = states.ensure(uid);
  if (!state) return std::unexpected(PullRootError{500, std::move(state.error())});
  // 32 bytes become 64 hex digits. pull_roots reads the keys of pullRoots back with hex_decode, so
  // the two must agree on this form.
  const std::string key = hex_encode(root);

  auto resolved = state->resolve_settings(state->hid, {});
  if (!resolved) return std::unexpected(PullRootError{500, resolved.error().message()});
  auto listed = resolved->find("pullRoots");
  if (listed != resolved->end() && app_state::entries(listed->second).contains(key)) return false;

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole milliseconds since 1970: 1700000000.5 seconds is stored as 1700000000500. A clock set
  // before 1970 gives 0, not a negative time.
  const std::int64_t now =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Checked at User scope because the update below goes to state->root, the appState, and not to
  // this device's hostState.
  if (auto checked = state->schema.check_entry("pullRoots", key, Scope::User); !checked) {
    return std::unexpected(PullRootError{500, checked.error().message()});
  }
  // The path names a single entry, settings.pullRoots.<hex root>, so the update does not carry the
  // other listed roots.
  auto update = AppState::set_or_unset(fmt::format("settings.{}.{}", "pullRoots", key), Value(Map{{"addedAt", now}}));
  if (auto applied = state->apply_update(state->root, update); !applied) {
    return std::unexpected(PullRootError{500, applied.error().message()});
  }
  // After the write, so a root that failed to be stored is not noted; before the signal, so a pass
  // started by it finds the root in added_roots even if the rendered database is busy.
  if (auto hash = ds::Hash::from_bytes(root)) states.note_added_root(uid, *hash);
  bus.emit("sync.trigger_pull", Array{Value::bytes(uid)});
  return true;
}

// ---- Device states --------------------------------------------------------------

std::uint64_t download_limit(AppStates& states, std::span<const std::uint8_t> uid) {
  auto state = states.ensure(uid);
  // Failures here are neither logged nor reported: the caller cannot tell them from a setting
  // nobody changed.
  if (!state) return transfer::kDefaultDownloadLimit;
  auto resolved = state->resolve_settings(state->hid, {});
  if (!resolved) return transfer::kDefaultDownloadLimit;
  auto found = resolved->find(std::string(kDownloadLimitSetting));
  std::optional<std::uint64_t> limit = found == resolved->end() ? std::nullopt : found->second.if_u64();
  return limit && *limit > 0 ? *limit : transfer::kDefaultDownloadLimit;
}

std::vector<BackupRecord> backup_records(const AppState& state) {
  auto hosts = state.load_host_states();
  if (!hosts) return {};
  std::vector<BackupRecord> records;
  for (const auto& [content, hid] : *hosts) {
    const Entries status = app_state::entries(field_or_null(content, "status"));
    auto backups = status.find("backups");
    if (backups == status.end()) continue;
    for (const auto& [key, value] : app_state::entries(backups->second)) {
      auto hash = hex_decode(key);
      // Lender backups are keyed by the hex of their hash, so decoding the key yields the hash.
      // Other keys are passed over: "file" fails at its "i".
      if (!hash) continue;
      const Entries entry = app_state::entries(value);
      auto lender = entry.find("lender");
      auto lender_host = entry.find("lenderHost");
      if (lender == entry.end() || !lender->second.is_bytes()) continue;
      if (lender_host == entry.end() || !lender_host->second.is_bytes()) continue;
      // Size and time are optional, unlike the lender fields above: a missing, negative or
      // non-integer value becomes 0 and the record is kept.
      auto number = [&](std::string_view name) -> std::uint64_t {
        auto found = entry.find(std::string(name));
        return found == entry.end() ? 0 : found->second.if_u64().value_or(0);
      };
      records.push_back(BackupRecord{hid, std::move(*hash), lender->second.as_bytes(), lender_host->second.as_bytes(),
                                     number("size"), number("time")});
    }
  }
  return records;
}

void app_state_hosts(AppStates& states, const Value& args, sdk::Reply reply) {
  const Array* list = args.if_array();
  // Only the first element is looked at; further ones are ignored.
  if (list == nullptr || list->empty() || !list->front().is_bytes()) {
    reply.error_msg(400, "expected [uid]");
    return;
  }
  auto state = states.ensure(list->front().as_bytes());
  if (!state) {
    reply.error_msg(500, state.error());
    return;
  }
  auto hosts = state->load_host_states();
  if (!hosts) {
    reply.error_msg(500, hosts.error().message());
    return;
  }
  Array devices;
  devices.reserve(hosts->size());
  for (const auto& [content, hid] : *hosts) {
    // Resolved for the listed device's id, not our own, so each row shows the settings in effect
    // on that device. One device that cannot be resolved fails the whole answer, and nothing of
    // the list is sent.
    auto resolved = state->resolve_settings(hid, {});
    if (!resolved) {
      reply.error_msg(500, resolved.error().message());
      return;
    }
    // A device that has not written one of these fields gets an empty map, so every row has the
    // same keys.
    auto stored_or_empty = [&](std::string_view key) {
      const Value* value = content.get(key);
      return value != nullptr ? *value : Value(Map{});
    };
    Map settings;
    for (auto& [key, value] : *resolved) settings.emplace_back(Value(key), std::move(value));
    devices.emplace_back(Map{
        {"self", hid == state->hid},
        {"facts", stored_or_empty("facts")},
        {"groups", stored_or_empty("groups")},
        {"status", stored_or_empty("status")},
        {"settings", std::move(settings)},
        {"hid", Value::bytes(hid)},
    });
  }
  reply.send(Value(std::move(devices)));
}

void follow_host_name(app_base::SignalBus& bus, const std::shared_ptr<AppStates>& states) {
  struct Runs {
    std::mutex mutex;
    bool running = false;
    bool again = false;
  };
  // Shared by the listener and its tasks, as both go on after this function has returned.
  auto runs = std::make_shared<Runs>();
  // The weak pointer keeps the bus from holding the registry alive. The task group is taken now,
  // at registration, because the thread that later emits a signal may belong to another group or
  // to none.
  bus.add_listener([weak = std::weak_ptr<AppStates>(states), runs, group = app_base::TaskGroup::current()](
                       std::string_view name, std::span<const Value>) {
    if (name != "identity") return;
    {
      std::lock_guard lock(runs->mutex);
      if (runs->running) {
        // Signals are merged, not queued. If one starts a run and two more arrive during it, both
        // only set this flag, and a single second run serves them: three signals, two runs.
        runs->again = true;
        return;
      }
      // Set before the task is spawned, so a signal that comes before the task has started does
      // not spawn another.
      runs->running = true;
    }
    app_base::TaskGroup::Scope in_group(group);
    app_base::spawn_task([weak, runs] {
      for (;;) {
        {
          std::lock_guard lock(runs->mutex);
          // Cleared before the core is asked, not after. A signal that arrives while the answer is
          // on its way sets it again and gets a new run, so a rename is not lost to an older
          // answer.
          runs->again = false;
        }
        // Once the registry is gone there is nothing to update; otherwise `held` keeps it alive
        // until the run ends.
        if (auto held = weak.lock()) held->follow_host_name();
        std::lock_guard lock(runs->mutex);
        // Testing `again` and clearing `running` happen under one lock. Were it released in
        // between, a signal could set `again` for a task that is about to end, and no run would
        // follow.
        if (!runs->again) {
          runs->running = false;
          return;
        }
      }
    });
  });
}

void register_endpoints(sdk::Server& server, std::shared_ptr<AppStates> states) {
  server.register_method("appState.hosts", [states = std::move(states)](Value args, sdk::Reply reply) {
    // Answering blocks on the core and the store, so it is moved off the thread that delivers the
    // call. The lambda is mutable because `reply` is moved out of it.
    app_base::spawn_task([states, args = std::move(args), reply = std::move(reply)]() mutable {
      app_state_hosts(*states, args, std::move(reply));
    });
  });
}

}  // namespace ostrel_backend::shared_state

namespace ostrel_backend {

namespace {

namespace ds = document_store;
namespace sq = document_store::sqlite;

// How long a first pass of an identity waits for a busy rendered database
// before it settles for the identity's own state.
constexpr auto kFirstPassWait = std::chrono::seconds(2);

// Every followed type's rendered hashes in one statement. The flat
// readCursor table keeps its own name; the others are named as the table
// renderer names them.
const std::string& rendered_hashes_sql() {
  // Built once, on first use. One missing table makes SQLite refuse the whole statement, so a type
  // belongs in this list only if its table exists in the rendered database.
  static const std::string sql = [] {
    const std::string_view types[] = {"discussion", "channel",  "videoPost",    "workspace",
                                      "profile",    "album",    "playlist",     "presentation",
                                      "invite",     "subscription", "readCursor", "forumFollow"};
    std::string text;
    for (std::string_view type : types) {
      if (!text.empty()) text += "\n                 UNION ALL ";
      const std::string table = type == "readCursor" ? std::string(type) : ds::render_sqlite::table_ident(type);
      text += "SELECT hash FROM " + table;
    }
    return text;
  }();
  return sql;
}

// json_each yields one row for each entry of pullRoots, and its key is the hex root; a document
// without that map yields none. ?1 is compared with the uid as hex text, so it must be bound as
// hex, not as a blob.
const std::string& app_roots_sql() {
  static const std::string sql = fmt::format(
      "SELECT m.key FROM {} a, json_each(a.content, '$.settings.pullRoots') m\n"
      "                  WHERE json_extract(a.content, '$.uid.__buf') = ?1",
      ds::render_sqlite::table_ident("appState"));
  return sql;
}

// The second condition limits the rows to one device, so roots that other devices list at Host
// scope are left out.
const std::string& host_roots_sql() {
  static const std::string sql = fmt::format(
      "SELECT m.key FROM {} h, json_each(h.content, '$.settings.pullRoots') m\n"
      "                      WHERE json_extract(h.content, '$.uid.__buf') = ?1\n"
      "                        AND json_extract(h.content, '$.hid.__buf') = ?2",
      ds::render_sqlite::table_ident("hostState"));
  return sql;
}

// Column 0 of every row as `T`; a failure anywhere gives nothing.
template <class T, class Read>
std::vector<T> rows_or_none(sq::Connection& conn, const std::string& sql, std::span<const sq::SqlValue> params,
                            Read read) {
  auto rows = conn.query<T>(sql, params, read);
  return rows ? std::move(*rows) : std::vector<T>{};
}

// Appends column 0 of every row of `sql` that is a 32-byte blob to `out`.
// A row whose column is no blob, or a failing statement, takes back what
// this statement appended. It reads SQLite's buffer in place: this runs on
// every pull pass over every rendered document, and an allocation per row
// would cost more than the query.
void append_hash_rows(sq::Connection& conn, const std::string& sql, std::vector<ds::Hash>& out) {
  // Null at first, so that finalizing after a failed prepare does nothing.
  sqlite3_stmt* statement = nullptr;
  const std::size_t start = out.size();
  int status = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (status == SQLITE_OK) {
    std::array<std::uint8_t, 32> bytes;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      if (sqlite3_column_type(statement, 0) != SQLITE_BLOB) {
        // Any status other than SQLITE_DONE makes the end of the function undo this statement's
        // rows, so leaving the loop with this one is enough.
        status = SQLITE_MISMATCH;
        break;
      }
      const void* blob = sqlite3_column_blob(statement, 0);
      // SQLite gives a null pointer for an empty blob. Rows of another length are skipped without
      // failing the statement.
      if (blob == nullptr || sqlite3_column_bytes(statement, 0) != 32) continue;
      // Copied now, because SQLite's buffer is valid only until the next step or the finalize.
      std::memcpy(bytes.data(), blob, bytes.size());
      out.emplace_back(bytes);
    }
  }
  sqlite3_finalize(statement);
  // If `out` held 40 hashes on entry and the statement fails after 7 more, it goes back to 40;
  // results of earlier statements stay.
  if (status != SQLITE_DONE) out.resize(start);
}

}  // namespace

std::vector<ds::Hash> pull_roots(app_base::RenderedDb& db, shared_state::AppStates& states,
                                 std::span<const std::uint8_t> uid) {
  std::unique_lock lock(db.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Busy: "no roots" would end the pass as if nothing were left to pull,
    // and a root added since the last list would wait for a pass that may
    // never come.
    auto with_added = [&](std::vector<ds::Hash> roots) {
      for (const ds::Hash& root : states.added_roots(uid)) {
        if (std::ranges::find(roots, root) == roots.end()) roots.push_back(root);
      }
      return roots;
    };
    // Neither this answer nor the one after the wait is remembered, so the remembered list always
    // comes from a pass that held the database.
    if (auto last = states.last_roots(uid)) return with_added(*last);
    // A steady clock, so a change of the system time neither shortens nor lengthens the wait.
    const auto deadline = std::chrono::steady_clock::now() + kFirstPassWait;
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return with_added({app_state::root_hash(shared_state::kAppName, uid)});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<ds::Hash> roots;
  roots.reserve(states.last_roots_size(uid) + 16);
  append_hash_rows(db.conn, rendered_hashes_sql(), roots);

  auto text = [](const sq::Statement& row) { return row.text(0); };

  const std::string uid_hex = hex_encode(uid);
  std::vector<sq::SqlValue> by_uid{uid_hex};
  std::vector<std::string> keys = rows_or_none<std::string>(db.conn, app_roots_sql(), by_uid, text);
  // Until an ensure has learned the host id, this device's own pullRoots cannot be looked up and
  // are left out.
  if (const common::cbor::Bytes* hid = states.hid()) {
    std::vector<sq::SqlValue> by_host{uid_hex, hex_encode(*hid)};
    for (std::string& key : rows_or_none<std::string>(db.conn, host_roots_sql(), by_host, text)) {
      keys.push_back(std::move(key));
    }
  }
  // The database is needed only for the queries; decoding and remembering run without holding up
  // others.
  lock.unlock();

  // Added whatever the queries gave, so the list is never empty. Duplicates are not removed here:
  // a root can be rendered, listed at both scopes and be this appState too.
  roots.push_back(app_state::root_hash(shared_state::kAppName, uid));
  for (const std::string& key : keys) {
    auto bytes = hex_decode(key);
    // A key that is not hex is passed over, so one bad settings entry does not stop the pass.
    if (!bytes) continue;
    if (auto root = ds::Hash::from_bytes(*bytes)) roots.push_back(*root);
  }
  states.remember_roots(uid, std::make_shared<const std::vector<ds::Hash>>(roots));
  return roots;
}

}  // namespace ostrel_backend
