// qtr_syscall_probe: the operations whose system calls scripts/syscalls.sh
// counts, each run `count` times between two marker calls that strace shows
// as write(-1, "qtr-mark ...") and that fail at once with EBADF.  Arming and
// the first call of the thread (which remembers the process and thread ids)
// come before the first marker.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common.hpp"
#include "quavtrac.h"

namespace {

void mark(const char* what) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "qtr-mark %s", what);
  if (::write(-1, text, static_cast<std::size_t>(n)) != -1) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_syscall_probe: cannot enter a private IPC namespace (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  const long count = argc > 1 ? std::atol(argv[1]) : 100;
  using qtr_bench::args_for;

  xtr_trace("BENCH  T: probe arms");  // arming, pid and tid remembered
  std::vector<char> out(XTR_PRIVATE_BUFFER_SIZE);
  std::uint32_t lines = 0;
  std::uint32_t status = 0;
  unsigned char data[32 * 8];
  for (std::size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k);

  std::printf("count %ld\n", count);
  mark("begin trace-selected");
  for (long i = 0; i < count; ++i) {
    const auto& a = args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kSelectedFormat, a.request, a.micros, a.from);
  }
  mark("end trace-selected");

  mark("begin trace-unselected");
  for (long i = 0; i < count; ++i) {
    const auto& a = args_for(static_cast<std::uint64_t>(i));
    xtr_trace(qtr_bench::kUnselectedFormat, a.request, a.micros, a.from);
  }
  mark("end trace-unselected");

  // Eight lines per dump: the count is of lines.
  mark("begin dump-line-private");
  for (long i = 0; i < count; ++i) xtr_dump_bytes("ABC    D:", data, 32);
  mark("end dump-line-private");

  mark("begin dump-line");
  for (long i = 0; i < count / 8; ++i) xtr_dump_bytes("ABC    F:", data, 32 * 8);
  mark("end dump-line");

  mark("begin fetch");
  for (long i = 0; i < count; ++i) xtr_fetch(out.data(), 1, XTR_BUFFER_SIZE, &lines, &status);
  mark("end fetch");

  mark("begin fetch-pid-tid");
  for (long i = 0; i < count; ++i)
    xtr_fetch_pid_tid(out.data(), XTR_PRIVATE_BUFFER_SIZE, xtr_getpid(), 0, 0, &status);
  mark("end fetch-pid-tid");

  // A new thread finds its own thread id once, on its first call.
  std::thread([count] {
    mark("begin thread-trace");
    for (long i = 0; i < count; ++i) {
      const auto& a = args_for(static_cast<std::uint64_t>(i));
      xtr_trace(qtr_bench::kSelectedFormat, a.request, a.micros, a.from);
    }
    mark("end thread-trace");
  }).join();
  return 0;
}
