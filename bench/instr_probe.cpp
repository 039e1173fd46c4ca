// qtr_instr_probe: the single trace call, the class D call and the dump line,
// each repeated in a function of its own, for instruction counts under
// callgrind:
//
//   valgrind --tool=callgrind --toggle-collect=run_selected qtr_instr_probe
//
// (likewise run_unselected, run_dump) and divide the total by the count (the
// first argument, 10000 by default; a dump is 8 lines).  Arming and each
// thread's first call come before any of them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "quavtrac.h"

namespace {

[[gnu::noinline]] void run_selected(long count) {
  for (long i = 0; i < count; ++i) {
    const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kSelectedFormat, a.request, a.micros, a.from);
  }
}

[[gnu::noinline]] void run_unselected(long count) {
  for (long i = 0; i < count; ++i) {
    const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kUnselectedFormat, a.request, a.micros, a.from);
  }
}

// count lines: count / 8 dumps of 256 bytes.
[[gnu::noinline]] void run_dump(long count, const unsigned char* data) {
  for (long i = 0; i < count / 8; ++i) xtr_dump_bytes("ABC    F:", data, 256);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_instr_probe: cannot enter a private IPC namespace (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  unsigned char data[256];
  for (std::size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k * 37u + 11u);

  xtr_trace("BENCH  T: probe arms");  // arming, pid and tid remembered
  run_selected(count);
  run_unselected(count);
  run_dump(count, data);
  std::printf("count %ld\n", count);
  return 0;
}
