// The bounded BufferLock of the trace calls: giving up while another process
// holds the semaphore, the nested attempt from a signal handler, the queue of
// the process's threads, and fork while threads use the lock.
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "child.hpp"
#include "lock.hpp"
#include "lock_holder.hpp"
#include "quavtrac.h"
#include "region.hpp"
#include "sysv_objects.hpp"

namespace quavtrac {
namespace {

int lock_value() { return qtr_test::sem_value(hdr::LockSemId::get(pxtr_hdr)); }

// Threads of the process that are queued, waiting or holding after a wait;
// while it is above 0 every attempt goes through the queue, so each wait
// must leave it as it found it, whether it ended held or given up.
int contended() { return identity::processPage.s.contended.load(); }

class BoundedLock : public ::testing::Test {
 protected:
  void arm(const char* timeout_ms) {
    ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", timeout_ms, 1);
    ASSERT_EQ(arm_trace(), 0);
  }
};

TEST_F(BoundedLock, HoldsTheSemaphoreForItsLifetime) {
  arm("5000");
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(lock_value(), 1);
  }
  EXPECT_EQ(lock_value(), 0);
  {
    BufferLock lock(BufferLock::Wait::Fetch);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(lock_value(), 1);
  }
  EXPECT_EQ(lock_value(), 0);
  EXPECT_EQ(lock_losses(), 0U);
}

TEST_F(BoundedLock, GivesUpWhileAnotherProcessHoldsTheLock) {
  arm("200");
  qtr_test::LockHolder holder;
  ASSERT_NO_FATAL_FAILURE(holder.start());

  bool first_held = true, second_held = true;
  std::string output;
  {
    qtr_test::StdoutCapture out;
    {
      BufferLock lock(BufferLock::Wait::Bounded);
      first_held = lock.held();
    }
    {
      BufferLock lock(BufferLock::Wait::Bounded);
      second_held = lock.held();
    }
    output = out.text();
  }
  EXPECT_FALSE(first_held);
  EXPECT_FALSE(second_held);
  EXPECT_EQ(lock_losses(), 2U);
  EXPECT_EQ(lock_value(), 1);  // still the holder's: nothing of ours left behind
  EXPECT_EQ(contended(), 0);
  EXPECT_EQ(output,
            "Trace: the buffer lock was not obtained within 200 ms; entries of this process are "
            "being lost\n");  // once per process

  // A fetch waits for a holder that never lets go no longer than a trace
  // call would, and fails with nothing copied; it is no loss of entries.
  char lines[4 * 64];
  std::memset(lines, 'x', sizeof lines);
  std::uint32_t count = 0, status = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xtr_fetch(lines, 4, 64, &count, &status), 2);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(count, 0U);
  EXPECT_EQ(lines[0], '\0');
  EXPECT_EQ(lock_losses(), 2U);
  EXPECT_EQ(lock_value(), 1);

  ASSERT_NO_FATAL_FAILURE(holder.release());
  EXPECT_EQ(qtr_test::wait_child(holder.pid), 0);
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    EXPECT_TRUE(lock.held());
  }
  EXPECT_EQ(lock_losses(), 2U);
  EXPECT_EQ(contended(), 0);
}

TEST_F(BoundedLock, SemaphoreErrorIsALoss) {
  arm("5000");
  ASSERT_EQ(::semctl(hdr::LockSemId::get(pxtr_hdr), 0, IPC_RMID), 0);
  std::string output;
  bool held = true;
  {
    qtr_test::StdoutCapture out;
    BufferLock lock(BufferLock::Wait::Bounded);
    held = lock.held();
    output = out.text();
  }
  EXPECT_FALSE(held);
  EXPECT_EQ(lock_losses(), 1U);
  EXPECT_EQ(output.rfind("Trace: the buffer lock could not be taken (errno=", 0), 0U) << output;
}

// A handler that wants the lock on a thread that holds it.
std::atomic<int> nestedBounded{-1};
std::atomic<int> nestedFetch{-1};
void on_signal(int) {
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    nestedBounded = lock.held() ? 1 : 0;
  }
  BufferLock lock(BufferLock::Wait::Fetch);
  nestedFetch = lock.held() ? 1 : 0;
}

// With no time limit, waiting for itself would never end: the child would be
// killed by its time-out.
TEST_F(BoundedLock, NestedAttemptOnTheHoldingThreadFailsAtOnce) {
  arm("0");
  auto r = qtr_test::run_child(
      [] {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        ::sigaction(SIGUSR1, &sa, nullptr);
        {
          BufferLock outer(BufferLock::Wait::Bounded);
          ASSERT_TRUE(outer.held());
          ::raise(SIGUSR1);
          EXPECT_EQ(lock_value(), 1);  // the nested attempts released nothing
        }
        EXPECT_EQ(nestedBounded.load(), 0);
        EXPECT_EQ(nestedFetch.load(), 0);
        EXPECT_EQ(lock_losses(), 1U);  // only the bounded attempt of a trace call counts
        EXPECT_EQ(lock_value(), 0);
        BufferLock after(BufferLock::Wait::Bounded);  // the thread is free again
        EXPECT_TRUE(after.held());
      },
      20);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.output;
}

TEST_F(BoundedLock, ThreadsOfOneProcessTakeTurns) {
  arm("60000");
  long counter = 0;  // guarded by the lock alone
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        BufferLock lock(BufferLock::Wait::Bounded);
        if (!lock.held()) {
          ++failures;
          continue;
        }
        const long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(lock_value(), 0);
  EXPECT_EQ(contended(), 0);
}

// fork while another thread keeps taking and releasing the lock: every child
// finds the process's queue free and takes the lock at once.
TEST_F(BoundedLock, ForkWhileThreadsUseTheLock) {
  arm("5000");
  std::atomic<bool> stop{false};
  std::atomic<int> busy_failures{0};
  std::thread busy([&] {  // no gtest calls here: a child may be forked at any point
    while (!stop) {
      BufferLock lock(BufferLock::Wait::Bounded);
      if (!lock.held()) ++busy_failures;
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto r = qtr_test::run_child(
        [] {
          BufferLock lock(BufferLock::Wait::Bounded);
          EXPECT_TRUE(lock.held());
          EXPECT_EQ(lock_losses(), 0U);
        },
        30);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(busy_failures.load(), 0);
  EXPECT_EQ(lock_losses(), 0U);
}

}  // namespace
}  // namespace quavtrac
