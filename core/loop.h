// The core's loop: one poll() a pass over every descriptor the core owns,
// then the work of each part on what was ready, the queued events, and the
// once-a-second work.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_connection_t;

// What a descriptor in the poll set belongs to.
enum : std::uint8_t {
  QUON_POLL_NODE_LISTENER = 0,  // core-to-core listener
  QUON_POLL_APP_LISTENER = 1,   // index: the app transport, or -1 for the legacy server
  QUON_POLL_APP_SLOT = 2,       // index: the slot (reading, and writing when it shares the descriptor)
  QUON_POLL_APP_SLOT_OUT = 3,   // index: the slot; writing only (stdio's saved standard output)
  QUON_POLL_CONNECTION = 4,     // index: the pool entry of a TCP connection
  QUON_POLL_DHT = 5,            // the DHT's UDP socket
  QUON_POLL_LOCAL_DISCOVERY = 6,  // the LAN discovery socket
  QUON_POLL_RELAY = 7,          // index: the relay control client's place in the core's list
  QUON_POLL_ICE = 8,            // a descriptor of the ICE agents' main context
  QUON_POLL_STUN = 9,           // the embedded STUN server's UDP socket
};

inline constexpr int kQuonPollMax = 256;

struct quon_poll_tag_t {
  std::uint8_t kind;
  int index;
};

struct quon_pollset_t {
  int count;
  pollfd fds[kQuonPollMax];
  quon_poll_tag_t tags[kQuonPollMax];
};

// Adds a descriptor; its position, or -1 when the set is full.
int quon_pollset_add(quon_pollset_t* set, int fd, short events, std::uint8_t kind, int index);

// ---- Events ------------------------------------------------------------------

inline constexpr int kQuonEventRing = 400;

enum : int {
  QUON_EVENT_DATA = 0,       // 0 and 1: process the connection's buffered data
  QUON_EVENT_DATA_MORE = 1,
  QUON_EVENT_CONNECTED = 2,  // the handshake finished
  QUON_EVENT_CLOSE = 3,
};

struct quon_event_t {
  int kind;
  quon_connection_t* connection;
};

// Appends a copy; a full ring logs "Event queue overflow.".
void quon_message_processor_notify(const quon_event_t* event);
// The oldest event, removed; false when there is none.
bool quon_get_next_event(quon_event_t* out);
void quon_message_processor_task(quon_core_t* core, const quon_event_t* event);

// ---- Time-out --------------------------------------------------------------------

// The poll() time-out in milliseconds: 100 without ICE; with ICE its next
// deadline, raised to 5 ("tight", reported through `tight`) and capped
// at 100.
int quon_loop_timeout_ms(bool ice_running, long ice_deadline_ms, bool* tight);

// Whether reading from pool entry `index` is paused because an app's
// output queue passed its high mark (it resumes once all are low again).
bool quon_loop_read_paused(int index);

// Runs passes until `stop` (may be null) becomes true: 0, or 1 when poll()
// failed in a way the core cannot go on from.
int quon_core_loop_run(quon_core_t* core, const std::atomic<bool>* stop);

// The monotonic clock in milliseconds.
std::int64_t quon_monotonic_ms();

}  // namespace quon
