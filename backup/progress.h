// Progress of a backup's export or restore: one report per phase opening,
// at most one per 250 ms while records and bytes are counted, and one when
// the phase closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "backup/io.h"

namespace backup {

struct BackupProgress {
  std::uint64_t done = 0;         // records finished in the phase
  std::uint64_t total = 0;        // records of the phase
  std::uint64_t bytes = 0;        // bytes finished in the phase
  std::uint64_t total_bytes = 0;  // bytes of the phase
  bool files = false;             // false: documents, true: files
  bool operator==(const BackupProgress&) const = default;
};

using ProgressFn = std::function<void(const BackupProgress&)>;
// The monotonic clock the rate limit reads; tests hand in their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{250};

class ProgressState {
 public:
  explicit ProgressState(ProgressFn report, MonotonicClock clock = {});

  // Reports `opening` at once and starts the interval from now.
  void open_phase(BackupProgress opening);
  // Reports when at least 250 ms have passed since the last report.
  void report_if_due();
  // Reports whatever the time.
  void report_now();

  BackupProgress& current() { return current_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  ProgressFn report_;
  MonotonicClock clock_;
  BackupProgress current_;
  std::chrono::steady_clock::time_point last_{};
};

// Wraps a file's content reader: every read adds its count to the
// progress's bytes and may report; errors pass through and count nothing.
class Counting : public Source {
 public:
  Counting(Source& inner, ProgressState& progress) : inner_(&inner), progress_(&progress) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  Source* inner_;
  ProgressState* progress_;
};

}  // namespace backup
