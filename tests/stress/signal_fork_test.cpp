// Tracing from signal handlers and from children made by fork.
//
// - A handler that traces while its thread is inside a trace call (taking or
//   holding the lock) is refused at once, and the outer trace completes:
//   made to happen by a trace call that waits for a lock another process
//   holds, signalled once it waits.  A handler outside any trace call keeps
//   its record.  Under a stream of signals, every handler call is refused
//   exactly when it found its thread inside a trace call, and kept otherwise.
// - A handler that traces while another thread holds the lock waits for it
//   like any other caller.
// - A child forked while other threads trace (and so take the process's lock
//   queue) traces with its own process and thread ids at once.
// - fork() never waits for the buffer lock: not while another process holds
//   it and a thread of ours waits for it, not while the forking thread holds
//   it through xtr_lock_buf; the child does not hold the parent's lock.
#include <pthread.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "child.hpp"
#include "fetched_lines.hpp"
#include "lock.hpp"
#include "lock_holder.hpp"
#include "records.hpp"

namespace {
using namespace qtr_stress;

void arm() {
  ASSERT_EQ(quavtrac::arm_trace(), 0);
  ASSERT_NE(xtr_get_hdr(), nullptr);
}

int os_tid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::atomic<unsigned> handlerCalls{0};
// Handler calls that found their thread inside a trace call's lock section.
std::atomic<unsigned> handlerCallsInSection{0};

// With the 600 outer records, this many handler records stay well inside the
// private buffer, so none is evicted before it is counted; further signals
// do nothing.  (Under ThreadSanitizer far more signals land per record.)
constexpr unsigned kMaxHandlerRecords = 1500;

void trace_from_handler(int) {
  if (handlerCalls.load() >= kMaxHandlerRecords) return;
  if (quavtrac::lock_state::inLockSection != 0) handlerCallsInSection.fetch_add(1);
  const unsigned n = handlerCalls.fetch_add(1);
  xtr_trace("SIGNAL T: h=%u", n);
}

void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(sig, &sa, nullptr), 0);
}

// The lines of the calling process's private buffer, split into the outer
// records (to the checker) and the handler's "SIGNAL T: h=N" lines.
struct OwnLines {
  Checker outer;
  std::vector<unsigned> handler;
  std::string problem;
};

OwnLines own_lines() {
  OwnLines r;
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 4096);
  std::uint32_t status = 9;
  if (xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status) != 0) {
    r.problem = "fetch failed";
    return r;
  }
  for (const std::string& line : qtr_test::fetched_lines(buf.data(), buf.size())) {
    unsigned h = 0;
    int used = 0;
    const std::size_t head = qtr_test::kFetchedHead;
    if (line.size() > head &&
        std::sscanf(line.c_str() + head, "SIGNAL T: h=%u%n", &h, &used) == 1 &&
        line.size() == head + static_cast<std::size_t>(used)) {
      r.handler.push_back(h);
      continue;
    }
    std::vector<char> one(line.begin(), line.end());
    one.push_back('\0');
    if (std::string p = check_fetched(one.data(), one.size(), r.outer); !p.empty()) r.problem = p;
  }
  return r;
}

void await_lock_waiters(int n) {
  while (::semctl(xtr_get_hdr()->lockSemId, 0, GETZCNT) < n) ::usleep(1000);
}

struct Tally {
  std::atomic<unsigned long> refused{0};
  std::atomic<unsigned long> kept{0};
};

// One child: the main thread traces `records` records while a helper thread
// signals it as fast as it can; the handler traces too.
void outer_and_handler(unsigned records, Tally* tally) {
  install(SIGUSR1, trace_from_handler);
  const pthread_t main_thread = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread pelter([&] {
    while (!done.load()) {
      ::pthread_kill(main_thread, SIGUSR1);
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
    }
  });
  for (unsigned s = 0; s < records; ++s) trace_record(0, s);
  done.store(true);
  pelter.join();
  // One more, outside any trace call, is always recorded.
  ::raise(SIGUSR1);
  ::signal(SIGUSR1, SIG_IGN);

  const OwnLines lines = own_lines();
  EXPECT_EQ(lines.problem, "");
  EXPECT_TRUE(lines.outer.clean()) << lines.outer.problems();
  // Every outer trace completed: all of them are there, in order.
  EXPECT_EQ(lines.outer.records(), records);
  EXPECT_EQ(lines.outer.last_of(xtr_getpid(), xtr_gettid()), static_cast<long>(records) - 1);
  // A handler call inside a trace call was refused, every other one recorded.
  EXPECT_EQ(quavtrac::lock_losses(), handlerCallsInSection.load());
  EXPECT_EQ(lines.handler.size(), handlerCalls.load() - handlerCallsInSection.load());
  EXPECT_GT(lines.handler.size(), 0u);
  for (std::size_t i = 1; i < lines.handler.size(); ++i)
    EXPECT_LT(lines.handler[i - 1], lines.handler[i]);
  EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
  tally->refused += quavtrac::lock_losses();
  tally->kept += lines.handler.size();
}

// The outer trace call waits for the lock, which another process holds, with
// no time limit: its thread is in the lock section until the holder lets go.
// The signal is sent once the semaphore shows it waiting.  Without a
// sanitizer the handler runs as the wait is interrupted; ThreadSanitizer
// defers a signal from another thread to the next call it intercepts, which
// the trace call makes on leaving its queue, still in the section.  Either
// way the handler runs inside the trace call, before it returns.
TEST(SignalTrace, HandlerInterruptingATraceIsRefusedAndTheOuterTraceCompletes) {
  // No time limit: a handler that waited for its own thread would hang, and
  // the child would be killed by its time-out.
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);
  arm();
  auto r = qtr_test::run_child(
      [] {
        qtr_test::LockHolder holder;
        holder.start();
        install(SIGUSR1, trace_from_handler);
        std::atomic<pthread_t> tracer{};
        std::atomic<bool> started{false};
        std::thread outer([&] {
          tracer.store(::pthread_self());
          started.store(true);
          trace_record(0, 0);
        });
        while (!started.load()) ::usleep(1000);
        await_lock_waiters(1);  // the outer call waits in the semaphore
        EXPECT_EQ(::pthread_kill(tracer.load(), SIGUSR1), 0);
        holder.release();
        outer.join();
        EXPECT_EQ(qtr_test::wait_child(holder.pid), 0);
        EXPECT_EQ(handlerCalls.load(), 1u);
        EXPECT_EQ(handlerCallsInSection.load(), 1u) << "the handler ran outside the trace call";
        EXPECT_EQ(quavtrac::lock_losses(), 1u);  // the handler's attempt, refused

        // Outside any trace call the handler's record is kept.
        ::raise(SIGUSR1);
        ::signal(SIGUSR1, SIG_IGN);
        EXPECT_EQ(handlerCalls.load(), 2u);
        EXPECT_EQ(quavtrac::lock_losses(), 1u);

        const OwnLines lines = own_lines();
        EXPECT_EQ(lines.problem, "");
        EXPECT_TRUE(lines.outer.clean()) << lines.outer.problems();
        EXPECT_EQ(lines.outer.records(), 1u);  // the outer trace completed
        EXPECT_EQ(lines.handler, std::vector<unsigned>{1});
        EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// Signals land at any point of a run of trace calls: nothing deadlocks, every
// outer record is kept, and each handler call is either recorded or refused,
// refused exactly when it interrupted a trace call.
TEST(SignalTrace, HandlerCallsDuringTracesAreEachRecordedOrRefused) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);
  arm();
  Tally* tally = shared_block<Tally>();
  auto r = qtr_test::run_child([tally] { outer_and_handler(600, tally); }, 60);
  ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
  figure("nested_refused", tally->refused.load());
  figure("handler_records", tally->kept.load());
}

std::atomic<int> handlerDone{0};
void trace_once_from_handler(int) {
  xtr_trace("SIGNAL T: h=%u", 0u);
  handlerDone.store(1);
}

TEST(SignalTrace, HandlerWaitsWhileAnotherThreadHoldsTheLock) {
  arm();
  auto r = qtr_test::run_child(
      [] {
        install(SIGUSR1, trace_once_from_handler);
        const int id = xtr_get_hdr()->lockSemId;
        std::atomic<bool> held{false};
        std::thread holder([&] {
          ASSERT_EQ(xtr_lock_buf(), 0);
          held.store(true);
          while (::semctl(id, 0, GETZCNT) < 1) ::usleep(1000);  // the handler waits
          EXPECT_EQ(xtr_unlock_buf(), 0);
        });
        // The main thread signals itself once the holder has the lock: a
        // signal a thread raises itself runs its handler before raise()
        // returns, also under ThreadSanitizer, which defers a signal sent
        // from another thread and at times never ran this one's handler.
        while (!held.load()) ::usleep(1000);
        ::raise(SIGUSR1);
        EXPECT_EQ(handlerDone.load(), 1);
        holder.join();
        const OwnLines lines = own_lines();
        EXPECT_EQ(lines.handler, std::vector<unsigned>{0});
        EXPECT_EQ(quavtrac::lock_losses(), 0u);
        EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// ThreadSanitizer cannot start a thread in a child of a multi-threaded
// fork, and AddressSanitizer's allocator may be left locked by a parent
// thread at the fork, so that the child's thread creation hangs in calloc;
// under either the child traces from its main thread only.
#if defined(QTR_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr bool kThreadInChild = false;
#else
constexpr bool kThreadInChild = true;
#endif

TEST(ForkTrace, ChildForkedWhileThreadsTraceUsesItsOwnIds) {
  arm();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // Class D to component buffer 99: the busy threads take the lock and the
  // process's queue all the time, but leave the main buffer to the children.
  // No gtest calls here: a child may be forked at any point.
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&] {
      for (unsigned s = 0; !stop.load(); ++s) trace_record(99, s, "STRESS D:");
    });
  for (int i = 0; i < 25 && !::testing::Test::HasFailure(); ++i) {
    auto r = qtr_test::run_child(
        [] {
          const int pid = static_cast<int>(::getpid());
          EXPECT_EQ(xtr_getpid(), pid);
          EXPECT_EQ(xtr_gettid(), os_tid());
          EXPECT_EQ(xtr_gettid(), pid);  // the forking thread is the child's main thread
          trace_record(98, 0);
          int thread_tid = 0;
          if (kThreadInChild) {
            std::thread([&] {
              thread_tid = xtr_gettid();
              trace_record(99, 0);
            }).join();
            EXPECT_NE(thread_tid, pid);
          }
          trace_record(0, 1);

          // The private buffer: the child's three records only (the parent's
          // copied entries carry the parent's id).
          const OwnLines lines = own_lines();
          EXPECT_EQ(lines.problem, "");
          EXPECT_TRUE(lines.outer.clean()) << lines.outer.problems();
          EXPECT_EQ(lines.outer.records(), kThreadInChild ? 3u : 2u);
          EXPECT_EQ(lines.outer.last_of(pid, pid), 1);
          if (kThreadInChild) {
            EXPECT_EQ(lines.outer.last_of(pid, thread_tid), 0);
          }

          // The main buffer: the fetch window ends with the child's newest entry.
          std::vector<char> buf(XTR_BUFFER_SIZE + 4096);
          std::uint32_t lines_out = 0, status = 9;
          ASSERT_EQ(
              xtr_fetch(buf.data(), 1, static_cast<std::uint32_t>(buf.size()), &lines_out, &status),
              0);
          ASSERT_GT(lines_out, 0u);
          Checker main_checker;
          EXPECT_EQ(check_fetched(buf.data(), buf.size(), main_checker), "");
          EXPECT_TRUE(main_checker.clean()) << main_checker.problems();
          EXPECT_EQ(main_checker.last_of(pid, pid), 1);
          EXPECT_EQ(quavtrac::lock_losses(), 0u);
        },
        30);
    EXPECT_EQ(r.exit_code, 0) << "fork " << i << ": signal " << r.signal << "\n" << r.output;
  }
  stop.store(true);
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(quavtrac::lock_losses(), 0u);
  EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
}

// fork() made on a thread of its own, so that the test can see whether it
// returns; the child runs `child` and ends with its result.
class Forker {
 public:
  explicit Forker(std::function<int()> child, std::function<void()> before = nullptr)
      : thread_([this, child, before] {
          if (before) before();
          while (!go_.load()) ::usleep(1000);
          std::fflush(stdout);
          const pid_t pid = ::fork();
          if (pid == 0) ::_exit(child());
          pid_.store(pid);
        }) {}
  void go() { go_.store(true); }
  // True when fork() returned in the parent within `limit_ms`.
  bool returned_within(int limit_ms) {
    for (int waited = 0; waited < limit_ms; ++waited) {
      if (pid_.load() != 0) return true;
      ::usleep(1000);
    }
    return pid_.load() != 0;
  }
  // Joins the thread and reaps the child: its exit code.
  int finish() {
    thread_.join();
    return pid_.load() > 0 ? qtr_test::wait_child(pid_.load(), 30) : -1;
  }

 private:
  std::atomic<bool> go_{false};
  std::atomic<pid_t> pid_{0};
  std::thread thread_;
};

// Without a time limit a trace call waits as long as the holder holds; a
// thread of ours waits so, and holds the process's queue meanwhile.
TEST(ForkTrace, ForkReturnsAtOnceWhileAnotherProcessHoldsTheLock) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);
  arm();
  qtr_test::LockHolder holder;
  holder.start();
  std::thread waiter([] { xtr_trace("FORK   T: waits for the holder"); });
  await_lock_waiters(1);
  Forker forker([] { return xtr_getpid() == static_cast<int>(::getpid()) ? 0 : 1; });
  forker.go();
  EXPECT_TRUE(forker.returned_within(10000)) << "fork() waited for the buffer lock";
  holder.release();
  waiter.join();
  EXPECT_EQ(forker.finish(), 0);
  EXPECT_EQ(qtr_test::wait_child(holder.pid), 0);
  EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
}

// The forking thread holds the lock; another thread waits for it.  The child
// holds nothing: its xtr_unlock_buf leaves the parent's hold alone.
TEST(ForkTrace, ForkWhileTheForkingThreadHoldsLockBuf) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);
  arm();
  std::atomic<bool> locked{false};
  Forker forker(
      [] {
        if (xtr_unlock_buf() != 0) return 1;
        const int id = xtr_get_hdr()->lockSemId;
        if (::semctl(id, 0, GETPID) == static_cast<int>(::getpid()))
          return 2;                                     // it touched the lock
        return lock_value(xtr_get_hdr()) == 1 ? 0 : 3;  // still the parent's
      },
      [&] { locked.store(xtr_lock_buf() == 0); });
  while (!locked.load()) ::usleep(1000);
  std::thread waiter([] { xtr_trace("FORK   T: waits for the forking thread"); });
  await_lock_waiters(1);
  forker.go();
  const bool returned = forker.returned_within(10000);
  EXPECT_TRUE(returned) << "fork() waited for the buffer lock";
  if (returned) {
    EXPECT_EQ(forker.finish(), 0);  // before the parent lets go
  }
  EXPECT_EQ(lock_value(xtr_get_hdr()), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);  // the parent's hold, released by the parent
  waiter.join();
  if (!returned) forker.finish();
  EXPECT_EQ(lock_value(xtr_get_hdr()), 0);
}

}  // namespace
