// nat/: paths through NATs: ICE agents over libnice driven from the loop, the
// embedded STUN server, and reliable streams over ICE paths.
//
// ICE agents: a fixed pool of 16 libnice agents that find direct UDP paths
// between hosts, driven entirely from the core's loop.
//
// libnice runs its agents on a GLib main context. The core makes one
// context of its own, owns it on the core's thread, and iterates it by hand
// once a pass: quon_ice_get_fds hands the loop the context's descriptors
// and its next deadline, quon_ice_tick runs one non-blocking iteration
// (prepare, query, poll with no wait, check, dispatch). No GLib or libnice
// thread runs for the core, so every agent callback happens on the core's
// thread, inside quon_ice_tick or inside a direct call from the core.
//
// Descriptions and candidates are libnice's SDP text; both ends run this
// code, so they read each other's.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_ice_agent_t;

inline constexpr int kQuonIceAgents = 16;
inline constexpr std::uint16_t kQuonDefaultStunPort = 3478;
// The deadline reported when nothing is due (and without an ICE context).
inline constexpr int kQuonIceIdleMs = 60000;

// Agent states. 0 to 5 follow ICE's component states; 6 is an agent that
// ran and then lost its path.
enum : int {
  QUON_ICE_DISCONNECTED = 0,
  QUON_ICE_GATHERING = 1,
  QUON_ICE_CONNECTING = 2,
  QUON_ICE_CONNECTED = 3,
  QUON_ICE_COMPLETED = 4,
  QUON_ICE_FAILED = 5,
  QUON_ICE_ENDED = 6,
};

// Kinds of a selected candidate, read from its "typ" word.
enum : int {
  QUON_ICE_CANDIDATE_HOST = 0,
  QUON_ICE_CANDIDATE_SRFLX = 1,
  QUON_ICE_CANDIDATE_PRFLX = 2,
  QUON_ICE_CANDIDATE_RELAY = 3,
};

using quon_ice_state_fn = void (*)(quon_core_t* core, quon_ice_agent_t* agent, int state, void* user);
using quon_ice_candidate_fn = void (*)(quon_ice_agent_t* agent, const char* sdp, void* user);
using quon_ice_gathering_done_fn = void (*)(quon_ice_agent_t* agent, void* user);
using quon_ice_recv_fn = void (*)(quon_ice_agent_t* agent, const char* data, std::size_t size, void* user);

struct quon_ice_agent_t {
  std::uint8_t in_use;
  int index;                     // 0 to 15
  quon_core_t* core;
  void* nice;                    // the libnice agent
  unsigned stream_id;
  int state;                     // QUON_ICE_*
  std::uint8_t remote_uid[32];
  std::uint8_t local_uid[32];
  std::uint8_t controlling;      // 1: this side offered
  char local_sdp[4096];
  char remote_sdp[4096];
  quon_ice_state_fn on_state;
  quon_ice_candidate_fn on_candidate;
  quon_ice_gathering_done_fn on_gathering_done;
  quon_ice_recv_fn on_recv;
  void* user;
  char selected_local[256];      // candidate lines of the selected pair
  char selected_remote[256];
  int selected_local_kind;       // QUON_ICE_CANDIDATE_*
  int selected_remote_kind;
  char selected_local_address[64];   // "ip:port"
  char selected_remote_address[64];
};

// One per core, made by quon_ice_init.
struct quon_ice_t;

// Makes the ICE context once: -1 on a second call or when memory fails.
// The STUN host (may be null or empty: no STUN server) is copied; a port
// of 0 becomes 3478.
int quon_ice_init(quon_core_t* core, const char* stun_host, std::uint16_t stun_port);
// Closes every agent and frees the context (nothing without one).
void quon_ice_free(quon_core_t* core);
bool quon_ice_running(const quon_core_t* core);

// The first free agent record with a new agent for the peer pair, or null
// ("quon_ice: Agent pool exhausted" when all 16 are taken).
quon_ice_agent_t* quon_ice_create_agent(quon_core_t* core, const std::uint8_t* local_uid,
                                        const std::uint8_t* remote_uid, bool controlling);
void quon_ice_set_callbacks(quon_ice_agent_t* agent, quon_ice_state_fn on_state, quon_ice_candidate_fn on_candidate,
                            quon_ice_gathering_done_fn on_gathering_done, quon_ice_recv_fn on_recv, void* user);
// Starts gathering candidates: state 1. 0 or -1.
int quon_ice_gather_candidates(quon_ice_agent_t* agent);
// The local description into `out` (and the record): its length, or -1
// when it is not available or does not fit.
int quon_ice_get_local_sdp(quon_ice_agent_t* agent, char* out, std::size_t size);
// Hands the peer's description to the agent and keeps a copy. 0 or -1.
int quon_ice_set_remote_sdp(quon_ice_agent_t* agent, const char* sdp);
// One datagram over the selected pair; only while connected or completed.
// 0 or -1.
int quon_ice_send(quon_ice_agent_t* agent, const void* data, std::size_t size);
// Destroys the agent and frees its record; no callback of it runs after.
void quon_ice_close(quon_ice_agent_t* agent);

// The loop's share: at most `max` descriptors to watch and the
// milliseconds to the next agent deadline (never below 0). Without an ICE
// context: none and 60000 ms.
int quon_ice_get_fds(quon_core_t* core, pollfd* out, int max, int* out_ms);
// One non-blocking pass over all agents; every agent callback runs here.
// 0, with the milliseconds to the next deadline in out_ms (60000 without
// an ICE context).
int quon_ice_tick(quon_core_t* core, int* out_ms);

}  // namespace quon
