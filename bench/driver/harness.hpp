// One contender of the throughput benchmarks: the same job, "trace the
// selected message with its three arguments", done by the bare semaphore (the
// floor), by libquavtrac and by each peer.  One short .cpp per contender
// defines it; both the in-process benchmarks (Google Benchmark threads) and
// the process driver (qtr_bench_procs) run the same contenders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtr_bench {

struct Contender {
  const char* name;
  // Empty when the contender can run in this process, else the reason why not.
  std::string (*unavailable)();
  // Once per process, before any of its threads traces.
  void (*on_start)();
  // One traced message; `i` picks its arguments from args_for().
  void (*trace_one)(std::uint64_t i);
  // Once per process, after the last message.
  void (*on_exit)();
};

const Contender& floor_contender();     // driver/floor.cpp
const Contender& quavtrac_contender();  // driver/quavtrac.cpp
const Contender& spdlog_contender();    // peers/spdlog_peer.cpp
const Contender& lttng_contender();     // peers/lttng_peer.cpp, or its stand-in

// Every contender, the floor first.
std::vector<const Contender*> all_contenders();

// The contender named `name`, or null.
const Contender* find_contender(const std::string& name);

}  // namespace qtr_bench
