// A lock holder that never lets go: a process that took the semaphore with a
// plain semop (no SEM_UNDO) and stays alive, or one stopped with SIGSTOP while
// it holds the lock.  A tracing process gives up after the bounded wait,
// records nothing, reports the loss once, and until it sees the lock free
// again only tries (dropping its entries) instead of waiting each time;
// xtr_lock_buf keeps waiting until the lock is freed.  Blocking is observed through the
// semaphore's count of waiters (GETZCNT), never through time.
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "child.hpp"
#include "quavtrac.h"
#include "records.hpp"
#include "sysv_objects.hpp"

namespace {
using namespace qtr_stress;

enum class Stuck { PlainSemopAlive, StoppedHolder };

const char* name_of(Stuck s) {
  return s == Stuck::PlainSemopAlive ? "PlainSemopAlive" : "StoppedHolder";
}
void PrintTo(Stuck s, std::ostream* os) { *os << name_of(s); }

void await_zero_waiters(int id, int n) {
  while (::semctl(id, 0, GETZCNT) < n) ::usleep(1000);
}

class StuckHolder : public ::testing::TestWithParam<Stuck> {
 protected:
  void SetUp() override {
    ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "200", 1);
    std::uint32_t lines = 0, status = 0;
    char none[1];
    ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);
    h = xtr_get_hdr();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(::pipe(to_holder), 0);
    ASSERT_EQ(::pipe(from_holder), 0);
    const int id = h->lockSemId;
    if (GetParam() == Stuck::PlainSemopAlive) {
      holder = qtr_test::spawn([this, id] {
        sembuf take[2] = {{0, 0, 0}, {0, +1, 0}};  // no SEM_UNDO: nothing gives it back
        char c = ::semop(id, take, 2) == 0 ? 'L' : 'E';
        (void)!::write(from_holder[1], &c, 1);
        for (;;) ::pause();
      });
    } else {
      holder = qtr_test::spawn([this] {
        char c = xtr_lock_buf() == 0 ? 'L' : 'E';
        (void)!::write(from_holder[1], &c, 1);
        ::raise(SIGSTOP);
        (void)!::read(to_holder[0], &c, 1);  // after SIGCONT: told to let go
        if (xtr_unlock_buf() != 0) ::_exit(4);
      });
    }
    char c = 0;
    ASSERT_EQ(::read(from_holder[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    if (GetParam() == Stuck::StoppedHolder) {
      int stopped = 0;
      ASSERT_EQ(::waitpid(holder, &stopped, WUNTRACED), holder);
      ASSERT_TRUE(WIFSTOPPED(stopped));
    }
    ASSERT_EQ(lock_value(h), 1);
  }

  // Frees the lock the way each kind of holder allows.
  void free_lock() {
    if (GetParam() == Stuck::PlainSemopAlive) {
      ASSERT_EQ(::kill(holder, SIGKILL), 0);
      EXPECT_EQ(qtr_test::wait_child(holder), 128 + SIGKILL);
      // Its raise had no undo: the lock outlives the holder.
      EXPECT_EQ(lock_value(h), 1);
      qtr_test::set_sem_value(h->lockSemId, 0);
    } else {
      ASSERT_EQ(::kill(holder, SIGCONT), 0);
      ASSERT_EQ(::write(to_holder[1], "g", 1), 1);
      EXPECT_EQ(qtr_test::wait_child(holder), 0);
    }
  }

  xtr_hdr* h = nullptr;
  pid_t holder = -1;
  int to_holder[2] = {-1, -1};
  int from_holder[2] = {-1, -1};
};

TEST_P(StuckHolder, TracingGivesUpOnceReportedAndLockBufKeepsWaiting) {
  const std::uint32_t new_entries = h->newEntries;
  const std::uint32_t main_end = h->end;
  const RingBytes c98 = component_ring(h, 98);

  // Three trace calls and a dump give up.  The first waits the bounded
  // time; the others only try, since the lock has not been seen free since:
  // together they take far less than one more wait.
  qtr_test::StdoutCapture out;
  errno = 4321;
  trace_record(98, 0);
  EXPECT_EQ(errno, 4321);
  const auto later = std::chrono::steady_clock::now();
  for (unsigned s = 1; s < 3; ++s) {
    errno = 4321;
    trace_record(98, s);
    EXPECT_EQ(errno, 4321);
  }
  dump_record(99, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - later, std::chrono::milliseconds(150))
      << "a call after the time-out waited again";
  EXPECT_EQ(out.text(),
            "Trace: the buffer lock was not obtained within 200 ms; entries of this process are "
            "being lost\n");
  EXPECT_EQ(h->newEntries, new_entries);
  EXPECT_EQ(h->end, main_end);
  EXPECT_EQ(component_ring(h, 98).end, c98.end);
  EXPECT_EQ(lock_value(h), 1);

  // xtr_lock_buf has no time limit: it is still waiting after the holder
  // has been left alone for a while.
  const pid_t waiter = qtr_test::spawn([] { ::_exit(xtr_lock_buf() == 0 ? 0 : 5); });
  ASSERT_GT(waiter, 0);
  await_zero_waiters(h->lockSemId, 1);
  ::sleep(1);
  int status = 0;
  EXPECT_EQ(::waitpid(waiter, &status, WNOHANG), 0)
      << "xtr_lock_buf returned while the lock was held";
  EXPECT_GE(::semctl(h->lockSemId, 0, GETZCNT), 1);

  free_lock();
  EXPECT_EQ(qtr_test::wait_child(waiter, 30), 0);  // took the lock, and SEM_UNDO gave it back
  EXPECT_EQ(lock_value(h), 0);

  // Tracing goes on: the next record is kept, and the loss is not reported again.
  trace_record(98, 4);
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 4096);
  std::uint32_t fstatus = 9;
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &fstatus), 0);
  Checker checker;
  EXPECT_EQ(check_fetched(buf.data(), buf.size(), checker), "");
  EXPECT_TRUE(checker.clean());
  EXPECT_EQ(checker.records(), 1u) << "a record of the failed calls was kept";
  EXPECT_EQ(checker.last_of(xtr_getpid(), xtr_gettid()), 4);
  EXPECT_EQ(h->newEntries, new_entries + 1);
  EXPECT_EQ(out.text(),
            "Trace: the buffer lock was not obtained within 200 ms; entries of this process are "
            "being lost\n");
  EXPECT_EQ(lock_value(h), 0);

  // Seen free, the lock is waited for again: a holder that lets go only once
  // somebody waits for it sees this process's next call wait, and the
  // record is kept.
  const int id = h->lockSemId;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t brief = qtr_test::spawn([&] {
    char c = xtr_lock_buf() == 0 ? 'L' : 'E';
    (void)!::write(ready[1], &c, 1);
    for (int i = 0; i < 20000 && ::semctl(id, 0, GETZCNT) < 1; ++i) ::usleep(1000);
    ::_exit(::semctl(id, 0, GETZCNT) >= 1 && xtr_unlock_buf() == 0 ? 0 : 6);
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  trace_record(98, 5);
  EXPECT_EQ(qtr_test::wait_child(brief, 30), 0) << "the call after recovery did not wait";
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &fstatus), 0);
  Checker after;
  EXPECT_EQ(check_fetched(buf.data(), buf.size(), after), "");
  EXPECT_EQ(after.last_of(xtr_getpid(), xtr_gettid()), 5);
}

INSTANTIATE_TEST_SUITE_P(Holders, StuckHolder,
                         ::testing::Values(Stuck::PlainSemopAlive, Stuck::StoppedHolder),
                         [](const ::testing::TestParamInfo<Stuck>& p) {
                           return std::string(name_of(p.param));
                         });

}  // namespace
