// main() of qtr_bench: a private IPC namespace first, then every benchmark of
// this binary with the contenders interleaved, then the ratio table.
//
//   QTR_BENCH_REPS      repetitions of each benchmark (default 20)
//   QTR_BENCH_MIN_TIME  minimum seconds of one repetition (default 0.05)
//   QTR_BENCH_SMOKE=1   one iteration of each benchmark, once
// Any --benchmark_* flag given on the command line overrides these.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "quavtrac.h"
#include "ratio_reporter.hpp"

int main(int argc, char** argv) {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_bench: cannot enter a private IPC namespace (%s); refusing to run\n",
                 std::strerror(errno));
    return 2;
  }
  // Heap tracing stays off: the heap benchmarks measure the wrappers' cost
  // when they only pass the call on.
  ::unsetenv("QUILM_TRACE_MEMCALLS");
  // Arm before any timed loop: the first trace creates the region.
  xtr_trace("BENCH  T: qtr_bench starts");
  if (xtr_get_hdr() == nullptr) {
    std::fprintf(stderr, "qtr_bench: arming failed; refusing to run\n");
    return 2;
  }

  const long reps = qtr_bench::env_long("QTR_BENCH_REPS", 20);
  const char* min_time_env = std::getenv("QTR_BENCH_MIN_TIME");
  const std::string min_time = min_time_env && *min_time_env ? min_time_env : "0.05";
  std::vector<std::string> owned = {
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_repetitions=" + std::to_string(reps),
      "--benchmark_min_time=" + min_time,
  };
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& s : owned) args.push_back(s.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);

  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  qtr_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
