// App admission: the core's side of the exchange by which an app proves
// its Ed25519 key, the core proves its host key in return, and the app is
// approved, quarantined until an admin app decides, or denied.
//
//   app  -> core  {hello: {pubkey, nonce, name}}
//   core -> app   {hello: {pubkey: host id, nonce: core nonce}}
//   app  -> core  {auth: {sig}, protocols?, permissions?: {admin}}
//   core -> app   {auth: {status, appId, sig, reason?}}
//   core -> app   {type: "signal", signal: "ready"}   (once approved)
//
// Both signatures cover SHA-256(label || core nonce || app nonce || host id
// || app public key || app name), with the labels "quon-app-auth-v1" and
// "quon-core-auth-v1".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state/apps_db.h"

namespace quon {

struct quon_core_t;

inline constexpr int kQuonAuthSlots = 32;
inline constexpr std::size_t kQuonAuthNameMax = 31;

inline constexpr char kQuonAppAuthLabel[] = "quon-app-auth-v1";
inline constexpr char kQuonCoreAuthLabel[] = "quon-core-auth-v1";

enum : std::uint32_t {
  QUON_AUTH_AWAIT_HELLO = 0,
  QUON_AUTH_AWAIT_AUTH = 1,
  QUON_AUTH_PENDING = 2,
  QUON_AUTH_DENIED = 3,
  QUON_AUTH_LOGGED_IN = 4,
};

struct quon_app_auth_slot_t {
  std::uint32_t state;  // QUON_AUTH_*
  std::uint8_t app_pubkey[32];
  std::uint8_t app_nonce[32];
  std::uint8_t core_nonce[32];
  char name[kQuonAppNameSize];
  std::uint8_t app_id[32];
  char protocols[kQuonAppMaxProtocols][kQuonProtocolSize];
  std::uint8_t protocol_count;
  std::uint8_t admin;  // requested
};

struct quon_app_pending_t {
  std::uint8_t app_id[32];
  char name[kQuonAppNameSize];
  char protocols[kQuonAppMaxProtocols][kQuonProtocolSize];
  std::uint8_t protocol_count;
  std::uint8_t admin;
};

// What the admin apps were last shown of one app's pending request, kept
// until that app's request is decided (or the entry is needed for another
// app). An approval applies only to the request they saw: an app that
// comes back asking for something else makes a new request.
struct quon_app_auth_shown_t {
  quon_app_pending_t request;
  std::uint8_t in_use;
};

// Where a slot's app connected from: a transport only this user's processes
// reach (the Unix socket, standard input and output), the in-process pair,
// or one that others can reach too (TCP).
enum : int { QUON_APP_FROM_LOCAL = 0, QUON_APP_FROM_INPROC = 1, QUON_APP_FROM_NETWORK = 2 };

// One complete message of a slot that has not logged in: 0 keeps the
// connection, 1 asks the app server to close it. `from` is a QUON_APP_FROM_*.
int quon_app_auth_feed(quon_core_t* core, int slot, int from, const std::uint8_t* message, std::size_t length);
void quon_app_auth_slot_closed(quon_core_t* core, int slot);
// The quarantined slots in slot order, at most `capacity`, as an admin
// app's list shows them: each one copied out counts as shown.
int quon_app_auth_pending(quon_core_t* core, quon_app_pending_t* items, int capacity);
// An admin app's decisions on a quarantined app: 0; -1 when no slot is
// pending with that id; approve gives -2 when the approval cannot be stored
// and -3 when the request differs from the one last shown for that app.
int quon_app_auth_approve(quon_core_t* core, const std::uint8_t* app_id);
int quon_app_auth_deny(quon_core_t* core, const std::uint8_t* app_id);
void quon_app_auth_digest(quon_core_t* core, int slot, const char* label, std::uint8_t out[32]);

}  // namespace quon
