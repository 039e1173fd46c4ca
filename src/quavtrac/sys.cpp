#include "sys.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace quavtrac::sys {
namespace {
// The fourth argument of semctl, which the caller must define.
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};
}  // namespace

int shm_get(std::uint32_t key, std::size_t size, int flags) noexcept {
  return ::shmget(static_cast<key_t>(key), size, flags);
}

void* shm_attach(int id, int flags) noexcept { return ::shmat(id, nullptr, flags); }

int shm_detach(const void* addr) noexcept { return ::shmdt(addr); }

int shm_remove(int id) noexcept { return ::shmctl(id, IPC_RMID, nullptr); }

int shm_stat(int id, shmid_ds* out) noexcept { return ::shmctl(id, IPC_STAT, out); }

int sem_get(std::uint32_t key, int nsems, int flags) noexcept {
  return ::semget(static_cast<key_t>(key), nsems, flags);
}

int sem_remove(int id) noexcept { return ::semctl(id, 0, IPC_RMID); }

int sem_stat(int id, semid_ds* out) noexcept {
  semun arg{};
  arg.buf = out;
  return ::semctl(id, 0, IPC_STAT, arg);
}

int sem_setval(int id, int value) noexcept {
  semun arg{};
  arg.val = value;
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

int sem_timed_op(int id, sembuf* ops, std::size_t n, const timespec* timeout) noexcept {
  return ::semtimedop(id, ops, n, timeout);
}

int process_id() noexcept { return static_cast<int>(::getpid()); }

int thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace quavtrac::sys
