// The buffer lock and the event semaphore: the only code that operates them.
//
// Every hold of the buffer lock goes through here: the trace calls, the hex
// dump and the fetches of shared rings (BufferLock), the exported
// xtr_lock_buf and xtr_unlock_buf, the tool's reads and the repair of the
// header's identifiers (lock_within).  The private buffer lies in process
// memory, which no other process sees: its writers and readers in the
// process take the process-local PrivateLock instead, and a message that
// goes to the private buffer only takes no semaphore and makes no system
// call.  All of them take
// semaphore 0 of the set that the process keeps (never an identifier read from the segment later)
// with one semop that waits for 0 and raises it to 1, both with SEM_UNDO, and release it with a
// lowering by 1 that never blocks.
//
// Lock order, outer first.  A thread takes a lock only while it holds none
// that comes after it, and a signal handler that finds its own thread inside
// a section gives up instead of waiting:
//   1. threadLock (arm.cpp): arming only; arming takes none of the others.
//   2. the process queue (identity page): threads of one process, before the
//      semaphore, in the bounded wait of the trace calls.
//   3. the buffer-lock semaphore, shared by every process on the host.
//   4. the private buffer's lock (PrivateLock, a word of the identity page):
//      taken last, after the semaphore when a message also goes to a shared
//      ring, or alone when it goes to the private buffer only; a holder of it
//      waits for nothing else and holds it for one append or one walk.
//   leaf: adoptLock (lock.cpp), held only while the identifiers are adopted.
// A trace call on a thread inside the private section (a signal handler that
// interrupted an append) is refused before it takes any lock: taking the
// semaphore there would take 3 while holding 4.
// The event semaphore is no lock: it is posted inside the buffer lock and
// waited on outside every lock.
//
// The uncontended bounded case (a trace call or a dump line when no other
// thread of the process holds the lock) is inline: it is compiled into the
// exported call itself, down to its two semop system calls.  What follows the
// lock's system call is then the append, made through fresh calls, and what
// follows the unlock is the exported call's own return: no return to a frame
// made before a system call, which costs far more than the instructions it
// runs (see sys.hpp).  Every other case is out of line in lock.cpp.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <cstdint>

#include "identity.hpp"
#include "quavtrac.h"
#include "region.hpp"
#include "sys.hpp"

#if defined(QTR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quavtrac {

// How long a bounded BufferLock waits, in milliseconds; 0 waits without limit.
// Arming sets it from QUILM_TRACE_LOCK_TIMEOUT_MS.
inline constexpr std::uint32_t kDefaultLockTimeoutMs = 5000;
void set_lock_timeout_ms(std::uint32_t ms) noexcept;
std::uint32_t lock_timeout_ms() noexcept;

// Bounded lock attempts of this process that gave up (time-out, semaphore
// error, or a nested attempt on a thread that holds the lock).
std::uint64_t lock_losses() noexcept;

// The identifiers of the lock and event semaphore sets that arming checked,
// kept in the process; every semaphore operation uses these, never the
// fields of the segment.  -1 before an attach has succeeded.
// `segId` is the segment they belong with (-1: none known), whose key must
// still name it when a removed set is looked up again.
void set_semaphore_ids(int lockId, int eventId, int segId = -1) noexcept;
int lock_semaphore_id() noexcept;
int event_semaphore_id() noexcept;

namespace lock_state {

// Set while this thread is taking or holding the buffer lock through a
// BufferLock; a signal handler that traces on the same thread sees it and
// gives up at once instead of waiting for itself.  Initial-exec: a few bytes
// of static TLS, reached without a call.
[[gnu::tls_model(
    "initial-exec")]] extern constinit thread_local volatile sig_atomic_t inLockSection;

// How long a bounded BufferLock waits, in milliseconds; 0 waits without limit.
extern std::atomic<std::uint32_t> lockTimeoutMs;

// Set when a bounded wait ran out of time; until the lock is seen free again,
// bounded attempts only try, without waiting, and drop their entry.
extern std::atomic<bool> lockStalled;

// The identifiers of the lock and event semaphore sets, checked once at
// arming and kept here; -1 before.  No operation ever uses an identifier
// read from the segment later: another local user may rewrite those fields.
extern std::atomic<int> lockSetId;
extern std::atomic<int> eventSetId;
extern std::atomic<int> segmentId;

// After a semaphore operation failed with `err`: when the set was removed
// (EIDRM, EINVAL) and the key of the lock set now names another usable set
// of the same segment, the process keeps that set (and the event set the
// key names) from now on, and the caller tries again on it.  A removed set
// that nothing has made again stays a failure.  Takes no lock; a second
// thread that comes in meanwhile finds nothing renewed.
[[gnu::cold, gnu::noinline]] bool renew_sets(int err) noexcept;

// The semaphore is invisible to ThreadSanitizer; this address stands for it.
extern char lockToken;

inline void note_acquired() noexcept {
#if defined(QTR_TSAN)
  __tsan_acquire(&lockToken);
#endif
}

inline void note_releasing() noexcept {
#if defined(QTR_TSAN)
  __tsan_release(&lockToken);
#endif
}

// A program that attached the region itself (pxtr_hdr set by a consumer,
// without arming) has its identifiers read from the region and checked once,
// at its first semaphore operation.  -1 when there is nothing to adopt.
[[gnu::cold, gnu::noinline]] int adopt_lock_id() noexcept;

[[gnu::always_inline]] inline int lock_id() noexcept {
  const int id = lockSetId.load(std::memory_order_relaxed);
  if (id < 0) [[unlikely]]
    return adopt_lock_id();
  return id;
}

// One semop on the buffer lock's semaphore: 0, or -errno; -EINVAL before an
// attach has succeeded (the identifier is -1).
[[gnu::always_inline]] inline long lock_sem_op(sembuf* ops, std::size_t n) noexcept {
  return sys::sem_op_in_place(lock_id(), ops, n);
}

// Wait for 0 and raise to 1 without waiting, both with SEM_UNDO so that the
// system frees the lock of a process that ends holding it.
[[gnu::always_inline]] inline long lock_sem_now() noexcept {
  sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
  const long rc = lock_sem_op(ops, 2);
  if (rc == 0) note_acquired();
  return rc;
}

// Lower by 1 without waiting: a value already at 0 (EAGAIN) means that
// something else released the lock, and the unlock never blocks.
[[gnu::always_inline]] inline long unlock_sem_now() noexcept {
  note_releasing();
  sembuf ops[1] = {{0, -1, SEM_UNDO | IPC_NOWAIT}};
  return lock_sem_op(ops, 1);
}

// The unlock repeated while it is interrupted: 0 (released, or found
// released already: EAGAIN, a SETVAL by another user), or -errno (the set is
// gone, EIDRM or EINVAL: there is nothing left to release).
[[gnu::cold, gnu::noinline]] long unlock_sem_after(long rc) noexcept;
[[gnu::always_inline]] inline long unlock_sem() noexcept {
  const long rc = unlock_sem_now();
  if (rc == 0 || rc == -EAGAIN) [[likely]]
    return 0;
  return unlock_sem_after(rc);
}

}  // namespace lock_state

// Bounded (trace calls, hex dump): threads of one process queue on a process
// mutex before the semaphore, and both waits give up after the configured
// limit; a give-up is counted and reported once per process, and after a
// wait that ran out of time the next attempts only try until the lock is
// seen free again.  A nested attempt from a signal handler on a thread that
// holds the lock fails at once.
// Fetch: one semaphore operation as xtr_lock_buf makes it, without the
// process queue, waiting at most the same limit (for ever at 0); a give-up is
// the fetch's failure, not a counted loss.
// A child made while the lock was held (a fork from a signal handler inside
// the section) does not hold it: the destructor leaves it to the parent.
class BufferLock {
 public:
  enum class Wait { Bounded, Fetch };

  [[gnu::always_inline]] explicit BufferLock(Wait wait) noexcept {
    using namespace lock_state;
    if (wait == Wait::Bounded && inLockSection == 0 &&
        lockTimeoutMs.load(std::memory_order_relaxed) != 0 &&
        !lockStalled.load(std::memory_order_relaxed)) [[likely]] {
      identity::ProcessState& p = identity::process();
      if (p.contended.load(std::memory_order_relaxed) == 0) [[likely]] {
        inLockSection = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        epoch_ = p.epoch;
        const long rc = lock_sem_now();
        if (rc == 0) [[likely]] {
          held_ = true;
          return;
        }
        contend(static_cast<int>(-rc));
        return;
      }
    }
    take(wait);
  }

  [[gnu::always_inline]] ~BufferLock() {
    using namespace lock_state;
    if (!held_) return;
    if (epoch_ != identity::current_epoch()) [[unlikely]] {
      leave_in_child();
      return;
    }
    // EAGAIN (already released by something else) and a set that went away
    // leave nothing to do.
    (void)unlock_sem();
    if (counted_) [[unlikely]]
      leave_queue();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inLockSection = 0;
  }

  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  // Every case but the uncontended bounded one, from the start.
  void take(Wait wait) noexcept;
  // Bounded, in the section and not queued, after the first attempt on the
  // semaphore failed with `err`: counts itself, joins the queue and waits.
  void contend(int err) noexcept;
  // Bounded and counted, in the section, after a first attempt failed with
  // `err` (or found the queue busy): waits in the queue, without limit or
  // until the deadline, or gives up.
  void wait_after_try(int err) noexcept;
  // After a hold that was queued or counted: out of the queue and the count.
  void leave_queue() noexcept;
  // The destructor in a child of the holding process.
  static void leave_in_child() noexcept;

  bool held_ = false;
  bool queued_ = false;   // holds the process queue
  bool counted_ = false;  // counted in the process's `contended`
  std::uint32_t epoch_ = 0;
};

// ---- the private buffer's lock ---------------------------------------------------

namespace private_state {
// Set while this thread takes or holds the private lock; a signal handler
// that traces or fetches on the same thread meanwhile is refused at once.
[[gnu::tls_model(
    "initial-exec")]] extern constinit thread_local volatile sig_atomic_t inPrivateSection;

// The waits after a first attempt found the word taken: a bounded run of
// spins, then sleeps on the word (a futex of the process) until the lock
// time-out; false when it ran out (the caller gives up).
[[gnu::cold, gnu::noinline]] bool wait_for(std::atomic<std::uint32_t>& word) noexcept;
// Wakes one sleeper after a release that found one (the word was 2).
[[gnu::cold, gnu::noinline]] void wake(std::atomic<std::uint32_t>& word) noexcept;
// A refused or timed-out attempt of a trace call: counted as a loss.
[[gnu::cold, gnu::noinline]] void note_refused(bool nested) noexcept;
}  // namespace private_state

// The process-local lock of the private buffer: serialises its appends, its
// fetches and the child's copy among the threads of the process.  The
// uncontended hold is one compare-and-swap and one exchange, no system call.
// A contended waiter spins a little, then sleeps in the kernel (holders keep
// it for one append or one walk), at most the lock time-out (for ever at 0).
// A nested attempt (a signal handler on a thread in the section) fails at
// once; for a trace call (Use::Trace) it, and a time-out, count as losses.
// A child made while its thread held the lock (a fork from a handler inside
// the section) has a free lock of its own: the destructor leaves the word.
class PrivateLock {
 public:
  enum class Use { Trace, Fetch };

  [[gnu::always_inline]] explicit PrivateLock(Use use) noexcept {
    using namespace private_state;
    if (inPrivateSection != 0) [[unlikely]] {
      if (use == Use::Trace) note_refused(true);
      return;
    }
    identity::ProcessState& p = identity::process();
    inPrivateSection = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    epoch_ = p.epoch;
    std::uint32_t expected = 0;
    if (p.privateLock.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) [[likely]] {
      held_ = true;
      return;
    }
    if (wait_for(p.privateLock)) [[likely]] {
      held_ = true;
      return;
    }
    if (use == Use::Trace) note_refused(false);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inPrivateSection = 0;
  }

  [[gnu::always_inline]] ~PrivateLock() {
    using namespace private_state;
    if (!held_) return;
    if (epoch_ == identity::current_epoch()) [[likely]] {
      std::atomic<std::uint32_t>& word = identity::processPage.s.privateLock;
      if (word.exchange(0, std::memory_order_release) == 2) [[unlikely]]
        wake(word);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inPrivateSection = 0;
  }

  PrivateLock(const PrivateLock&) = delete;
  PrivateLock& operator=(const PrivateLock&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
  std::uint32_t epoch_ = 0;
};

// ---- holds outside the trace path ---------------------------------------------

// How a wait of lock_within ended.
enum class LockWait {
  Held,      // obtained; release it with unlock_within()
  TimedOut,  // held by another process for the whole limit
  Stopped,   // *stop became nonzero
  Failed,    // the semaphore operation failed; errno tells why
};

// A wait outside the trace path (the tool's reads, the repair of the
// identifier fields): without the process queue, for at most
// `limitMs` (at least one short attempt even at 0), and in slices of at most
// kConsumerSliceMs while `stop` is given, so that a flag set by a signal
// handler ends the wait within a slice.
inline constexpr std::uint32_t kConsumerSliceMs = 100;
[[nodiscard]] LockWait lock_within(std::uint32_t limitMs,
                                   const volatile sig_atomic_t* stop) noexcept;
// Releases a hold of lock_within: 0, or -1 with errno.
int unlock_within() noexcept;

// ---- the event semaphore -------------------------------------------------------

// The consumer's sleep: until the event is posted (0), or `ms` have passed
// (-1, EAGAIN), or a signal came (-1, EINTR), or the event set is not usable
// (-1 with semop's errno; the caller polls instead).
int wait_event_for(std::uint32_t ms) noexcept;

}  // namespace quavtrac
