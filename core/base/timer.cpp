#include "core/base/timer.h"

#include "core/core.h"
#include "core/base/hooks.h"

namespace quon {

namespace {

// The connection check runs once the counter is more than this past the
// last one: at second 61, 122, 183 ...
constexpr std::uint32_t kConnectionCheckGap = 60;

quon_timer_t* add_timer(quon_core_t* core, quon_timer_fn callback, void* user_data, std::int32_t period,
                        bool one_shot) {
  auto* t = static_cast<quon_timer_t*>(quon_platform_malloc(sizeof(quon_timer_t)));
  if (t == nullptr) return nullptr;
  t->callback = callback;
  t->user_data = user_data;
  t->due = core->seconds + static_cast<std::uint32_t>(period);
  t->period = period;
  t->one_shot = one_shot ? 1 : 0;
  t->next = nullptr;
  quon_timer_t** tail = &core->timers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = t;
  return t;
}

}  // namespace

void quon_time_report_periodic(quon_core_t* core) {
  ++core->seconds;
  if (core->seconds > core->last_connection_check + kConnectionCheckGap) {
    core->last_connection_check = core->seconds;
    if (core->links.connections_check != nullptr) core->links.connections_check(core);
  }
  quon_timer_t* prev = nullptr;
  quon_timer_t* t = core->timers;
  while (t != nullptr) {
    // Read ahead: a callback may append timers, and a one-shot entry is
    // freed below.
    quon_timer_t* next = t->next;
    if (t->due > core->seconds) {
      prev = t;
      t = next;
      continue;
    }
    t->callback(core, t->user_data);
    if (t->one_shot) {
      // Unlink with the entry's current successor: the callback may have
      // appended one after it.
      if (prev == nullptr) {
        core->timers = t->next;
      } else {
        prev->next = t->next;
      }
      quon_platform_free(t);
    } else {
      t->due = core->seconds + static_cast<std::uint32_t>(t->period);
      prev = t;
    }
    t = next;
  }
}

quon_timer_t* quon_core_time_set_interval(quon_core_t* core, quon_timer_fn callback, void* user_data,
                                          std::int32_t period) {
  return add_timer(core, callback, user_data, period, false);
}

quon_timer_t* quon_core_time_set_timeout(quon_core_t* core, quon_timer_fn callback, void* user_data,
                                         std::int32_t delay) {
  return add_timer(core, callback, user_data, delay, true);
}

std::uint32_t quon_time_get_relative(const quon_core_t* core) { return core->seconds; }

void quon_time_free_all(quon_core_t* core) {
  quon_timer_t* t = core->timers;
  while (t != nullptr) {
    quon_timer_t* next = t->next;
    quon_platform_free(t);
    t = next;
  }
  core->timers = nullptr;
}

}  // namespace quon
