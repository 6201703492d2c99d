// A benchmark's figure printed next to its aim, so that a reader of the
// output tells good from bad: the figure stays a counter, and the label
// says "ratio 0.83 (aim ≥ 0.80)" for each figure that has an aim.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace common::bench {

struct Figure {
  const char* name;
  double value;
  // The aim: at least `bound`, or at most it.
  bool at_least;
  double bound;
};

inline Figure at_least(const char* name, double value, double bound) { return {name, value, true, bound}; }
inline Figure at_most(const char* name, double value, double bound) { return {name, value, false, bound}; }

// Sets each figure as a counter and the label to the figures with their
// aims, after `prefix` (a label the benchmark had, or empty).
inline void report(benchmark::State& state, std::initializer_list<Figure> figures, const std::string& prefix = {}) {
  std::string label = prefix;
  for (const Figure& f : figures) {
    state.counters[f.name] = f.value;
    char text[128];
    std::snprintf(text, sizeof text, "%s %.2f (aim %s %.2f)", f.name, f.value, f.at_least ? "\u2265" : "\u2264",
                  f.bound);
    if (!label.empty()) label += ", ";
    label += text;
  }
  state.SetLabel(label);
}

}  // namespace common::bench
