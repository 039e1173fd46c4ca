// The buffer lock, the event semaphore and the identity queries.
//
// The buffer lock is semaphore 0 of the set whose identifier the shared header
// holds in lockSemId: 0 is free, 1 is held.  Taking it waits for 0 and raises
// it to 1 in one atomic semop; both the raise and the lowering carry SEM_UNDO,
// so the system frees the lock of a process that ends while holding it.  The
// event semaphore (eventSemId) is 0 when posted and 1 when reset; waiters
// sleep until it is 0.  Every operation re-reads its identifier from the
// header at each attempt, since the consumer or a re-creation may change it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "sys.hpp"

namespace quavtrac {

namespace lock_state {
// Adaptive where the C library has it: a thread that finds the queue taken
// spins for a moment before it sleeps, and the holder, done within a couple of
// microseconds, usually hands over without waking anybody in the kernel.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t processQueue = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t processQueue = PTHREAD_MUTEX_INITIALIZER;
#endif
[[gnu::tls_model("initial-exec")]] constinit thread_local volatile sig_atomic_t inLockSection = 0;
std::atomic<std::uint32_t> lockTimeoutMs{kDefaultLockTimeoutMs};
char lockToken;
}  // namespace lock_state

namespace {

using namespace lock_state;

// The wait for 0 of the event semaphore.  Copied into a local before the
// call, since semop takes a writable array.
constexpr sembuf waitSem[1] = {{0, 0, 0}};

// The identifier of one of the two sets, read afresh; false with errno EINVAL
// when the process has not attached the region.
template <class IdField>
bool read_id(int& id) noexcept {
  const xtr_hdr* h = region();
  if (h == nullptr) {
    errno = EINVAL;
    return false;
  }
  id = IdField::get(h);
  return true;
}

// One attempt at the lock that waits, without limit or until `timeout`
// (relative): 0 when held, else -1 with errno from semop.
int lock_once(const timespec* timeout) noexcept {
  int id = 0;
  if (!read_id<hdr::LockSemId>(id)) return -1;
  sembuf ops[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  const int rc = timeout ? sys::sem_timed_op(id, ops, 2, timeout) : sys::sem_op(id, ops, 2);
  if (rc == 0) note_acquired();
  return rc;
}

int lock_unbounded() noexcept {
  for (;;) {
    if (lock_once(nullptr) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int unlock_sem() noexcept {
  for (;;) {
    const long rc = unlock_sem_now();
    if (rc == 0) return 0;
    if (rc != -EINTR) {
      errno = static_cast<int>(-rc);
      return -1;
    }
  }
}

// ---- identity ----------------------------------------------------------------

// 0 means not fetched yet.  The fork child handler clears both, so a child
// fetches its own ids; a new thread starts with its own zero.
std::atomic<int> cachedPid{0};
// Initial-exec: a few bytes of static TLS, reached without a call on the hot
// path (the library is small enough to be dlopen()ed with it as well).
[[gnu::tls_model("initial-exec")]] thread_local int cachedTid = 0;

// ---- the bounded lock's process side -------------------------------------------

// Whether the fork prepare handler took processQueue; the three handlers of
// one fork run on the forking thread.
[[gnu::tls_model("initial-exec")]] thread_local bool queueTakenForFork = false;

std::atomic<std::uint64_t> lossCount{0};
std::atomic<bool> lossReported{false};

enum class GiveUp { Timeout, Error, Nested };

void note_loss(GiveUp why, int err) noexcept {
  lossCount.fetch_add(1, std::memory_order_relaxed);
  // A nested attempt runs in a signal handler, where stdio may be in use by
  // the interrupted code: it is counted, and the report is left to a later
  // loss outside a handler.
  if (why == GiveUp::Nested) return;
  if (lossReported.exchange(true, std::memory_order_relaxed)) return;
  if (why == GiveUp::Timeout) {
    std::printf("Trace: the buffer lock was not obtained within %u ms; entries of this process "
                "are being lost\n",
                static_cast<unsigned>(lockTimeoutMs.load(std::memory_order_relaxed)));
  } else {
    std::printf("Trace: the buffer lock could not be taken (errno=%d %s); entries of this "
                "process are being lost\n",
                err, std::strerror(err));
  }
  std::fflush(stdout);
}

// Leaves the section of a lock that was not obtained: out of the process
// queue, the loss counted for a bounded wait, errno as the failure set it.
void give_up(bool& queued, BufferLock::Wait wait, GiveUp why, int err) noexcept {
  if (queued) ::pthread_mutex_unlock(&processQueue);
  queued = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inLockSection = 0;
  if (wait == BufferLock::Wait::Bounded) note_loss(why, err);
  errno = err;
}

constexpr long kNsPerSec = 1000000000L;

timespec now(clockid_t clock) noexcept {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts;
}

timespec add_ms(timespec t, std::uint32_t ms) noexcept {
  t.tv_sec += static_cast<time_t>(ms / 1000U);
  t.tv_nsec += static_cast<long>(ms % 1000U) * 1000000L;
  if (t.tv_nsec >= kNsPerSec) {
    t.tv_sec += 1;
    t.tv_nsec -= kNsPerSec;
  }
  return t;
}

// deadline - t, or false when the deadline has passed.
bool remaining(const timespec& deadline, const timespec& t, timespec& left) noexcept {
  left.tv_sec = deadline.tv_sec - t.tv_sec;
  left.tv_nsec = deadline.tv_nsec - t.tv_nsec;
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += kNsPerSec;
  }
  return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

// Queues on processQueue until the monotonic deadline.  pthread_mutex_timedlock
// measures against the real-time clock, so the time left is carried over.
bool queue_until(const timespec& deadline) noexcept {
  timespec left{};
  if (!remaining(deadline, now(CLOCK_MONOTONIC), left)) return false;
  const auto leftMs = static_cast<std::uint32_t>(left.tv_sec * 1000 + left.tv_nsec / 1000000 + 1);
  const timespec realDeadline = add_ms(now(CLOCK_REALTIME), leftMs);
  return ::pthread_mutex_timedlock(&processQueue, &realDeadline) == 0;
}

// Takes the semaphore before the monotonic deadline; false with errno EAGAIN
// on a time-out, or with the errno of a failing semop.
bool sem_until(const timespec& deadline) noexcept {
  for (;;) {
    timespec left{};
    if (!remaining(deadline, now(CLOCK_MONOTONIC), left)) {
      errno = EAGAIN;
      return false;
    }
    if (lock_once(&left) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void fork_prepare() noexcept {
  // A fork from a signal handler inside the section would wait for itself.
  queueTakenForFork = inLockSection == 0 && ::pthread_mutex_lock(&processQueue) == 0;
}

void fork_parent() noexcept {
  if (queueTakenForFork) ::pthread_mutex_unlock(&processQueue);
  queueTakenForFork = false;
}

void fork_child() noexcept {
  if (queueTakenForFork) ::pthread_mutex_unlock(&processQueue);
  queueTakenForFork = false;
  cachedPid.store(0, std::memory_order_relaxed);
  cachedTid = 0;
  lossCount.store(0, std::memory_order_relaxed);
  lossReported.store(false, std::memory_order_relaxed);
}

[[gnu::constructor]] void register_fork_handlers() noexcept {
  ::pthread_atfork(fork_prepare, fork_parent, fork_child);
}

}  // namespace

int current_pid() noexcept {
  int pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    pid = sys::process_id();
    cachedPid.store(pid, std::memory_order_relaxed);
    private_file_after_fork();
  }
  return pid;
}

int current_tid() noexcept {
  if (cachedTid == 0) [[unlikely]]
    cachedTid = sys::thread_id();
  return cachedTid;
}

void set_lock_timeout_ms(std::uint32_t ms) noexcept {
  lockTimeoutMs.store(ms, std::memory_order_relaxed);
}

std::uint32_t lock_timeout_ms() noexcept { return lockTimeoutMs.load(std::memory_order_relaxed); }

std::uint64_t lock_losses() noexcept { return lossCount.load(std::memory_order_relaxed); }

void BufferLock::take(Wait wait) noexcept {
  if (inLockSection != 0) {
    // This thread holds the lock already, or is taking it, and a signal
    // handler on it wants the lock again: waiting would wait for itself.
    if (wait == Wait::Bounded) note_loss(GiveUp::Nested, EDEADLK);
    errno = EDEADLK;
    return;
  }
  inLockSection = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  const std::uint32_t limit =
      wait == Wait::Bounded ? lockTimeoutMs.load(std::memory_order_relaxed) : 0;
  GiveUp why = GiveUp::Error;
  if (wait == Wait::Unbounded) {
    held_ = lock_unbounded() == 0;
  } else if (limit == 0) {
    queued_ = ::pthread_mutex_lock(&processQueue) == 0;
    held_ = queued_ && lock_unbounded() == 0;
  } else {
    queued_ = ::pthread_mutex_trylock(&processQueue) == 0;
    const long rc = queued_ ? lock_sem_now() : -EAGAIN;
    if (rc == 0) {
      held_ = true;
    } else if (rc == -EAGAIN || rc == -EINTR) {
      const timespec deadline = add_ms(now(CLOCK_MONOTONIC), limit);
      if (!queued_) queued_ = queue_until(deadline);
      held_ = queued_ && sem_until(deadline);
      if (!held_ && (!queued_ || errno == EAGAIN)) why = GiveUp::Timeout;
    } else {
      errno = static_cast<int>(-rc);
    }
  }
  if (!held_) give_up(queued_, wait, why, errno);
}

void BufferLock::wait_queued(int err) noexcept {
  const std::uint32_t limit = lockTimeoutMs.load(std::memory_order_relaxed);
  GiveUp why = GiveUp::Error;
  if (limit == 0) {
    held_ = lock_unbounded() == 0;
  } else if (err == EAGAIN || err == EINTR) {
    held_ = sem_until(add_ms(now(CLOCK_MONOTONIC), limit));
    if (!held_ && errno == EAGAIN) why = GiveUp::Timeout;
  } else {
    errno = err;
  }
  if (!held_) give_up(queued_, Wait::Bounded, why, errno);
}

void BufferLock::unlock_again() noexcept { unlock_sem(); }

}  // namespace quavtrac

// ---- the exported operations ---------------------------------------------------

using quavtrac::hdr::EventSemId;

int xtr_lock_buf(void) noexcept { return quavtrac::lock_unbounded(); }

int xtr_unlock_buf(void) noexcept { return quavtrac::unlock_sem(); }

int xtrPostEventSem(void) noexcept {
  int id = 0;
  if (!quavtrac::read_id<EventSemId>(id)) return -1;
  return quavtrac::sys::sem_setval(id, 0);
}

int xtrResetEventSem(void) noexcept {
  int id = 0;
  if (!quavtrac::read_id<EventSemId>(id)) return -1;
  return quavtrac::sys::sem_setval(id, 1);
}

// Once: an interrupted wait returns -1 with EINTR for the consumer to decide.
int xtrWaitEventSem(void) noexcept {
  int id = 0;
  if (!quavtrac::read_id<EventSemId>(id)) return -1;
  sembuf ops[1] = {quavtrac::waitSem[0]};
  return quavtrac::sys::sem_op(id, ops, 1);
}

int xtr_getpid(void) noexcept { return quavtrac::current_pid(); }

int xtr_gettid(void) noexcept { return quavtrac::current_tid(); }
