/*
 * Keeps the running counts of a phase and passes them to the callback at a limited rate, with
 * Counting adding the bytes of each successful read.
 */
#include "backup/progress.h"

#include <utility>

namespace backup {

ProgressState::ProgressState(ProgressFn report, MonotonicClock clock)
    : report_(std::move(report)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProgressState::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressState::open_phase(BackupProgress opening) {
  current_ = opening;
  report_now();
}

void ProgressState::report_if_due() {
  if (now() - last_ >= kProgressInterval) report_now();
}

void ProgressState::report_now() {
  if (report_) report_(current_);
  // Taken after the callback returns, so a slow callback does not use up the interval.
  last_ = now();
}

std::expected<std::size_t, IoError> Counting::read(std::span<std::uint8_t> out) {
  auto n = inner_->read(out);
  if (!n) return n;
  progress_->current().bytes += *n;
  progress_->report_if_due();
  return n;
}

}  // namespace backup
