// What the parts hand to the loop: the poll set each part adds its
// descriptors to, the queue of connection events the loop works through
// after each pass, and the pause of connection reads while an app is slow.
// The loop (core/loop.h) owns the passes; this is all the parts see of it.
#pragma once

#include <poll.h>

#include <cstdint>

namespace quon {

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
  QUON_POLL_KEY_EXCHANGE = 10,  // finished key exchanges from the worker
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
// Whether events are queued.
bool quon_events_pending();

// ---- Key exchanges in a pass ------------------------------------------------------

// A key exchange run in the loop (without the worker of
// core/peers/key_exchange.h) holds it for milliseconds: the handshake
// notes each one, and the loop answers its apps after each event that made
// one, so that however many strangers knock an app waits for one at most.
void quon_loop_note_key_exchange();
bool quon_loop_key_exchange_made();
void quon_loop_key_exchanges_reset();

// ---- Read pause --------------------------------------------------------------

// Whether reading from pool entry `index` is paused because an app's
// output queue passed its high mark (it resumes once all are low again).
bool quon_loop_read_paused(int index);
// The loop's side of it: pause reading from every entry when an app fell
// behind, and whether to look for the moment all apps caught up.
void quon_loop_pause_reads();
bool quon_loop_reads_paused();
void quon_loop_resume_reads();

}  // namespace quon
