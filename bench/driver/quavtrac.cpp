// libquavtrac: xtr_trace of the selected message (private and main buffer).
#include "quavtrac.h"
#include "common.hpp"
#include "driver/harness.hpp"

namespace qtr_bench {
namespace {

void on_start() { xtr_trace("BENCH  T: contender starts"); }

std::string unavailable() {
  on_start();
  return xtr_get_hdr() == nullptr ? "arming failed" : "";
}

void trace_one(std::uint64_t i) {
  const Args& a = args_for(i);
  xtr_trace(kSelectedFormat, a.request, a.micros, a.from);
}

void on_exit() {}

}  // namespace

const Contender& quavtrac_contender() {
  static const Contender c{"quavtrac", unavailable, on_start, trace_one, on_exit};
  return c;
}

}  // namespace qtr_bench
