// LTTng-UST: the tracepoint qtr_bench:request, recorded by a running session
// of the session daemon (scripts/bench.sh makes a snapshot session, whose
// channels keep the newest events in memory, overwriting the oldest).  With
// no session recording the event the contender is skipped with the reason:
// a disabled tracepoint costs one branch and would measure nothing.
#include <cstdlib>

#include "common.hpp"
#include "driver/harness.hpp"
#include "peers/lttng_tp.h"

namespace qtr_bench {
namespace {

void on_start() {}

std::string unavailable() {
  if (lttng_ust_tracepoint_enabled(qtr_bench, request)) return "";
  const char* why = std::getenv("QTR_BENCH_LTTNG_REASON");
  if (why != nullptr && *why != '\0') return why;
  return "no LTTng session records qtr_bench:request (run it through scripts/bench.sh)";
}

void trace_one(std::uint64_t i) {
  const Args& a = args_for(i);
  lttng_ust_tracepoint(qtr_bench, request, a.request, a.micros, a.from);
}

void on_exit() {}

}  // namespace

const Contender& lttng_contender() {
  static const Contender c{"lttng", unavailable, on_start, trace_one, on_exit};
  return c;
}

}  // namespace qtr_bench
