/*
 * Keeps the core's contact and join requests in one in-memory list, limits how much of the file
 * they may take, and mirrors them to disk as CBOR. An add parses the certificate, checks the
 * requester's shares, plans which entries must go and allocates its copies; only then does it
 * touch the list and write the file. A timer walks the same list to retry, expire and forget
 * entries, while answers, declines and identity changes settle or remove them. The list, its timer
 * and the file_blocked flag live in core->requests; quon_request_db_init loads the list and starts
 * the timer, and quon_request_db_free drops the list without writing.
 */
#include "core/state/requests.h"

#include <cstring>

#include "core/base/address.h"
#include "core/base/cbor.h"
#include "core/base/clock.h"
#include "core/state/signer.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/base/rpc.h"
#include "core/base/timer.h"

namespace quon {

namespace {

const char* kind_word(const quon_request_t* r) { return r->kind == QUON_REQUEST_JOIN ? "join" : "contact"; }

// ---- The list (head->prev is the tail) ---------------------------------------

void append(quon_request_db_t* db, quon_request_t* r) {
  // Only prev wraps around. The tail's next stays null, so a forward walk ends there, while
  // head->prev reaches the tail without a walk.
  r->next = nullptr;
  if (db->head == nullptr) {
    // A single entry is its own tail, so its prev points at itself.
    r->prev = r;
    db->head = r;
    return;
  }
  quon_request_t* tail = db->head->prev;
  tail->next = r;
  r->prev = tail;
  db->head->prev = r;
}

// The entry must be in this list. Removing the head hands its prev, the tail pointer, to the new
// head; removing the tail moves head->prev back by one. With A, B, C, removing C leaves A->prev at
// B.
void unlink(quon_request_db_t* db, quon_request_t* r) {
  if (r == db->head) {
    db->head = r->next;
    if (db->head != nullptr) db->head->prev = r->prev;
  } else {
    r->prev->next = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    else db->head->prev = r->prev;
  }
  // The links are cleared here, so a loop that removes entries has to save next before it calls
  // this.
  r->prev = r->next = nullptr;
}

// Frees the entry with the two buffers it owns but leaves the neighbours' links alone, so a listed
// entry is unlinked first unless the whole list is going.
void free_request(quon_request_t* r) {
  quon_platform_free(r->cert);
  quon_platform_free(r->meta);
  quon_platform_free(r);
}

// A null result has two meanings, nothing to copy or no memory, and only `ok` tells them apart.
// The caller owns the copy.
std::uint8_t* copy_bytes(const std::uint8_t* p, std::size_t n, bool* ok) {
  *ok = true;
  if (p == nullptr || n == 0) return nullptr;
  auto* c = static_cast<std::uint8_t*>(quon_platform_malloc(n));
  if (c == nullptr) {
    *ok = false;
    return nullptr;
  }
  std::memcpy(c, p, n);
  return c;
}

// A clock that stepped back must not make every request look ancient.
std::uint32_t elapsed(std::uint32_t now, std::uint32_t then) { return now >= then ? now - then : 0; }

// Room a request takes in the file at most: its fixed entries with their
// widest values (a source address of 16 bytes, the parked flag), then the
// certificate and meta with their heads.
std::size_t entry_bound(std::size_t cert_len, std::size_t meta_len) {
  // The result is an upper bound, not the encoded size: a certificate of 1000 bytes with a meta of
  // 100 counts as 208 + 1010 + 110 = 1328.
  std::size_t n = 208;
  if (cert_len > 0) n += 10 + cert_len;
  if (meta_len > 0) n += 10 + meta_len;
  return n;
}

// Room for {"version", "requests": [...]} around the entries.
constexpr std::size_t kFileFrame = 64;

std::size_t entry_size(const quon_request_t* r) { return entry_bound(r->cert_len, r->meta_len); }

// Trust is not stored in the file, so an incoming entry loaded from disk counts as a stranger's
// until it is added again with a trusted origin.
bool is_stranger(const quon_request_t* r) { return r->dir == QUON_REQUEST_INCOMING && !r->trusted; }

// A network: the prefix quon_address_network makes of an address, its
// length (0: no address, which is a network of its own).
struct Network {
  std::uint8_t prefix[kQuonNetworkMax] = {};
  std::size_t length = 0;
};

Network network_of(const std::uint8_t* address, std::size_t length) {
  Network n;
  n.length = quon_address_network(address, length, n.prefix);
  return n;
}

Network network_of(const quon_request_t* r) { return network_of(r->source, r->source_len); }

// The lengths are compared before the bytes, so an IPv4 address is not matched against the start
// of an IPv6 one. An entry with no address matches nothing, not even another without one.
bool same_address(const quon_request_t* r, const std::uint8_t* address, std::size_t length) {
  return r->source_len != 0 && r->source_len == length && std::memcmp(r->source, address, length) == 0;
}

// The prefix is worked out again from the stored source on each call, as the entry keeps only the
// full address. Length 0 matches nothing, which keeps entries without an address from forming one
// large network.
bool in_network(const quon_request_t* r, const Network& n) {
  if (n.length == 0) return false;
  const Network own = network_of(r);
  return own.length == n.length && std::memcmp(own.prefix, n.prefix, n.length) == 0;
}

// What the list takes in the file, leaving `skip` (may be null) and the
// entries marked to give way out.
struct Usage {
  // The three sums are nested: a stranger's entry counts in all of them, a trusted incoming one in
  // total and incoming, an outgoing one in total alone.
  std::size_t total = kFileFrame;
  std::size_t incoming = 0;
  std::size_t strangers = 0;
};

Usage usage(const quon_request_db_t* db, const quon_request_t* skip) {
  Usage u;
  for (const quon_request_t* r = db->head; r != nullptr; r = r->next) {
    // The skipped entry is the one the new request replaces, so its room is free again. Marked
    // entries are left out too, which lets plan_room see the effect of each mark before anything
    // is freed.
    if (r == skip || r->giving_way) continue;
    const std::size_t n = entry_size(r);
    u.total += n;
    if (r->dir == QUON_REQUEST_INCOMING) u.incoming += n;
    if (is_stranger(r)) u.strangers += n;
  }
  return u;
}

// Whether a new entry of `n` bytes fits.
bool fits(const Usage& u, std::uint8_t dir, bool trusted, std::size_t n) {
  // The limits are checked from the widest to the narrowest: 131072 bytes for everything, 98304
  // for incoming, 65536 for strangers. With strangers at 65000, another stranger's 1328 bytes
  // would make 66328 and do not fit, while a trusted request of that size may still pass.
  if (u.total + n > kQuonRequestDbMax) return false;
  if (dir != QUON_REQUEST_INCOMING) return true;
  if (u.incoming + n > kQuonRequestIncomingBudget) return false;
  return trusted || u.strangers + n <= kQuonRequestStrangerBudget;
}

// A stranger's entry that may give way: pending (a declined one is the
// user's word and stays its day), not the one being replaced, and not
// already marked.
bool may_give_way(const quon_request_t* r, const quon_request_t* replaced) {
  return r != replaced && !r->giving_way && is_stranger(r) && r->status == QUON_REQUEST_PENDING;
}

// Strangers' entries of network `n` that stay; 0 for no address (a
// newcomer of no address is a network of its own, as is each entry of no
// address, from a file written before addresses were kept).
int crowd(const quon_request_db_t* db, const quon_request_t* replaced, const Network& n) {
  if (n.length == 0) return 0;
  int count = 0;
  for (const quon_request_t* o = db->head; o != nullptr; o = o->next) {
    // Declined entries count towards the crowd although may_give_way spares them, so a network's
    // weight includes entries that cannot be taken from it.
    if (o != replaced && !o->giving_way && is_stranger(o) && in_network(o, n)) ++count;
  }
  return count;
}

// The entry to give way next to a newcomer from network `from`: of the
// network holding the most strangers' entries, its oldest. A stranger
// newcomer takes only from a network holding at least two more than its
// own, so that no network is left with fewer than it would then hold; the
// user's own requests and trusted ones take from any.
quon_request_t* next_to_give_way(const quon_request_db_t* db, const quon_request_t* replaced, const Network& from,
                                 bool trusted) {
  // Counted again on each call because marks set since the last one lower the crowds. The replaced
  // entry is left out, as it is about to become the newcomer itself.
  const int own = crowd(db, replaced, from);
  quon_request_t* chosen = nullptr;
  int chosen_crowd = 0;
  for (quon_request_t* r = db->head; r != nullptr; r = r->next) {
    // Trusted, declined and outgoing entries drop out here, whoever the newcomer is.
    if (!may_give_way(r, replaced)) continue;
    const Network n = network_of(r);
    const int c = n.length == 0 ? 1 : crowd(db, replaced, n);  // a network of its own: itself
    // If the newcomer's network holds 1, a network must hold at least 3 to lose one, and both then
    // hold 2. An entry without an address has a crowd of 1, below the least threshold of 0 + 2, so
    // a stranger cannot displace it; only an outranking request can.
    if (!trusted && c < own + 2) continue;
    // A larger crowd wins first and age only breaks ties. When both are equal the entry nearer the
    // head stays chosen.
    if (chosen == nullptr || c > chosen_crowd || (c == chosen_crowd && r->created < chosen->created)) {
      chosen = r;
      chosen_crowd = c;
    }
  }
  return chosen;
}

void unmark(quon_request_db_t* db) {
  for (quon_request_t* r = db->head; r != nullptr; r = r->next) r->giving_way = 0;
}

// Marks the entries that must give way for a new entry of `n` bytes to
// fit; false (nothing marked) when it cannot fit even then.
bool plan_room(quon_request_db_t* db, const quon_request_t* replaced, std::uint8_t dir, bool trusted,
               const Network& from, std::size_t n) {
  // The user's own outgoing requests rank with trusted incoming ones: both may take from a network
  // of any size.
  const bool outranks = dir != QUON_REQUEST_INCOMING || trusted;
  // Each pass marks one entry, and marked entries are no longer counted or chosen, so the loop
  // ends either with enough room or with no candidate left.
  while (!fits(usage(db, replaced), dir, trusted, n)) {
    quon_request_t* next = next_to_give_way(db, replaced, from, outranks);
    if (next == nullptr) {
      // Marks from earlier passes are undone, so a refused request costs nobody an entry.
      unmark(db);
      return false;
    }
    next->giving_way = 1;
  }
  // The marks are still set on success. The caller must now either remove the marked entries or
  // call unmark, since a mark left behind would hide its entry from later sums.
  return true;
}

// Whether one more incoming entry from requester `ruid` stays within its
// shares: its identity's always, a stranger's address and network too.
// Declined entries count: they stay a day, and a stranger could otherwise
// refill after each one.
bool within_share(const quon_request_db_t* db, const quon_request_t* replaced, const std::uint8_t* ruid,
                  const quon_request_origin_t* origin) {
  // A missing origin is treated as a stranger with no address, so only the share per identity can
  // then refuse it.
  const bool stranger = origin == nullptr || !origin->trusted;
  const std::uint8_t* address = origin != nullptr ? origin->address : nullptr;
  const std::size_t length = address != nullptr ? origin->address_len : 0;
  const Network network = network_of(address, length);
  int by_uid = 0;
  int by_address = 0;
  int by_network = 0;
  for (const quon_request_t* r = db->head; r != nullptr; r = r->next) {
    // A request sent again replaces its earlier entry, so that entry does not count against it.
    if (r == replaced || r->dir != QUON_REQUEST_INCOMING) continue;
    // Counted over all local identities and for trusted entries as well, since the key is the
    // requester's uid alone.
    if (std::memcmp(r->ruid, ruid, 32) == 0) ++by_uid;
    // Trusted entries do not use up the shares of their address or network, so they cannot shut
    // out strangers behind the same address.
    if (!stranger || length == 0 || r->trusted) continue;
    if (same_address(r, address, length)) ++by_address;
    if (in_network(r, network)) ++by_network;
  }
  // The counts exclude the newcomer, hence the strict comparison: with 7 entries held an eighth is
  // let in, with 8 it is refused. For a trusted request the address and network counts stay 0 and
  // pass.
  return by_uid < kQuonRequestsPerUid && by_address < kQuonRequestsPerAddress && by_network < kQuonRequestsPerNetwork;
}

void ignore_reply(rpc_client_req_t*, void*, const std::uint8_t*, std::size_t) {}

// The requester's live connection: a contact-request connection with a
// finished handshake for the request's pair.
quon_connection_t* live_requester(quon_core_t* core, const quon_request_t* r) {
  // Returns a pointer into the core's own connections, or null when the requester is not connected
  // or its handshake is not finished.
  for (quon_connection_t& c : core->connections) {
    if (c.contact_request && c.state == QUON_CONNECTION_CONNECTED && c.protocol_state == kQuonProtocolRunning &&
        std::memcmp(c.luid, r->luid, 32) == 0 && std::memcmp(c.ruid, r->ruid, 32) == 0) {
      return &c;
    }
  }
  return nullptr;
}

// A stranger's pending request gives way: forgotten, and its requester's
// live connection closed, so that the requester asks again later.
void give_way(quon_core_t* core, quon_request_t* r) {
  quon_platform_log("request db: the list is full of strangers' requests; the oldest of the most crowded network "
                    "gives way");
  r->giving_way = 0;
  // The lookup reads the pair from the entry, so the connection is closed before the entry is
  // freed.
  if (quon_connection_t* c = live_requester(core, r)) quon_close_connection(core, c);
  unlink(&core->requests, r);
  free_request(r);
  quon_link_emit_admin_only(core, "contactRequest");
}

// Both directions share this path. Up to the allocations a failure leaves the list as it was, and
// `why` is set ahead of each stage so that an early return already carries its reason. The
// returned entry belongs to the list and is valid until it is removed.
quon_request_t* add_request(quon_core_t* core, std::uint8_t dir, const std::uint8_t* luid, const std::uint8_t* cert,
                            std::size_t cert_len, const std::uint8_t* meta, std::size_t meta_len, int* why,
                            const quon_request_origin_t* origin) {
  int ignored = 0;
  if (why == nullptr) why = &ignored;
  *why = QUON_REQUEST_BAD_CERT;
  if (luid == nullptr || cert == nullptr || cert_len == 0) return nullptr;
  std::size_t doc_len = 0;
  // The document and the uid found in it point into the caller's certificate; nothing is copied
  // yet.
  const std::uint8_t* doc = quon_request_cert_document(cert, cert_len, &doc_len);
  std::size_t uid_len = 0;
  const std::uint8_t* uid = doc != nullptr ? cbor_find_bytes(doc, doc_len, "uid", &uid_len) : nullptr;
  if (uid == nullptr || uid_len != 32) {
    quon_platform_log("request db: cannot parse cert, not storing");
    return nullptr;
  }
  if (dir == QUON_REQUEST_INCOMING) {
    // Nothing is stored that the user could not see and answer.
    quon_identity_t remote;
    // The parsed identity serves only as a test and is destroyed at once. Outgoing requests skip
    // this test.
    if (quon_identity_from_cert_inner(doc, doc_len, &remote) != 0) {
      quon_platform_log("request db: unreadable identity document (a name longer than its field?), not storing");
      return nullptr;
    }
    quon_identity_destroy(&remote);
  }
  std::uint8_t rpubkey[32] = {};
  std::size_t pk_len = 0;
  const std::uint8_t* pk = cbor_find_bytes(doc, doc_len, "signers.0.pubkey", &pk_len);
  // A shorter key is padded with zeros, and a missing one or one over 32 bytes leaves the field
  // all zero, which quon_request_state_changed takes as no key.
  if (pk != nullptr && pk_len <= 32) std::memcpy(rpubkey, pk, pk_len);
  const bool trusted = dir == QUON_REQUEST_INCOMING && origin != nullptr && origin->trusted;
  // An address of a length other than 4 or 16 is stored as no address, which also keeps the copy
  // into source within its 16 bytes.
  const bool has_address = dir == QUON_REQUEST_INCOMING && origin != nullptr && origin->address != nullptr &&
                           (origin->address_len == 4 || origin->address_len == 16);

  // Everything that can fail is done before the stored record changes.
  quon_request_t* r = quon_request_find(core, dir, luid, uid);
  // Keeps the size estimate and the copy in step: without a buffer there is no length to count.
  if (meta == nullptr) meta_len = 0;
  const std::size_t n = entry_bound(cert_len, meta_len);
  // The shares are checked before any room is planned, so a requester over its share cannot push
  // out other entries.
  if (dir == QUON_REQUEST_INCOMING && !within_share(&core->requests, r, uid, origin)) {
    quon_platform_log("request db: requester holds its share of pending requests, refusing one");
    *why = QUON_REQUEST_LIST_FULL;
    return nullptr;
  }
  const Network from = has_address ? network_of(origin->address, origin->address_len) : Network{};
  if (!plan_room(&core->requests, r, dir, trusted, from, n)) {
    quon_platform_log("request db: too many pending %s requests, refusing one",
                      dir == QUON_REQUEST_INCOMING ? "incoming" : "outgoing");
    *why = QUON_REQUEST_LIST_FULL;
    return nullptr;
  }
  *why = QUON_REQUEST_NO_MEMORY;
  bool ok_cert = true;
  bool ok_meta = true;
  std::uint8_t* cert_copy = copy_bytes(cert, cert_len, &ok_cert);
  std::uint8_t* meta_copy = copy_bytes(meta, meta_len, &ok_meta);
  // A new entry is allocated only when none exists for this direction and pair; otherwise the
  // existing one is refilled in place and keeps its position in the list.
  auto* made = r == nullptr ? static_cast<quon_request_t*>(quon_platform_malloc(sizeof(quon_request_t))) : nullptr;
  if (!ok_cert || !ok_meta || (r == nullptr && made == nullptr)) {
    quon_platform_free(cert_copy);
    quon_platform_free(meta_copy);
    quon_platform_free(made);
    // plan_room left its marks set, and nothing has been removed yet, so clearing them restores
    // the list.
    unmark(&core->requests);
    return nullptr;
  }
  // The entries marked above give way.
  for (quon_request_t* o = core->requests.head; o != nullptr;) {
    // give_way frees the entry, so the next one is read first. The entry being replaced was
    // excluded from the marking, so `r` stays valid through this loop.
    quon_request_t* next = o->next;
    if (o->giving_way) give_way(core, o);
    o = next;
  }
  std::uint32_t now = quon_clock_now_unix();
  if (r != nullptr) {
    quon_platform_free(r->cert);
    quon_platform_free(r->meta);
    // A settled outgoing request sent again starts anew.
    if (dir == QUON_REQUEST_OUTGOING && r->status != QUON_REQUEST_PENDING) r->created = now;
  } else {
    r = made;
    std::memset(r, 0, sizeof *r);
    r->created = now;
    std::memcpy(r->luid, luid, 32);
    append(&core->requests, r);
  }
  r->dir = dir;
  r->status = QUON_REQUEST_PENDING;
  // Derived anew because the replacing request may carry a different meta, and a contact request
  // can so become a join or the reverse.
  r->kind = quon_request_meta_is_join(meta, meta_len) ? QUON_REQUEST_JOIN : QUON_REQUEST_CONTACT;
  std::memcpy(r->ruid, uid, 32);
  std::memcpy(r->rpubkey, rpubkey, 32);
  r->cert = cert_copy;
  r->cert_len = static_cast<std::uint32_t>(cert_len);
  r->meta = meta_copy;
  r->meta_len = meta_copy != nullptr ? static_cast<std::uint32_t>(meta_len) : 0;
  r->updated = now;
  r->trusted = trusted ? 1 : 0;
  // The refilled request has not been answered yet, so an earlier notice that the other side holds
  // it no longer applies.
  r->parked = 0;
  r->source_len = has_address ? static_cast<std::uint8_t>(origin->address_len) : 0;
  std::memset(r->source, 0, sizeof r->source);
  if (has_address) std::memcpy(r->source, origin->address, origin->address_len);
  // The result is not checked: the add counts as done once it is in memory, and the next
  // successful write brings the file up to date.
  quon_request_db_write(core);
  *why = QUON_REQUEST_ADDED;
  return r;
}

// Runs every 5 seconds. Expiry goes by age, the time since created, and retries by idle, the time
// since updated, so retrying does not extend a request's life.
void request_timer(quon_core_t* core, void* /*user_data*/) {
  quon_request_db_t* db = &core->requests;
  std::uint32_t now = quon_clock_now_unix();
  bool changed = false;
  quon_request_t* r = db->head;
  while (r != nullptr) {
    // Saved first because unlink clears the entry's links and the entry may be freed below.
    quon_request_t* next = r->next;
    std::uint32_t age = elapsed(now, r->created);
    std::uint32_t idle = elapsed(now, r->updated);
    bool join = r->kind == QUON_REQUEST_JOIN;
    if (r->dir == QUON_REQUEST_OUTGOING && r->status != QUON_REQUEST_PENDING) {
      // Settled: listed for a day, then forgotten.
      if (idle > kQuonSettledForget) {
        unlink(db, r);
        free_request(r);
        changed = true;
      }
    } else if (r->dir == QUON_REQUEST_OUTGOING) {
      // A join created at 1000 still lives at 1600 and expires on the first tick from 1601 on; a
      // contact request gets 604800 seconds instead.
      if (age > (join ? kQuonJoinExpiry : kQuonContactExpiry)) {
        quon_platform_log("request db: outgoing %s request expired", kind_word(r));
        r->status = QUON_REQUEST_EXPIRED;
        // The day a settled request stays listed is counted from updated, so it starts at expiry
        // and not at the last attempt.
        r->updated = now;
        changed = true;
        quon_link_emit_admin_only(core, "contactRequest.rejected");
      } else if (idle >= (join ? kQuonJoinRetry : kQuonContactRetry)) {
        // An attempt that opens a connection sets updated and so waits 20 or 60 seconds for the
        // next one; one that gives up earlier leaves updated alone and is due again on the next
        // tick.
        quon_request_attempt(core, r);
      }
    } else if (r->dir == QUON_REQUEST_INCOMING) {
      std::uint32_t limit = r->status == QUON_REQUEST_DECLINED ? kQuonDeclinedForget : kQuonPendingForget;
      // Both conditions must hold. A request created 20 days ago and declined now is already older
      // than the one-day limit, but its idle time restarts with the decline, so it stays about a
      // day longer.
      if (age > limit && idle > kQuonForgetIdle) {
        unlink(db, r);
        free_request(r);
        changed = true;
      }
    }
    r = next;
  }
  // One write covers all changes of the pass. An attempt alone does not cause one.
  if (changed) quon_request_db_write(core);
}

int db_path(const quon_core_t* core, char* out, std::size_t size) {
  return quon_core_file_path(core, kQuonRequestDbFile, out, size);
}

// One map element of the file's "requests" array.
bool load_request(const cbor_value_t* map, quon_request_t* r) {
  // The caller passes a zeroed entry, so a key that is missing or of the wrong type keeps 0, which
  // reads as incoming, contact and pending. False is returned only when memory runs out.
  cbor_value_t v;
  std::int64_t x = 0;
  std::size_t n = 0;
  if (cbor_reader_map_find(map, "dir", &v) == 0 && cbor_reader_get_long(&v, &x) == 0) r->dir = static_cast<std::uint8_t>(x);
  if (cbor_reader_map_find(map, "kind", &v) == 0 && cbor_reader_get_long(&v, &x) == 0) r->kind = static_cast<std::uint8_t>(x);
  if (cbor_reader_map_find(map, "status", &v) == 0 && cbor_reader_get_long(&v, &x) == 0) {
    r->status = static_cast<std::uint8_t>(x);
  }
  struct {
    const char* key;
    std::uint8_t* out;
  } ids[] = {{"luid", r->luid}, {"ruid", r->ruid}, {"rpubkey", r->rpubkey}};
  for (auto& id : ids) {
    // Longer values are ignored instead of cut, as a cut uid would name someone else. Shorter ones
    // keep zeros at the end.
    if (cbor_reader_map_find(map, id.key, &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BYTES &&
        cbor_reader_get_binary_len(&v, &n) == 0 && n <= 32) {
      cbor_reader_get_binary(&v, id.out, 32, nullptr);
    }
  }
  struct {
    const char* key;
    std::uint8_t** out;
    std::uint32_t* len;
  } blobs[] = {{"cert", &r->cert, &r->cert_len}, {"meta", &r->meta, &r->meta_len}};
  for (auto& b : blobs) {
    if (cbor_reader_map_find(map, b.key, &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES) continue;
    const std::uint8_t* p = cbor_reader_get_binary_ptr(&v, &n);
    if (p == nullptr || n == 0) continue;
    bool ok = true;
    *b.out = copy_bytes(p, n, &ok);
    // The first blob may already be attached to the entry; the caller frees the entry together
    // with it.
    if (!ok) return false;
    *b.len = static_cast<std::uint32_t>(n);
  }
  if (cbor_reader_map_find(map, "created", &v) == 0 && cbor_reader_get_long(&v, &x) == 0) {
    r->created = static_cast<std::uint32_t>(x);
  }
  if (cbor_reader_map_find(map, "updated", &v) == 0 && cbor_reader_get_long(&v, &x) == 0) {
    r->updated = static_cast<std::uint32_t>(x);
  }
  // Written since requesters were counted by where they came from: files
  // from before load with no address and no answer.
  if (cbor_reader_map_find(map, "source", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BYTES &&
      cbor_reader_get_binary_len(&v, &n) == 0 && (n == 4 || n == 16)) {
    cbor_reader_get_binary(&v, r->source, sizeof r->source, nullptr);
    r->source_len = static_cast<std::uint8_t>(n);
  }
  std::uint8_t flag = 0;
  if (cbor_reader_map_find(map, "parked", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) r->parked = flag;
  return true;
}

int load_file(quon_core_t* core) {
  char path[kQuonDirSize + 64];
  if (db_path(core, path, sizeof path) != 0) return 0;
  quon_fs_remove_staging(path);
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  int rc = quon_fs_read_all(path, kQuonRequestDbMax, &buf, &size, nullptr);
  // A missing or empty file is a normal start, so writes stay allowed and the next one creates the
  // file.
  if (rc == QUON_FS_READ_MISSING || (rc == QUON_FS_READ_OK && buf == nullptr)) return 0;
  if (rc == QUON_FS_READ_TOO_BIG) {
    // Ignored as ever; kept aside so that the next write does not drop it.
    quon_fs_move_aside(path, "request db");
    return 0;
  }
  if (rc != QUON_FS_READ_OK) {
    // Not read: left in place and never written over.
    quon_platform_log("request db: could not read %s; it is kept as it is", path);
    core->requests.file_blocked = 1;
    return 0;
  }
  int loaded = 0;
  cbor_reader_t reader;
  cbor_value_t list;
  cbor_value_t it;
  // The first item has to span the file exactly: a 900-byte item in a 1000-byte file is refused,
  // as is one that runs past the end.
  if (cbor_data_size(buf, size) != size || cbor_reader_init(&reader, buf, size) != 0 ||
      cbor_reader_type(&reader.value) != CBOR_TYPE_MAP) {
    // A file cut short, or one whose first item ends before the file does,
    // would load partly: keep it aside whole instead.
    quon_platform_free(buf);
    quon_platform_log("request db: invalid file format");
    // If the file cannot be moved it is still in place, so writes are blocked to keep the next one
    // from replacing it.
    if (quon_fs_move_aside(path, "request db") != 0) core->requests.file_blocked = 1;
    return 0;
  }
  if (cbor_reader_find(&reader, buf, size, "requests", &list) == 0 && cbor_reader_type(&list) == CBOR_TYPE_ARRAY &&
      cbor_reader_enter_array(&list, &it) == 0) {
    while (!cbor_reader_at_end(&it)) {
      if (cbor_reader_type(&it) == CBOR_TYPE_MAP) {
        auto* r = static_cast<quon_request_t*>(quon_platform_malloc(sizeof(quon_request_t)));
        if (r == nullptr) break;
        std::memset(r, 0, sizeof *r);
        if (!load_request(&it, r)) {
          free_request(r);
          break;
        }
        // Appending in file order keeps the insertion order across restarts.
        append(&core->requests, r);
        ++loaded;
      }
      if (cbor_reader_advance(&it) != 0) break;
    }
  }
  // The list and its iterator point into this buffer, so it is freed only after the loop; the
  // entries hold copies of their blobs.
  quon_platform_free(buf);
  return loaded;
}

}  // namespace

// Nothing is allocated: the result points into `cert` and lives as long as it does. When null is
// returned for an overlong "data", doc_len is not set, so callers must test the pointer first.
const std::uint8_t* quon_request_cert_document(const std::uint8_t* cert, std::size_t cert_len, std::size_t* doc_len) {
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t data;
  if (cert != nullptr && cbor_reader_find(&reader, cert, cert_len, "", &top) == 0 &&
      cbor_reader_type(&top) == CBOR_TYPE_MAP && cbor_reader_map_find(&top, "data", &data) == 0 &&
      cbor_reader_type(&data) == CBOR_TYPE_BYTES) {
    std::size_t n = 0;
    const std::uint8_t* p = cbor_reader_get_binary_ptr(&data, &n);
    if (p == nullptr || n > kQuonRequestMaxDocument) return nullptr;
    *doc_len = n;
    return p;
  }
  *doc_len = cert_len;
  return cert;
}

int quon_request_meta_is_join(const std::uint8_t* meta, std::size_t length) {
  if (meta == nullptr || length == 0) return 0;
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t type;
  if (cbor_reader_find(&reader, meta, length, "", &top) != 0 || cbor_reader_type(&top) != CBOR_TYPE_MAP ||
      cbor_reader_map_find(&top, "type", &type) != 0 || cbor_reader_type(&type) != CBOR_TYPE_TEXT) {
    return 0;
  }
  char text[32];
  std::size_t n = 0;
  if (cbor_reader_get_string(&type, text, sizeof text - 1, &n) != 0) return 0;
  // The length check makes the match exact: a type that merely begins with these 13 characters is
  // not a join.
  return n == 13 && std::memcmp(text, "join-identity", 13) == 0 ? 1 : 0;
}

// May be called again: the old list is freed and the file read anew, while a timer that already
// runs is kept instead of starting a second one.
int quon_request_db_init(quon_core_t* core) {
  quon_request_db_free(core);
  // Cleared before loading, because load_file sets it again if the file has to be left alone.
  core->requests.file_blocked = 0;
  int loaded = load_file(core);
  if (loaded >= 1) quon_platform_log("request db: loaded %d pending/outgoing request(s)", loaded);
  if (core->requests.timer == nullptr) {
    core->requests.timer = quon_core_time_set_interval(core, request_timer, nullptr, kQuonRequestTimerPeriod);
  }
  return loaded;
}

// Entries are freed without unlinking since the whole list goes, and the head is reset so that a
// second call does nothing. The timer and the file_blocked flag are not touched.
void quon_request_db_free(quon_core_t* core) {
  quon_request_t* r = core->requests.head;
  while (r != nullptr) {
    quon_request_t* next = r->next;
    free_request(r);
    r = next;
  }
  core->requests.head = nullptr;
}

int quon_request_db_write(quon_core_t* core) {
  if (core->requests.file_blocked) {
    quon_platform_log("request db: not written, the file on disk was not loaded and is kept as it is");
    return -1;
  }
  char path[kQuonDirSize + 64];
  if (db_path(core, path, sizeof path) != 0) return -1;
  // The buffer has the same size as the limit load_file reads with, so a file written here is not
  // too big to load again. The room checks in add_request keep the list within it.
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonRequestDbMax));
  if (buf == nullptr) return -1;
  cbor_writer_t w;
  cbor_writer_init(&w, buf, kQuonRequestDbMax);
  cbor_append_int(&w, "version", 1);
  cbor_append_start_array(&w, "requests");
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
    cbor_append_start_object_elem(&w);
    cbor_append_int(&w, "dir", r->dir);
    cbor_append_int(&w, "kind", r->kind);
    cbor_append_int(&w, "status", r->status);
    cbor_append_binary(&w, "luid", r->luid, 32);
    cbor_append_binary(&w, "ruid", r->ruid, 32);
    cbor_append_binary(&w, "rpubkey", r->rpubkey, 32);
    // Empty blobs are left out, which load_request turns back into a null pointer and length 0.
    if (r->cert_len > 0) cbor_append_binary(&w, "cert", r->cert, r->cert_len);
    if (r->meta_len > 0) cbor_append_binary(&w, "meta", r->meta, r->meta_len);
    cbor_append_long(&w, "created", r->created);
    cbor_append_long(&w, "updated", r->updated);
    if (r->source_len != 0) cbor_append_binary(&w, "source", r->source, r->source_len);
    if (r->parked) cbor_append_bool(&w, "parked", true);
    cbor_append_finish_object(&w);
  }
  cbor_append_finish_array(&w);
  std::size_t n = cbor_writer_finish(&w);
  int result = 0;
  if (n == 0) {
    quon_platform_log("request db: encode failed");
    result = -1;
  } else if (quon_fs_replace(path, buf, n, nullptr) != QUON_FS_REPLACE_OK) {
    // The list in memory stays authoritative until the next write.
    quon_platform_log("request db: could not replace %s", path);
    result = -1;
  }
  quon_platform_free(buf);
  return result;
}

// The direction is part of the key, so the same pair can have one incoming and one outgoing
// request at once. Both ids must be 32 bytes long.
quon_request_t* quon_request_find(quon_core_t* core, std::uint8_t dir, const std::uint8_t* luid,
                                  const std::uint8_t* ruid) {
  if (luid == nullptr || ruid == nullptr) return nullptr;
  for (quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
    if (r->dir == dir && std::memcmp(r->luid, luid, 32) == 0 && std::memcmp(r->ruid, ruid, 32) == 0) return r;
  }
  return nullptr;
}

quon_request_t* quon_request_add_incoming(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* cert,
                                          std::size_t cert_len, const std::uint8_t* meta, std::size_t meta_len,
                                          int* why, const quon_request_origin_t* origin) {
  return add_request(core, QUON_REQUEST_INCOMING, luid, cert, cert_len, meta, meta_len, why, origin);
}

quon_request_t* quon_request_add_outgoing(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* cert,
                                          std::size_t cert_len, const std::uint8_t* meta, std::size_t meta_len,
                                          int* why) {
  // Outgoing requests have no origin: the shares and the stranger budget apply to incoming ones
  // only.
  return add_request(core, QUON_REQUEST_OUTGOING, luid, cert, cert_len, meta, meta_len, why, nullptr);
}

// The pointer is dead after this call, and a walk over the list must have saved next before it.
void quon_request_remove(quon_core_t* core, quon_request_t* request) {
  if (request == nullptr) return;
  unlink(&core->requests, request);
  free_request(request);
  quon_request_db_write(core);
}

void quon_request_outgoing_answered(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                    std::uint8_t status) {
  quon_request_t* r = quon_request_find(core, QUON_REQUEST_OUTGOING, luid, ruid);
  // The first settling answer stands; a late one for a request that is declined, rejected or
  // expired changes nothing.
  if (r == nullptr || r->status != QUON_REQUEST_PENDING) return;
  if (status == QUON_REQUEST_PENDING) {
    // A repeated notice that the request is held neither moves updated nor writes the file.
    if (r->parked) return;
    // The status stays pending, so a parked request is still retried and still expires by its age.
    r->parked = 1;
  } else {
    r->status = status;
  }
  // For a settling answer this starts the day the request stays listed; for a parked one it puts
  // off the next retry.
  r->updated = quon_clock_now_unix();
  quon_request_db_write(core);
}

// Both directions are removed, and requesters are not told. The file is written once at the end,
// and only if something went.
int quon_request_remove_identity(quon_core_t* core, const std::uint8_t* uid) {
  int removed = 0;
  quon_request_t* r = core->requests.head;
  while (r != nullptr) {
    quon_request_t* next = r->next;
    if (std::memcmp(r->luid, uid, 32) == 0 || std::memcmp(r->ruid, uid, 32) == 0) {
      unlink(&core->requests, r);
      free_request(r);
      ++removed;
    }
    r = next;
  }
  if (removed > 0) quon_request_db_write(core);
  return removed;
}

void quon_request_state_changed(quon_core_t* core, const std::uint8_t* luid) {
  static const std::uint8_t kZero[32] = {};
  // May be null when the identity is not found; the join branch below then satisfies nothing.
  const quon_identity_t* id = quon_identity_find(core, luid);
  int removed = 0;
  quon_request_t* r = core->requests.head;
  while (r != nullptr) {
    quon_request_t* next = r->next;
    if (r->dir == QUON_REQUEST_INCOMING && r->status == QUON_REQUEST_PENDING && std::memcmp(r->luid, luid, 32) == 0) {
      bool satisfied = false;
      if (r->kind == QUON_REQUEST_JOIN) {
        // An all-zero key means the requester's document had none, and comparing it could match a
        // signer slot that is also zero.
        if (id != nullptr && std::memcmp(r->rpubkey, kZero, 32) != 0) {
          // The second bound keeps the index inside the array whatever num_signers says.
          for (int i = 0; i < id->num_signers && i < kQuonMaxSigners; ++i) {
            if (std::memcmp(id->signers[i].pubkey, r->rpubkey, 32) == 0) satisfied = true;
          }
        }
      } else {
        satisfied = quon_identity_is_contact(core, luid, r->ruid);
      }
      if (satisfied) {
        quon_platform_log("request db: pending %s request satisfied — answering", kind_word(r));
        // The push reads the pair from the entry to find the connection, so it comes before the
        // entry is unlinked and freed.
        quon_request_push_result(core, r, 1);
        unlink(&core->requests, r);
        free_request(r);
        ++removed;
      }
    }
    r = next;
  }
  if (removed > 0) {
    quon_request_db_write(core);
    quon_link_emit_admin_only(core, "contactRequest");
  }
}

// The entry is kept as declined, not removed; the timer forgets it later. Until then it still
// counts towards the requester's shares.
int quon_request_decline(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  quon_request_t* r = quon_request_find(core, QUON_REQUEST_INCOMING, luid, ruid);
  if (r == nullptr || r->status != QUON_REQUEST_PENDING) return 0;
  r->status = QUON_REQUEST_DECLINED;
  // Starts the idle time the timer waits out, so the decline stays listed for a day even if the
  // request is old.
  r->updated = quon_clock_now_unix();
  quon_request_push_result(core, r, 0);
  quon_request_db_write(core);
  quon_link_emit_admin_only(core, "contactRequest");
  return 1;
}

void quon_request_attempt(quon_core_t* core, quon_request_t* request) {
  if (request == nullptr || request->dir != QUON_REQUEST_OUTGOING || request->status != QUON_REQUEST_PENDING) return;
  // A connection for the pair that is being made or is already up blocks a second one. This return
  // leaves updated alone, so the next tick checks again.
  for (const quon_connection_t& c : core->connections) {
    if (c.contact_request && (c.state == QUON_CONNECTION_MAKING || c.state == QUON_CONNECTION_CONNECTED) &&
        std::memcmp(c.luid, request->luid, 32) == 0 && std::memcmp(c.ruid, request->ruid, 32) == 0) {
      return;  // the outcome will arrive on it
    }
  }
  std::size_t data_len = 0;
  const std::uint8_t* data = cbor_find_bytes(request->cert, request->cert_len, "data", &data_len);
  if (data == nullptr || data_len > kQuonRequestMaxDocument) return;
  cbor_reader_t reader;
  cbor_value_t v;
  // One byte more than the longest transport accepted, for the terminator set below; the log line
  // prints it as a C string.
  char transport[kQuonRequestMaxTransport + 1];
  std::size_t transport_len = 0;
  if (cbor_reader_find(&reader, data, data_len, "hosts.0.transports.0", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, transport, kQuonRequestMaxTransport, &transport_len) != 0) {
    return;
  }
  transport[transport_len] = '\0';

  quon_connection_t* c = quon_connection_init(core, request->luid, request->ruid);
  if (c == nullptr) return;
  c->contact_request = 1;
  quon_platform_free(c->request_meta);
  c->request_meta = nullptr;
  c->request_meta_length = 0;
  if (request->meta_len > 0) {
    bool ok = true;
    // The connection gets its own copy, so the request can be removed while the connection is
    // still in use.
    c->request_meta = copy_bytes(request->meta, request->meta_len, &ok);
    if (!ok) {
      // From here on each failure has to close the connection made above, or it would stay behind
      // unopened.
      quon_close_connection(core, c);
      return;
    }
    c->request_meta_length = request->meta_len;
  }
  std::uint8_t ip[4] = {};
  std::uint16_t port = 0;
  if (quon_parse_transport_ip_port(transport, transport_len, ip, &port) != 0) {
    quon_close_connection(core, c);
    return;
  }
  // Set only once the address has parsed and the connection is about to open, which starts the
  // wait for the next retry.
  request->updated = quon_clock_now_unix();
  quon_platform_log("request db: retrying %s request via %s", kind_word(request), transport);
  quon_open_connection(core, c, ip, port, 0);
}

// Has no result to report: callers carry on with the entry whether or not the outcome went out.
// Without a live connection it only logs.
void quon_request_push_result(quon_core_t* core, quon_request_t* request, int accepted) {
  quon_connection_t* c = live_requester(core, request);
  if (c == nullptr) {
    quon_platform_log("request db: no live requester connection — outcome delivered on next poll");
    return;
  }
  quon_platform_log("request db: pushing %s result on live connection", accepted ? "accepted" : "declined");
  std::uint8_t args[kQuonCertArgsSize];
  std::size_t n = 0;
  if (accepted) {
    // Writes the arguments for an accepted request into the local buffer; 0 means they could not
    // be built, and then nothing is sent and the connection stays open.
    n = quon_contact_cert_args(core, request->luid, nullptr, 0, args, sizeof args);
    if (n == 0) {
      quon_platform_log("request db: could not build cert for result push");
      return;
    }
  } else {
    cbor_writer_t w;
    cbor_writer_init_value(&w, args, sizeof args);
    // The decline is sent as an array holding a single map with its status.
    cbor_write_array_begin(&w);
    cbor_append_start_object_elem(&w);
    cbor_append_string(&w, "status", "declined");
    cbor_append_finish_object(&w);
    n = cbor_writer_finish(&w);
  }
  if (n > 0) rpc_client_request(&c->rpc, "contactRequestResult", args, n, ignore_reply, nullptr);
  quon_close_connection(core, c);
}

}  // namespace quon
