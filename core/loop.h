// The core's loop: one poll() a pass over every descriptor the core owns,
// then the work of each part on what was ready, the queued events, and the
// once-a-second work.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/events.h"

namespace quon {

struct quon_core_t;

// The events the loop works through between passes (one at a time, in
// the order they were queued).
void quon_message_processor_task(quon_core_t* core, const quon_event_t* event);
// Works through the queued events, oldest first; after each one that made a
// key exchange, `between` (may be null) runs before the next.
void quon_loop_work_events(quon_core_t* core, void (*between)(quon_core_t*));

// ---- Time-out --------------------------------------------------------------------

// The poll() time-out in milliseconds: 100 without ICE; with ICE its next
// deadline, raised to 5 ("tight", reported through `tight`) and capped
// at 100.
int quon_loop_timeout_ms(bool ice_running, long ice_deadline_ms, bool* tight);

// Runs passes until `stop` (may be null) becomes true: 0, or 1 when poll()
// failed in a way the core cannot go on from.
int quon_core_loop_run(quon_core_t* core, const std::atomic<bool>* stop);

// The monotonic clock in milliseconds.
std::int64_t quon_monotonic_ms();

}  // namespace quon
