// qtr_bench_private: the trace call with the private buffer kept in a file
// (QUILM_TRACE_PRIVATE_DIR), as a ratio to the same call with the private
// buffer in process memory.
//
// Arming decides once per process where the private buffer lives, so each
// measurement runs in a fresh child: rounds alternate the two kinds (and
// their order), every child warms up (arming, the file's pages) and then
// times the same number of calls; the table shows the median of each kind
// and their ratio.  A child that was asked for the file and has none mapped
// fails the run instead of measuring the wrong thing.
//
//   QTR_BENCH_PRIVATE_DIR     where the files go (default /dev/shm)
//   QTR_BENCH_PRIVATE_CALLS   calls per child (default 200000)
//   QTR_BENCH_PRIVATE_ROUNDS  children of each kind (default 9)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "quavtrac.h"

namespace {

using namespace qtr_bench;

double now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

bool private_buffer_in_file() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/quavtrac-") != std::string::npos && line.ends_with(".ring")) return true;
  return false;
}

struct Sample {
  double unselected = -1;  // ns per call: the private ring only
  double selected = -1;    // ns per call: the private and the main ring
};

template <class F>
double time_calls(long calls, F&& call) {
  const double t0 = now_ns();
  for (long i = 0; i < calls; ++i) call(static_cast<std::uint64_t>(i));
  return (now_ns() - t0) / static_cast<double>(calls);
}

// One child: its figures, or a negative figure when it could not measure.
Sample measure(bool in_file, const std::string& dir, long calls) {
  int p[2];
  if (::pipe(p) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (in_file)
      ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.c_str(), 1);
    else
      ::unsetenv("QUILM_TRACE_PRIVATE_DIR");
    for (long i = 0; i < 20000; ++i) {
      const Args& a = args_for(static_cast<std::uint64_t>(i));
      xtr_trace(kUnselectedFormat, a.request, a.micros, a.from);
    }
    Sample s;
    if (private_buffer_in_file() == in_file) {
      s.unselected = time_calls(calls, [](std::uint64_t i) {
        const Args& a = args_for(i);
        xtr_trace(kUnselectedFormat, a.request, a.micros, a.from);
      });
      s.selected = time_calls(calls, [](std::uint64_t i) {
        const Args& a = args_for(i);
        xtr_trace(kSelectedFormat, a.request, a.micros, a.from);
      });
    }
    (void)!::write(p[1], &s, sizeof s);
    std::fflush(stdout);
    std::exit(0);  // a normal exit: the file goes
  }
  ::close(p[1]);
  Sample s;
  if (::read(p[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = {};
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  if (!enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_bench_private: no private IPC namespace; not running\n");
    return 2;
  }
  const char* d = std::getenv("QTR_BENCH_PRIVATE_DIR");
  const std::string dir = d != nullptr && d[0] != '\0' ? d : "/dev/shm";
  const long calls = smoke() ? 100 : env_long("QTR_BENCH_PRIVATE_CALLS", 200000);
  const long rounds = smoke() ? 1 : env_long("QTR_BENCH_PRIVATE_ROUNDS", 9);

  std::vector<double> mem_u, mem_s, file_u, file_s;
  for (long r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool in_file = (k == 0) == (r % 2 == 0);
      const Sample s = measure(in_file, dir, calls);
      if (s.unselected < 0 || s.selected < 0) {
        std::fprintf(stderr, "qtr_bench_private: a child could not measure (%s)\n",
                     in_file ? "no private file mapped: is the directory usable?" : "memory");
        return 1;
      }
      (in_file ? file_u : mem_u).push_back(s.unselected);
      (in_file ? file_s : mem_s).push_back(s.selected);
    }
  }
  std::printf(
      "Private buffer in a file (%s) vs in process memory: median of %ld children of each "
      "kind, %ld calls each\n",
      dir.c_str(), rounds, calls);
  std::printf("%-34s %12s %12s %8s %8s\n", "call", "memory ns", "file ns", "ratio", "target");
  const auto row = [](const char* name, const std::vector<double>& mem,
                      const std::vector<double>& file) {
    const double m = median(mem);
    const double f = median(file);
    std::printf("%-34s %12.1f %12.1f %8.3f %8s\n", name, m, f, m > 0 ? f / m : 0.0, "<= 1.01");
  };
  row("xtr_trace, private ring only (D)", mem_u, file_u);
  row("xtr_trace, private and main (F)", mem_s, file_s);
  return 0;
}
