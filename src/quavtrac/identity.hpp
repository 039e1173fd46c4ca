// The process's own state that a child must not inherit: the cached process
// id, the epoch that tells a thread its cached thread id is stale, the queue
// of this process's threads before the buffer lock, the record of a hold
// taken through xtr_lock_buf, and the private buffer's lock.
//
// They live in one page of static memory marked MADV_WIPEONFORK, so every
// kind of child (fork(), _Fork(), a raw fork or clone system call without
// CLONE_VM) starts with the page zero, whether or not the C library's fork
// handlers run.  A zero page is refilled by the first call that needs it; on
// the trace path the whole cost is one load and one test.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace quavtrac::identity {

inline constexpr std::size_t kPageBytes = 4096;

struct ProcessState {
  // 0: zero (new process or new child), 1: being filled, 2: filled.
  std::atomic<std::uint32_t> state;
  // Unique among a process and its descendants, never 0 once filled.
  std::uint32_t epoch;
  int pid;
  // 1 while this process holds the buffer lock through xtr_lock_buf.
  std::atomic<int> exportedHold;
  // Threads of this process queue here before the semaphore, so that only
  // one of them at a time waits in the kernel with a deadline.
  pthread_mutex_t queue;
  // Threads of this process that are queued or waiting for the buffer lock,
  // or hold it after a wait.  While it is 0, a thread tries the semaphore at
  // once, without the queue: the uncontended lock then costs no atomic
  // operation and no call besides its system call.
  std::atomic<int> contended;
  // The private buffer's lock (lock.hpp): 0 free, 1 held, 2 held with a
  // thread asleep on it.  Zero in every new child, so a child never inherits
  // a hold of one of its parent's threads.
  std::atomic<std::uint32_t> privateLock;
};

struct alignas(kPageBytes) ProcessPage {
  ProcessState s;
};
static_assert(sizeof(ProcessPage) == kPageBytes);

// Zero at load (in .bss, so anonymous memory that MADV_WIPEONFORK accepts).
extern ProcessPage processPage;

// Fills the page of a new process or child; returns it filled.
[[gnu::cold, gnu::noinline]] ProcessState& fill() noexcept;

[[gnu::always_inline]] inline ProcessState& process() noexcept {
  if (processPage.s.state.load(std::memory_order_acquire) != 2) [[unlikely]]
    return fill();
  return processPage.s;
}

// The epoch of the process as it is now, without filling: 0 in a child that
// has not refilled its page yet.  A lock taken under another epoch was taken
// by a parent.
[[gnu::always_inline]] inline std::uint32_t current_epoch() noexcept {
  return processPage.s.state.load(std::memory_order_acquire) == 2 ? processPage.s.epoch : 0;
}

}  // namespace quavtrac::identity

namespace quavtrac {

// The caller's process and thread ids, remembered per process and per thread;
// every child (however it was made) and every new thread find their own.
// Inline: the trace call reads them with the stamp, and the dump once.
[[gnu::always_inline]] inline int current_pid() noexcept { return identity::process().pid; }

namespace identity {
// The thread's id, valid while `epoch` is the process's epoch; a new thread
// starts with epoch 0, and a child's first thread finds a new epoch.
// Initial-exec: a few bytes of static TLS, reached without a call on the hot
// path (the library is small enough to be dlopen()ed with it as well).
struct CachedTid {
  std::uint32_t epoch;
  int tid;
};
[[gnu::tls_model("initial-exec")]] extern constinit thread_local CachedTid cachedTid;

// Asks the system for the thread's id and remembers it under `epoch`.
[[gnu::cold, gnu::noinline]] int refresh_tid(std::uint32_t epoch) noexcept;
}  // namespace identity

[[gnu::always_inline]] inline int current_tid() noexcept {
  const std::uint32_t epoch = identity::process().epoch;
  const identity::CachedTid& c = identity::cachedTid;
  if (c.epoch != epoch) [[unlikely]]
    return identity::refresh_tid(epoch);
  return c.tid;
}

}  // namespace quavtrac
