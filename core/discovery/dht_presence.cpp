/*
 * Runs the core's DHT on its own UDP socket and uses it to publish and find signed presence
 * records. quon_dht_link installs the entry points; link_init then builds one context, kept in
 * core->dht, which the hooks, lookups and timers share. Incoming datagrams go from quon_dht_read
 * through quon_dht_feed into dht_periodic, whose events reach on_event and finish waiting lookups.
 * quon_dht_periodic has to be called regularly, since it moves the state between bootstrapping and
 * ready, and searches and periodic announcements wait for ready. Records are built, parsed and
 * checked by functions that need no socket.
 */
#include "core/discovery/dht_presence.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/discovery/dht.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/network.h"

namespace quon {

namespace {

// Part of both the target hash and the signed message, so changing it cuts this node off from
// records made with the old label. The copies take 8 bytes, which leaves out the terminating zero.
constexpr char kPresenceLabel[] = "presence";
constexpr int kThrottleEntries = 16;
constexpr int kLookups = 16;
constexpr std::int64_t kAnnounceInterval = 900;
// Good nodes needed to become ready. Falling below it later does not undo ready; only zero good
// nodes does.
constexpr int kReadyNodes = 4;
const std::uint8_t kDhtVersion[4] = {'Q', 'U', 0, 0};

std::int64_t system_monotonic() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

std::int64_t system_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Intervals are measured on the monotonic clock, because a step of the wall clock would stretch or
// cut them. Record times use the wall clock, because other hosts compare them with their own. Code
// here reads time through these pointers, so that replaced clocks take effect.
std::int64_t (*g_monotonic)() = system_monotonic;
std::int64_t (*g_unix)() = system_unix;

// One presence request waiting for its search. The target is kept beside the uid because events
// carry only the target, while checking a record needs the uid. The `user` pointer is handed back
// to `fn` untouched.
struct lookup_t {
  bool active;
  std::uint8_t uid[32];
  std::uint8_t target[32];
  quon_presence_fn fn;
  void* user;
};

// Created zeroed by link_init and deleted by quon_dht_free. The zeros matter: they mean no
// throttle entries, no active lookups, no bootstrap host and an announcement that is due.
struct dht_context_t {
  int state;
  std::uint8_t node_id[32];
  int socket;
  std::uint16_t port;
  // Refreshed by quon_dht_periodic after the DHT has done its work, so link_get_stats reports the
  // counts of the last tick.
  int good, dubious, cached;
  std::int64_t last_self_search;
  // Monotonic seconds; 0 means an announcement is due at the next tick that finds the DHT ready.
  std::int64_t last_announce;
  std::int64_t announce_interval;
  char bootstrap_host[64];
  // 0 until link_bootstrap has been given a host, which keeps the periodic retry from running
  // without one.
  std::uint16_t bootstrap_port;
  std::int64_t last_bootstrap;
  // Times of recent lookups by uid, filled in a ring: a seventeenth uid takes the place of the
  // first, whose interval is then forgotten.
  struct {
    bool used;
    std::uint8_t uid[32];
    std::int64_t time;
  } throttle[kThrottleEntries];
  int throttle_next;
  lookup_t lookups[kLookups];
  int lookup_next;
  quon_core_t* core;
  dht_t* dht;
};

// Declared early because ctx_of compares the installed link with this function's address.
int link_get_state(quon_core_t* core);

// The context when this DHT is the core's (and not a test double's).
dht_context_t* ctx_of(quon_core_t* core) {
  // core->dht is an untyped pointer, so the installed state link is what tells whose context it
  // is. Once another implementation replaces that link, the functions that go through ctx_of act
  // as if there were no DHT.
  if (core == nullptr || core->dht == nullptr || core->net.dht_get_state != link_get_state) return nullptr;
  return static_cast<dht_context_t*>(core->dht);
}

// ---- Hooks the DHT needs ----------------------------------------------------------

int hook_sendto(void* user, const void* bytes, std::size_t length, const sockaddr* to, socklen_t to_length) {
  auto* ctx = static_cast<dht_context_t*>(user);
  ssize_t sent = ::sendto(ctx->socket, bytes, length, 0, to, to_length);
  if (sent < 0) {
    // Saved at once, because the calls that format the address may change errno before it is
    // logged.
    int error = errno;
    char ip[INET_ADDRSTRLEN] = "?";
    int port = 0;
    if (to->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
      ::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    }
    quon_platform_log("DHT: sendto to %s:%d failed: %s", ip, port, std::strerror(error));
    return -1;
  }
  return static_cast<int>(sent);
}

void hook_random(void*, void* out, std::size_t length) { quon_platform_fill_random(nullptr, out, length); }

std::int64_t hook_now(void*) { return g_monotonic(); }

bool hook_mutable_valid(void* user, const std::uint8_t target[32], std::uint64_t seq, const std::uint8_t* blob,
                        std::size_t length) {
  auto* ctx = static_cast<dht_context_t*>(user);
  // The item is judged by the wall clock, not by the monotonic time hook_now supplies, since a
  // record's ts is in Unix seconds.
  return quon_presence_item_acceptable(ctx->core, target, seq, blob, length, g_unix());
}

// ---- Lookups ---------------------------------------------------------------------------

// Answers the lookup when the blob is a valid record of its uid.
bool answer_lookup(quon_core_t* core, lookup_t* lookup, const std::uint8_t* blob, std::size_t length) {
  quon_presence_t presence;
  // A record that fails the check leaves the lookup active, so a later event for the same target
  // can still answer it.
  if (!quon_presence_record_verify(core, lookup->uid, blob, length, &presence)) return false;
  // The slot is released and its uid copied before the callback runs, because the callback may
  // start another lookup that overwrites this very slot. The presence passed along lives on this
  // stack frame, so a callback that wants to keep it must copy it.
  lookup->active = false;
  std::uint8_t uid[32];
  std::memcpy(uid, lookup->uid, 32);
  lookup->fn(core, uid, &presence, lookup->user);
  return true;
}

// Events of the DHT: a mutable search that ends with a valid record answers
// the lookups still waiting for it; one that ends without drops them.
void on_event(void* closure, int event, const std::uint8_t target[32], const void* data, std::size_t length) {
  auto* ctx = static_cast<dht_context_t*>(closure);
  if (event != DHT_EVENT_MUTABLE && event != DHT_EVENT_SEARCH_DONE && event != DHT_EVENT_PUT_DONE) return;
  // Several lookups may wait for the same target, so the loop goes on after a match and one event
  // can serve them all.
  for (lookup_t& lookup : ctx->lookups) {
    if (!lookup.active || std::memcmp(lookup.target, target, 32) != 0) continue;
    if (event == DHT_EVENT_MUTABLE) {
      // The callback runs inside this loop and inside the DHT's own call, so it must not free the
      // DHT: ctx is still read afterwards.
      answer_lookup(ctx->core, &lookup, static_cast<const std::uint8_t*>(data), length);
    } else if (event == DHT_EVENT_SEARCH_DONE) {
      // Lookups already answered are inactive by now and were skipped above. One dropped here ends
      // silently: its callback is not called, so a caller that needs to know about failure has to
      // keep its own timeout.
      lookup.active = false;
    }
  }
}

// ---- Links ---------------------------------------------------------------------------

int link_init(quon_core_t* core, std::uint16_t port) {
  // A second init would overwrite the pointer and leak the first context with its socket.
  if (core->dht != nullptr) {
    quon_platform_log("DHT already initialized");
    return -1;
  }
  auto* ctx = new (std::nothrow) dht_context_t{};
  if (ctx == nullptr) {
    quon_platform_log("Failed to allocate DHT context");
    return -1;
  }
  // Set before dht_init, because the hooks receive ctx and hook_mutable_valid reads the core from
  // it.
  ctx->core = core;
  ctx->state = QUON_DHT_STARTING;
  // Non-blocking, so quon_dht_read returns at once when no datagram is waiting.
  ctx->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ctx->socket < 0) {
    quon_platform_log("Failed to create DHT UDP socket: %s", std::strerror(errno));
    delete ctx;
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  socklen_t sin_length = sizeof sin;
  // With port 0 the system picks a free port, and getsockname then reports which one. For a fixed
  // port it returns the same number.
  if (::bind(ctx->socket, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(ctx->socket, reinterpret_cast<sockaddr*>(&sin), &sin_length) != 0) {
    quon_platform_log("Failed to bind DHT socket: %s", std::strerror(errno));
    ::close(ctx->socket);
    delete ctx;
    return -1;
  }
  ctx->port = ntohs(sin.sin_port);
  // A random id: the DHT's traffic must not name any identity of this host.
  quon_platform_fill_random(nullptr, ctx->node_id, sizeof ctx->node_id);
  dht_hooks_t hooks{};
  hooks.sendto = hook_sendto;
  hooks.hash = quon_dht_hash;
  hooks.random_bytes = hook_random;
  hooks.now = hook_now;
  hooks.mutable_valid = hook_mutable_valid;
  hooks.user = ctx;
  ctx->dht = dht_init(&hooks, true, false, ctx->node_id, kDhtVersion);
  if (ctx->dht == nullptr) {
    quon_platform_log("Failed to initialize DHT");
    ::close(ctx->socket);
    delete ctx;
    return -1;
  }
  ctx->state = QUON_DHT_BOOTSTRAPPING;
  ctx->announce_interval = kAnnounceInterval;
  ctx->last_announce = 0;
  // Stored last, so a failure on the way leaves core->dht null and link_init can be tried again.
  core->dht = ctx;
  return 0;
}

int link_bootstrap(quon_core_t* core, const char* host, std::uint16_t port) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) {
    quon_platform_log("DHT not initialized");
    return -1;
  }
  // The periodic retry passes ctx->bootstrap_host itself; it compares equal here, which avoids
  // copying the buffer onto itself. The host is remembered before it is resolved, so a name that
  // fails to resolve now is still retried later.
  if (std::strcmp(host, ctx->bootstrap_host) != 0) {
    std::snprintf(ctx->bootstrap_host, sizeof ctx->bootstrap_host, "%s", host);
    ctx->bootstrap_port = port;
  }
  // Stamped before resolving, so a failed attempt also waits the full retry interval.
  ctx->last_bootstrap = g_monotonic();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // Room for the longest port, "65535", and its terminator.
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host, service, &hints, &found);
  if (rc != 0 || found == nullptr) {
    quon_platform_log("Failed to resolve bootstrap host %s: %s", host, ::gai_strerror(rc));
    return -1;
  }
  // Only the first address found is pinged, and it must be used before the list is freed. Success
  // means the ping went out, not that the node answered; an answer would arrive later through
  // quon_dht_feed.
  rc = dht_ping_node(ctx->dht, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc < 0) {
    quon_platform_log("DHT: ping bootstrap failed with rc=%d", rc);
    return -1;
  }
  return 0;
}

// Casts core->dht directly instead of going through ctx_of, so it relies on the context being this
// DHT's own. The other state readers reach it only through the installed link or by its address.
int link_get_state(quon_core_t* core) {
  auto* ctx = static_cast<dht_context_t*>(core->dht);
  return ctx != nullptr ? ctx->state : QUON_DHT_UNINIT;
}

void link_get_stats(quon_core_t* core, int* good, int* dubious, int* cached) {
  dht_context_t* ctx = ctx_of(core);
  *good = ctx != nullptr ? ctx->good : 0;
  *dubious = ctx != nullptr ? ctx->dubious : 0;
  *cached = ctx != nullptr ? ctx->cached : 0;
}

int link_search(quon_core_t* core, const std::uint8_t target[32]) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr || ctx->state != QUON_DHT_READY) return -1;
  if (dht_search(ctx->dht, target, 0, AF_INET, nullptr, nullptr) < 0) {
    quon_platform_log("Failed to start DHT search");
    return -1;
  }
  return 0;
}

// Returns how many records were published, or -1 while not ready. Identities without a private key
// are passed over, and one that fails to publish does not stop the rest.
int link_announce_all(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr || ctx->state != QUON_DHT_READY) return -1;
  int published = 0;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    if (!e->identity.has_privkey) continue;
    if (quon_dht_announce_presence(core, e->identity.uid) == 0) ++published;
  }
  return published;
}

int link_mutable_count(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  return ctx != nullptr ? dht_mutable_count(ctx->dht) : 0;
}

void link_mutable_iterate(quon_core_t* core, quon_dht_mutable_fn fn, void* context) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) return;
  // Carries the caller's function and context through the DHT's single user pointer. It lives on
  // the stack, so it must not be used after dht_mutable_iterate returns.
  struct pass_t {
    quon_dht_mutable_fn fn;
    void* context;
  } pass{fn, context};
  dht_mutable_iterate(
      ctx->dht,
      [](void* user, const std::uint8_t target[32], std::uint64_t seq, const std::uint8_t* blob,
         std::size_t length, std::int64_t time) {
        auto* p = static_cast<pass_t*>(user);
        p->fn(p->context, target, static_cast<std::int64_t>(seq), blob, length, time);
        return 0;
      },
      &pass);
}

// "relay://host:port" or "host:port", split at the last colon.
bool split_relay(const char* text, quon_presence_host_t* host) {
  if (std::strncmp(text, "relay://", 8) == 0) text += 8;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  std::size_t host_length = static_cast<std::size_t>(colon - text);
  if (host_length >= sizeof host->relay_host) return false;
  char* end = nullptr;
  unsigned long port = std::strtoul(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || port > 65535) return false;
  std::memcpy(host->relay_host, text, host_length);
  host->relay_host[host_length] = '\0';
  host->relay_port = static_cast<std::uint16_t>(port);
  return true;
}

// Fills from the last byte back, taking the low byte each time: 0x0102 gives six zero bytes, then
// 1, then 2.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// "presence" || ts (8 bytes, big-endian) || body.
std::size_t signed_message(std::uint64_t ts, const std::uint8_t* body, std::size_t length, std::uint8_t* out) {
  std::memcpy(out, kPresenceLabel, 8);
  put_be64(out + 8, ts);
  std::memcpy(out + 16, body, length);
  return 16 + length;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

void quon_presence_target(const std::uint8_t uid[32], std::uint8_t out[32]) {
  std::uint8_t message[40];
  std::memcpy(message, uid, 32);
  std::memcpy(message + 32, kPresenceLabel, 8);
  quon_sha256(message, sizeof message, out);
}

// Encodes the body, signs it and writes body then signature to `out`. The result is the total
// length: a 200-byte body gives 264. Nothing is written to `out` before the size check has passed.
int quon_presence_record_make(const std::uint8_t private_key[64], std::uint64_t ts,
                              const quon_presence_host_t* hosts, int num_hosts, std::uint8_t* out,
                              std::size_t size) {
  if (num_hosts < 0 || num_hosts > kQuonPresenceHosts || size < 64) return -1;
  std::uint8_t sid[32];
  // The 64-byte Ed25519 key holds the public key in its second half, and the signer id is derived
  // from that.
  quon_identity_compute_signer_id(private_key + 32, sid);
  std::uint8_t body[kQuonPresenceBodyMax];
  cbor_writer_t w;
  cbor_writer_init(&w, body, sizeof body);
  cbor_append_int(&w, "v", 3);
  cbor_append_binary(&w, "sid", sid, 32);
  cbor_append_long(&w, "ts", static_cast<std::int64_t>(ts));
  cbor_append_int(&w, "f", 3);
  cbor_append_start_array(&w, "hosts");
  for (int i = 0; i < num_hosts; ++i) {
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "hid", hosts[i].host_id, 32);
    cbor_append_start_array(&w, "t");
    // A host without a relay still gets its entry, with an empty "t" array, so readers learn the
    // host id.
    if (hosts[i].relay_host[0] != '\0' && hosts[i].relay_port != 0) {
      // The longest text is 8 for the scheme, 63 for the host, 1 for the colon and 5 for the port:
      // 77 characters, which fits with its terminator.
      char transport[96];
      std::snprintf(transport, sizeof transport, "relay://%s:%u", hosts[i].relay_host,
                    static_cast<unsigned>(hosts[i].relay_port));
      cbor_append_string_elem(&w, transport);
    }
    cbor_append_finish_array(&w);
    cbor_append_finish_object(&w);
  }
  cbor_append_finish_array(&w);
  std::size_t length = cbor_writer_finish(&w);
  if (length == 0 || length + 64 > size) return -1;
  std::uint8_t message[16 + kQuonPresenceBodyMax];
  // ts is signed twice, once in front and once inside the body. The verifier rebuilds the front
  // copy from the body, so the two must be the same value.
  std::size_t message_length = signed_message(ts, body, length, message);
  std::memcpy(out, body, length);
  ed25519_sign(out + length, message, message_length, private_key);
  return static_cast<int>(length + 64);
}

// Checks form only, not the signature. The upper bound on the body also protects
// quon_presence_record_verify, whose message buffer is sized for it. `body` and `signature` point
// into the blob, so the blob must outlive the record.
bool quon_presence_record_parse(const std::uint8_t* blob, std::size_t length, quon_presence_record_t* out) {
  if (blob == nullptr || length <= 64 || length - 64 > kQuonPresenceBodyMax) return false;
  std::memset(out, 0, sizeof *out);
  out->body = blob;
  out->body_length = length - 64;
  out->signature = blob + length - 64;
  // The body must be exactly one map.
  if (cbor_data_size(out->body, out->body_length) != out->body_length) return false;
  cbor_reader_t r;
  cbor_value_t top;
  cbor_value_t v;
  if (cbor_reader_init(&r, out->body, out->body_length) != 0 || cbor_reader_find(&r, out->body, out->body_length, "", &top) != 0 ||
      cbor_reader_type(&top) != CBOR_TYPE_MAP) {
    return false;
  }
  std::int64_t n = 0;
  if (cbor_reader_map_find(&top, "v", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_long(&v, &n) != 0 || n != 3) {
    return false;
  }
  std::size_t got = 0;
  if (cbor_reader_map_find(&top, "sid", &v) != 0 || cbor_reader_get_binary(&v, out->sid, 32, &got) != 0 ||
      got != 32) {
    return false;
  }
  // Negative times are refused because the value is stored unsigned and would turn into a date in
  // the far future.
  if (cbor_reader_map_find(&top, "ts", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_long(&v, &n) != 0 || n < 0) {
    return false;
  }
  out->ts = static_cast<std::uint64_t>(n);
  // A record without a hosts array is still valid and simply lists none.
  if (cbor_reader_map_find(&top, "hosts", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_ARRAY) return true;
  cbor_value_t it;
  if (cbor_reader_enter_array(&v, &it) != 0) return false;
  // Hosts beyond the eighth are ignored rather than making the record invalid.
  for (; !cbor_reader_at_end(&it) && out->num_hosts < kQuonPresenceHosts; cbor_reader_advance(&it)) {
    if (cbor_reader_type(&it) != CBOR_TYPE_MAP) continue;
    quon_presence_host_t& host = out->hosts[out->num_hosts];
    cbor_value_t field;
    // An entry without a 32-byte host id is skipped and its slot cleared, since part of an id may
    // already have been written and the next entry uses the same slot.
    if (cbor_reader_map_find(&it, "hid", &field) != 0 || cbor_reader_get_binary(&field, host.host_id, 32, &got) != 0 ||
        got != 32) {
      std::memset(&host, 0, sizeof host);
      continue;
    }
    if (cbor_reader_map_find(&it, "t", &field) == 0 && cbor_reader_type(&field) == CBOR_TYPE_ARRAY) {
      cbor_value_t t;
      if (cbor_reader_enter_array(&field, &t) == 0) {
        for (; !cbor_reader_at_end(&t); cbor_reader_advance(&t)) {
          char text[96];
          // A text that fills the buffer is skipped too, because the terminator written below
          // needs one more byte.
          if (cbor_reader_type(&t) != CBOR_TYPE_TEXT || cbor_reader_get_string(&t, text, sizeof text, &got) != 0 ||
              got >= sizeof text) {
            continue;
          }
          text[got] = '\0';
          // The first relay address that parses wins. Other kinds of transport are passed over,
          // and a host with no usable relay keeps the zeroed fields.
          if (std::strncmp(text, "relay://", 8) == 0 && split_relay(text, &host)) break;
        }
      }
    }
    // Only now does the slot count, after the host id has been read in full.
    ++out->num_hosts;
  }
  return true;
}

bool quon_presence_record_verify(quon_core_t* core, const std::uint8_t uid[32], const std::uint8_t* blob,
                                 std::size_t length, quon_presence_t* out) {
  quon_presence_record_t record;
  if (!quon_presence_record_parse(blob, length, &record)) return false;
  // The sid in the record merely selects which of the uid's signers to try; the public key comes
  // from the core's own data, never from the blob.
  quon_identity_signer_t* signer = quon_identity_get_signer(core, uid, record.sid);
  if (signer == nullptr) return false;
  std::uint8_t message[16 + kQuonPresenceBodyMax];
  // Uses the body bytes exactly as received. Encoding the parsed fields again could give different
  // bytes and fail a good signature.
  std::size_t message_length = signed_message(record.ts, record.body, record.body_length, message);
  if (ed25519_verify(record.signature, message, message_length, signer->pubkey) != 1) return false;
  std::memcpy(out->uid, uid, 32);
  out->num_hosts = record.num_hosts;
  std::memcpy(out->hosts, record.hosts, sizeof out->hosts);
  return true;
}

bool quon_presence_item_acceptable(quon_core_t* core, const std::uint8_t target[32], std::uint64_t seq,
                                   const std::uint8_t* blob, std::size_t length, std::int64_t now_unix) {
  quon_presence_record_t record;
  if (!quon_presence_record_parse(blob, length, &record)) return false;
  // The DHT orders versions of an item by seq, while the signature covers ts. Requiring them to be
  // equal keeps a signed record from being stored under a different sequence number.
  if (record.ts != seq) return false;
  // At time 1000 a record dated 1900 passes and one dated 1901 is refused. A negative now_unix
  // turns the check off and also keeps the unsigned cast from being given a negative time.
  if (now_unix >= 0 && record.ts > static_cast<std::uint64_t>(now_unix + kQuonPresenceFutureSlack)) return false;
  // A known identity's record must carry one of its signers' signatures.
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    std::uint8_t t[32];
    // A target is a hash and cannot be turned back into a uid, so the target of each known
    // identity is computed and compared until one matches.
    quon_presence_target(e->identity.uid, t);
    if (std::memcmp(t, target, 32) != 0) continue;
    quon_presence_t presence;
    return quon_presence_record_verify(core, e->identity.uid, blob, length, &presence);
  }
  // No known identity has this target, so there is no key to check against, and form, sequence
  // number and date alone decide.
  return true;
}

// ---- The core's DHT ------------------------------------------------------------------

void quon_dht_link(quon_core_t* core) {
  core->net.dht_init = link_init;
  core->net.dht_bootstrap = link_bootstrap;
  core->net.dht_get_state = link_get_state;
  core->net.dht_get_stats = link_get_stats;
  core->net.dht_search = link_search;
  core->net.dht_announce_presence_all = link_announce_all;
  core->net.dht_mutable_count = link_mutable_count;
  core->net.dht_mutable_iterate = link_mutable_iterate;
}

void quon_dht_free(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) return;
  // Goes first, while the socket and the context that the DHT's hooks point to still exist.
  dht_free(ctx->dht);
  if (ctx->socket >= 0) ::close(ctx->socket);
  delete ctx;
  core->dht = nullptr;
}

int quon_dht_socket(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  return ctx != nullptr ? ctx->socket : -1;
}

std::uint16_t quon_dht_port(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  return ctx != nullptr ? ctx->port : 0;
}

void quon_dht_set_clocks(std::int64_t (*monotonic)(), std::int64_t (*unix_time)()) {
  // Both clocks are set on each call, so replacing only one means passing the other again or
  // having it reset.
  g_monotonic = monotonic != nullptr ? monotonic : system_monotonic;
  g_unix = unix_time != nullptr ? unix_time : system_unix;
}

void quon_dht_hash(void*, void* out, std::size_t out_length, const void* a, std::size_t a_length, const void* b,
                   std::size_t b_length, const void* c, std::size_t c_length) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(a), a_length);
  if (b_length > 0) crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(b), b_length);
  if (c_length > 0) crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(c), c_length);
  // The full digest is made here first because `out` may be shorter: 20 bytes get the first 20 of
  // the digest, while 40 get 32 and the last 8 stay untouched.
  std::uint8_t digest[32];
  crypto_hash_sha256_final(&state, digest);
  std::memcpy(out, digest, out_length < 32 ? out_length : 32);
}

bool quon_dht_is_dht_packet(const std::uint8_t* datagram, std::size_t length) {
  // DHT messages are bencoded dictionaries, which begin with 'd'. This only sorts datagrams;
  // whether the rest is well formed is left to the DHT.
  return datagram != nullptr && length > 0 && datagram[0] == 'd';
}

void quon_dht_feed(quon_core_t* core, const std::uint8_t* datagram, std::size_t length, const void* source,
                   unsigned source_length) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) return;
  // The DHT's suggested wait is not used, since quon_dht_periodic calls it on a schedule of its
  // own.
  std::int64_t sleep = 0;
  dht_periodic(ctx->dht, datagram, length, static_cast<const sockaddr*>(source),
               static_cast<socklen_t>(source_length), &sleep, on_event, ctx);
}

void quon_dht_read(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) return;
  std::uint8_t buf[2048];
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  // One byte is held back for the zero written below: a datagram of 2047 bytes puts it at
  // buf[2047]. Longer datagrams are cut to that size.
  ssize_t n = ::recvfrom(ctx->socket, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n <= 0) return;
  buf[n] = 0;
  if (quon_dht_is_dht_packet(buf, static_cast<std::size_t>(n))) {
    quon_dht_feed(core, buf, static_cast<std::size_t>(n), &from, from_length);
  }
}

void quon_dht_periodic(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr) return;
  std::int64_t sleep = 0;
  // Without a datagram the DHT does only its timed work. This comes before the node count, so the
  // state below is decided on fresh numbers.
  dht_periodic(ctx->dht, nullptr, 0, nullptr, 0, &sleep, on_event, ctx);
  dht_nodes(ctx->dht, AF_INET, &ctx->good, &ctx->dubious, &ctx->cached, nullptr);
  const std::int64_t now = g_monotonic();
  // Leaving ready takes zero good nodes while entering takes four, so a count moving between 1 and
  // 4 does not make the state flip back and forth.
  if (ctx->state == QUON_DHT_READY && ctx->good == 0) {
    ctx->state = QUON_DHT_BOOTSTRAPPING;
  } else if (ctx->state == QUON_DHT_BOOTSTRAPPING && ctx->good >= kReadyNodes) {
    ctx->state = QUON_DHT_READY;
    quon_connections_check(core);
  } else if (ctx->state == QUON_DHT_BOOTSTRAPPING && ctx->good + ctx->dubious > 0) {
    // In whole seconds this means at least 15 between searches. Looking for our own id makes nodes
    // answer with others close to it, which fills the table until enough of them are good.
    if (now - ctx->last_self_search > 14) {
      ctx->last_self_search = now;
      dht_search(ctx->dht, ctx->node_id, 0, AF_INET, on_event, ctx);
    }
  } else if (ctx->state == QUON_DHT_BOOTSTRAPPING && ctx->bootstrap_port != 0 && now - ctx->last_bootstrap >= 30) {
    link_bootstrap(core, ctx->bootstrap_host, ctx->bootstrap_port);
  }
  // A separate check, so the tick that reaches ready also announces if one is due. The time is
  // stamped whatever the result, so identities that failed wait for the next interval or for
  // quon_dht_request_announce.
  if (ctx->state == QUON_DHT_READY &&
      (ctx->last_announce == 0 || now - ctx->last_announce >= ctx->announce_interval)) {
    link_announce_all(core);
    ctx->last_announce = now;
  }
}

void quon_dht_request_announce(quon_core_t* core) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx != nullptr) ctx->last_announce = 0;
}

int quon_dht_announce_presence(quon_core_t* core, const std::uint8_t uid[32]) {
  dht_context_t* ctx = ctx_of(core);
  quon_identity_t* identity = quon_identity_find(core, uid);
  if (ctx == nullptr || identity == nullptr) return -1;
  const quon_identity_signer_t* signer = nullptr;
  // The first signer with a private key signs, so the order of the signers decides which sid the
  // record carries.
  for (int i = 0; i < quon_identity_signer_count(identity); ++i) {
    if (identity->signers[i].has_privkey) {
      signer = &identity->signers[i];
      break;
    }
  }
  if (signer == nullptr) return -1;
  // Zeroed, so a host for which no relay is found is encoded as having none.
  quon_presence_host_t hosts[kQuonPresenceHosts]{};
  int count = 0;
  for (const quon_host_t* h = identity->hosts; h != nullptr && count < kQuonPresenceHosts; h = h->next) {
    if (!h->is_public) continue;
    quon_presence_host_t& host = hosts[count++];
    std::memcpy(host.host_id, h->host_id, 32);
    bool found = false;
    // The host's own relay address is preferred; the core's first relay server is used only when
    // none of its transports parses as one.
    for (int t = 0; t < h->num_transports && t < kQuonMaxTransports && !found; ++t) {
      if (std::strncmp(h->transports[t], "relay://", 8) == 0) found = split_relay(h->transports[t], &host);
    }
    if (!found && core->relay_server_count > 0) split_relay(core->relay_servers[0], &host);
  }
  // With no public host nothing is published, and -1 is returned as for a failure.
  if (count == 0) return -1;
  // Serves as both the record's time and its sequence number, which quon_presence_item_acceptable
  // requires to be equal.
  const std::uint64_t ts = static_cast<std::uint64_t>(g_unix());
  std::uint8_t blob[kQuonPresenceBlobMax];
  int length = quon_presence_record_make(signer->privkey, ts, hosts, count, blob, sizeof blob);
  if (length < 0) {
    quon_platform_log("Failed to encode presence CBOR");
    return -1;
  }
  std::uint8_t target[32];
  quon_presence_target(uid, target);
  if (dht_put_mutable(ctx->dht, target, ts, blob, static_cast<std::size_t>(length), on_event, ctx) < 0) {
    quon_platform_log("Failed to store presence in DHT");
    return -1;
  }
  return 0;
}

int quon_dht_get_presence(quon_core_t* core, const std::uint8_t uid[32], quon_presence_fn fn, void* user) {
  dht_context_t* ctx = ctx_of(core);
  if (ctx == nullptr || ctx->state != QUON_DHT_READY) return -1;
  quon_identity_t* identity = quon_identity_find(core, uid);
  if (identity == nullptr || quon_identity_signer_count(identity) == 0) {
    quon_platform_log("DHT presence: Contact not found or has no signers");
    return -1;
  }
  // The lookup waits in a slot until the search answers it; the oldest
  // slot is reused when all are taken.
  lookup_t* lookup = &ctx->lookups[ctx->lookup_next];
  // The cursor moves on by one for each lookup without searching for a free slot, and wraps from
  // 15 to 0. A lookup still waiting in a reused slot is replaced without its callback being
  // called.
  ctx->lookup_next = (ctx->lookup_next + 1) % kLookups;
  // The slot is filled before the search starts, so an event raised during that call would already
  // find it.
  lookup->active = true;
  std::memcpy(lookup->uid, uid, 32);
  quon_presence_target(uid, lookup->target);
  lookup->fn = fn;
  lookup->user = user;
  if (dht_get_mutable(ctx->dht, lookup->target, AF_INET, on_event, ctx) < 0) {
    lookup->active = false;
    quon_platform_log("Failed to start DHT presence lookup");
    return -1;
  }
  return 0;
}

int quon_dht_get_presence_throttled(quon_core_t* core, const std::uint8_t uid[32], quon_presence_fn fn, void* user,
                                    std::uint32_t interval) {
  dht_context_t* ctx = ctx_of(core);
  // Checked before the table is touched, so a call made while not ready does not use up the uid's
  // interval.
  if (ctx == nullptr || ctx->state != QUON_DHT_READY) return -1;
  const std::int64_t now = g_monotonic();
  int slot = -1;
  for (int i = 0; i < kThrottleEntries; ++i) {
    if (ctx->throttle[i].used && std::memcmp(ctx->throttle[i].uid, uid, 32) == 0) slot = i;
  }
  // With an interval of 60 and a lookup at 100, a call at 159 returns 1 and one at 160 looks up
  // again.
  if (slot >= 0 && now - ctx->throttle[slot].time < static_cast<std::int64_t>(interval)) return 1;
  if (slot < 0) {
    slot = ctx->throttle_next;
    ctx->throttle_next = (ctx->throttle_next + 1) % kThrottleEntries;
    ctx->throttle[slot].used = true;
    std::memcpy(ctx->throttle[slot].uid, uid, 32);
  }
  // Stamped before the lookup, so one that fails to start also counts against the interval.
  ctx->throttle[slot].time = now;
  return quon_dht_get_presence(core, uid, fn, user);
}

}  // namespace quon
