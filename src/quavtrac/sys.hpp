// The System V calls of arming, the buffer lock and the event semaphore, and
// the identity calls, in one place.  Each function makes exactly one system
// call and leaves errno as the call set it; none of them retries on EINTR.
// The retry decisions belong to the callers (lock.cpp), where each one is
// visible next to the operation it repeats.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct sembuf;
struct timespec;
struct shmid_ds;
struct semid_ds;

namespace quavtrac::sys {

int shm_get(std::uint32_t key, std::size_t size, int flags) noexcept;
void* shm_attach(int id) noexcept;  // (void*)-1 on failure
int shm_detach(const void* addr) noexcept;
int shm_remove(int id) noexcept;
int shm_stat(int id, shmid_ds* out) noexcept;

int sem_get(std::uint32_t key, int nsems, int flags) noexcept;
int sem_remove(int id) noexcept;
int sem_stat(int id, semid_ds* out) noexcept;
int sem_setval(int id, int value) noexcept;
int sem_op(int id, sembuf* ops, std::size_t n) noexcept;
int sem_timed_op(int id, sembuf* ops, std::size_t n, const timespec* timeout) noexcept;

int process_id() noexcept;  // getpid
int thread_id() noexcept;   // the Linux gettid system call

}  // namespace quavtrac::sys
