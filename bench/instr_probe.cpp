// qtr_instr_probe: the operations whose instructions callgrind counts, each
// in a function of its own that callgrind can be told to collect alone:
//
//   valgrind --tool=callgrind --toggle-collect=probe_selected
//       build/bench/bench/qtr_instr_probe 10000
//
// and the total divided by the count is the cost of one operation after
// arming.  probe_selected makes selected trace calls of the benchmarks'
// message, probe_unselected the same message as class D, probe_dump dump
// lines (eight per call of 256 bytes; the count is of lines).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "quavtrac.h"

extern "C" {

[[gnu::noinline]] void probe_selected(long count) {
  for (long i = 0; i < count; ++i) {
    const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kSelectedFormat, a.request, a.micros, a.from);
  }
}

[[gnu::noinline]] void probe_unselected(long count) {
  for (long i = 0; i < count; ++i) {
    const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kUnselectedFormat, a.request, a.micros, a.from);
  }
}

[[gnu::noinline]] void probe_dump(long count, const unsigned char* data) {
  for (long i = 0; i < count / 8; ++i) xtr_dump_bytes("ABC    F:", data, 32 * 8);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_instr_probe: cannot enter a private IPC namespace (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  unsigned char data[32 * 8];
  for (std::size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k);

  // Arming, the ids and the argument table before anything is counted.
  xtr_trace("BENCH  T: probe arms");
  static_cast<void>(qtr_bench::args_table());

  probe_selected(count);
  probe_unselected(count);
  probe_dump(count, data);
  std::printf("count %ld\n", count);
  return 0;
}
