/*
 * Keeps three pieces of process-wide state that the loop shares with the parts: a ring of
 * connection events, the read-pause flags and a note that a key exchange was made. Events leave
 * the ring in the order they came. Poll sets belong to the caller; this code only appends to them,
 * putting each descriptor and its tag at the same position.
 */
#include "core/base/events.h"

#include <cstring>

#include "core/base/hooks.h"
#include "core/core.h"

namespace quon {

namespace {

struct {
  quon_event_t items[kQuonEventRing];
  int read = 0;
  int write = 0;
  // Read and write positions are equal both when the ring is empty and when it is full; this count
  // tells the two apart.
  int count = 0;
} g_events;

// Back-pressure from slow apps: reading from connections pauses while an
// app's queue is long (the connection side reads these flags).
struct {
  bool global = false;
  bool entry[kQuonConnections] = {};
} g_read_pause;

// A key exchange was made since the loop last reset this.
bool g_key_exchange_made = false;

}  // namespace

void quon_loop_note_key_exchange() { g_key_exchange_made = true; }
bool quon_loop_key_exchange_made() { return g_key_exchange_made; }
void quon_loop_key_exchanges_reset() { g_key_exchange_made = false; }

bool quon_loop_read_paused(int index) {
  return index >= 0 && index < kQuonConnections && (g_read_pause.global || g_read_pause.entry[index]);
}

void quon_loop_pause_reads() {
  g_read_pause.global = true;
  for (bool& flag : g_read_pause.entry) flag = true;
}

bool quon_loop_reads_paused() { return g_read_pause.global; }

void quon_loop_resume_reads() {
  g_read_pause.global = false;
  std::memset(g_read_pause.entry, 0, sizeof g_read_pause.entry);
}

int quon_pollset_add(quon_pollset_t* set, int fd, short events, std::uint8_t kind, int index) {
  if (set->count >= kQuonPollMax || fd < 0) return -1;
  int k = set->count++;
  set->fds[k] = pollfd{fd, events, 0};
  set->tags[k] = quon_poll_tag_t{kind, index};
  return k;
}

void quon_message_processor_notify(const quon_event_t* event) {
  // A full ring drops the new event and keeps the 400 already queued.
  if (g_events.count >= kQuonEventRing) {
    quon_platform_printf("Event queue overflow.\n");
    return;
  }
  g_events.items[g_events.write] = *event;
  g_events.write = (g_events.write + 1) % kQuonEventRing;
  ++g_events.count;
}

bool quon_get_next_event(quon_event_t* out) {
  if (g_events.count == 0) return false;
  *out = g_events.items[g_events.read];
  g_events.read = (g_events.read + 1) % kQuonEventRing;
  --g_events.count;
  return true;
}

bool quon_events_pending() { return g_events.count > 0; }

}  // namespace quon
