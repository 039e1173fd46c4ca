/*
 * Passes requests for segments, semaphores, the private file and process identity straight to the
 * system. In a test build, the calls that have a place in seam::Call first ask injected() whether
 * to fail. fail() arms a record for one kind of call, and each later call uses up first its skips
 * and then its failures. The records are shared by all threads of the process.
 */
#include "sys.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace quavtrac::sys {

#if defined(QTR_SYS_SEAM)
namespace seam {
namespace {
// `times` above 0 means armed; `skip` and `times` count down, `failed` counts up.
struct Injection {
  std::atomic<int> err{0};
  std::atomic<int> times{0};
  std::atomic<int> skip{0};
  std::atomic<int> failed{0};
};
Injection injections[static_cast<unsigned>(Call::Count)];
}  // namespace

void fail(Call call, int err, int times, int skip) noexcept {
  Injection& i = injections[static_cast<unsigned>(call)];
  // Disarmed first and armed last, so a call that starts in between goes through instead of
  // meeting a half-written record.
  i.times.store(0);
  i.err.store(err);
  i.skip.store(skip);
  i.failed.store(0);
  i.times.store(times);
}

void clear() noexcept {
  // `failed` is kept, so a test can still read the count afterwards.
  for (Injection& i : injections) i.times.store(0);
}

int failed(Call call) noexcept { return injections[static_cast<unsigned>(call)].failed.load(); }

int injected(Call call) noexcept {
  Injection& i = injections[static_cast<unsigned>(call)];
  if (i.times.load(std::memory_order_relaxed) <= 0) [[likely]]
    return 0;
  // After fail(call, EINTR, 2, 1) the first call takes the skip and goes through, the next two
  // fail, and the fourth finds `times` at 0. A lost exchange reloads the value and tries again, so
  // concurrent calls never use the same skip or failure twice.
  for (int s = i.skip.load(); s > 0;)
    if (i.skip.compare_exchange_weak(s, s - 1)) return 0;
  for (int t = i.times.load(); t > 0;)
    if (i.times.compare_exchange_weak(t, t - 1)) {
      i.failed.fetch_add(1);
      return i.err.load();
    }
  return 0;
}
}  // namespace seam
#endif

namespace {
// The fourth argument of semctl, which the caller must define.
union semun {
  // The command decides which member is read: SETVAL takes `val`, IPC_STAT and IPC_SET take `buf`.
  int val;
  semid_ds* buf;
  unsigned short* array;
};
}  // namespace

int shm_get(std::uint32_t key, std::size_t size, int flags) noexcept {
  QTR_SYS_FAIL(seam::Call::ShmGet, -1);
  return ::shmget(static_cast<key_t>(key), size, flags);
}

void* shm_attach(int id, int flags) noexcept { return ::shmat(id, nullptr, flags); }

int shm_detach(const void* addr) noexcept { return ::shmdt(addr); }

// The segment lives on until the last process has detached from it.
int shm_remove(int id) noexcept { return ::shmctl(id, IPC_RMID, nullptr); }

int shm_stat(int id, shmid_ds* out) noexcept {
  QTR_SYS_FAIL(seam::Call::ShmStat, -1);
  return ::shmctl(id, IPC_STAT, out);
}

int sem_get(std::uint32_t key, int nsems, int flags) noexcept {
  QTR_SYS_FAIL(seam::Call::SemGet, -1);
  return ::semget(static_cast<key_t>(key), nsems, flags);
}

// Processes waiting on the set wake with EIDRM.
int sem_remove(int id) noexcept { return ::semctl(id, 0, IPC_RMID); }

int sem_stat(int id, semid_ds* out) noexcept {
  QTR_SYS_FAIL(seam::Call::SemStat, -1);
  semun arg{};
  arg.buf = out;
  return ::semctl(id, 0, IPC_STAT, arg);
}

int sem_setval(int id, int value) noexcept {
  semun arg{};
  arg.val = value;
  // Acts on semaphore 0 alone, and also clears the undo counts that processes hold for it.
  return ::semctl(id, 0, SETVAL, arg);
}

int sem_value(int id) noexcept { return ::semctl(id, 0, GETVAL); }

int sem_last_pid(int id) noexcept { return ::semctl(id, 0, GETPID); }

int sem_set(int id, semid_ds* perm) noexcept {
  semun arg{};
  arg.buf = perm;
  return ::semctl(id, 0, IPC_SET, arg);
}

int shm_set(int id, shmid_ds* perm) noexcept { return ::shmctl(id, IPC_SET, perm); }

// A null `timeout` waits without limit; one that runs out gives -1 with EAGAIN.
int sem_timed_op(int id, sembuf* ops, std::size_t n, const timespec* timeout) noexcept {
  QTR_SYS_FAIL(seam::Call::SemTimedOp, -1);
  return ::semtimedop(id, ops, n, timeout);
}

int file_allocate(int fd, long long length) noexcept {
#if defined(QTR_SYS_SEAM)
  // Written out instead of using the macro, because posix_fallocate returns its error number and
  // does not set errno.
  if (const int err = seam::injected(seam::Call::FileAllocate); err != 0) return err;
#endif
  return ::posix_fallocate(fd, 0, static_cast<off_t>(length));
}

long file_write(int fd, const void* p, std::size_t n, long long at) noexcept {
  QTR_SYS_FAIL(seam::Call::FileWrite, -1);
  // May write fewer than `n` bytes, so the caller has to compare the result.
  return static_cast<long>(::pwrite(fd, p, n, static_cast<off_t>(at)));
}

int process_id() noexcept { return static_cast<int>(::getpid()); }

int thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace quavtrac::sys
