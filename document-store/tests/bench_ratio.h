// A benchmark measured against its limit in the same run: each iteration
// times one step of the path and one step of the limit program, one after
// the other, so that both see the same machine. The counter "ratio" is the
// path's speed as a fraction of the limit's (limit time / path time). A
// limit made of two programs is the slower of them: limit(f, 1) times the
// second. A ratio with an aim is printed beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/bench/aim.h"

namespace document_store::bench {

class RatioTimer {
 public:
  explicit RatioTimer(benchmark::State& state) : state_(state) {}
  RatioTimer(const RatioTimer&) = delete;
  RatioTimer& operator=(const RatioTimer&) = delete;

  template <class F>
  void path(F&& f) {
    path_ += timed(f);
  }
  template <class F>
  void limit(F&& f, int which = 0) {
    limit_[which] += timed(f);
  }

  // The ratio's aim: at least `bound`.
  void aim_at_least(double bound) { aim_ = bound; }

  ~RatioTimer() {
    const double n = static_cast<double>(state_.iterations());
    if (n == 0 || path_.count() == 0) return;
    const std::chrono::nanoseconds limit = std::max(limit_[0], limit_[1]);
    state_.counters["path_us"] = static_cast<double>(path_.count()) / n / 1000.0;
    state_.counters["limit_us"] = static_cast<double>(limit.count()) / n / 1000.0;
    const double ratio = static_cast<double>(limit.count()) / static_cast<double>(path_.count());
    if (aim_) {
      common::bench::report(state_, {common::bench::at_least("ratio", ratio, *aim_)});
    } else {
      state_.counters["ratio"] = ratio;
    }
  }

 private:
  template <class F>
  static std::chrono::nanoseconds timed(F& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  }

  benchmark::State& state_;
  std::chrono::nanoseconds path_{0};
  std::chrono::nanoseconds limit_[2]{};
  std::optional<double> aim_;
};

}  // namespace document_store::bench
