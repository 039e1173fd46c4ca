// The System V calls of arming, the buffer lock and the event semaphore, of
// the tool's attach, the private file's allocation, and the identity calls,
// in one place.  Each function makes exactly one system call and leaves
// errno as the call set it; none of them retries on EINTR.  The retry
// decisions belong to the callers (lock.cpp), where each one is visible next
// to the operation it repeats.
//
// The seam: a test build (QTR_SYS_SEAM, the quavtrac_seam library) lets a
// test make these calls fail with an errno of its choice, without reaching
// the system, so that error paths nobody can provoke from outside are run.
// The normal build has no trace of it.
#pragma once

#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct timespec;
struct shmid_ds;
struct semid_ds;

namespace quavtrac::sys {

#if defined(QTR_SYS_SEAM)
namespace seam {
// The calls a test can make fail.  SemLock is a semop that raises (or waits
// for 0), SemUnlock one that lowers; the event's operations count as SemLock.
enum class Call : unsigned {
  SemLock,
  SemUnlock,
  SemTimedOp,
  SemGet,
  SemStat,
  ShmGet,
  ShmStat,
  FileAllocate,
  FileWrite,
  Count
};
// The next `times` calls of `call`, after `skip` that go through, fail with
// `err`.
void fail(Call call, int err, int times = 1, int skip = 0) noexcept;
// No call fails any more.
void clear() noexcept;
// How many calls of `call` have been made to fail.
int failed(Call call) noexcept;
// The errno the call fails with now, or 0: it goes through.
int injected(Call call) noexcept;
}  // namespace seam
#define QTR_SYS_FAIL(call, ...)                                                                \
  do {                                                                                         \
    if (const int qtr_seam_err_ = ::quavtrac::sys::seam::injected(call); qtr_seam_err_ != 0) { \
      errno = qtr_seam_err_;                                                                   \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)
#else
#define QTR_SYS_FAIL(call, ...) \
  do {                          \
  } while (0)
#endif

int shm_get(std::uint32_t key, std::size_t size, int flags) noexcept;
void* shm_attach(int id, int flags = 0) noexcept;  // (void*)-1 on failure
int shm_detach(const void* addr) noexcept;
int shm_remove(int id) noexcept;
int shm_stat(int id, shmid_ds* out) noexcept;

int sem_get(std::uint32_t key, int nsems, int flags) noexcept;
int sem_remove(int id) noexcept;
int sem_stat(int id, semid_ds* out) noexcept;
int sem_setval(int id, int value) noexcept;
int sem_value(int id) noexcept;                // GETVAL
int sem_last_pid(int id) noexcept;             // GETPID
int sem_set(int id, semid_ds* perm) noexcept;  // IPC_SET: owner, group, mode
int shm_set(int id, shmid_ds* perm) noexcept;  // IPC_SET

// semop without a time limit: 0, or -errno.  On x86-64 the system call is made
// in place, with no call into the C library.  Where the kernel refills the
// return-address predictor on its way back to user space,
// the first return after a system call to a frame made before it is
// mispredicted, and costs about 80 ns against a semop of about 0.8 us: a
// tenth of the call, which a trace call spends twice.  Inlined into the
// exported call that takes the buffer lock, the semop leaves no such return
// behind it (see lock.hpp).
[[gnu::always_inline]] inline long sem_op_in_place(int id, sembuf* ops, std::size_t n) noexcept {
#if defined(QTR_SYS_SEAM)
  if (const int err =
          seam::injected(n != 0 && ops[0].sem_op < 0 ? seam::Call::SemUnlock : seam::Call::SemLock);
      err != 0)
    return -err;
#endif
#if defined(__x86_64__)
  long rc = SYS_semop;
  asm volatile("syscall"
               : "+a"(rc)
               : "D"(static_cast<long>(id)), "S"(ops), "d"(n)
               : "rcx", "r11", "memory");
  return rc;
#else
  return ::semop(id, ops, n) == 0 ? 0 : -errno;
#endif
}

// semop as the C library gives it: 0, or -1 with errno set.
[[gnu::always_inline]] inline int sem_op(int id, sembuf* ops, std::size_t n) noexcept {
  const long rc = sem_op_in_place(id, ops, n);
  if (rc == 0) [[likely]]
    return 0;
  errno = static_cast<int>(-rc);
  return -1;
}
int sem_timed_op(int id, sembuf* ops, std::size_t n, const timespec* timeout) noexcept;

// posix_fallocate and pwrite of the private file: as the C library gives them
// (the error number returned, and -1 with errno).
int file_allocate(int fd, long long length) noexcept;
long file_write(int fd, const void* p, std::size_t n, long long at) noexcept;

int process_id() noexcept;  // getpid
int thread_id() noexcept;   // the Linux gettid system call

}  // namespace quavtrac::sys
