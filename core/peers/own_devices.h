// An identity's devices and its contacts kept in step over the connections
// between cores.
//
// Two hosts of one identity (a connection whose remote identity is its local
// one, proven by the handshake against the identity's signers) ask each
// other for the identity's contacts, when the connection is made and
// whenever the other says that something changed:
//
//   ownSync [cursor?]     -> {version, identity?, host?, contacts: [entry...], next?}
//   ownChanged [version]  -> (empty)
//
// An entry is {uid, at, removed?, doc?}: a contact's last change (Unix ms, 0
// when unknown), whether it ended the contact, and the contact's identity
// document (uid, name, signers, hosts) while it lasts. The first page also
// carries the identity's own document, so that both devices list the same
// signers and hosts, and the answering host's own record, whose name and
// transports are its own word. Pages follow "next" as the cursor. The later
// change of a contact wins, and of two at the same time the removal; an
// ended contact stays as a tombstone so that a device that missed the end
// cannot bring it back. Both operations are refused on any other connection.
//
// A contact learns an identity's signers and hosts from its certificate,
// sent when a connection between them is made and whenever they change:
//
//   identityCert [signed certificate] -> (empty)
//
// taken only when the certificate is of the connection's remote identity and
// a signer the receiver already knows for that identity signed it: nobody
// adds signers to an identity without holding one of its known signers.
// Signers are only ever added this way, never removed; one removed on this
// device is not added back by either way (core/state/identity.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state/identity.h"

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct rpc_server_t;

inline constexpr char kQuonOwnSyncOp[] = "ownSync";
inline constexpr char kQuonOwnChangedOp[] = "ownChanged";
inline constexpr char kQuonIdentityCertOp[] = "identityCert";

// An answer stops adding entries once it holds this many bytes; an identity
// document in it is at most kQuonOwnDocMax bytes.
inline constexpr std::size_t kQuonOwnPageBytes = 256 * 1024;
inline constexpr std::size_t kQuonOwnDocMax = 16384;
// What the asking side takes from one answer, and pages of one round.
inline constexpr int kQuonOwnEntriesPerPage = 4096;
inline constexpr int kQuonOwnPagesPerRound = 1024;
// A request or notice unanswered this long (core seconds) is given up and
// made again.
inline constexpr std::uint32_t kQuonOwnAnswerTimeout = 30;
// At most one certificate every this many seconds per connection is sent,
// and one per remote identity every kQuonCertEvery - 1 seconds taken.
inline constexpr std::uint32_t kQuonCertEvery = 5;
// Identities that contacts from another device may bring in, counting those
// the index already holds.
inline constexpr std::size_t kQuonOwnIdentitiesMax = 2048;

// The error answers.
inline constexpr int kQuonOwnRefused = 403;
inline constexpr int kQuonOwnBusy = 503;
inline constexpr int kQuonOwnTooSoon = 429;

// What a signed certificate of the indexed remote identity `uid` brings,
// when one of its signatures is by a signer already known for `uid` and its
// document is of `uid`: the signers it lacks (never a private key) and its
// hosts, merged as `how` says, the host `own_host` (when given) as its own
// word. In memory only: the caller writes. 1 changed, 0 nothing new, -1 not
// taken (not such a certificate, or `uid` unknown or local).
int quon_identity_take_certificate(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* cert,
                                   std::size_t length, quon_host_merge_t how, const std::uint8_t* own_host);

// Registers the three operations on the "core-to-core" server.
void quon_own_devices_register(rpc_server_t* server);
// Starts the once-a-second pass that makes the rounds again, tells own
// devices of changes and contacts of new certificates.
void quon_own_devices_init(quon_core_t* core);
// A connection was established: an own device is asked at once (catch-up),
// a contact gets the certificate.
void quon_own_devices_connected(quon_core_t* core, quon_connection_t* connection);
// The pass itself.
void quon_own_devices_tick(quon_core_t* core);

}  // namespace quon
