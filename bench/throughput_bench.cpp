// Aggregate throughput of 1, 2, 4 and 8 threads of one process, each tracing
// the selected message as fast as it can, for the floor (the bare semaphore,
// contended by all threads), libquavtrac and the peers.  A figure is the wall
// time divided by the messages of all threads; its inverse is the aggregate
// throughput.
#include <string>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "contender_bench.hpp"
#include "driver/harness.hpp"
#include "quavtrac.h"
#include "ratio_reporter.hpp"
#include "tune.hpp"

namespace qtr_bench {
namespace {

struct Floor {
  static const Contender& get() { return floor_contender(); }
};
struct Quavtrac {
  static const Contender& get() { return quavtrac_contender(); }
};
// The class D message (the private buffer only) of libquavtrac.
struct QuavtracD {
  static const Contender& get() {
    static const Contender c{"quavtrac-class-D", quavtrac_contender().unavailable,
                             quavtrac_contender().on_start,
                             [](std::uint64_t i) {
                               const Args& a = args_for(i);
                               xtr_trace(kUnselectedFormat, a.request, a.micros, a.from);
                             },
                             quavtrac_contender().on_exit};
    return c;
  }
};
struct Spdlog {
  static const Contender& get() { return spdlog_contender(); }
};
struct Lttng {
  static const Contender& get() { return lttng_contender(); }
};

template <class T>
void BM_Throughput(benchmark::State& state) {
  run_contender<&T::get>(state, static_cast<std::uint64_t>(state.thread_index()) * 1000003u);
}
BENCHMARK_TEMPLATE(BM_Throughput, Floor)->Apply(threads_1_to_8);
BENCHMARK_TEMPLATE(BM_Throughput, Quavtrac)->Apply(threads_1_to_8);
BENCHMARK_TEMPLATE(BM_Throughput, QuavtracD)->Apply(threads_1_to_8);
BENCHMARK_TEMPLATE(BM_Throughput, Spdlog)->Apply(threads_1_to_8);
BENCHMARK_TEMPLATE(BM_Throughput, Lttng)->Apply(threads_1_to_8);

bool add_rows() {
  for (int n : {1, 2, 4, 8}) {
    const std::string ours = threaded("BM_Throughput<Quavtrac>", n);
    const std::string t = std::to_string(n) + (n == 1 ? " thread" : " threads");
    add_row({50 + n, "throughput, " + t + ": quavtrac / bare semaphore", ours,
             threaded("BM_Throughput<Floor>", n), 1.0, Kind::Throughput, n == 8 ? 2.0 : 0.0});
    add_row({60 + n, "throughput, " + t + ": quavtrac / spdlog ring sink", ours,
             threaded("BM_Throughput<Spdlog>", n), 1.0, Kind::Throughput, 0.0});
    add_row({70 + n, "throughput, " + t + ": quavtrac / LTTng-UST", ours,
             threaded("BM_Throughput<Lttng>", n), 1.0, Kind::Throughput, 0.0});
    const std::string d = threaded("BM_Throughput<QuavtracD>", n);
    add_row({80 + n, "throughput, " + t + ": quavtrac class D / spdlog ring sink (_mt)", d,
             threaded("BM_Throughput<Spdlog>", n), 1.0, Kind::Throughput, n == 8 ? 1.0 : 0.0});
    add_row({90 + n, "throughput, " + t + ": quavtrac class D / LTTng-UST", d,
             threaded("BM_Throughput<Lttng>", n), 1.0, Kind::Throughput, 0.0});
  }
  return true;
}
[[maybe_unused]] const bool rows_added = add_rows();

}  // namespace
}  // namespace qtr_bench
