// qtr_bench_heap_record: what recording every heap call of a whole program
// costs, side by side in one run.  The allocation-heavy workload
// (heap_workload.c: realloc, malloc, calloc, strdup and free over a pool of
// blocks, in one thread and in four) runs as a process of its own under each
// contender, in rounds whose order is shuffled, and each contender's median
// wall time is divided by the plain run's:
//
//   plain          the workload alone
//   interposer off libquavtrac-heap.so preloaded, nothing asked of it
//   memcalls record `quavtrac memcalls record -o DIR/rec -- workload`
//   rings' tracing the interposer with QUILM_TRACE_MEMCALLS, while
//                  `quavtrac drain --throttle` writes the main buffer to a
//                  file: the way to keep every heap message before the
//                  record existed
//   valgrind       memcheck with --leak-check=full, when installed
//
// The record files of each run are removed after it (and their size kept for
// the table).  QTR_HEAP_BENCH_CALLS (default 4,500,000 heap calls a run: over
// 3 million of them reallocs and frees) and
// QTR_HEAP_BENCH_ROUNDS (5; the rings' tracing and valgrind run in the first
// QTR_HEAP_BENCH_SLOW_ROUNDS, 2, only) set the size; QTR_BENCH_SMOKE runs
// everything once with 20,000 calls.
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "quavtrac.h"
#include "region.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Contender {
  Contender(const char* n, bool s = false) : name(n), slow(s) {}
  std::string name;
  bool slow = false;
  std::vector<double> seconds;
  std::uintmax_t record_bytes = 0;
  bool failed = false;
};

// Runs argv with the environment plus `extra`, its output thrown away; the
// wall time in seconds, or a negative number when it did not exit with 0.
double timed_run(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "QUILM_", 6) != 0)
      env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (std::string& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

pid_t start_drain(const std::string& out) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl(QTR_TOOL_PATH, QTR_TOOL_PATH, "drain", "-o", out.c_str(), "--throttle", "--create",
            "--interval", "10", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits (at most 30 s) until the drain has made the segment and waits for
// entries: its consumer flag is set.  False when that never happened.
bool drain_ready() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const int id = ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
    if (void* at = id >= 0 ? ::shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
        at != reinterpret_cast<void*>(-1)) {
      const bool waiting = quavtrac::hdr::EventWaiter::get(at) == 1;
      ::shmdt(at);
      if (waiting) return true;
    }
    ::usleep(10000);
  }
  return false;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool have(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uintmax_t remove_records(const std::string& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0)
      bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    fs::remove_all(e.path(), ec);
  }
  return bytes;
}

}  // namespace

int main() {
  if (!qtr_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "qtr_bench_heap_record: cannot enter a private IPC namespace\n");
    return 1;
  }
  const bool smoke = qtr_bench::smoke();
  const long calls = smoke ? 20000 : qtr_bench::env_long("QTR_HEAP_BENCH_CALLS", 4500000);
  const long rounds = smoke ? 1 : qtr_bench::env_long("QTR_HEAP_BENCH_ROUNDS", 5);
  const long slow_rounds = smoke ? 1 : qtr_bench::env_long("QTR_HEAP_BENCH_SLOW_ROUNDS", 2);
  char tmpl[] = "/tmp/qtr-heap-record-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl, records = work + "/records";
  fs::create_directory(records);
  const bool valgrind = have("valgrind");

  std::printf("Kernel: ");
  std::fflush(stdout);
  if (std::system("uname -srm") != 0) std::printf("\n");
  std::printf(
      "Workload: heap_workload, %ld heap calls a run (realloc, malloc, calloc, strdup, "
      "free); median of %ld rounds (%ld for the slow contenders), shuffled\n\n",
      calls, rounds, slow_rounds);
  std::printf("| workload | contender | median s | ratio to plain | record on disk |\n");
  std::printf("|---|---|---|---|---|\n");
  std::mt19937 shuffle(12345);
  for (const char* mode : {"single", "threads"}) {
    std::vector<Contender> cs{
        {"plain"}, {"interposer off"}, {"memcalls record"}, {"rings' tracing + drain", true}};
    if (valgrind) cs.push_back({"valgrind memcheck", true});
    const std::vector<std::string> workload{QTR_HEAP_WORKLOAD_PATH, mode, std::to_string(calls)};
    for (long round = 0; round < rounds; ++round) {
      std::vector<std::size_t> order(cs.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const std::size_t i : order) {
        Contender& c = cs[i];
        if (c.slow && round >= slow_rounds) continue;
        double s = -1;
        switch (i) {
          case 0: s = timed_run(workload, {}); break;
          case 1: s = timed_run(workload, {"LD_PRELOAD=" QTR_HEAP_PRELOAD_PATH}); break;
          case 2: {
            std::vector<std::string> argv{QTR_TOOL_PATH, "memcalls",       "record",
                                          "-o",          records + "/rec", "--"};
            argv.insert(argv.end(), workload.begin(), workload.end());
            s = timed_run(argv, {"QUAVTRAC_HEAP_PRELOAD=" QTR_HEAP_PRELOAD_PATH});
            c.record_bytes = remove_records(records);
            break;
          }
          case 3: {
            const std::string drained = records + "/drained.trace";
            const pid_t drain = start_drain(drained);
            if (!drain_ready()) {
              std::fprintf(stderr, "the drain did not start\n");
              stop(drain);
              return 1;
            }
            s = timed_run(workload,
                          {"LD_PRELOAD=" QTR_HEAP_PRELOAD_PATH, "QUILM_TRACE_MEMCALLS=1"});
            stop(drain);
            c.record_bytes = remove_records(records);
            break;
          }
          default: {
            std::vector<std::string> argv{"valgrind", "--tool=memcheck", "--leak-check=full", "-q"};
            argv.insert(argv.end(), workload.begin(), workload.end());
            s = timed_run(argv, {});
            break;
          }
        }
        if (s < 0)
          c.failed = true;
        else
          c.seconds.push_back(s);
      }
    }
    const double plain = median(cs[0].seconds);
    for (const Contender& c : cs) {
      if (c.failed || c.seconds.empty()) {
        std::printf("| %s | %s | failed | | |\n", mode, c.name.c_str());
        continue;
      }
      const double m = median(c.seconds);
      char disk[32] = "";
      if (c.record_bytes != 0)
        std::snprintf(disk, sizeof disk, "%.1f MB", static_cast<double>(c.record_bytes) / 1e6);
      std::printf("| %s | %s | %.3f | %.2f | %s |\n", mode, c.name.c_str(), m,
                  plain > 0 ? m / plain : 0.0, disk);
    }
    if (!cs[2].seconds.empty() && !cs[3].seconds.empty())
      std::printf("| %s | rings' tracing / memcalls record | | %.1f | |\n", mode,
                  median(cs[3].seconds) / median(cs[2].seconds));
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf("\nTargets: memcalls record <= 2 x plain; rings' tracing >= 15 x memcalls record.\n");
  return 0;
}
