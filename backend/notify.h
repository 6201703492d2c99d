// The new-message notifier: comments that other people write in
// discussions become desktop notifications, one stack per discussion.
//
// Set up once per process while the backend registers its methods: the
// set-up makes the notification service and keeps the notifier's state in
// a process-wide slot. After every render batch that holds comments, the
// backend's render handler runs `notifier_thread` on a thread of its own
// with those comments; a click on a notification emits "notification.open"
// so that the web UI opens the discussion.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/cbor.h"

namespace app_base {
class SignalBus;
namespace notifications {
class Notifications;
class Platform;
}  // namespace notifications
}  // namespace app_base
namespace core_runner::services {
struct Services;
}
namespace document_store::render_sqlite {
struct RenderedDb;
}
namespace document_store::sqlite {
class Connection;
}

namespace ostrel_backend::notify {

namespace cbor = common::cbor;

// What the core said of the user's identities, kept for a while so that a
// burst of comments does not ask it again and again.
struct IdentityCache {
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
  std::set<cbor::Bytes> own;                  // identities whose private key the core holds
  std::map<cbor::Bytes, std::string> names;   // uid -> the name the core knows
};

// How long the identity cache is trusted.
inline constexpr std::chrono::seconds kIdentityCacheLifetime{10};

struct NotifierState {
  std::shared_ptr<app_base::notifications::Notifications> notifications;
  std::shared_ptr<core_runner::services::Services> core;
  std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered;
  // Milliseconds since the Unix epoch at set-up, 0 when the clock reads
  // earlier: comments created before then never notify.
  std::int64_t started_ms = 0;
  // The monotonic clock of the identity cache; tests put their own here.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  std::mutex identities_mutex;  // held only to read or replace the cache
  IdentityCache identities;
};

// A state with a new notification service on `platform` ("Ostrel", clicks
// emitting "notification.open" on `bus`) and the start time taken now. It
// does not touch the process-wide slot.
std::shared_ptr<NotifierState> create_state(std::shared_ptr<app_base::SignalBus> bus,
                                            std::shared_ptr<core_runner::services::Services> core,
                                            std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
                                            std::shared_ptr<app_base::notifications::Platform> platform);

// Fills the process-wide slot once (with the process's desktop
// notifications, or `platform` when given) and returns the notification
// service held there, on whose methods the caller registers the notify.*
// endpoints. A call that finds the slot filled drops its handles; callers
// that race wait for the one that fills it.
std::shared_ptr<app_base::notifications::Notifications> notification_config(
    std::shared_ptr<app_base::SignalBus> bus, std::shared_ptr<core_runner::services::Services> core,
    std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
    std::shared_ptr<app_base::notifications::Platform> platform = nullptr);

// The slot: null until notification_config has filled it, then the same
// state until the backend stops. Render batches start no notifier before.
std::shared_ptr<NotifierState> notifier();

// Empties the slot when the backend stops, so the services it holds (the
// store among them) go with the backend and not at process exit, after
// the crypto library has already been torn down.
void release_notifier();

// The body of one notifier thread: the comment documents of one render
// batch, handled in order. Nothing is reported; a comment that cannot be
// placed is skipped.
void notifier_thread(std::shared_ptr<NotifierState> state, std::vector<cbor::Value> comments);

// A comment's "createdAt": an integer that fits 64 bits, or a float
// truncated toward zero and saturated at the 64-bit limits (NaN is 0);
// anything else, or no such entry, is 0.
std::int64_t created_at(const cbor::Value& comment);

// The discussion row of a hash on a connection the caller has locked: a
// failing statement counts as no row.
struct Discussion {
  bool found = false;
  std::optional<std::string> name;  // when the row's name is a text
};
Discussion discussion_name(document_store::sqlite::Connection& conn, std::span<const std::uint8_t> hash);

// The last line of a stack of `count` notifications, in the current language.
std::string fold_text(std::uint32_t count);

// The notification of `key` was clicked: "notification.open" with {"hash": key}.
void open_signal(app_base::SignalBus& bus, const std::vector<std::uint8_t>& key);

// A comment text as the body shows it: whole up to 160 code points, else
// its first 159 and "…".
std::string excerpt(const std::string& text);

}  // namespace ostrel_backend::notify
