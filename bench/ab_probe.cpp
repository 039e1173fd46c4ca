// qtr_ab_probe: several builds of the library in one process, timed side by
// side against the floor in short alternated chunks, so that a change can be
// compared with the code before it on a busy host:
//
//   qtr_ab_probe before=/path/a/libquavtrac.so.1 after=/path/b/libquavtrac.so.1
//
// Each build is loaded with RTLD_LOCAL (its calls, pxtr_hdr and its private
// buffer are its own; all attach the one segment of this process's IPC
// namespace).  A round times, for each build in turn, a chunk of the floor,
// of the selected call, of the class D call, of dump lines and of the floor
// again, and divides each by the mean of the two floors.  Printed: the median
// ratio of each figure over the rounds (QTR_AB_ROUNDS, 300 by default) and
// its first quartile.  The program links no copy of the library itself.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common.hpp"

namespace {

using TraceFn = void (*)(const char*, ...);
using DumpFn = void (*)(const char*, const void*, int);

struct Build {
  std::string name;
  TraceFn trace;
  DumpFn dump;
  std::vector<double> ratios[3];  // selected, class D, dump line
};

double now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

constexpr int kChunk = 2000;  // operations per chunk; a dump of 256 bytes is 8

template <class F>
double per_op(F&& f, int ops) {
  const double start = now_ns();
  f();
  return (now_ns() - start) / ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_ab_probe: cannot enter a private IPC namespace (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  const qtr_bench::FloorSem floor;
  if (floor.id() < 0 || argc < 2) {
    std::fprintf(stderr, "usage: qtr_ab_probe NAME=LIBRARY...\n");
    return 2;
  }
  std::vector<Build> builds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string path = eq == std::string::npos ? arg : arg.substr(eq + 1);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "qtr_ab_probe: %s\n", ::dlerror());
      return 2;
    }
    builds.push_back({eq == std::string::npos ? arg : arg.substr(0, eq),
                      reinterpret_cast<TraceFn>(::dlsym(lib, "xtr_trace")),
                      reinterpret_cast<DumpFn>(::dlsym(lib, "xtr_dump_bytes")),
                      {}});
    if (builds.back().trace == nullptr || builds.back().dump == nullptr) return 2;
    builds.back().trace("BENCH  T: probe arms");
  }
  unsigned char data[256];
  for (std::size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k * 37u + 11u);

  const long rounds = qtr_bench::env_long("QTR_AB_ROUNDS", 300);
  volatile std::int64_t sink = 0;  // keeps the floor's clock read
  for (long r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < builds.size(); ++k) {
      Build& b = builds[(k + static_cast<std::size_t>(r)) % builds.size()];  // rotate the order
      auto floors = [&] {
        for (int i = 0; i < kChunk; ++i) sink = floor.lock_stamp_unlock();
      };
      const double f1 = per_op(floors, kChunk);
      const double sel = per_op(
          [&] {
            for (int i = 0; i < kChunk; ++i) {
              const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
              b.trace(qtr_bench::kSelectedFormat, a.request, a.micros, a.from);
            }
          },
          kChunk);
      const double cls_d = per_op(
          [&] {
            for (int i = 0; i < kChunk; ++i) {
              const auto& a = qtr_bench::args_for(static_cast<std::uint64_t>(i));
              b.trace(qtr_bench::kUnselectedFormat, a.request, a.micros, a.from);
            }
          },
          kChunk);
      const double line = per_op(
          [&] {
            for (int i = 0; i < kChunk / 8; ++i) b.dump("ABC    F:", data, 256);
          },
          kChunk);
      const double f2 = per_op(floors, kChunk);
      const double f = (f1 + f2) / 2;
      b.ratios[0].push_back(sel / f);
      b.ratios[1].push_back(cls_d / f);
      b.ratios[2].push_back(line / f);
    }
  }
  static const char* const names[3] = {"selected", "class D", "dump line"};
  for (Build& b : builds) {
    std::printf("%-12s", b.name.c_str());
    for (int k = 0; k < 3; ++k) {
      std::vector<double>& v = b.ratios[k];
      std::sort(v.begin(), v.end());
      std::printf("  %s %.4f (q1 %.4f)", names[k], v[v.size() / 2], v[v.size() / 4]);
    }
    std::printf("\n");
  }
  return 0;
}
