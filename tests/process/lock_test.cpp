// The buffer lock, the event semaphore and the identity queries through the
// shared object.  Blocking is observed through the semaphore's own count of
// waiters (GETZCNT), never through time.
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "lock_holder.hpp"
#include "other_user.hpp"
#include "quavtrac.h"
#include "sysv_objects.hpp"

namespace {

void arm() {
  static char lines[1024];
  std::uint32_t count = 0, status = 0;
  ASSERT_EQ(xtr_fetch(lines, 1, sizeof lines, &count, &status), 0);
  ASSERT_NE(xtr_get_hdr(), nullptr);
}

int lock_id() { return xtr_get_hdr()->lockSemId; }
int event_id() { return xtr_get_hdr()->eventSemId; }

// Waits until `n` processes or threads sleep on semaphore set `id` waiting
// for zero.
void await_zero_waiters(int id, int n) {
  while (::semctl(id, 0, GETZCNT) < n) ::usleep(1000);
}

int os_tid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::atomic<int> signalsSeen{0};
void count_signal(int) { ++signalsSeen; }

void install_handler_without_restart() {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
}

TEST(BufferLock, LockOfAKilledHolderIsUndone) {
  arm();
  qtr_test::LockHolder holder;
  holder.start();
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 1);
  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  EXPECT_EQ(qtr_test::wait_child(holder.pid), 128 + SIGKILL);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 0);
  EXPECT_EQ(xtr_lock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 0);
}

TEST(BufferLock, BlockedLockSurvivesSignals) {
  arm();
  install_handler_without_restart();
  qtr_test::LockHolder holder;
  holder.start();
  const pthread_t main_thread = ::pthread_self();
  std::thread helper([&] {
    await_zero_waiters(lock_id(), 1);  // the main thread sleeps in xtr_lock_buf
    for (int i = 0; i < 3; ++i) {
      ::pthread_kill(main_thread, SIGUSR1);
      while (signalsSeen < i + 1) ::usleep(1000);
      await_zero_waiters(lock_id(), 1);  // back asleep after the retry
    }
    holder.release();
  });
  errno = 0;
  const int rc = xtr_lock_buf();
  const int err = errno;
  helper.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(signalsSeen.load(), 3);
  EXPECT_EQ(err, EINTR);  // it was interrupted, and went on waiting
  EXPECT_EQ(xtr_unlock_buf(), 0);
  EXPECT_EQ(qtr_test::wait_child(holder.pid), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 0);
}

TEST(EventSemaphore, InterruptedWaitReturnsEintr) {
  arm();
  install_handler_without_restart();
  ASSERT_EQ(xtrResetEventSem(), 0);
  const pthread_t main_thread = ::pthread_self();
  std::thread helper([&] {
    await_zero_waiters(event_id(), 1);
    ::pthread_kill(main_thread, SIGUSR1);
  });
  errno = 0;
  const int rc = xtrWaitEventSem();
  const int err = errno;
  helper.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(qtr_test::sem_value(event_id()), 1);  // still reset
}

TEST(EventSemaphore, PostFromAnotherProcessWakesTheWaiter) {
  arm();
  // Posted with nobody waiting: a wait returns at once, however many posts.
  EXPECT_EQ(qtr_test::sem_value(event_id()), 0);
  EXPECT_EQ(xtrPostEventSem(), 0);
  EXPECT_EQ(xtrPostEventSem(), 0);
  EXPECT_EQ(xtrWaitEventSem(), 0);
  EXPECT_EQ(xtrWaitEventSem(), 0);

  // A post before the reset is forgotten: the waiter sleeps until the next.
  ASSERT_EQ(xtrPostEventSem(), 0);
  ASSERT_EQ(xtrResetEventSem(), 0);
  EXPECT_EQ(qtr_test::sem_value(event_id()), 1);
  const pid_t waiter = qtr_test::spawn([] {
    if (xtrWaitEventSem() != 0) ::_exit(5);
  });
  await_zero_waiters(event_id(), 1);
  int status = 0;
  EXPECT_EQ(::waitpid(waiter, &status, WNOHANG), 0) << "the waiter should still sleep";
  auto poster = qtr_test::run_child([] { EXPECT_EQ(xtrPostEventSem(), 0); });
  EXPECT_EQ(poster.exit_code, 0) << poster.output;
  EXPECT_EQ(qtr_test::wait_child(waiter), 0);
  EXPECT_EQ(qtr_test::sem_value(event_id()), 0);
}

TEST(Identity, ThreadIdIsThePidInTheMainThreadOnly) {
  EXPECT_EQ(xtr_getpid(), static_cast<int>(::getpid()));
  EXPECT_EQ(xtr_gettid(), static_cast<int>(::getpid()));
  int other_tid = 0, other_os_tid = -1, other_pid = 0;
  std::thread([&] {
    other_tid = xtr_gettid();
    other_os_tid = os_tid();
    other_pid = xtr_getpid();
  }).join();
  EXPECT_NE(other_tid, xtr_gettid());
  EXPECT_EQ(other_tid, other_os_tid);
  EXPECT_EQ(other_pid, static_cast<int>(::getpid()));
  EXPECT_EQ(xtr_gettid(), os_tid());  // the main thread's stays its own
}

// The ids are remembered: a fork child must not inherit its parent's.
TEST(Identity, ForkChildHasItsOwnIds) {
  const int parent_pid = xtr_getpid();
  ASSERT_EQ(xtr_gettid(), parent_pid);
  auto r = qtr_test::run_child([parent_pid] {
    EXPECT_NE(xtr_getpid(), parent_pid);
    EXPECT_EQ(xtr_getpid(), static_cast<int>(::getpid()));
    EXPECT_EQ(xtr_gettid(), static_cast<int>(::getpid()));
  });
  EXPECT_EQ(r.exit_code, 0) << r.output;

  // Forked from a thread whose own id was remembered: in the child that
  // thread is the main thread, with the child's pid as its id.
  std::thread([] {
    const int thread_tid = xtr_gettid();
    auto c = qtr_test::run_child([thread_tid] {
      EXPECT_NE(xtr_gettid(), thread_tid);
      EXPECT_EQ(xtr_gettid(), static_cast<int>(::getpid()));
      EXPECT_EQ(xtr_getpid(), static_cast<int>(::getpid()));
    });
    EXPECT_EQ(c.exit_code, 0) << c.output;
  }).join();
  EXPECT_EQ(xtr_getpid(), parent_pid);
}

// Children that the C library's fork handlers never hear of: each must find
// its own ids at once, stamp its entries with them, and not take the parent's
// copied entries for its own.  Made from a second thread, whose cached id is
// not the child's.
struct RawChild {
  const char* name;
  pid_t (*make)();
};

pid_t make_with_Fork() { return ::_Fork(); }
pid_t make_with_syscall_fork() { return static_cast<pid_t>(::syscall(SYS_fork)); }
pid_t make_with_clone() {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
}

// In the child: 0 when the ids and the private buffer are its own, else a
// code that names the first wrong thing.
int check_own_identity() {
  const int pid = static_cast<int>(::syscall(SYS_getpid));
  if (xtr_getpid() != pid) return 10;
  if (xtr_gettid() != os_tid() || xtr_gettid() != pid) return 11;
  xtr_trace("IDENT  T: from the child");
  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  std::uint32_t status = 9;
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return 12;
  int own = 0;
  for (std::size_t pos = 0; pos < sizeof lines && lines[pos] != '\0';) {
    const std::string line(lines + pos);
    pos += line.size() + 1;
    if (line.find("IDENT  T: from the parent") != std::string::npos) return 13;
    if (line.find("IDENT  T: from the child") != std::string::npos) ++own;
  }
  return own == 1 ? 0 : 14;
}

void PrintTo(const RawChild& r, std::ostream* os) { *os << r.name; }

class RawFork : public ::testing::TestWithParam<RawChild> {};

TEST_P(RawFork, ChildHasItsOwnIds) {
  arm();
  int code = -1;
  std::thread([&] {
    xtr_trace("IDENT  T: from the parent");
    ASSERT_NE(xtr_gettid(), xtr_getpid());
    std::fflush(stdout);
    const pid_t pid = GetParam().make();
    if (pid == 0) ::_exit(check_own_identity());
    ASSERT_GT(pid, 0) << std::strerror(errno);
    code = qtr_test::wait_child(pid, 30);
  }).join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(xtr_getpid(), static_cast<int>(::getpid()));
  EXPECT_EQ(xtr_gettid(), os_tid());
}

INSTANTIATE_TEST_SUITE_P(Identity, RawFork,
                         ::testing::Values(RawChild{"_Fork", make_with_Fork},
                                           RawChild{"SyscallFork", make_with_syscall_fork},
                                           RawChild{"CloneWithoutVm", make_with_clone}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BufferLock, RemovedSemaphoreSetsFail) {
  arm();
  ASSERT_EQ(xtr_lock_buf(), 0);  // the unlock below has a hold to release
  ASSERT_EQ(::semctl(lock_id(), 0, IPC_RMID), 0);
  ASSERT_EQ(::semctl(event_id(), 0, IPC_RMID), 0);
  struct Op {
    const char* name;
    int (*call)();
  };
  for (const Op& op :
       {Op{"xtr_unlock_buf", xtr_unlock_buf}, Op{"xtr_lock_buf", xtr_lock_buf},
        Op{"xtrPostEventSem", xtrPostEventSem}, Op{"xtrResetEventSem", xtrResetEventSem},
        Op{"xtrWaitEventSem", xtrWaitEventSem}}) {
    errno = 0;
    EXPECT_EQ(op.call(), -1) << op.name;
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM) << op.name << " errno " << errno;
  }
}

TEST(BufferLock, EveryOperationFailsBeforeAttaching) {
  ASSERT_EQ(pxtr_hdr, nullptr);
  struct Op {
    const char* name;
    int (*call)();
  };
  for (const Op& op :
       {Op{"xtr_lock_buf", xtr_lock_buf}, Op{"xtr_unlock_buf", xtr_unlock_buf},
        Op{"xtrPostEventSem", xtrPostEventSem}, Op{"xtrResetEventSem", xtrResetEventSem},
        Op{"xtrWaitEventSem", xtrWaitEventSem}}) {
    errno = 0;
    EXPECT_EQ(op.call(), -1) << op.name;
    EXPECT_EQ(errno, EINVAL) << op.name;
  }
  EXPECT_EQ(pxtr_hdr, nullptr);  // none of them arms
}

// ---- another local user ---------------------------------------------------------

// As uid 65534: sets the value of semaphore set `id` (0666) to `value`.
void set_value_as_other_user(int id, int value) {
  EXPECT_EQ(qtr_test::run_as_other_user([id, value] {
              union {
                int val;
                semid_ds* buf;
              } arg{};
              arg.val = value;
              return ::semctl(id, 0, SETVAL, arg) == 0 ? 0 : 3;
            }),
            0);
}

// Another user frees the lock under its holder.  The holder's unlock finds
// it free and returns at once, and leaves no undo behind (SETVAL cleared the
// holder's): when it ends later, it does not free or raise a lock that
// another process holds by then.
TEST(HostileUser, LockFreedUnderItsHolderNeitherHangsTheUnlockNorLeavesAnUndo) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root to become another user";
  arm();
  int to[2], from[2];
  ASSERT_EQ(::pipe(to), 0);
  ASSERT_EQ(::pipe(from), 0);
  const pid_t victim = qtr_test::spawn([&] {
    char c = xtr_lock_buf() == 0 ? 'L' : 'E';
    (void)!::write(from[1], &c, 1);
    (void)!::read(to[0], &c, 1);  // the attacker has freed the lock
    c = xtr_unlock_buf() == 0 ? 'U' : 'E';
    (void)!::write(from[1], &c, 1);
    (void)!::read(to[0], &c, 1);  // another process holds the lock now: end
  });
  char c = 0;
  ASSERT_EQ(::read(from[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  set_value_as_other_user(lock_id(), 0);
  ASSERT_EQ(::write(to[1], "a", 1), 1);
  pollfd pfd{from[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the unlock blocked";
  ASSERT_EQ(::read(from[0], &c, 1), 1);
  EXPECT_EQ(c, 'U');

  qtr_test::LockHolder other;
  other.start();
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 1);
  ASSERT_EQ(::write(to[1], "e", 1), 1);
  EXPECT_EQ(qtr_test::wait_child(victim), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 1) << "the victim's exit freed another's lock";
  other.release();
  EXPECT_EQ(qtr_test::wait_child(other.pid), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id()), 0);
}

// Another user points both identifiers of the segment at root's private
// 0600 set after this process armed.  Every operation, the lock of a trace
// call and the event post of the main buffer included, stays on the sets
// that arming checked.
TEST(HostileUser, IdentifiersRewrittenAfterArmingAreNotFollowed) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root to become another user";
  arm();
  xtr_hdr* h = xtr_get_hdr();
  const int lock = lock_id();
  const int event = event_id();
  const int secret = ::semget(IPC_PRIVATE, 1, 0600);
  ASSERT_GE(secret, 0);
  qtr_test::set_sem_value(secret, 1);
  const int last_pid = ::semctl(secret, 0, GETPID);
  ASSERT_EQ(qtr_test::run_as_other_user([secret] {
              const int id = qtr_test::segment_id();
              void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
              if (p == reinterpret_cast<void*>(-1)) return 3;
              auto* b = static_cast<unsigned char*>(p);
              std::memcpy(b + offsetof(xtr_hdr, lockSemId), &secret, sizeof secret);
              std::memcpy(b + offsetof(xtr_hdr, eventSemId), &secret, sizeof secret);
              ::shmdt(p);
              return 0;
            }),
            0);
  ASSERT_EQ(int{h->lockSemId}, secret);

  ASSERT_EQ(xtr_lock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock), 0);
  EXPECT_EQ(xtrResetEventSem(), 0);
  EXPECT_EQ(qtr_test::sem_value(event), 1);
  // A consumer waits for notification: the 101st new entry posts.
  h->eventWaiter = 1;
  h->notifyRequested = 1;
  h->newEntries = 150;
  xtr_trace("XTR    T: posts the event");
  EXPECT_EQ(qtr_test::sem_value(event), 0);
  EXPECT_EQ(qtr_test::sem_value(lock), 0);
  EXPECT_EQ(qtr_test::sem_value(secret), 1);
  EXPECT_EQ(::semctl(secret, 0, GETPID), last_pid) << "an operation reached root's private set";
}

}  // namespace
