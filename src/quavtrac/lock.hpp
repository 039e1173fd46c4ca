// The buffer lock held for the lifetime of an object, as the trace calls, the
// hex dump and the fetches take it.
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

#include "quavtrac.h"
#include "region.hpp"
#include "sys.hpp"

#if defined(QTR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quavtrac {

namespace lock_state {

// Threads of this process queue here before the semaphore, so that only one
// of them at a time waits in the kernel with a deadline.
extern pthread_mutex_t processQueue;

// Set while this thread is taking or holding the buffer lock through a
// BufferLock; a signal handler that traces on the same thread sees it and
// gives up at once instead of waiting for itself.  Initial-exec: a few bytes
// of static TLS, reached without a call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local volatile sig_atomic_t
    inLockSection;

// How long a bounded BufferLock waits, in milliseconds; 0 waits without limit.
extern std::atomic<std::uint32_t> lockTimeoutMs;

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

// pxtr_hdr as arming published it (null before an attach succeeded).
[[gnu::always_inline]] inline xtr_hdr* region() noexcept {
  return std::atomic_ref<xtr_hdr*>(pxtr_hdr).load(std::memory_order_acquire);
}

// One semop on the buffer lock's semaphore, whose identifier is read afresh
// (the consumer or a re-creation may change it): 0, or -errno; -EINVAL when
// the process has not attached the region.
[[gnu::always_inline]] inline long lock_sem_op(sembuf* ops, std::size_t n) noexcept {
  const xtr_hdr* h = region();
  if (h == nullptr) [[unlikely]]
    return -EINVAL;
  return sys::sem_op_in_place(hdr::LockSemId::get(h), ops, n);
}

// Wait for 0 and raise to 1 without waiting, both with SEM_UNDO so that the
// system frees the lock of a process that ends holding it.
[[gnu::always_inline]] inline long lock_sem_now() noexcept {
  sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
  const long rc = lock_sem_op(ops, 2);
  if (rc == 0) note_acquired();
  return rc;
}

[[gnu::always_inline]] inline long unlock_sem_now() noexcept {
  note_releasing();
  sembuf ops[1] = {{0, -1, SEM_UNDO}};
  return lock_sem_op(ops, 1);
}

}  // namespace lock_state

// Bounded (trace calls, hex dump): threads of one process queue on a process
// mutex before the semaphore, and both waits give up after the configured
// limit; a give-up is counted and reported once per process, and a nested
// attempt from a signal handler on a thread that holds the lock fails at once.
// Unbounded (fetches): exactly the semantics of xtr_lock_buf.
class BufferLock {
 public:
  enum class Wait { Bounded, Unbounded };

  [[gnu::always_inline]] explicit BufferLock(Wait wait) noexcept {
    using namespace lock_state;
    if (wait == Wait::Bounded && inLockSection == 0 &&
        lockTimeoutMs.load(std::memory_order_relaxed) != 0) [[likely]] {
      inLockSection = 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (::pthread_mutex_trylock(&processQueue) == 0) [[likely]] {
        queued_ = true;
        const long rc = lock_sem_now();
        if (rc == 0) [[likely]] {
          held_ = true;
          return;
        }
        wait_queued(static_cast<int>(-rc));
        return;
      }
      std::atomic_signal_fence(std::memory_order_seq_cst);
      inLockSection = 0;
    }
    take(wait);
  }

  [[gnu::always_inline]] ~BufferLock() {
    using namespace lock_state;
    if (!held_) return;
    const long rc = unlock_sem_now();
    if (rc == -EINTR) [[unlikely]]
      unlock_again();
    if (queued_) ::pthread_mutex_unlock(&processQueue);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inLockSection = 0;
  }

  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  // Every case but the uncontended bounded one, from the start.
  void take(Wait wait) noexcept;
  // Bounded, in the section and queued, after the semaphore's first attempt
  // failed with `err`: waits until the deadline, or gives up.
  void wait_queued(int err) noexcept;
  // The unlock, repeated until it is not interrupted.
  static void unlock_again() noexcept;

  bool held_ = false;
  bool queued_ = false;
};

}  // namespace quavtrac
