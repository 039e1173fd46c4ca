// qtr_bench_procs: aggregate throughput across processes.  For 1, 2, 4 and 8
// processes and each contender, the driver starts that many copies of itself
// (fork and exec, so that every child starts as a fresh process, as LTTng-UST
// requires), lets them all go at once, and times from the first child's
// first message to the last child's last.  Rounds alternate the contenders
// in a shuffled order; each figure is the median of its rounds.
//
//   QTR_BENCH_PROC_CALLS   messages per process (default 50,000)
//   QTR_BENCH_PROC_ROUNDS  rounds (default 5)
//   QTR_BENCH_SMOKE=1      100 messages, one round
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "driver/harness.hpp"
#include "quavtrac.h"
#include "ratio_reporter.hpp"

namespace {

using qtr_bench::Contender;

std::string ipc_namespace() {
  char link[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/ipc", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A child: stdin is the start barrier (it reads end-of-file when the parent
// lets all children go), stdout carries "ready", then its start and end times.
int run_child(const char* name, long calls, long index) {
  // Only ever inside the parent's private IPC namespace.
  const char* token = std::getenv("QTR_BENCH_IPC_NS");
  if (token == nullptr || ipc_namespace() != token) {
    std::fprintf(stderr, "qtr_bench_procs: a child runs only inside its driver's namespace\n");
    return 2;
  }
  const Contender* c = qtr_bench::find_contender(name);
  if (c == nullptr) return 2;
  if (!c->unavailable().empty()) return 3;
  c->on_start();
  const char ready = 'R';
  if (!write_all(1, &ready, 1)) return 2;
  char go = 0;
  while (::read(0, &go, 1) > 0) {
  }
  const auto base = static_cast<std::uint64_t>(index) * 1000003u;
  const std::int64_t start = now_ns();
  for (long i = 0; i < calls; ++i) c->trace_one(base + static_cast<std::uint64_t>(i));
  const std::int64_t times[2] = {start, now_ns()};
  c->on_exit();
  return write_all(1, times, sizeof times) ? 0 : 2;
}

// Runs `procs` children of contender `c`; nanoseconds per message of all of
// them, or a negative value when a child failed.
double run_round(const Contender& c, int procs, long calls) {
  int barrier[2];
  if (::pipe2(barrier, O_CLOEXEC) != 0) return -1;
  std::vector<pid_t> pids;
  std::vector<int> results;
  const std::string calls_text = std::to_string(calls);
  for (int k = 0; k < procs; ++k) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const std::string index = std::to_string(k);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(barrier[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {"qtr_bench_procs", "--child", c.name, calls_text.c_str(),
                            index.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    pids.push_back(pid);
    results.push_back(out[0]);
  }
  ::close(barrier[0]);
  bool ok = true;
  for (int fd : results) {
    char ready = 0;
    ok = read_all(fd, &ready, 1) && ready == 'R' && ok;
  }
  ::close(barrier[1]);  // go
  std::int64_t first = INT64_MAX;
  std::int64_t last = 0;
  for (int fd : results) {
    std::int64_t t[2] = {0, 0};
    if (ok && read_all(fd, t, sizeof t)) {
      first = std::min(first, t[0]);
      last = std::max(last, t[1]);
    } else {
      ok = false;
    }
    ::close(fd);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok || last <= first) return -1;
  return static_cast<double>(last - first) / (static_cast<double>(calls) * procs);
}

std::string key(const Contender& c, int procs) {
  return std::string("procs/") + c.name + "/" + std::to_string(procs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return run_child(argv[2], std::atol(argv[3]), std::atol(argv[4]));

  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_bench_procs: cannot enter a private IPC namespace (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  ::setenv("QTR_BENCH_IPC_NS", ipc_namespace().c_str(), 1);
  ::unsetenv("QUILM_TRACE_MEMCALLS");
  // The driver arms first, so every child attaches to the region it made, and
  // makes the floor's semaphore, whose id the children inherit.
  xtr_trace("BENCH  T: qtr_bench_procs starts");

  const bool smoke = qtr_bench::smoke();
  const long calls = smoke ? 100 : qtr_bench::env_long("QTR_BENCH_PROC_CALLS", 50000);
  const long rounds = smoke ? 1 : qtr_bench::env_long("QTR_BENCH_PROC_ROUNDS", 5);

  std::vector<const Contender*> runnable;
  std::map<std::string, std::string> errors;
  for (const Contender* c : qtr_bench::all_contenders()) {
    const std::string why = c->unavailable();
    if (why.empty()) {
      c->on_start();
      runnable.push_back(c);
    } else {
      for (int p : {1, 2, 4, 8}) errors[key(*c, p)] = why;
    }
  }

  std::map<std::string, std::vector<double>> samples;
  std::mt19937 shuffle(20240601u);
  for (long r = 0; r < rounds; ++r) {
    for (int p : {1, 2, 4, 8}) {
      std::vector<const Contender*> order = runnable;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const Contender* c : order) {
        const double ns = run_round(*c, p, calls);
        if (ns < 0)
          errors[key(*c, p)] = "a child process failed";
        else
          samples[key(*c, p)].push_back(ns);
      }
    }
  }

  std::map<std::string, double> medians;
  for (auto& [name, v] : samples) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    medians[name] = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }

  std::vector<qtr_bench::Row> rows;
  for (int p : {1, 2, 4, 8}) {
    const std::string ps = std::to_string(p) + (p == 1 ? " process" : " processes");
    const std::string ours = key(qtr_bench::quavtrac_contender(), p);
    rows.push_back({p, "throughput, " + ps + ": quavtrac / bare semaphore", ours,
                    key(qtr_bench::floor_contender(), p), 1.0, qtr_bench::Kind::Throughput, 0.0});
    rows.push_back({10 + p, "throughput, " + ps + ": quavtrac / spdlog ring sink", ours,
                    key(qtr_bench::spdlog_contender(), p), 1.0, qtr_bench::Kind::Throughput, 0.0});
    rows.push_back({20 + p, "throughput, " + ps + ": quavtrac / LTTng-UST", ours,
                    key(qtr_bench::lttng_contender(), p), 1.0, qtr_bench::Kind::Throughput, 0.0});
  }
  for (const auto& [name, ns] : medians)
    std::printf("%-28s %10.1f ns per message, %8.2f M messages/s in all\n", name.c_str(), ns,
                1e3 / ns);
  char title[160];
  std::snprintf(title, sizeof title,
                "Across processes: %ld messages per process, median of %ld rounds", calls, rounds);
  const auto floor = medians.find(key(qtr_bench::floor_contender(), 1));
  qtr_bench::print_run_header("one message on the bare semaphore, one process",
                              floor != medians.end() ? floor->second : 0.0);
  qtr_bench::print_table(title, rows, medians, errors);
  return 0;
}
