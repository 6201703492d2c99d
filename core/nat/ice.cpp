/*
 * Runs libnice agents on the core's own thread through one private GLib context, with agent
 * records kept in a fixed array. quon_ice_init has to come first; a record is then created, given
 * its callbacks, set gathering, handed the peer's description and used for sending. libnice's
 * signals carry the record as user data, so the handlers here update its state and pass the event
 * to the record's callbacks. Descriptors and timers are served by quon_ice_tick. Closing clears a
 * record at once, while the libnice agent behind it may live until the outermost call into libnice
 * has returned.
 */
#include "core/nat/ice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/base/hooks.h"
#include "core/nat/nice_library.h"

namespace quon {

// The records sit inside this struct and never move, which matters because libnice's handlers hold
// plain pointers to them.
struct quon_ice_t {
  bool active;
  char stun_host[128];
  std::uint16_t stun_port;
  char stun_ip[INET6_ADDRSTRLEN];  // the host resolved once, empty until then
  quon_ice_agent_t agents[kQuonIceAgents];
  GMainContext* context;
  // Scratch space for prepare(). It only grows, so the valid entries are the count prepare()
  // returned, not the vector's size.
  std::vector<GPollFD> fds;
  // libnice may call back from inside the calls the core makes into it.
  // An agent closed from such a callback is released only once the
  // outermost call returned, so that libnice never runs on a freed agent.
  int depth;
  // Each entry carries the reference that agent_new gave; its record has already been cleared and
  // may belong to another agent by now.
  std::vector<NiceAgent*> dying;
};

namespace {

// Streams are added with a single component, and libnice numbers components from 1.
constexpr guint kComponent = 1;
// Bounds the draining in quon_ice_free, so a source that keeps becoming ready cannot hold up
// shutdown.
constexpr int kFinalIterations = 100;

quon_ice_t* ctx_of(const quon_core_t* core) { return core->ice_ctx; }

// Does nothing while a call into libnice is open. If a callback inside quon_ice_tick (depth 1)
// sends, depth goes to 2 and back to 1, and nothing is released until the tick itself brings it to
// 0. Each agent leaves the list before its unref, so a nested run could not drop the same
// reference twice.
void release_dying(quon_ice_t* ice) {
  if (ice->depth != 0) return;
  while (!ice->dying.empty()) {
    NiceAgent* agent = ice->dying.back();
    ice->dying.pop_back();
    g_object_unref(agent);
  }
}

// Counts the core's calls into libnice that may call back.
class Busy {
 public:
  // Holds the context rather than the agent record, because a callback may clear the record while
  // this object is alive.
  explicit Busy(quon_ice_t* ice) : ice_(ice) { ++ice_->depth; }
  ~Busy() {
    --ice_->depth;
    release_dying(ice_);
  }
  // A copy would lower the depth twice for one increase and let agents go too early.
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  quon_ice_t* ice_;
};

// Null becomes an empty string, and text that is too long is cut to size - 1 characters, so the
// result is terminated for any nonzero size.
void copy_text(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// The searched word with its two spaces is 5 characters, so in "... typ srflx raddr ..." the
// pointer lands on "srflx". A line without the word, or with an unknown kind, counts as a host
// candidate.
int candidate_kind(const char* line) {
  const char* typ = std::strstr(line, " typ ");
  if (typ == nullptr) return QUON_ICE_CANDIDATE_HOST;
  typ += 5;
  if (std::strncmp(typ, "srflx", 5) == 0) return QUON_ICE_CANDIDATE_SRFLX;
  if (std::strncmp(typ, "prflx", 5) == 0) return QUON_ICE_CANDIDATE_PRFLX;
  if (std::strncmp(typ, "relay", 5) == 0) return QUON_ICE_CANDIDATE_RELAY;
  return QUON_ICE_CANDIDATE_HOST;
}

// The candidate's line without its "a=" and line end, its kind and address.
void describe(NiceAgent* nice, NiceCandidate* c, char* line, std::size_t line_size, int* kind, char* address,
              std::size_t address_size) {
  // The text belongs to this function and has to be copied before the g_free below.
  gchar* sdp = quon_nice()->agent_generate_local_candidate_sdp(nice, c);
  const char* text = sdp != nullptr ? sdp : "";
  if (std::strncmp(text, "a=", 2) == 0) text += 2;
  copy_text(line, line_size, text);
  // strcspn gives the length when there is no line end, in which case this just rewrites the
  // terminator.
  line[std::strcspn(line, "\r\n")] = '\0';
  g_free(sdp);
  *kind = candidate_kind(line);
  char ip[NICE_ADDRESS_STRING_LEN];
  quon_nice()->address_to_string(&c->addr, ip);
  unsigned port = quon_nice()->address_get_port(&c->addr);
  // An IPv6 address contains colons itself, so brackets keep the port apart from it.
  if (quon_nice()->address_ip_version(&c->addr) == 6) {
    std::snprintf(address, address_size, "[%s]:%u", ip, port);
  } else {
    std::snprintf(address, address_size, "%s:%u", ip, port);
  }
}

// Without a selected pair the record keeps what it had. Both candidates go through the same
// formatter, so the local and remote lines have the same form.
void fetch_selected(quon_ice_agent_t* a) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  auto* nice = static_cast<NiceAgent*>(a->nice);
  if (!quon_nice()->agent_get_selected_pair(nice, a->stream_id, kComponent, &local, &remote)) return;
  describe(nice, local, a->selected_local, sizeof a->selected_local, &a->selected_local_kind, a->selected_local_address,
           sizeof a->selected_local_address);
  describe(nice, remote, a->selected_remote, sizeof a->selected_remote, &a->selected_remote_kind,
           a->selected_remote_address, sizeof a->selected_remote_address);
}

// Most libnice values equal the QUON_ICE_ ones and are cast directly, READY (4) becoming
// COMPLETED. Only DISCONNECTED is moved, from 0 to ENDED (6), so that 0 is left for a record that
// has not started. State and selected pair are stored before the callback, which can therefore
// read them or send straight away. The callback may also close the agent, so the record must not
// be touched after it.
void on_state_changed(NiceAgent*, guint, guint component, guint nice_state, gpointer data) {
  auto* a = static_cast<quon_ice_agent_t*>(data);
  if (component != kComponent) return;
  int state;
  switch (nice_state) {
    case NICE_COMPONENT_STATE_DISCONNECTED:
      state = QUON_ICE_ENDED;
      break;
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
    case NICE_COMPONENT_STATE_FAILED:
      state = static_cast<int>(nice_state);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      state = static_cast<int>(nice_state);
      fetch_selected(a);
      break;
    default:
      state = QUON_ICE_DISCONNECTED;
  }
  a->state = state;
  if (a->on_state != nullptr) a->on_state(a->core, a, state, a->user);
}

// The text is freed as soon as the callback returns, so a receiver that needs it longer has to
// copy it.
void on_candidate(NiceAgent* nice, NiceCandidate* candidate, gpointer data) {
  auto* a = static_cast<quon_ice_agent_t*>(data);
  if (a->on_candidate == nullptr) return;
  gchar* sdp = quon_nice()->agent_generate_local_candidate_sdp(nice, candidate);
  a->on_candidate(a, sdp != nullptr ? sdp : "", a->user);
  g_free(sdp);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* a = static_cast<quon_ice_agent_t*>(data);
  if (a->on_gathering_done != nullptr) a->on_gathering_done(a, a->user);
}

// The bytes are libnice's buffer, valid only during the call and not terminated; receivers must go
// by the length.
void on_recv(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer data) {
  auto* a = static_cast<quon_ice_agent_t*>(data);
  if (a->on_recv != nullptr) a->on_recv(a, bytes, length, a->user);
}

// libnice takes the STUN server as a numeric address: a host name is
// resolved on first use and kept.
const char* stun_address(quon_ice_t* ice) {
  // An empty host means no STUN server, and the agent is then made without one.
  if (ice->stun_host[0] == '\0') return nullptr;
  if (ice->stun_ip[0] != '\0') return ice->stun_ip;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A failed lookup stores nothing, so the next agent created tries again.
  if (::getaddrinfo(ice->stun_host, nullptr, &hints, &found) != 0 || found == nullptr) {
    quon_platform_log("quon_ice: Cannot resolve STUN server %s", ice->stun_host);
    return nullptr;
  }
  const void* raw = found->ai_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  // An empty stun_ip is the mark for "not resolved", so a failed conversion has to restore it.
  if (::inet_ntop(found->ai_family, raw, ice->stun_ip, sizeof ice->stun_ip) == nullptr) ice->stun_ip[0] = '\0';
  ::freeaddrinfo(found);
  return ice->stun_ip[0] != '\0' ? ice->stun_ip : nullptr;
}

// Returns an agent whose single reference passes to the caller, or null with nothing left behind.
// The record is already the handlers' user data here, so it must stay in place until
// quon_ice_close disconnects them.
NiceAgent* make_agent(quon_ice_t* ice, quon_ice_agent_t* a, bool controlling) {
  // The first agent loads libnice; without it there is no agent to make.
  if (quon_nice() == nullptr) return nullptr;
  NiceAgent* nice = quon_nice()->agent_new(ice->context, NICE_COMPATIBILITY_RFC5245);
  if (nice == nullptr) return nullptr;
  // UPnP would start a thread of its own; TCP candidates are not used.
  g_object_set(nice, "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  if (const char* stun = stun_address(ice); stun != nullptr) {
    g_object_set(nice, "stun-server", stun, "stun-server-port", static_cast<guint>(ice->stun_port), nullptr);
  }
  // One stream with one component; libnice reports failure as stream 0.
  a->stream_id = quon_nice()->agent_add_stream(nice, 1);
  if (a->stream_id == 0) {
    g_object_unref(nice);
    return nullptr;
  }
  // libnice offers the host's addresses but never loopback: on a host with
  // no other address, loopback still joins two cores of this machine.
  if (GList* ips = quon_nice()->interfaces_get_local_ips(FALSE); ips != nullptr) {
    // Only whether the list is empty matters; its strings are freed unread.
    g_list_free_full(ips, g_free);
  } else {
    NiceAddress loopback;
    quon_nice()->address_init(&loopback);
    if (quon_nice()->address_set_from_string(&loopback, "127.0.0.1")) {
      quon_nice()->agent_add_local_address(nice, &loopback);
    }
  }
  // Descriptions name their stream; both ends use the same name.
  quon_nice()->agent_set_stream_name(nice, a->stream_id, "application");
  // The handlers are connected before gathering can start, so no candidate or state change is
  // missed.
  g_signal_connect(nice, "component-state-changed", G_CALLBACK(on_state_changed), a);
  g_signal_connect(nice, "new-candidate-full", G_CALLBACK(on_candidate), a);
  g_signal_connect(nice, "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
  // Attaching to the core's context is what makes libnice read this component's sockets during
  // quon_ice_tick.
  if (!quon_nice()->agent_attach_recv(nice, a->stream_id, kComponent, ice->context, on_recv, a)) {
    g_object_unref(nice);
    return nullptr;
  }
  return nice;
}

// Prepares the context and collects its descriptors: their count.
int prepare(quon_ice_t* ice, gint* priority, gint* timeout_ms) {
  // A query reports how many entries it needs even when the array is too small. With 16 slots and
  // 20 descriptors it returns 20, the vector grows to 20 and the second query fills it completely.
  g_main_context_prepare(ice->context, priority);
  if (ice->fds.empty()) ice->fds.resize(16);
  for (;;) {
    gint n = g_main_context_query(ice->context, *priority, timeout_ms, ice->fds.data(),
                                  static_cast<gint>(ice->fds.size()));
    if (n <= static_cast<gint>(ice->fds.size())) return n;
    ice->fds.resize(static_cast<std::size_t>(n));
  }
}

// GLib uses -1 for "no deadline", which becomes 60000, as does anything longer; 0 and 250 pass
// unchanged.
int deadline_ms(gint timeout_ms) {
  return timeout_ms < 0 || timeout_ms > kQuonIceIdleMs ? kQuonIceIdleMs : timeout_ms;
}

}  // namespace

// The value-initialised struct starts with no resolved address, depth 0 and all records free. Each
// index is set once here and carried over whenever a record is cleared.
int quon_ice_init(quon_core_t* core, const char* stun_host, std::uint16_t stun_port) {
  if (core->ice_ctx != nullptr) return -1;
  auto* ice = new (std::nothrow) quon_ice_t{};
  if (ice == nullptr) {
    quon_platform_log("quon_ice: Failed to allocate ICE context");
    return -1;
  }
  copy_text(ice->stun_host, sizeof ice->stun_host, stun_host);
  ice->stun_port = stun_port != 0 ? stun_port : kQuonDefaultStunPort;
  ice->context = g_main_context_new();
  // The core's thread owns the context from here on: only it may iterate
  // it, and libnice dispatches there and nowhere else.
  g_main_context_acquire(ice->context);
  for (int i = 0; i < kQuonIceAgents; ++i) ice->agents[i].index = i;
  ice->active = true;
  core->ice_ctx = ice;
  return 0;
}

// Must not run inside an agent callback, because the Busy object further up the stack would then
// use the deleted context. core->ice_ctx is reset last since quon_ice_close still looks the
// context up through it.
void quon_ice_free(quon_core_t* core) {
  quon_ice_t* ice = ctx_of(core);
  if (ice == nullptr) return;
  for (quon_ice_agent_t& a : ice->agents) {
    if (a.in_use) quon_ice_close(&a);
  }
  release_dying(ice);
  // Sources libnice left behind are finished before the context goes.
  for (int i = 0; i < kFinalIterations && g_main_context_iteration(ice->context, FALSE); ++i) {
  }
  g_main_context_release(ice->context);
  g_main_context_unref(ice->context);
  delete ice;
  core->ice_ctx = nullptr;
}

bool quon_ice_running(const quon_core_t* core) { return ctx_of(core) != nullptr && ctx_of(core)->active; }

quon_ice_agent_t* quon_ice_create_agent(quon_core_t* core, const std::uint8_t* local_uid,
                                        const std::uint8_t* remote_uid, bool controlling) {
  quon_ice_t* ice = ctx_of(core);
  if (ice == nullptr) return nullptr;
  quon_ice_agent_t* a = nullptr;
  for (quon_ice_agent_t& k : ice->agents) {
    if (!k.in_use) {
      a = &k;
      break;
    }
  }
  if (a == nullptr) {
    quon_platform_log("quon_ice: Agent pool exhausted");
    return nullptr;
  }
  const int index = a->index;
  // Clears the state, callbacks and descriptions of the previous use; only the index survives.
  std::memset(a, 0, sizeof *a);
  a->index = index;
  a->in_use = 1;
  a->core = core;
  a->controlling = controlling ? 1 : 0;
  // Each uid given must have 32 readable bytes; a null one stays all zero.
  if (local_uid != nullptr) std::memcpy(a->local_uid, local_uid, 32);
  if (remote_uid != nullptr) std::memcpy(a->remote_uid, remote_uid, 32);
  NiceAgent* nice = make_agent(ice, a, controlling);
  if (nice == nullptr) {
    quon_platform_log("quon_ice: Failed to create libjuice agent");
    a->in_use = 0;
    return nullptr;
  }
  a->nice = nice;
  return a;
}

// Call this before gathering, since libnice may signal from inside that call. A null callback just
// drops its event.
void quon_ice_set_callbacks(quon_ice_agent_t* agent, quon_ice_state_fn on_state, quon_ice_candidate_fn on_candidate,
                            quon_ice_gathering_done_fn on_gathering_done, quon_ice_recv_fn on_recv, void* user) {
  agent->on_state = on_state;
  agent->on_candidate = on_candidate;
  agent->on_gathering_done = on_gathering_done;
  agent->on_recv = on_recv;
  agent->user = user;
}

int quon_ice_gather_candidates(quon_ice_agent_t* agent) {
  quon_ice_t* ice = ctx_of(agent->core);
  Busy busy(ice);
  // Set before the call because a handler may already store a newer state during it, which a later
  // assignment would overwrite.
  agent->state = QUON_ICE_GATHERING;
  if (!quon_nice()->agent_gather_candidates(static_cast<NiceAgent*>(agent->nice), agent->stream_id)) {
    quon_platform_log("quon_ice: Failed to start gathering: %d", -1);
    return -1;
  }
  return 0;
}

int quon_ice_get_local_sdp(quon_ice_agent_t* agent, char* out, std::size_t size) {
  if (agent->nice == nullptr) return -1;
  gchar* sdp = quon_nice()->agent_generate_local_sdp(static_cast<NiceAgent*>(agent->nice));
  if (sdp == nullptr) return -1;
  std::size_t n = std::strlen(sdp);
  // The terminator has to fit as well: with 4096 bytes, 4095 characters pass and 4096 are refused.
  // A description is never cut, and on failure neither buffer is written.
  if (n >= size || n >= sizeof agent->local_sdp) {
    g_free(sdp);
    return -1;
  }
  std::memcpy(out, sdp, n + 1);
  std::memcpy(agent->local_sdp, sdp, n + 1);
  g_free(sdp);
  return static_cast<int>(n);
}

int quon_ice_set_remote_sdp(quon_ice_agent_t* agent, const char* sdp) {
  quon_ice_t* ice = ctx_of(agent->core);
  Busy busy(ice);
  copy_text(agent->remote_sdp, sizeof agent->remote_sdp, sdp);
  // libnice parses the caller's full text, not the record's copy, which may be shortened. The
  // result is the number of candidates added, so 0 is still a success.
  int rc = quon_nice()->agent_parse_remote_sdp(static_cast<NiceAgent*>(agent->nice), sdp);
  if (rc < 0) {
    quon_platform_log("quon_ice: Failed to set remote SDP: %d", rc);
    return -1;
  }
  return 0;
}

int quon_ice_send(quon_ice_agent_t* agent, const void* data, std::size_t size) {
  if (agent->state != QUON_ICE_CONNECTED && agent->state != QUON_ICE_COMPLETED) return -1;
  quon_ice_t* ice = ctx_of(agent->core);
  Busy busy(ice);
  gint rc = quon_nice()->agent_send(static_cast<NiceAgent*>(agent->nice), agent->stream_id, kComponent,
                            static_cast<guint>(size), static_cast<const gchar*>(data));
  // A datagram goes out whole or counts as failed, so a short count is an error too.
  if (rc < 0 || static_cast<std::size_t>(rc) != size) {
    quon_platform_log("quon_ice: Send failed: %d", rc);
    return -1;
  }
  return 0;
}

// A second close of the same record finds in_use at 0 and does nothing.
void quon_ice_close(quon_ice_agent_t* agent) {
  if (agent == nullptr || !agent->in_use) return;
  quon_ice_t* ice = ctx_of(agent->core);
  auto* nice = static_cast<NiceAgent*>(agent->nice);
  if (nice != nullptr) {
    // Cut every path back to the record first: it is free from here on.
    g_signal_handlers_disconnect_by_data(nice, agent);
    quon_nice()->agent_attach_recv(nice, agent->stream_id, kComponent, ice->context, nullptr, nullptr);
    ice->dying.push_back(nice);
  }
  const int index = agent->index;
  // This also resets in_use, so the slot can be taken again even while the old agent waits in
  // dying.
  std::memset(agent, 0, sizeof *agent);
  agent->index = index;
  release_dying(ice);
}

int quon_ice_get_fds(quon_core_t* core, pollfd* out, int max, int* out_ms) {
  quon_ice_t* ice = ctx_of(core);
  if (ice == nullptr) {
    if (out_ms != nullptr) *out_ms = kQuonIceIdleMs;
    return 0;
  }
  if (out == nullptr || max <= 0) return -1;
  gint priority = 0;
  gint timeout = -1;
  int n = prepare(ice, &priority, &timeout);
  if (out_ms != nullptr) *out_ms = deadline_ms(timeout);
  // Descriptors beyond max are not reported to the loop, but quon_ice_tick polls the full set
  // itself.
  int count = n < max ? n : max;
  for (int i = 0; i < count; ++i) {
    out[i].fd = ice->fds[static_cast<std::size_t>(i)].fd;
    out[i].events = static_cast<short>(ice->fds[static_cast<std::size_t>(i)].events);
    out[i].revents = 0;
  }
  return count;
}

int quon_ice_tick(quon_core_t* core, int* out_ms) {
  quon_ice_t* ice = ctx_of(core);
  if (ice == nullptr) {
    if (out_ms != nullptr) *out_ms = kQuonIceIdleMs;
    return 0;
  }
  Busy busy(ice);
  gint priority = 0;
  gint timeout = -1;
  // Asks again instead of reusing the set from quon_ice_get_fds, as sources may have changed in
  // between.
  int n = prepare(ice, &priority, &timeout);
  // GPollFD is struct pollfd's layout on Unix, which is what GLib itself
  // relies on when it polls.
  static_assert(sizeof(GPollFD) == sizeof(pollfd));
  int ready = ::poll(reinterpret_cast<pollfd*>(ice->fds.data()), static_cast<nfds_t>(n), 0);
  if (ready < 0) {
    // After a failed poll the revents cannot be relied on. Clearing them makes no descriptor look
    // ready, while timers that are due still get dispatched.
    for (int i = 0; i < n; ++i) ice->fds[static_cast<std::size_t>(i)].revents = 0;
  }
  if (g_main_context_check(ice->context, priority, ice->fds.data(), n)) g_main_context_dispatch(ice->context);
  if (out_ms != nullptr) *out_ms = deadline_ms(timeout);
  return 0;
}

}  // namespace quon
