/*
 * Broadcasts signed announcements of the local identities over UDP and turns those heard from
 * other hosts into table entries and direct connections. To send, an announcement is filled from
 * the identity, encoded and signed, then sent from a socket opened for that one datagram. To
 * receive, a datagram is read from the listening socket, parsed and verified, matched against the
 * known signers, recorded in core->nearby and at last considered for dialling; a refusal at one
 * stage ends the path there. The table entry found or filled while recording is handed on, because
 * it also holds the time of the next permitted dial. quon_nearby_init must run before the timer
 * and the announce actions exist, while the listening socket is set up separately.
 */
#include "core/discovery/lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/base/cbor.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/base/text.h"
#include "core/state/identity.h"
#include "core/base/address.h"
#include "core/base/clock.h"
#include "core/base/nonblocking.h"
#include "core/links/links.h"
#include "core/links/network.h"

namespace quon {

namespace {

// What the signature covers ahead of the map, so that no other signed
// message of an identity's signer can pass for an announcement.
constexpr char kSignedPrefix[] = "nearby";
// sizeof counts the closing NUL, which is not signed: 7 - 1 = 6 bytes. Writer and reader both use
// this length, so a change here breaks every signature between hosts that differ in it.
constexpr std::size_t kSignedPrefixLength = sizeof kSignedPrefix - 1;

// Refusals come from whoever can reach the LAN: the first few of them are
// logged, then every 100th.
std::uint32_t g_refusals = 0;

void log_refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_refusal(const char* format, ...) {
  ++g_refusals;
  // The counter has already been raised, so refusals 1 to 20 are logged, 21 to 99 are silent, and
  // 100, 200 and so on are logged again.
  if (g_refusals > 20 && g_refusals % 100 != 0) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  quon_platform_log("%s", text);
}

// Returns the refused outcome itself, so that a check can store its text and leave in one
// statement.
int refuse(char* why, std::size_t size, const char* text) {
  std::snprintf(why, size, "%s", text);
  return QUON_NEARBY_REFUSED;
}

// The map's fields, in the order the checks name them; a refusal text or
// null.
const char* read_fields(const std::uint8_t* map, std::size_t length, quon_nearby_announcement_t* out) {
  cbor_reader_t r;
  cbor_value_t top;
  // When the bytes are not a map, is_map stays false, every lookup below fails, and the first
  // required field yields the refusal.
  const bool is_map = cbor_reader_init(&r, map, length) == 0 && cbor_reader_find(&r, map, length, "", &top) == 0 &&
                      cbor_reader_type(&top) == CBOR_TYPE_MAP;
  cbor_value_t v;
  // All lookups share `v`: a value must be read before the next call of field() replaces it.
  auto field = [&](const char* key) { return is_map && cbor_reader_map_find(&top, key, &v) == 0; };

  // signerId is preferred, and quid is tried when signerId is missing or is not exactly 32 bytes.
  // Whichever is taken is later compared with the hash of the public key.
  if (!field("signerId") || !cbor_read_bytes_exact(&v, out->signer_id, 32)) {
    if (!field("quid") || !cbor_read_bytes_exact(&v, out->signer_id, 32)) {
      return "Malformed nearby message (no signerId or quid)";
    }
  }
  // Without a usable uid the signer id stands in for it, so out->uid is filled in either case.
  if (!field("uid") || !cbor_read_bytes_exact(&v, out->uid, 32)) std::memcpy(out->uid, out->signer_id, 32);
  if (!field("qhid") || !cbor_read_bytes_exact(&v, out->host_id, 32)) return "Malformed nearby message (no qhid)";
  if (!field("pubkey") || !cbor_read_bytes_exact(&v, out->pubkey, 32)) return "Malformed nearby message (no pubkey)";
  if (!field("name") || !cbor_read_text_field(&v, out->name, sizeof out->name)) {
    return "Malformed nearby message (no name)";
  }
  // An optional field: if it is absent or not a boolean, claim keeps the zero the caller set
  // before parsing.
  if (field("claim") && cbor_reader_type(&v) == CBOR_TYPE_BOOL) cbor_reader_get_bool(&v, &out->claim);
  cbor_value_t product;
  // Product text that cannot be read into the buffer is dropped and does not cost the
  // announcement; the first byte is cleared so that nothing of a failed read is left to be used.
  if (field("meta") && cbor_reader_type(&v) == CBOR_TYPE_MAP && cbor_reader_map_find(&v, "product", &product) == 0 &&
      !cbor_read_text_field(&product, out->product, sizeof out->product)) {
    out->product[0] = '\0';
  }
  cbor_value_t first;
  // An empty array is refused just like a missing one. Only the first element is looked at, and it
  // must be text that fits out->transport.
  if (!field("transports") || cbor_reader_type(&v) != CBOR_TYPE_ARRAY || cbor_reader_enter_array(&v, &first) != 0 ||
      cbor_reader_at_end(&first) || !cbor_read_text_field(&first, out->transport, sizeof out->transport)) {
    return "No transport in nearby discovery message";
  }
  std::int64_t ts = -1;
  // Negative times are turned away before the cast to unsigned, which would make -1 a date in the
  // far future.
  if (!field("ts") || cbor_reader_type(&v) != CBOR_TYPE_INTEGER || cbor_reader_get_long(&v, &ts) != 0 || ts < 0) {
    return "Malformed nearby message (no ts)";
  }
  out->ts = static_cast<std::uint64_t>(ts);
  return nullptr;
}

// ---- the table -------------------------------------------------------------------

enum class Recorded { kEntry, kNoRoom, kRefused };

bool same_address(const quon_nearby_entry_t& e, const std::uint8_t ip[4], std::uint16_t port) {
  return std::memcmp(e.ipv4, ip, 4) == 0 && e.port == port;
}

// Clears expired LAN entries met on the way, then refreshes the entry of
// the announcing host or fills a free one. `*entry` is the host's entry
// when there is one.
Recorded record(quon_core_t* core, const quon_nearby_announcement_t& a, const std::uint8_t ip[4], std::uint16_t port,
                quon_nearby_entry_t** entry) {
  // One reading of the clock serves both expiry and renewal, so an entry renewed in this call is
  // stamped with the same second the others were judged by.
  const std::uint32_t now = core->seconds;
  quon_nearby_entry_t* free_entry = nullptr;
  int candidates = 0;                         // the host's entries under other keys
  quon_nearby_entry_t* stalest = nullptr;     // the one of them heard longest ago
  Recorded result = Recorded::kNoRoom;
  bool changed = false;
  *entry = nullptr;
  for (quon_nearby_entry_t& e : core->nearby) {
    // An entry last heard at second 100 is kept at 130 and cleared at 131. Entries of another kind
    // do not expire here.
    if (e.in_use && e.kind == QUON_NEARBY_LOCAL && now - e.last_seen >= kQuonNearbyExpiry) {
      quon_nearby_entry_release(&e);
      changed = true;
    }
    // Covers slots that were already free and those cleared just above. The search goes on, since
    // the host's own entry may come later in the table; the last free slot met is the one
    // remembered.
    if (!e.in_use) {
      free_entry = &e;
      continue;
    }
    // An entry belongs to one identity on one host: the same uid on a second device gets an entry
    // of its own.
    if (std::memcmp(e.uid, a.uid, 32) != 0 || std::memcmp(e.host_id, a.host_id, 32) != 0) continue;
    if (e.kind == QUON_NEARBY_LOCAL && std::memcmp(e.signer_id, a.signer_id, 32) != 0) {
      // Another signer announces the host. A signer the identity's record
      // lists wins over one it does not; between keys nothing proves, the
      // first heard must not lock the others out, so each is kept as a
      // candidate of its own until a connection tells them apart or it
      // expires.
      const bool held_known = quon_identity_get_signer(core, e.uid, e.signer_id) != nullptr;
      // Three outcomes follow: held known and new unknown refuses the newcomer; both known or both
      // unknown keeps them side by side; only the new one known lets it take over this entry.
      const bool new_known = quon_identity_get_signer(core, a.uid, a.signer_id) != nullptr;
      if (held_known && !new_known) {
        log_refusal("nearby: '%s' announces a host another signer holds — ignoring", quon_shown(a.name).text);
        result = Recorded::kRefused;
        break;
      }
      if (!new_known || held_known) {
        ++candidates;
        // The strict comparison keeps the earlier table entry when two were heard in the same
        // second.
        if (stalest == nullptr || e.last_seen < stalest->last_seen) stalest = &e;
        continue;
      }
      std::memcpy(e.signer_id, a.signer_id, 32);
      std::memcpy(e.pubkey, a.pubkey, 32);
      // The stored time came from the former signer. Left in place, a later clock on that side
      // would make the new signer's announcement look like an old one just below.
      e.announced = 0;
      changed = true;
    }
    // Equal times pass, because ts counts whole seconds and a host may announce twice within one.
    // With 1000 stored, 999 is refused and 1000 accepted.
    if (a.ts < e.announced) {
      log_refusal("nearby: '%s' repeats an older announcement — ignoring", quon_shown(a.name).text);
      result = Recorded::kRefused;
      break;
    }
    // Renewing the two times does not count as a change; otherwise the admin event would go out at
    // every announcement of every host.
    e.last_seen = now;
    e.announced = a.ts;
    if (std::strcmp(e.name, a.name) != 0) {
      // Copies the full size of the entry's array, so the announcement's name buffer must be at
      // least as large as the entry's.
      std::memcpy(e.name, a.name, sizeof e.name);
      changed = true;
    }
    if (e.claim != a.claim) {
      e.claim = a.claim;
      changed = true;
    }
    if (!same_address(e, ip, port)) {
      std::memcpy(e.ipv4, ip, 4);
      e.port = port;
      changed = true;
    }
    *entry = &e;
    result = Recorded::kEntry;
    break;
  }
  // Reached when no entry matched this signer. With four entries of the host under other keys, a
  // fifth key replaces the stalest. `stalest` is set whenever candidates is above zero, so it is
  // not null here.
  if (result == Recorded::kNoRoom && candidates >= kQuonNearbyHostCandidates) {
    // Keys cost nothing to make: one host may not fill the table. Refusing
    // the newcomer would lock its owner out again; the key heard longest
    // ago makes way, and its owner, if it is one, is heard again at its
    // next announcement.
    log_refusal("nearby: '%s' announces a host under too many keys — dropping the one heard longest ago",
                quon_shown(a.name).text);
    quon_nearby_entry_release(stalest);
    changed = true;
    // Takes precedence over another free slot found in the loop; the slot just released is reused
    // and the host still holds four entries.
    free_entry = stalest;
  }
  // If no slot is free either, the result stays kNoRoom and `*entry` stays null. The caller may
  // still dial the host then.
  if (result == Recorded::kNoRoom && free_entry != nullptr) {
    quon_nearby_entry_t& e = *free_entry;
    e.in_use = 1;
    e.kind = QUON_NEARBY_LOCAL;
    e.last_seen = now;
    std::memcpy(e.uid, a.uid, 32);
    std::memcpy(e.signer_id, a.signer_id, 32);
    std::memcpy(e.host_id, a.host_id, 32);
    std::memcpy(e.pubkey, a.pubkey, 32);
    std::memcpy(e.name, a.name, sizeof e.name);
    // The entry gets its own copy of the text, or null when no product was announced. This is set
    // when a slot is filled; a later refresh does not touch it.
    e.class_text = a.product[0] != '\0' ? quon_platform_strdup(a.product) : nullptr;
    e.claim = a.claim;
    std::memcpy(e.ipv4, ip, 4);
    e.port = port;
    e.announced = a.ts;
    // Zero lies in the past for the seconds counter, so the new host may be dialled at once.
    e.next_dial = 0;
    *entry = &e;
    result = Recorded::kEntry;
    changed = true;
  }
  // One event covers the whole call, after all changes are in place. It also goes out when the
  // announcement was refused but expired entries were cleared on the way.
  if (changed) quon_link_emit_admin_only(core, "nearby");
  return result;
}

// ---- connecting ----------------------------------------------------------------------

bool is_local(quon_core_t* core, const std::uint8_t* uid) { return quon_identity_get_local_signer(core, uid) != nullptr; }

// The local identity that talks to `ruid`: the first that has it as a
// contact, else `ruid` itself when it is local (another device of one's own).
bool local_side(quon_core_t* core, const std::uint8_t* ruid, std::uint8_t luid[32]) {
  // Index order decides when several local identities have `ruid` as a contact. Being a contact is
  // tried before the own-device case, so `luid` equals `ruid` only if no local identity lists it.
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    if (is_local(core, e->identity.uid) && quon_identity_is_contact(core, e->identity.uid, ruid)) {
      std::memcpy(luid, e->identity.uid, 32);
      return true;
    }
  }
  if (!is_local(core, ruid)) return false;
  std::memcpy(luid, ruid, 32);
  return true;
}

// Whether a dial between the two identities is under way, to any host.
bool pair_in_making(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  for (const quon_connection_t& c : core->connections) {
    // A connection made for a contact request does not count, so it does not hold back the dial of
    // an announced host.
    if (c.state == QUON_CONNECTION_MAKING && !c.contact_request && std::memcmp(c.luid, luid, 32) == 0 &&
        std::memcmp(c.ruid, ruid, 32) == 0) {
      return true;
    }
  }
  return false;
}

// Dials the announcing host if its signer is on record, a local identity has business with it, and
// no equal or better connection exists. The checks that can say no come before the dial time is
// moved, so an announcement turned away by them does not use up the interval.
void connect_announced(quon_core_t* core, const quon_nearby_announcement_t& a, const std::uint8_t ip[4],
                       std::uint16_t port, quon_nearby_entry_t* entry) {
  if (!quon_identity_exists(core, a.uid) || quon_identity_get_signer(core, a.uid, a.signer_id) == nullptr) return;
  std::uint8_t luid[32];
  if (!local_side(core, a.uid, luid)) return;
  // No connection to this very host lets the dial go ahead, as does one in a state not named
  // below.
  if (quon_connection_t* c = quon_core_lookup_ctx_by_luid_ruid_rhid(core, luid, a.uid, a.host_id); c != nullptr) {
    if (c->state == QUON_CONNECTION_MAKING) return;
    if (c->state == QUON_CONNECTION_CONNECTED && !c->via_relay) return;
    if (c->state == QUON_CONNECTION_CLOSING) {
      quon_platform_log("nearby: Unexpected context state");
      return;
    }
    // Connected through a relay: a direct connection is better.
  }
  if (pair_in_making(core, luid, a.uid)) return;
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  // A broadcast can be heard by the host that sent it, and another core may share the host id;
  // neither is dialled.
  if (std::memcmp(host_id, a.host_id, 32) == 0) return;
  // Without a port the host named no address to reach it at.
  if (port == 0) return;
  if (entry != nullptr) {
    // After a dial at second 100, an announcement at 105 is passed over and one at 110 dials
    // again. The time is moved before the connection is created, so a failed attempt waits as
    // well. Without a table entry there is no such limit.
    if (core->seconds < entry->next_dial) return;
    entry->next_dial = core->seconds + kQuonNearbyDialInterval;
  }
  quon_connection_t* c = quon_connection_init(core, luid, a.uid);
  if (c == nullptr) return;
  // quon_open_connection is given only the address and port, so the signer and host expected at
  // the other end must be on the connection before the call.
  std::memcpy(c->remote_signer_id, a.signer_id, 32);
  std::memcpy(c->rhid, a.host_id, 32);
  quon_open_connection(core, c, ip, port, 0);
}

// ---- announcing ------------------------------------------------------------------------


void announce_link(quon_core_t* core, const std::uint8_t* uid) { quon_nearby_announce_uid(core, uid); }

// The limit on identities holds for the timer and for the installed announce-all action alike;
// with 11 local identities neither announces any. Announcing a single uid is not bound by it.
void announce_all_link(quon_core_t* core) {
  if (quon_identity_local_count(core) > kQuonNearbyMaxIdentities) return;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    if (is_local(core, e->identity.uid)) quon_nearby_announce(core, e->identity.uid);
  }
}

// The flag is checked again when sending; checking it here spares building and signing
// announcements that would not go out.
void announce_timer(quon_core_t* core, void*) {
  if (core->advertise == 1) announce_all_link(core);
}

}  // namespace

// The address other hosts reach this one at: the first IPv4 address of an
// interface that is up and is not the loopback.
bool quon_lan_interface_address(std::uint8_t out[4]) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr, so that test must
    // come before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, 4);
    // The loop ends through the flag and not by a return, so that the list is still freed.
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

// Builds the map directly behind the signed prefix, so the bytes to sign lie in one run, then
// copies only the map to the datagram. The prefix itself is not sent; the reader puts it back
// before verifying.
std::size_t quon_nearby_announcement_make(const quon_nearby_announcement_t* a, const std::uint8_t private_key[64],
                                          std::uint8_t* out, std::size_t size) {
  std::uint8_t signer_id[32];
  // The second half of the 64-byte key is the public key. Taking the id from it, and not from `a`,
  // keeps signerId, pubkey and the signature in agreement.
  quon_identity_compute_signer_id(private_key + 32, signer_id);
  char name[sizeof a->name];
  // The precision bounds how far the source is read: at most 47 bytes of the name, even if the
  // array has no closing NUL.
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), a->name);
  char transport[sizeof a->transport];
  std::snprintf(transport, sizeof transport, "%.*s", static_cast<int>(sizeof transport - 1), a->transport);

  std::uint8_t message[kSignedPrefixLength + kQuonNearbyMapMax];
  std::memcpy(message, kSignedPrefix, kSignedPrefixLength);
  std::uint8_t* map = message + kSignedPrefixLength;
  cbor_writer_t w;
  cbor_writer_init(&w, map, kQuonNearbyMapMax);
  cbor_append_string(&w, "name", name);
  cbor_append_binary(&w, "uid", a->uid, 32);
  cbor_append_binary(&w, "signerId", signer_id, 32);
  cbor_append_binary(&w, "quid", signer_id, 32);
  cbor_append_binary(&w, "qhid", a->host_id, 32);
  cbor_append_binary(&w, "pubkey", private_key + 32, 32);
  cbor_append_start_array(&w, "transports");
  // With no transport the array is still written, but empty.
  if (transport[0] != '\0') cbor_append_string_elem(&w, transport);
  cbor_append_finish_array(&w);
  if (a->claim) cbor_append_bool(&w, "claim", true);
  cbor_append_long(&w, "ts", static_cast<std::int64_t>(a->ts));
  const std::size_t length = cbor_writer_finish(&w);
  // Checked before the first write, so `out` is untouched on failure. The largest map needs 2 +
  // 330 + 64 = 396 bytes, which is kQuonNearbyDatagramMax.
  if (length == 0 || 2 + length + 64 > size) return 0;
  out[0] = 'Q';
  out[1] = '.';
  std::memcpy(out + 2, map, length);
  ed25519_sign(out + 2 + length, message, kSignedPrefixLength + length, private_key);
  return 2 + length + 64;
}

// Cheap checks come first and the signature last. `out` is filled in while parsing, so after a
// refusal it holds unverified contents and must not be acted on.
int quon_nearby_announcement_read(const std::uint8_t* datagram, std::size_t length, std::uint64_t now,
                                  quon_nearby_announcement_t* out, char* why, std::size_t why_size) {
  // Gives the optional fields, claim and product, their defaults; read_fields relies on it.
  std::memset(out, 0, sizeof *out);
  why[0] = '\0';
  // At least one byte must follow the two-byte mark, so `rest` is not zero below. Anything else on
  // this port is passed over without a log text.
  if (length < 3 || datagram[0] != 'Q' || datagram[1] != '.') return QUON_NEARBY_IGNORED;
  const std::uint8_t* map = datagram + 2;
  const std::size_t rest = length - 2;
  if (const char* missing = read_fields(map, rest, out); missing != nullptr) return refuse(why, why_size, missing);

  // The signature follows the map and ends the datagram.
  const std::size_t map_length = cbor_data_size(map, rest);
  // The sizes must match exactly: a 300-byte map needs rest to be 364, and trailing bytes are
  // refused. The upper bound also keeps the copy into `message` within its buffer.
  if (map_length == 0 || map_length > kQuonNearbyReadMax || rest != map_length + 64) {
    return refuse(why, why_size, "Malformed nearby message (no signature)");
  }
  std::uint8_t signer_id[32];
  quon_identity_compute_signer_id(out->pubkey, signer_id);
  // The signature proves only possession of `pubkey`. This ties the key to the signer id, on which
  // the later lookups rest; without it a valid signature could carry the id of another key.
  if (std::memcmp(signer_id, out->signer_id, 32) != 0) {
    return refuse(why, why_size, "nearby: signer id does not match the public key — ignoring");
  }
  // Written as sums because the values are unsigned and a difference could wrap. With now at
  // 1000000, times from 999700 to 1000300 pass. ts came from a signed 64-bit number, so adding the
  // slack to it cannot overflow.
  if (out->ts + kQuonNearbyClockSlack < now || out->ts > now + kQuonNearbyClockSlack) {
    // The difference is taken in signed numbers, so an announcement from the past shows as a
    // negative count.
    std::snprintf(why, why_size, "nearby: announcement dated %lld s from this host's clock — ignoring",
                  static_cast<long long>(out->ts) - static_cast<long long>(now));
    return QUON_NEARBY_REFUSED;
  }
  std::uint8_t message[kSignedPrefixLength + kQuonNearbyReadMax];
  std::memcpy(message, kSignedPrefix, kSignedPrefixLength);
  std::memcpy(message + kSignedPrefixLength, map, map_length);
  if (ed25519_verify(map + map_length, message, kSignedPrefixLength + map_length, out->pubkey) != 1) {
    return refuse(why, why_size, "nearby: bad signature — ignoring");
  }
  return QUON_NEARBY_ACCEPTED;
}

void quon_nearby_init(quon_core_t* core) {
  g_refusals = 0;
  core->net.nearby_announce = announce_link;
  core->net.nearby_announce_all = announce_all_link;
  quon_core_time_set_interval(core, announce_timer, nullptr, kQuonNearbyInterval);
}

// Gathers the identity's name, host id, address and the current time, then signs with the local
// signer's key. Both lookups are needed: one gives the key, the other the name.
void quon_nearby_announce_uid(quon_core_t* core, const std::uint8_t* uid) {
  const quon_identity_signer_t* signer = quon_identity_get_local_signer(core, uid);
  const quon_identity_t* identity = quon_identity_find(core, uid);
  if (signer == nullptr || identity == nullptr) return;
  quon_nearby_announcement_t a{};
  std::snprintf(a.name, sizeof a.name, "%s", identity->name);
  std::memcpy(a.uid, uid, 32);
  quon_link_host_id(core, a.host_id);
  std::uint8_t ip[4];
  // Without a usable interface, transport stays empty from the initialiser and the announcement
  // names no address.
  if (quon_lan_interface_address(ip)) {
    std::snprintf(a.transport, sizeof a.transport, "quon://%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
                  static_cast<unsigned>(quon_link_host_port(core)));
  }
  a.claim = core->skip_connection_acl != 0 ? 1 : 0;
  a.ts = quon_clock_now_unix();
  std::uint8_t datagram[kQuonNearbyDatagramMax];
  const std::size_t length = quon_nearby_announcement_make(&a, signer->privkey, datagram, sizeof datagram);
  if (length == 0) {
    quon_platform_log("nearby: announcement does not fit");
    return;
  }
  quon_send_advertizement(core, datagram, length);
}

void quon_send_advertizement(quon_core_t* core, const std::uint8_t* datagram, std::size_t length) {
  if (core->advertise != 1) return;
  // A failure costs this one announcement; the next comes in 5 seconds.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    quon_platform_log("Could not create socket for broadcasting: %s", std::strerror(errno));
    return;
  }
  int on = 1;
  sockaddr_in any{};
  // The port is left at zero, so the system picks a free source port and sending does not compete
  // for the discovery port. The receiving side makes no use of the sender's port.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Sockets may not send to the broadcast address until this option is set.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    quon_platform_log("set sock opt: %s", std::strerror(errno));
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    quon_platform_log("Send local discovery: bind(): %s", std::strerror(errno));
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(kQuonNearbyPort);
    // MSG_DONTWAIT returns an error when the send buffer is full, so an announcement does not hold
    // up the caller.
    if (::sendto(fd, datagram, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      // errno is kept aside because the logging calls may change it.
      const int error = errno;
      if (error == EPERM) {
        quon_platform_log("nearby: Network returned EPERM");
      } else if (error != ENETUNREACH && error != ENETDOWN) {
        quon_platform_log("sendto(): %s", std::strerror(error));
      }
    }
  }
  ::close(fd);
}

// The caller owns the returned descriptor. On the failure paths after the socket exists, the error
// is logged before close, which could overwrite errno.
int setup_quon_local_discovery() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    quon_platform_log("udp socket: %s", std::strerror(errno));
    return -1;
  }
  // Both options must be set before bind to have an effect there; they let several sockets on this
  // machine share the port. Their results are not checked, so a conflict shows up as a bind
  // failure.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (set_nonblocking(fd) != 0) {
    quon_platform_log("When setting socket to non-blocking mode: %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(kQuonNearbyPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    quon_platform_log("local discovery bind(): %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries one datagram from verification to a possible dial. The transport is parsed before
// anything is recorded, so an announcement with an unusable address leaves the table as it was.
void quon_nearby_feed(quon_core_t* core, const std::uint8_t ip[4], std::uint16_t port, const std::uint8_t* datagram,
                      std::size_t length) {
  (void)port;  // the sender's port is no place to reach its core at
  quon_nearby_announcement_t a;
  char why[192];
  const int outcome = quon_nearby_announcement_read(datagram, length, quon_clock_now_unix(), &a, why, sizeof why);
  if (outcome == QUON_NEARBY_IGNORED) return;
  if (outcome == QUON_NEARBY_REFUSED) {
    log_refusal("%s", why);
    return;
  }
  // Where to reach the host: the address its quon:// transport names, else
  // the sender's address with no port.
  std::uint8_t address[4];
  // The fallback is in place first and is replaced when the transport is parsed.
  std::memcpy(address, ip, 4);
  std::uint16_t host_port = 0;
  const std::size_t n = std::strlen(a.transport);
  // Eight characters mean at least one after the seven of the scheme. A transport of another kind
  // is not refused: it is recorded under the sender's address with port 0, and connect_announced
  // does not dial that.
  if (n >= 8 && std::strncmp(a.transport, "quon://", 7) == 0) {
    if (quon_parse_transport_ip(a.transport, n, address) != 0) {
      log_refusal("nearby: '%s' advertises unusable transport '%s' — ignoring", quon_shown(a.name).text,
                  quon_shown(a.transport).text);
      return;
    }
    if (quon_parse_transport_port(a.transport, n, &host_port) != 0) {
      log_refusal("nearby: '%s' advertises transport '%s' with unparseable port — ignoring", quon_shown(a.name).text,
                  quon_shown(a.transport).text);
      return;
    }
  }
  // A known identity is announced only by its own signers.
  if (quon_identity_exists(core, a.uid) && quon_identity_get_signer(core, a.uid, a.signer_id) == nullptr) {
    log_refusal("nearby: '%s' is not signed by a signer of its identity — ignoring", quon_shown(a.name).text);
    return;
  }
  quon_nearby_entry_t* entry = nullptr;
  // Only a refusal stops here. When the table is full, `entry` is null and a contact can still be
  // dialled.
  if (record(core, a, address, host_port, &entry) == Recorded::kRefused) return;
  connect_announced(core, a, address, host_port, entry);
}

// Takes one datagram per call. What goes beyond the buffer is cut off by recvfrom, as is usual for
// UDP, and the rest is judged like any other datagram.
void quon_nearby_read(quon_core_t* core, int fd) {
  std::uint8_t buffer[kQuonNearbyReadMax];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    // These are ordinary on a non-blocking socket: nothing is waiting, or a signal came in
    // between.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      quon_platform_log("recvfrom(): %s", std::strerror(errno));
    }
    return;
  }
  if (from.sin_family != AF_INET) return;
  std::uint8_t ip[4];
  std::memcpy(ip, &from.sin_addr.s_addr, 4);
  quon_nearby_feed(core, ip, ntohs(from.sin_port), buffer, static_cast<std::size_t>(n));
}

// The result points into the table, so a later announcement may clear or refill the slot behind
// it. Expiry is not checked here: an entry past its time is still found until it is cleared.
quon_nearby_entry_t* quon_nearby_find_by_ruid(quon_core_t* core, const std::uint8_t* uid) {
  for (quon_nearby_entry_t& e : core->nearby) {
    if (e.in_use && std::memcmp(e.uid, uid, 32) == 0) return &e;
  }
  return nullptr;
}

// The signer is not compared. When a host is held under several candidate keys, the first in table
// order is returned, which need not be the one heard last.
quon_nearby_entry_t* quon_nearby_find_by_ruid_rhid(quon_core_t* core, const std::uint8_t* uid,
                                                   const std::uint8_t* host_id) {
  for (quon_nearby_entry_t& e : core->nearby) {
    if (e.in_use && std::memcmp(e.uid, uid, 32) == 0 && std::memcmp(e.host_id, host_id, 32) == 0) return &e;
  }
  return nullptr;
}

bool quon_is_rhid_any(const std::uint8_t* host_id) {
  for (int i = 0; i < 32; ++i) {
    if (host_id[i] != 0) return false;
  }
  return true;
}

}  // namespace quon
