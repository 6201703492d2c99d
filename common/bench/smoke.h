// A benchmark run by the tests (OSTREL_BENCH_SMOKE set, see
// cmake/ostrel.cmake) makes one short pass over small data: enough to fail
// when the program no longer runs, nothing to read figures from.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace common::bench {

inline bool smoke() {
  static const bool on = std::getenv("OSTREL_BENCH_SMOKE") != nullptr;
  return on;
}

// `n` iterations, or one in a smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke() ? 1 : n; }

// A minimum time in seconds, or next to none in a smoke run.
inline double min_time(double seconds) { return smoke() ? 1e-6 : seconds; }

// A size of the data: `n`, or `small` in a smoke run.
template <typename T>
T sized(T n, T small) {
  return smoke() ? small : n;
}

}  // namespace common::bench
