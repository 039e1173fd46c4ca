// The benchmark loop of one contender's message (driver/harness.hpp), for
// the in-process figures: one call of its trace_one per iteration.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "driver/harness.hpp"

namespace qtr_bench {

// Why contender Get() cannot run in this process, empty when it can; the
// first call starts it (on_start), once per process and contender.
template <const Contender& (*Get)()>
const std::string& started_or_why() {
  static const std::string why = [] {
    const Contender& c = Get();
    std::string w = c.unavailable();
    if (w.empty()) c.on_start();
    return w;
  }();
  return why;
}

// Traces contender Get()'s message once per iteration, with the arguments
// of args_for(first), args_for(first + 1), ...; skipped with the reason when
// the contender cannot run here.
template <const Contender& (*Get)()>
void run_contender(benchmark::State& state, std::uint64_t first) {
  const std::string& why = started_or_why<Get>();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const Contender& c = Get();
  std::uint64_t i = first;
  for (auto _ : state) c.trace_one(i++);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace qtr_bench
