// The core's seconds counter and its timer list.
//
// The counter starts at 0 and advances by one on every call of
// quon_time_report_periodic, which the core loop makes once a second; every
// "age", "idle" and expiry value of the core is a difference of it.
#pragma once

#include <cstdint>

namespace quon {

struct quon_core_t;

using quon_timer_fn = void (*)(quon_core_t* core, void* user_data);

struct quon_timer_t {
  quon_timer_fn callback;
  void* user_data;
  std::uint32_t due;        // next due second
  std::int32_t period;      // seconds
  std::uint8_t one_shot;
  quon_timer_t* next;
};

// The seconds tick: counter + 1, the connection check once the counter is
// more than 60 past the last one, then every due timer in list order.
void quon_time_report_periodic(quon_core_t* core);
// A repeating timer, first due at counter + period. None when out of memory.
quon_timer_t* quon_core_time_set_interval(quon_core_t* core, quon_timer_fn callback, void* user_data,
                                          std::int32_t period);
// A one-shot timer due at counter + delay; freed after it has run.
quon_timer_t* quon_core_time_set_timeout(quon_core_t* core, quon_timer_fn callback, void* user_data,
                                         std::int32_t delay);
std::uint32_t quon_time_get_relative(const quon_core_t* core);
// Frees every timer (the core's teardown; timers cannot be cancelled).
void quon_time_free_all(quon_core_t* core);

}  // namespace quon
