// The private buffer's own lock: a message that goes to the private buffer
// only takes no semaphore, and every writer and reader of the buffer in the
// process takes the process-local lock instead.
//
// - While another process holds the buffer lock, class D calls and dump
//   lines complete and are all in the private buffer, its fetch completes,
//   and a class F call gives up at the lock time-out as before.
// - A signal handler that traces while its thread appends to the private
//   buffer is refused and counted: the append is made to fault on the
//   storage's last page, and the fault's handler traces.
// - A child forked while another thread holds the private lock has a free
//   lock of its own.
// - Threads tracing class D at once: every record of every thread is there,
//   in order (counted by each thread's own sequence numbers).
// - The consistent copy of a ring another process appends to retries while
//   the append count is odd or moves, and gives up after its bound.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "child.hpp"
#include "lock.hpp"
#include "lock_holder.hpp"
#include "private_file.hpp"
#include "records.hpp"

namespace {
using namespace qtr_stress;
using quavtrac::byte_t;

void arm() {
  ASSERT_EQ(quavtrac::arm_trace(), 0);
  ASSERT_NE(xtr_get_hdr(), nullptr);
}

// The lines of this process's private buffer, checked record by record;
// lines that are not records are returned apart.
struct OwnLines {
  Checker records;
  std::vector<std::string> others;
  bool fetched = false;
};

OwnLines own_lines() {
  OwnLines r;
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 4096);
  std::uint32_t status = 9;
  r.fetched = xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status) == 0;
  for (std::size_t pos = 0; r.fetched && pos < buf.size() && buf[pos] != '\0';) {
    const std::string line(buf.data() + pos);
    pos += line.size() + 1;
    if (line.size() > 36 && line.compare(36, 7, "STRESS ") == 0) {
      std::vector<char> one(line.begin(), line.end());
      one.push_back('\0');
      (void)check_fetched(one.data(), one.size(), r.records);
    } else {
      r.others.push_back(line.size() > 36 ? line.substr(36) : line);
    }
  }
  return r;
}

TEST(PrivateLock, PrivateOnlyCallsCompleteWhileAnotherProcessHoldsTheBufferLock) {
  // A short limit: a class D call that waited for the semaphore would give
  // up and be counted, and its record would be missing.
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "300", 1);
  arm();
  auto r = qtr_test::run_child(
      [] {
        qtr_test::LockHolder holder;
        holder.start();
        constexpr unsigned kRecords = 400;
        for (unsigned s = 0; s < kRecords; ++s) {
          if (s % 2 == 0)
            trace_record(0, s, "STRESS D:");
          else
            dump_record(0, s, "STRESS D:");
        }
        EXPECT_EQ(quavtrac::lock_losses(), 0u);
        EXPECT_EQ(lock_value(xtr_get_hdr()), 1) << "the other process held it throughout";
        OwnLines lines = own_lines();  // the fetch of the private buffer does not wait either
        EXPECT_TRUE(lines.fetched);
        EXPECT_TRUE(lines.records.clean()) << lines.records.problems();
        EXPECT_EQ(lines.records.records(), kRecords);
        EXPECT_EQ(lines.records.last_of(xtr_getpid(), xtr_gettid()), kRecords - 1);

        // A class F message goes to the main ring: it waits for the lock,
        // gives up at the limit, and appends nothing, to no ring.
        xtr_trace("PLOCK  F: selected while held");
        EXPECT_EQ(quavtrac::lock_losses(), 1u);
        lines = own_lines();
        for (const std::string& l : lines.others)
          EXPECT_EQ(l.find("selected while held"), std::string::npos) << l;
        EXPECT_EQ(lines.records.records(), kRecords);
        holder.release();
        EXPECT_EQ(qtr_test::wait_child(holder.pid), 0);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// ---- a signal handler inside the private append -------------------------------

byte_t* guardPage() {
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(quavtrac::xtr_hdrP + quavtrac::kPrivateTrailerOffset);
  return reinterpret_cast<byte_t*>(at & ~std::uintptr_t{4095});
}

std::atomic<int> faults{0};
std::atomic<int> faultsInSection{0};

// The append's first store to the protected page faults; the handler traces
// a class D message on the same thread, opens the page and returns, and the
// store is made again.
void on_fault(int, siginfo_t* info, void*) {
  byte_t* page = guardPage();
  auto* addr = static_cast<byte_t*>(info->si_addr);
  if (addr < page || addr >= page + 4096) ::_exit(3);  // a fault of anything else
  faults.fetch_add(1);
  if (quavtrac::private_state::inPrivateSection != 0) faultsInSection.fetch_add(1);
  xtr_trace("NESTED D: from the handler");
  ::mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

TEST(PrivateLock, HandlerTracingInsideAPrivateAppendIsRefusedAndCounted) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);  // a self-wait would hang
  arm();
  auto r = qtr_test::run_child(
      [] {
        trace_record(0, 0, "STRESS D:");
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        ASSERT_EQ(::sigaction(SIGSEGV, &sa, nullptr), 0);
        ASSERT_EQ(::mprotect(guardPage(), 4096, PROT_READ), 0);
        trace_record(0, 1, "STRESS D:");  // faults inside its append
        EXPECT_EQ(faults.load(), 1);
        EXPECT_EQ(faultsInSection.load(), 1) << "the fault came outside the private section";
        EXPECT_EQ(quavtrac::lock_losses(), 1u);  // the handler's call, refused
        EXPECT_EQ(quavtrac::private_state::inPrivateSection, 0);

        // Outside an append the same call is kept.
        xtr_trace("NESTED D: outside");
        const OwnLines lines = own_lines();
        EXPECT_TRUE(lines.records.clean()) << lines.records.problems();
        EXPECT_EQ(lines.records.records(), 2u);  // the outer append completed
        ASSERT_EQ(lines.others.size(), 1u);
        EXPECT_EQ(lines.others[0], "NESTED D: outside");
        EXPECT_EQ(quavtrac::lock_losses(), 1u);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// Another thread of this process that holds the private lock until released.
struct PrivateHolder {
  std::atomic<int> step{0};  // 1 once held (-1: not obtained), 2 to let go
  std::thread thread;

  // Returns once the thread holds the lock.
  void start() {
    thread = std::thread([this] {
      const quavtrac::PrivateLock lock(quavtrac::PrivateLock::Use::Fetch);
      step.store(lock.held() ? 1 : -1);
      while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() == 0) std::this_thread::yield();
    ASSERT_EQ(step.load(), 1);
  }
  void release() {
    step.store(2);
    if (thread.joinable()) thread.join();
  }
  ~PrivateHolder() { release(); }
};

TEST(PrivateLock, ChildForkedWhileAnotherThreadHoldsThePrivateLockHasAFreeLock) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "0", 1);  // an inherited hold would hang the child
  arm();
  auto r = qtr_test::run_child(
      [] {
        PrivateHolder holder;
        ASSERT_NO_FATAL_FAILURE(holder.start());
        const pid_t child = qtr_test::spawn([] {
          trace_record(0, 7, "STRESS D:");
          const OwnLines lines = own_lines();
          ::_exit(lines.fetched && lines.records.clean() && lines.records.records() == 1 &&
                          lines.records.last_of(xtr_getpid(), xtr_gettid()) == 7
                      ? 0
                      : 4);
        });
        EXPECT_EQ(qtr_test::wait_child(child, 30), 0);
        holder.release();
        trace_record(0, 0, "STRESS D:");
        EXPECT_EQ(own_lines().records.records(), 1u);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// A hold of the private lock that does not end (a thread stopped inside
// it): a class D call spins, sleeps on the lock, gives up at the lock
// time-out and is counted; once the hold ends, the next call appends.
TEST(PrivateLock, ACallWaitingForAHoldThatDoesNotEndGivesUpAtTheTimeOut) {
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "200", 1);
  arm();
  auto r = qtr_test::run_child(
      [] {
        PrivateHolder holder;
        ASSERT_NO_FATAL_FAILURE(holder.start());
        trace_record(0, 0, "STRESS D:");  // returns after the time-out
        EXPECT_EQ(quavtrac::lock_losses(), 1u);
        holder.release();
        trace_record(0, 1, "STRESS D:");
        const OwnLines lines = own_lines();
        EXPECT_TRUE(lines.records.clean()) << lines.records.problems();
        EXPECT_EQ(lines.records.records(), 1u);
        EXPECT_EQ(lines.records.last_of(xtr_getpid(), xtr_gettid()), 1);
      },
      60);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
  EXPECT_NE(r.output.find("Trace: the private buffer's lock was not obtained within 200 ms"),
            std::string::npos)
      << r.output;
}

TEST(PrivateLock, ThreadsTracingPrivateOnlyKeepEveryRecordInOrder) {
  arm();
  auto r = qtr_test::run_child(
      [] {
        constexpr int kThreads = 8;
        constexpr unsigned kEach = 120;  // all stay in the private buffer
        std::vector<std::pair<int, int>> ids(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            ids[static_cast<std::size_t>(t)] = {xtr_getpid(), xtr_gettid()};
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (unsigned s = 0; s < kEach; ++s) {
              if (s % 3 == 2)
                dump_record(0, s, "STRESS D:");
              else
                trace_record(0, s, "STRESS D:");
            }
          });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(quavtrac::lock_losses(), 0u);
        const OwnLines lines = own_lines();
        EXPECT_TRUE(lines.records.clean()) << lines.records.problems();
        EXPECT_EQ(lines.records.records(), kThreads * kEach);
        EXPECT_EQ(lines.records.writers(), static_cast<std::size_t>(kThreads));
        for (const auto& [p, t] : ids) EXPECT_EQ(lines.records.last_of(p, t), kEach - 1);
      },
      120);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

// ---- the copy of a ring that another process appends to ------------------------

TEST(PrivateCopy, RetriesWhileTheCountIsOddOrMovesAndGivesUpAtItsBound) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> counts;  // the count as read, in order
    int attempts;
    bool consistent;
    int copies;
  };
  const Case cases[] = {
      {"quiet", {4, 4}, 8, true, 1},
      {"an append during the copy", {4, 6, 6, 6}, 8, true, 2},
      {"an append in progress, then done", {5, 5, 5, 6, 6}, 8, true, 1},
      {"a writer that died in an append", {7, 7, 7, 7, 7, 7}, 3, false, 1},
      {"appends all the time", {2, 4, 4, 6, 6, 8}, 3, false, 3},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    int copies = 0;
    const bool ok =
        quavtrac::copy_consistent([&] { return c.counts[std::min(next++, c.counts.size() - 1)]; },
                                  [&] {
                                    ++copies;
                                    return true;
                                  },
                                  c.attempts);
    EXPECT_EQ(ok, c.consistent) << c.what;
    EXPECT_EQ(copies, c.copies) << c.what;
  }
}

}  // namespace
