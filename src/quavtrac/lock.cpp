// The buffer lock, the event semaphore and the identity queries.
//
// The buffer lock is semaphore 0 of the set whose identifier the shared header
// holds in lockSemId: 0 is free, 1 is held.  Taking it waits for 0 and raises
// it to 1 in one atomic semop; both the raise and the lowering carry SEM_UNDO,
// so the system frees the lock of a process that ends while holding it.  The
// event semaphore (eventSemId) is 0 when posted and 1 when reset; waiters
// sleep until it is 0.  Both identifiers are checked once, at arming, and kept
// in the process: the fields in the segment are writable by every local user.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "arm.hpp"
#include "identity.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"

namespace quavtrac {

namespace identity {
constinit ProcessPage processPage{};

namespace {
// Never wiped: a child's first epoch is one above every epoch its parent
// handed out, so a thread id cached under a parent's epoch is never taken
// for the child's.
std::atomic<std::uint32_t> lastEpoch{0};

void init_queue(pthread_mutex_t* m) noexcept {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  // Adaptive where the C library has it: a thread that finds the queue taken
  // spins for a moment before it sleeps, and the holder, done within a couple
  // of microseconds, usually hands over without waking anybody in the kernel.
#if defined(PTHREAD_ADAPTIVE_MUTEX_NP) || defined(__GLIBC__)
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  ::pthread_mutex_init(m, &attr);
  ::pthread_mutexattr_destroy(&attr);
}
}  // namespace

ProcessState& fill() noexcept {
  ProcessState& s = processPage.s;
  // No signal handler runs on the filling thread until the page is filled: a
  // handler that traces would wait below for a fill that cannot go on before
  // the handler returns.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  std::uint32_t expected = 0;
  if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    const int savedErrno = errno;
    // Kept by the page in every child; asked again in each, which is cheap
    // and covers a parent that could not set it.
    ::madvise(&processPage, sizeof processPage, MADV_WIPEONFORK);
    s.pid = sys::process_id();
    s.epoch = lastEpoch.fetch_add(1, std::memory_order_relaxed) + 1;
    s.exportedHold.store(0, std::memory_order_relaxed);
    s.contended.store(0, std::memory_order_relaxed);
    init_queue(&s.queue);
    private_file_after_fork(s.pid);
    s.state.store(2, std::memory_order_release);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
  } else {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    while (s.state.load(std::memory_order_acquire) != 2) ::sched_yield();
  }
  return s;
}
}  // namespace identity

namespace lock_state {
[[gnu::tls_model("initial-exec")]] constinit thread_local volatile sig_atomic_t inLockSection = 0;
std::atomic<std::uint32_t> lockTimeoutMs{kDefaultLockTimeoutMs};
std::atomic<bool> lockStalled{false};
std::atomic<int> lockSetId{-1};
std::atomic<int> eventSetId{-1};
std::atomic<int> segmentId{-1};
char lockToken;

namespace {
pthread_mutex_t adoptLock = PTHREAD_MUTEX_INITIALIZER;
bool adopted = false;  // guarded by adoptLock

void adopt_ids() noexcept {
  if (lockSetId.load(std::memory_order_relaxed) >= 0 ||
      eventSetId.load(std::memory_order_relaxed) >= 0)
    return;
  const int savedErrno = errno;
  ::pthread_mutex_lock(&adoptLock);
  // Arming stores the identifiers before it publishes pxtr_hdr: a region
  // seen here that arming published comes with them.
  const xtr_hdr* h = published_region();
  if (h != nullptr && !adopted && lockSetId.load(std::memory_order_relaxed) < 0 &&
      eventSetId.load(std::memory_order_relaxed) < 0) {
    adopted = true;
    // The sets the keys name, checked against the segment the key names; the
    // region's identifier fields are never followed.
    const int shm = sys::shm_get(XTR_SHM_KEY, 0, 0);
    shmid_ds seg{};
    if (shm >= 0 && sys::shm_stat(shm, &seg) == 0) {
      const SemaphoreSet lock = semaphore_set_of(XTR_SHM_KEY, seg);
      const SemaphoreSet event = semaphore_set_of(XTR_EVENT_SEM_KEY, seg);
      segmentId.store(shm, std::memory_order_relaxed);
      lockSetId.store(lock.usable() ? lock.id : -1, std::memory_order_relaxed);
      eventSetId.store(event.usable() ? event.id : -1, std::memory_order_relaxed);
    }
  }
  ::pthread_mutex_unlock(&adoptLock);
  errno = savedErrno;
}
}  // namespace

bool renew_sets(int err) noexcept {
  if (err != EIDRM && err != EINVAL) return false;
  static std::atomic<bool> renewing{false};
  // One thread at a time; a signal handler that comes in meanwhile fails.
  if (renewing.exchange(true, std::memory_order_acquire)) return false;
  const int savedErrno = errno;
  const int before = lockSetId.load(std::memory_order_relaxed);
  bool renewed = false;
  const int shm = segmentId.load(std::memory_order_relaxed);
  shmid_ds seg{};
  // Only for the segment this process uses, while its key still names it:
  // the sets of a removed segment do not come back.
  if (before >= 0 && shm >= 0 && sys::shm_get(XTR_SHM_KEY, 0, 0) == shm &&
      sys::shm_stat(shm, &seg) == 0) {
    const SemaphoreSet lock = semaphore_set_of(XTR_SHM_KEY, seg);
    if (lock.usable() && lock.id != before) {
      lockSetId.store(lock.id, std::memory_order_relaxed);
      renewed = true;
    }
    const SemaphoreSet event = semaphore_set_of(XTR_EVENT_SEM_KEY, seg);
    if (event.usable()) eventSetId.store(event.id, std::memory_order_relaxed);
  }
  renewing.store(false, std::memory_order_release);
  errno = savedErrno;
  return renewed;
}

int adopt_lock_id() noexcept {
  adopt_ids();
  return lockSetId.load(std::memory_order_relaxed);
}

long unlock_sem_after(long rc) noexcept {
  // A lowering that never blocks is interrupted only by a signal that came
  // as it entered the kernel; it is made again, or the lock stays held.
  while (rc == -EINTR) rc = unlock_sem_now();
  // EAGAIN: the value was already 0, released by something else (SETVAL by
  // another user, which also clears every process's undo for it).
  return rc == -EAGAIN ? 0 : rc;
}
}  // namespace lock_state

namespace {

using namespace lock_state;

// The wait for 0 of the event semaphore.  Copied into a local before the
// call, since semop takes a writable array.
constexpr sembuf waitSem[1] = {{0, 0, 0}};

// One attempt at the lock that waits, without limit or until `timeout`
// (relative): 0 when held, else -1 with errno from semop.
int lock_once(const timespec* timeout) noexcept {
  const int id = lock_id();
  sembuf ops[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  const int rc = timeout ? sys::sem_timed_op(id, ops, 2, timeout) : sys::sem_op(id, ops, 2);
  if (rc == 0) note_acquired();
  return rc;
}

int lock_unbounded() noexcept {
  for (bool renewed = false;;) {
    if (lock_once(nullptr) == 0) return 0;
    if (errno == EINTR) continue;
    if (renewed || !renew_sets(errno)) return -1;
    renewed = true;
  }
}

// 0 (released, or found released already), or -1 with errno.
int unlock_with_errno() noexcept {
  const long rc = unlock_sem();
  if (rc == 0) return 0;
  errno = static_cast<int>(-rc);
  return -1;
}

// ---- the bounded lock's process side -------------------------------------------

std::atomic<std::uint64_t> lossCount{0};
std::atomic<bool> lossReported{false};

enum class GiveUp { Timeout, Error, Nested, Stalled };

void note_loss(GiveUp why, int err) noexcept {
  lossCount.fetch_add(1, std::memory_order_relaxed);
  // A nested attempt runs in a signal handler, where stdio may be in use by
  // the interrupted code: it is counted, and the report is left to a later
  // loss outside a handler.  A stalled attempt follows a reported time-out.
  if (why == GiveUp::Nested || why == GiveUp::Stalled) return;
  if (lossReported.exchange(true, std::memory_order_relaxed)) return;
  if (why == GiveUp::Timeout) {
    std::printf(
        "Trace: the buffer lock was not obtained within %u ms; entries of this process "
        "are being lost\n",
        static_cast<unsigned>(lockTimeoutMs.load(std::memory_order_relaxed)));
  } else {
    std::printf(
        "Trace: the buffer lock could not be taken (errno=%d %s); entries of this "
        "process are being lost\n",
        err, std::strerror(err));
  }
  std::fflush(stdout);
}

// Leaves the section of a lock that was not obtained: out of the process
// queue, the loss counted for a bounded wait, errno as the failure set it.
void give_up(bool& queued, bool& counted, BufferLock::Wait wait, GiveUp why, int err) noexcept {
  if (queued) ::pthread_mutex_unlock(&identity::processPage.s.queue);
  queued = false;
  if (counted) identity::processPage.s.contended.fetch_sub(1, std::memory_order_relaxed);
  counted = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inLockSection = 0;
  if (why == GiveUp::Timeout) lockStalled.store(true, std::memory_order_relaxed);
  if (wait == BufferLock::Wait::Bounded) note_loss(why, err);
  errno = err;
}

// The lock was obtained: a stalled process goes back to the normal wait.
void note_seen_free() noexcept {
  if (lockStalled.load(std::memory_order_relaxed))
    lockStalled.store(false, std::memory_order_relaxed);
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

// A holder keeps the lock for about a microsecond (one append and the
// unlock's system call), while a wait in the kernel costs a sleep and a
// wake-up at every hand-over between processes.  So a waiter first makes a
// bounded run of tries without waiting, with a growing pause between them,
// and only then waits in the kernel (the time limit still counts from the
// start).  24 tries, the pause doubling from 32 to 2048 pause instructions:
// with 2 to 8 processes contending this keeps the semop calls at about 2.5
// to 3.5 per message.  True when a try took the lock; false with errno
// EAGAIN when none did, or with the errno of a failing semop.
constexpr int kSpinTries = 24;
constexpr int kSpinPauses = 32;
constexpr int kSpinCap = 2048;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

bool spin_for_lock() noexcept {
  int pauses = kSpinPauses;
  bool renewed = false;
  for (int i = 0; i < kSpinTries; ++i) {
    for (int k = 0; k < pauses; ++k) cpu_pause();
    if (pauses < kSpinCap) pauses *= 2;
    const long rc = lock_sem_now();
    if (rc == 0) return true;
    if (rc != -EAGAIN && rc != -EINTR && (renewed || !renew_sets(static_cast<int>(-rc)))) {
      errno = static_cast<int>(-rc);
      return false;
    }
    renewed = renewed || (rc != -EAGAIN && rc != -EINTR);
  }
  errno = EAGAIN;
  return false;
}

// Queues on the process queue until the monotonic deadline.
// pthread_mutex_timedlock measures against the real-time clock, so the time
// left is carried over.
bool queue_until(const timespec& deadline) noexcept {
  timespec left{};
  if (!remaining(deadline, now(CLOCK_MONOTONIC), left)) return false;
  const auto leftMs = static_cast<std::uint32_t>(left.tv_sec * 1000 + left.tv_nsec / 1000000 + 1);
  const timespec realDeadline = add_ms(now(CLOCK_REALTIME), leftMs);
  return ::pthread_mutex_timedlock(&identity::processPage.s.queue, &realDeadline) == 0;
}

// Takes the semaphore before the monotonic deadline, in waits of at most
// `sliceMs` (0: the whole time left) between which `stop` is looked at.
// Held, or TimedOut (errno EAGAIN), Stopped, or Failed with the errno of a
// failing semop.
LockWait sem_until(const timespec& deadline, std::uint32_t sliceMs = 0,
                   const volatile sig_atomic_t* stop = nullptr) noexcept {
  for (bool renewed = false;;) {
    if (stop != nullptr && *stop != 0) return LockWait::Stopped;
    timespec left{};
    if (!remaining(deadline, now(CLOCK_MONOTONIC), left)) {
      errno = EAGAIN;
      return LockWait::TimedOut;
    }
    if (sliceMs != 0 && (left.tv_sec > static_cast<time_t>(sliceMs / 1000U) ||
                         (left.tv_sec == static_cast<time_t>(sliceMs / 1000U) &&
                          left.tv_nsec > static_cast<long>(sliceMs % 1000U) * 1000000L)))
      left = timespec{static_cast<time_t>(sliceMs / 1000U),
                      static_cast<long>(sliceMs % 1000U) * 1000000L};
    if (lock_once(&left) == 0) return LockWait::Held;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (renewed || !renew_sets(errno)) return LockWait::Failed;
    renewed = true;
  }
}

bool sem_until_held(const timespec& deadline) noexcept {
  return sem_until(deadline) == LockWait::Held;
}

// The child of a regular fork() starts with a free queue and no hold, even
// when the parent's page could not be marked to be wiped.
void fork_child() noexcept {
  std::memset(static_cast<void*>(&identity::processPage), 0, sizeof identity::processPage);
  lossCount.store(0, std::memory_order_relaxed);
  lossReported.store(false, std::memory_order_relaxed);
  lockStalled.store(false, std::memory_order_relaxed);
}

// No prepare handler: fork() never waits for the buffer lock or its queue.
[[gnu::constructor]] void register_fork_handlers() noexcept {
  ::pthread_atfork(nullptr, nullptr, fork_child);
}

}  // namespace

namespace identity {
[[gnu::tls_model("initial-exec")]] constinit thread_local CachedTid cachedTid{0, 0};

int refresh_tid(std::uint32_t epoch) noexcept {
  CachedTid& c = cachedTid;
  c.tid = sys::thread_id();
  c.epoch = epoch;
  return c.tid;
}
}  // namespace identity

void set_lock_timeout_ms(std::uint32_t ms) noexcept {
  lockTimeoutMs.store(ms, std::memory_order_relaxed);
}

std::uint32_t lock_timeout_ms() noexcept { return lockTimeoutMs.load(std::memory_order_relaxed); }

std::uint64_t lock_losses() noexcept { return lossCount.load(std::memory_order_relaxed); }

void set_semaphore_ids(int lockId, int eventId, int segId) noexcept {
  lockSetId.store(lockId, std::memory_order_relaxed);
  eventSetId.store(eventId, std::memory_order_relaxed);
  segmentId.store(segId, std::memory_order_relaxed);
}

int lock_semaphore_id() noexcept { return lock_id(); }

int event_semaphore_id() noexcept {
  const int id = eventSetId.load(std::memory_order_relaxed);
  if (id >= 0) return id;
  adopt_ids();
  return eventSetId.load(std::memory_order_relaxed);
}

// ---- the private buffer's lock ---------------------------------------------------

namespace private_state {
[[gnu::tls_model("initial-exec")]] constinit thread_local volatile sig_atomic_t inPrivateSection =
    0;

namespace {
// A holder keeps the lock for one append (well under a microsecond) or one
// fetch walk: a waiter spins first, with growing pauses, and sleeps only
// when the hold goes on.
constexpr int kPrivateSpins = 16;
constexpr int kPrivatePauses = 16;

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
           const timespec* timeout) noexcept {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG,
                   value, timeout, nullptr, 0);
}
}  // namespace

bool wait_for(std::atomic<std::uint32_t>& word) noexcept {
  int pauses = kPrivatePauses;
  for (int i = 0; i < kPrivateSpins; ++i) {
    for (int k = 0; k < pauses; ++k) cpu_pause();
    pauses *= 2;
    std::uint32_t expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return true;
  }
  // Sleep with the word at 2, so the holder's release wakes a sleeper; the
  // lock taken after a sleep is marked 2 as well, since others may sleep.
  const int savedErrno = errno;
  const std::uint32_t limit = lockTimeoutMs.load(std::memory_order_relaxed);
  const timespec deadline = add_ms(now(CLOCK_MONOTONIC), limit);
  bool held = false;
  for (;;) {
    if (word.exchange(2, std::memory_order_acquire) == 0) {
      held = true;
      break;
    }
    timespec left{};
    if (limit != 0 && !remaining(deadline, now(CLOCK_MONOTONIC), left)) break;
    (void)futex(word, FUTEX_WAIT, 2, limit != 0 ? &left : nullptr);
  }
  errno = savedErrno;
  return held;
}

void wake(std::atomic<std::uint32_t>& word) noexcept {
  const int savedErrno = errno;
  (void)futex(word, FUTEX_WAKE, 1, nullptr);
  errno = savedErrno;
}

void note_refused(bool nested) noexcept {
  lossCount.fetch_add(1, std::memory_order_relaxed);
  // A nested attempt runs in a signal handler: counted only (see note_loss).
  if (nested || lossReported.exchange(true, std::memory_order_relaxed)) return;
  std::printf(
      "Trace: the private buffer's lock was not obtained within %u ms; entries of this "
      "process are being lost\n",
      static_cast<unsigned>(lockTimeoutMs.load(std::memory_order_relaxed)));
  std::fflush(stdout);
}
}  // namespace private_state

LockWait lock_within(std::uint32_t limitMs, const volatile sig_atomic_t* stop) noexcept {
  // A thread inside a section already (a signal handler that came in there)
  // would wait for itself.
  if (inLockSection != 0) {
    errno = EDEADLK;
    return LockWait::Failed;
  }
  // Marked while it is taken and held, so that a signal handler that traces
  // on this thread meanwhile gives up at once instead of waiting for it.
  inLockSection = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // At least one attempt of a millisecond, even when no time is allowed.
  const timespec deadline = add_ms(now(CLOCK_MONOTONIC), limitMs != 0 ? limitMs : 1);
  const LockWait result = sem_until(deadline, stop != nullptr ? kConsumerSliceMs : 0, stop);
  if (result != LockWait::Held) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inLockSection = 0;
  }
  return result;
}

int unlock_within() noexcept {
  const int rc = unlock_with_errno();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inLockSection = 0;
  return rc;
}

int wait_event_for(std::uint32_t ms) noexcept {
  sembuf ops[1] = {waitSem[0]};
  const timespec timeout{static_cast<time_t>(ms / 1000U), static_cast<long>(ms % 1000U) * 1000000L};
  return sys::sem_timed_op(event_semaphore_id(), ops, 1, &timeout);
}

void BufferLock::take(Wait wait) noexcept {
  if (inLockSection != 0) {
    // This thread holds the lock already, or is taking it, and a signal
    // handler on it wants the lock again: waiting would wait for itself.
    if (wait == Wait::Bounded) note_loss(GiveUp::Nested, EDEADLK);
    errno = EDEADLK;
    return;
  }
  identity::ProcessState& p = identity::process();
  epoch_ = p.epoch;
  inLockSection = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  const std::uint32_t limit = lockTimeoutMs.load(std::memory_order_relaxed);
  GiveUp why = GiveUp::Error;
  if (wait == Wait::Fetch) {
    // A reader waits for the lock as long as a writer would at most, so a
    // holder that never lets go cannot keep a fetch waiting for ever.
    held_ =
        limit == 0 ? lock_unbounded() == 0 : sem_until_held(add_ms(now(CLOCK_MONOTONIC), limit));
  } else if (limit == 0) {
    p.contended.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    queued_ = ::pthread_mutex_lock(&p.queue) == 0;
    held_ = queued_ && (spin_for_lock() || (errno == EAGAIN && lock_unbounded() == 0));
  } else {
    p.contended.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    queued_ = ::pthread_mutex_trylock(&p.queue) == 0;
    const long rc = queued_ ? lock_sem_now() : -EAGAIN;  // busy queue: as a failed try
    if (rc != 0) {
      wait_after_try(static_cast<int>(-rc));
      return;
    }
    held_ = true;
  }
  if (held_)
    note_seen_free();
  else
    give_up(queued_, counted_, wait, why, errno);
}

void BufferLock::contend(int err) noexcept {
  identity::ProcessState& p = identity::processPage.s;
  p.contended.fetch_add(1, std::memory_order_relaxed);
  counted_ = true;
  queued_ = ::pthread_mutex_trylock(&p.queue) == 0;
  wait_after_try(err);
}

void BufferLock::wait_after_try(int err) noexcept {
  identity::ProcessState& p = identity::processPage.s;
  const std::uint32_t limit = lockTimeoutMs.load(std::memory_order_relaxed);
  GiveUp why = GiveUp::Error;
  // The set was removed, and its key names a new one: wait on that.
  if (renew_sets(err)) err = EAGAIN;
  if (err != EAGAIN && err != EINTR) {
    errno = err;
  } else if (limit == 0) {
    if (!queued_) queued_ = ::pthread_mutex_lock(&p.queue) == 0;
    held_ = queued_ && (spin_for_lock() || (errno == EAGAIN && lock_unbounded() == 0));
  } else if (lockStalled.load(std::memory_order_relaxed)) {
    // Stalled: no wait until the lock is seen free again.
    why = GiveUp::Stalled;
    errno = EAGAIN;
  } else {
    const timespec deadline = add_ms(now(CLOCK_MONOTONIC), limit);
    if (!queued_) queued_ = queue_until(deadline);
    held_ = queued_ && (spin_for_lock() || (errno == EAGAIN && sem_until_held(deadline)));
    if (!held_ && (!queued_ || errno == EAGAIN)) why = GiveUp::Timeout;
  }
  if (held_)
    note_seen_free();
  else
    give_up(queued_, counted_, Wait::Bounded, why, errno);
}

void BufferLock::leave_queue() noexcept {
  identity::ProcessState& p = identity::processPage.s;
  if (queued_) ::pthread_mutex_unlock(&p.queue);
  p.contended.fetch_sub(1, std::memory_order_relaxed);
}

void BufferLock::leave_in_child() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inLockSection = 0;
}

}  // namespace quavtrac

// ---- the exported operations ---------------------------------------------------

// A hold is recorded for the process, in the page that a child starts
// without: the child of a holder does not hold the lock, and its unlock
// leaves the parent's hold alone.
int xtr_lock_buf(void) noexcept {
  quavtrac::identity::ProcessState& p = quavtrac::identity::process();
  if (quavtrac::lock_unbounded() != 0) return -1;
  p.exportedHold.store(1, std::memory_order_relaxed);
  return 0;
}

// Never blocks: without a hold of this process there is nothing to release
// (0), or nothing attached (-1 with EINVAL).
int xtr_unlock_buf(void) noexcept {
  quavtrac::identity::ProcessState& p = quavtrac::identity::process();
  if (p.exportedHold.exchange(0, std::memory_order_relaxed) != 0)
    return quavtrac::unlock_with_errno();
  if (quavtrac::lock_state::lock_id() >= 0) return 0;
  errno = EINVAL;
  return -1;
}

int xtrPostEventSem(void) noexcept {
  return quavtrac::sys::sem_setval(quavtrac::event_semaphore_id(), 0);
}

int xtrResetEventSem(void) noexcept {
  return quavtrac::sys::sem_setval(quavtrac::event_semaphore_id(), 1);
}

// Once: an interrupted wait returns -1 with EINTR for the consumer to decide.
int xtrWaitEventSem(void) noexcept {
  sembuf ops[1] = {quavtrac::waitSem[0]};
  return quavtrac::sys::sem_op(quavtrac::event_semaphore_id(), ops, 1);
}

int xtr_getpid(void) noexcept { return quavtrac::current_pid(); }

int xtr_gettid(void) noexcept { return quavtrac::current_tid(); }
