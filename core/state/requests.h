// The contact and join request database "quon_requests.db".
//
// Every contact or join request that is still open, in both directions, is
// kept in one list on the core (unique per direction, local uid and remote
// uid, in insertion order) and mirrored whole into the file after every
// change. A 5-second timer retries outgoing requests, expires them, and
// forgets old incoming ones; ages are measured on the wall clock
// (core/base/clock.h) in whole seconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_timer_t;

inline constexpr char kQuonRequestDbFile[] = "quon_requests.db";
inline constexpr std::size_t kQuonRequestDbMax = 131072;
// The identity document inside a certificate, and a transport URL in it.
inline constexpr std::size_t kQuonRequestMaxDocument = 2048;
inline constexpr std::size_t kQuonRequestMaxTransport = 64;
inline constexpr std::int32_t kQuonRequestTimerPeriod = 5;
// The file must always fit: every add is checked against the room the list
// would take in it. Incoming requests, which any peer can send, may fill
// only part of it, so that they never crowd out the user's own outgoing
// ones; and strangers only part of that, so that the rest stays for
// requests that carry a valid join code or come from a host the local
// identity knows (its own, or one of its contacts').
inline constexpr std::size_t kQuonRequestIncomingBudget = kQuonRequestDbMax * 3 / 4;
inline constexpr std::size_t kQuonRequestStrangerBudget = kQuonRequestDbMax / 2;
// Inside that budget one requester may hold only a few entries: one
// requesting identity, one source address (the address of the connection
// the request came on) and one network (an IPv4 /24, an IPv6 /48:
// quon_address_network), so that a stranger making up identities, or
// holding many addresses of one network, cannot fill the list for everyone
// else. When strangers have filled their part, a stranger's new request
// takes the place of the oldest pending one of the most crowded network,
// but only of a network holding at least two more than the newcomer's
// own: a network that sent one request keeps it against any flood, from
// however many networks (a flood can then only fill the part, after which
// newcomers are refused until room comes free).
inline constexpr int kQuonRequestsPerUid = 8;
inline constexpr int kQuonRequestsPerAddress = 8;
inline constexpr int kQuonRequestsPerNetwork = 16;
// The answer to a requester whose request finds the pending list full.
inline constexpr int kQuonRequestsFullCode = 507;
inline constexpr char kQuonRequestsFullText[] = "Too many pending requests";

// Expiry and retry, in seconds.
inline constexpr std::uint32_t kQuonJoinExpiry = 600;
inline constexpr std::uint32_t kQuonContactExpiry = 604800;          // 7 days
inline constexpr std::uint32_t kQuonJoinRetry = 20;
inline constexpr std::uint32_t kQuonContactRetry = 60;
inline constexpr std::uint32_t kQuonDeclinedForget = 86400;          // 1 day
inline constexpr std::uint32_t kQuonPendingForget = 2592000;         // 30 days
inline constexpr std::uint32_t kQuonForgetIdle = 86400;

enum : std::uint8_t { QUON_REQUEST_INCOMING = 0, QUON_REQUEST_OUTGOING = 1 };
enum : std::uint8_t { QUON_REQUEST_CONTACT = 0, QUON_REQUEST_JOIN = 1 };
// An incoming request is pending or declined. An outgoing one is pending
// (being delivered, or held by the other side: `parked`) until it settles:
// accepted (it is removed at once), declined by the other side's user,
// rejected by the other core (or answered without this device's signer,
// for a join), or expired unanswered. A settled one stays listed for
// kQuonSettledForget seconds after it settled, then is forgotten; sending
// it again starts it anew.
enum : std::uint8_t {
  QUON_REQUEST_PENDING = 0,
  QUON_REQUEST_DECLINED = 1,
  QUON_REQUEST_REJECTED = 2,  // outgoing only
  QUON_REQUEST_EXPIRED = 3,   // outgoing only
};
inline constexpr std::uint32_t kQuonSettledForget = 86400;  // 1 day

struct quon_request_t {
  std::uint8_t dir;      // QUON_REQUEST_INCOMING / _OUTGOING
  std::uint8_t kind;     // QUON_REQUEST_CONTACT / _JOIN
  std::uint8_t status;   // QUON_REQUEST_PENDING / _DECLINED / _REJECTED / _EXPIRED
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  std::uint8_t rpubkey[32];  // the remote's first signer; zero when none
  std::uint8_t* cert;        // owned
  std::uint32_t cert_len;
  std::uint8_t* meta;        // owned
  std::uint32_t meta_len;
  std::uint32_t created;     // Unix seconds
  std::uint32_t updated;
  // Where the incoming request came from: an IPv4 (4 bytes) or IPv6 (16)
  // address ("source" in the file; a file written before it was kept
  // loads as of no address), and whether it may use the room kept from
  // strangers (in memory only: a loaded request is a stranger's).
  std::uint8_t source[16];
  std::uint8_t source_len;  // 0: none
  std::uint8_t trusted;
  // Outgoing: the other side answered that it holds the request for its
  // user ("parked" in the file).
  std::uint8_t parked;
  // Set only while an add works out which strangers' entries give way.
  std::uint8_t giving_way;
  // The head's prev points at the tail.
  quon_request_t* prev;
  quon_request_t* next;
};

struct quon_request_db_t {
  quon_request_t* head;
  quon_timer_t* timer;
  // Set when the last load failed and left the file in its place: writes
  // are refused so that the file is never replaced by less.
  std::uint8_t file_blocked;
};

// Where an incoming request came from.
struct quon_request_origin_t {
  const std::uint8_t* address = nullptr;  // 4 or 16 bytes; null: unknown
  std::size_t address_len = 0;
  // A join with a valid code, or a request from a host the local identity
  // knows: it is held to no address or network share and may use the room
  // kept from strangers.
  bool trusted = false;
};

// Why an add returned none.
enum : int {
  QUON_REQUEST_ADDED = 0,
  QUON_REQUEST_BAD_CERT = 1,
  QUON_REQUEST_NO_MEMORY = 2,
  QUON_REQUEST_LIST_FULL = 3,  // answer kQuonRequestsFullCode / kQuonRequestsFullText
};

// Loads the file and starts the 5-second timer (once). The number of
// requests loaded. A file that cannot be parsed is moved aside; one that
// cannot be opened or read stays as it is and is not written over.
int quon_request_db_init(quon_core_t* core);
// Frees the list (the core's teardown; the file is left as it is).
void quon_request_db_free(quon_core_t* core);
// Rewrites the file from the list: 0, or -1 when it was not replaced.
int quon_request_db_write(quon_core_t* core);

// 1 when the meta is a CBOR map whose "type" is the text "join-identity".
int quon_request_meta_is_join(const std::uint8_t* meta, std::size_t length);

quon_request_t* quon_request_find(quon_core_t* core, std::uint8_t dir, const std::uint8_t* luid,
                                  const std::uint8_t* ruid);
// Add or replace a request; null when the certificate does not parse,
// memory runs out or the file would have no room for it, and then `why`
// (may be null) says which (QUON_REQUEST_*). `cert` is a signed certificate
// or a bare identity document; the whole of it is kept. An incoming one
// must hold a document that quon_identity_from_cert_inner reads (its name
// fits the name field), so that every stored request can be listed,
// accepted and declined. `origin` (may be null: a stranger of no address)
// says where an incoming request came from; a requester (uid, or for a
// stranger address or network) already holding its share is refused as
// LIST_FULL. To make room, pending requests of strangers give way as the
// shares above say (the live requester connection of each is closed, so
// that it asks again later); a request that would not fit even then
// changes nothing. An outgoing request added again while it is settled
// starts anew (created now, pending).
quon_request_t* quon_request_add_incoming(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* cert,
                                          std::size_t cert_len, const std::uint8_t* meta, std::size_t meta_len,
                                          int* why = nullptr, const quon_request_origin_t* origin = nullptr);
quon_request_t* quon_request_add_outgoing(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* cert,
                                          std::size_t cert_len, const std::uint8_t* meta, std::size_t meta_len,
                                          int* why = nullptr);
// Unlinks and frees the request, then rewrites the file.
void quon_request_remove(quon_core_t* core, quon_request_t* request);
// What the other side answered to the pending outgoing request (luid,
// ruid): it holds it for its user (QUON_REQUEST_PENDING: parked), its user
// declined it, or its core rejected it. A settled request stays listed
// until kQuonSettledForget seconds later and is no longer attempted.
// Nothing happens without such a pending request.
void quon_request_outgoing_answered(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                    std::uint8_t status);
// Removes every request whose luid or ruid is `uid`; the number removed.
int quon_request_remove_identity(quon_core_t* core, const std::uint8_t* uid);
// Answers and removes the pending incoming requests of `luid` that are now
// satisfied (a join whose key is one of luid's signers, a contact whose uid
// is one of luid's contacts).
void quon_request_state_changed(quon_core_t* core, const std::uint8_t* luid);
// 1 when a pending incoming request for the pair was marked declined.
int quon_request_decline(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);
// One delivery attempt of an outgoing request.
void quon_request_attempt(quon_core_t* core, quon_request_t* request);
// Sends the outcome of an incoming request on the requester's live
// connection, if there is one, and closes that connection.
void quon_request_push_result(quon_core_t* core, quon_request_t* request, int accepted);

// The identity document a certificate carries ("data"), or the bytes
// themselves when they are not a map with "data"; null when "data" is
// longer than kQuonRequestMaxDocument.
const std::uint8_t* quon_request_cert_document(const std::uint8_t* cert, std::size_t cert_len,
                                               std::size_t* doc_len);

}  // namespace quon
