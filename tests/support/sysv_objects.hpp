// Making and inspecting the System V objects of the trace region from a test,
// with the library's keys, inside the test's private IPC namespace.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "quavtrac.h"

namespace qtr_test {

inline key_t trace_key() { return static_cast<key_t>(XTR_SHM_KEY); }
inline key_t event_key() { return static_cast<key_t>(XTR_EVENT_SEM_KEY); }

// Creates the segment with the trace key, `size` bytes, and lets `fill`
// write into it before it is detached.  Returns its identifier.
inline int make_segment(std::size_t size,
                        const std::function<void(unsigned char*)>& fill = nullptr) {
  const int id = ::shmget(trace_key(), size, IPC_CREAT | IPC_EXCL | 0666);
  EXPECT_GE(id, 0) << "shmget: " << std::strerror(errno);
  if (id < 0 || !fill) return id;
  void* p = ::shmat(id, nullptr, 0);
  EXPECT_NE(p, reinterpret_cast<void*>(-1)) << "shmat: " << std::strerror(errno);
  if (p == reinterpret_cast<void*>(-1)) return id;
  fill(static_cast<unsigned char*>(p));
  ::shmdt(p);
  return id;
}

// The identifier of the segment with the trace key, or -1 when there is none.
inline int segment_id() { return ::shmget(trace_key(), 0, 0); }

inline shmid_ds segment_stat(int id) {
  shmid_ds ds{};
  EXPECT_EQ(::shmctl(id, IPC_STAT, &ds), 0) << std::strerror(errno);
  return ds;
}

// The identifier of the semaphore set with `key`, or -1 when there is none.
inline int sem_set_id(key_t key) { return ::semget(key, 0, 0); }

inline int make_sem_set(key_t key) {
  const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  EXPECT_GE(id, 0) << "semget: " << std::strerror(errno);
  return id;
}

inline int sem_value(int id) { return ::semctl(id, 0, GETVAL); }

inline void set_sem_value(int id, int value) {
  union {
    int val;
    semid_ds* buf;
    unsigned short* array;
  } arg{};
  arg.val = value;
  EXPECT_EQ(::semctl(id, 0, SETVAL, arg), 0) << std::strerror(errno);
}

// Writes the smallest header that an attacher accepts: sound semaphore
// identifiers, then the eyecatcher, then initComplete, as a creator does.
inline void write_finished_header(unsigned char* b, int lock_id, int event_id) {
  std::memcpy(b + offsetof(xtr_hdr, lockSemId), &lock_id, sizeof lock_id);
  std::memcpy(b + offsetof(xtr_hdr, eventSemId), &event_id, sizeof event_id);
  std::memcpy(b + 1, "RACE BUFFER\0\0\0\0", 15);
  __atomic_store_n(b, static_cast<unsigned char>('T'), __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(b + offsetof(xtr_hdr, initComplete)), 1U,
                   __ATOMIC_RELEASE);
}

}  // namespace qtr_test
