// Applied to every registered benchmark: in a smoke run (QTR_BENCH_SMOKE=1)
// one iteration, once; otherwise the repetitions and minimum time come from
// the command line that bench_main.cpp assembles.
#pragma once

#include <benchmark/benchmark.h>

#include "common.hpp"

namespace qtr_bench {

inline void tune(benchmark::internal::Benchmark* b) {
  if (smoke()) b->Iterations(1)->Repetitions(1);
}

// Threads 1, 2, 4 and 8, timed by the wall clock, then tuned.
inline void threads_1_to_8(benchmark::internal::Benchmark* b) {
  b->UseRealTime();
  for (int n : {1, 2, 4, 8}) b->Threads(n);
  tune(b);
}

}  // namespace qtr_bench
