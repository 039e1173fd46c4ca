// qtr_bench_procs: aggregate throughput across processes.  For 1, 2, 4 and 8
// processes of one thread, and 4 processes of 4 threads, and each contender,
// the driver starts that many copies of itself (fork and exec, so that every
// child starts as a fresh process, as LTTng-UST requires), lets them all go
// at once, and times from the first child's first message to the last
// child's last.  Rounds alternate the contenders in a shuffled order; each
// figure is the median of its rounds.  For the contending rows it also
// reports the CPU time of all children per message and, where the kernel's
// syscall tracepoints can be counted, the semop and semtimedop calls per
// message.
//
//   QTR_BENCH_PROC_CALLS   messages per process (default 50,000)
//   QTR_BENCH_PROC_ROUNDS  rounds (default 5)
//   QTR_BENCH_SMOKE=1      100 messages, one round
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
#include <thread>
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

// Counts the semop and semtimedop calls of the driver's children made after
// it is opened (perf tracepoint counters, inherited).  Unavailable without
// the kernel's syscall tracepoints (tracefs) or the right to count them.
class SemopCounter {
 public:
  SemopCounter() {
    for (int k = 0; k < 2; ++k) {
      const char* path = k == 0 ? "/sys/kernel/tracing/events/syscalls/sys_enter_semop/id"
                                : "/sys/kernel/tracing/events/syscalls/sys_enter_semtimedop/id";
      FILE* f = std::fopen(path, "r");
      unsigned long long id = 0;
      const bool have = f != nullptr && std::fscanf(f, "%llu", &id) == 1;
      if (f != nullptr) std::fclose(f);
      if (!have) return;
      perf_event_attr a{};
      a.type = PERF_TYPE_TRACEPOINT;
      a.size = sizeof a;
      a.config = id;
      a.inherit = 1;
      fd_[k] = static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
      if (fd_[k] < 0) return;
    }
  }
  ~SemopCounter() {
    for (int fd : fd_)
      if (fd >= 0) ::close(fd);
  }
  SemopCounter(const SemopCounter&) = delete;
  SemopCounter& operator=(const SemopCounter&) = delete;
  // The calls counted so far, or -1 when unavailable.
  long long total() const {
    long long sum = 0;
    for (int fd : fd_) {
      long long v = 0;
      if (fd < 0 || ::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
      sum += v;
    }
    return sum;
  }

 private:
  int fd_[2] = {-1, -1};
};

double cpu_seconds_of_children() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A child: stdin is the start barrier (it reads end-of-file when the parent
// lets all children go), stdout carries "ready", then its start and end times.
// Each of its `threads` threads traces `calls` messages.
int run_child(const char* name, long calls, long index, long threads) {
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
  const std::int64_t start = now_ns();
  std::vector<std::thread> others;
  const auto run = [c, calls](std::uint64_t base) {
    for (long i = 0; i < calls; ++i) c->trace_one(base + static_cast<std::uint64_t>(i));
  };
  for (long t = 1; t < threads; ++t)
    others.emplace_back(run, static_cast<std::uint64_t>(index * 16 + t) * 1000003u);
  run(static_cast<std::uint64_t>(index * 16) * 1000003u);
  for (std::thread& t : others) t.join();
  const std::int64_t times[2] = {start, now_ns()};
  c->on_exit();
  return write_all(1, times, sizeof times) ? 0 : 2;
}

struct Shape {
  int procs;
  int threads;
};
constexpr Shape kShapes[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {4, 4}};

// What one round measured, per message of all children.
struct Round {
  double ns = -1;      // wall time; negative when a child failed
  double cpu_ns = -1;  // CPU time of all children
  double semops = -1;  // semop and semtimedop calls; negative when not counted
};

// Runs `procs` children of contender `c`, `threads` threads each.
Round run_round(const Contender& c, int procs, int threads, long calls) {
  Round round;
  const double cpu_before = cpu_seconds_of_children();
  const SemopCounter semops;
  int barrier[2];
  if (::pipe2(barrier, O_CLOEXEC) != 0) return round;
  std::vector<pid_t> pids;
  std::vector<int> results;
  const std::string calls_text = std::to_string(calls);
  const std::string threads_text = std::to_string(threads);
  for (int k = 0; k < procs; ++k) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return round;
    const std::string index = std::to_string(k);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(barrier[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {
          "qtr_bench_procs",    "--child", c.name, calls_text.c_str(), index.c_str(),
          threads_text.c_str(), nullptr};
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
  if (!ok || last <= first) return round;
  const double messages = static_cast<double>(calls) * procs * threads;
  round.ns = static_cast<double>(last - first) / messages;
  round.cpu_ns = (cpu_seconds_of_children() - cpu_before) * 1e9 / messages;
  const long long counted = semops.total();
  if (counted >= 0) round.semops = static_cast<double>(counted) / messages;
  return round;
}

std::string key(const Contender& c, Shape s) {
  char text[96];
  if (s.threads > 1)
    std::snprintf(text, sizeof text, "procs/%s/%dx%d", c.name, s.procs, s.threads);
  else
    std::snprintf(text, sizeof text, "procs/%s/%d", c.name, s.procs);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return run_child(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));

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
      for (Shape shape : kShapes) errors[key(*c, shape)] = why;
    }
  }

  std::map<std::string, std::vector<double>> samples, cpu, semop_samples;
  std::mt19937 shuffle(20240601u);
  for (long r = 0; r < rounds; ++r) {
    for (Shape shape : kShapes) {
      std::vector<const Contender*> order = runnable;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const Contender* c : order) {
        const Round round = run_round(*c, shape.procs, shape.threads, calls);
        const std::string k = key(*c, shape);
        if (round.ns < 0) {
          errors[k] = "a child process failed";
          continue;
        }
        samples[k].push_back(round.ns);
        cpu[k].push_back(round.cpu_ns);
        if (round.semops >= 0) semop_samples[k].push_back(round.semops);
      }
    }
  }

  std::map<std::string, double> medians;
  for (auto& [name, v] : samples) medians[name] = median(v);

  std::vector<qtr_bench::Row> rows;
  int order = 0;
  for (Shape shape : kShapes) {
    char ps_text[48];
    if (shape.threads > 1)
      std::snprintf(ps_text, sizeof ps_text, "%d x %d threads", shape.procs, shape.threads);
    else
      std::snprintf(ps_text, sizeof ps_text, "%d %s", shape.procs,
                    shape.procs == 1 ? "process" : "processes");
    const std::string ps = ps_text;
    const std::string ours = key(qtr_bench::quavtrac_contender(), shape);
    // Contending processes: at least 10 times the bare semaphore's aggregate.
    const double target = shape.procs > 1 ? 10.0 : 0.0;
    rows.push_back({order, "throughput, " + ps + ": quavtrac / bare semaphore", ours,
                    key(qtr_bench::floor_contender(), shape), 1.0, qtr_bench::Kind::Throughput,
                    target});
    rows.push_back({10 + order, "throughput, " + ps + ": quavtrac / spdlog ring sink", ours,
                    key(qtr_bench::spdlog_contender(), shape), 1.0, qtr_bench::Kind::Throughput,
                    0.0});
    rows.push_back({20 + order, "throughput, " + ps + ": quavtrac / LTTng-UST", ours,
                    key(qtr_bench::lttng_contender(), shape), 1.0, qtr_bench::Kind::Throughput,
                    0.0});
    ++order;
  }
  char title[160];
  std::snprintf(title, sizeof title,
                "Across processes: %ld messages per process, median of %ld rounds", calls, rounds);
  const auto floor = medians.find(key(qtr_bench::floor_contender(), Shape{1, 1}));
  qtr_bench::print_run_header("one message on the bare semaphore, one process",
                              floor != medians.end() ? floor->second : 0.0);
  qtr_bench::print_table(title, rows, medians, errors);
  std::printf("\nPer message, medians of the rounds (CPU: user and system time of all children)\n");
  for (const auto& [name, ns] : medians) {
    std::printf("%-28s %10.1f ns per message, %8.2f M messages/s in all, CPU %8.1f ns per message",
                name.c_str(), ns, 1e3 / ns, median(cpu[name]));
    if (!semop_samples[name].empty())
      std::printf(", %6.2f semop calls per message", median(semop_samples[name]));
    std::printf("\n");
  }
  return 0;
}
