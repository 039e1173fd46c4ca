// Record mode of libquavtrac-heap.so: every heap call of the process image
// written to a record file of its own (record_format.hpp), from the moment
// the interposer is loaded with QUILM_RECORD_MEMCALLS=PREFIX in the
// environment.  The file is PREFIX.PID, or PREFIX.PID.N for the N-th image
// of that process started by exec.
//
// A heap call costs a time stamp, a few varints written into the calling
// thread's chunk of the shared file mapping and one store of the chunk's
// length: no lock, no system call, no allocation.  In record mode the rings
// are left alone: the heap messages are not traced.
#pragma once

#include <cstddef>
#include <cstdint>
#if !defined(__x86_64__)
#include <ctime>
#endif

#include "record_format.hpp"

namespace pelkmemdebug::record {

enum class State : int { Undecided = 0, Deciding = 1, On = 2, Off = 3 };

// Set once per process image (and again in a fork child).
extern constinit int state;

[[gnu::cold]] bool decide() noexcept;

// True when this call is to be recorded; the first call decides.
[[gnu::always_inline]] inline bool active() noexcept {
  const int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
  if (s == static_cast<int>(State::On)) [[likely]]
    return true;
  if (s == static_cast<int>(State::Off)) return false;
  return decide();
}

// The stamp clock: the time-stamp counter, one per call.  Not serialised
// (the serialised read costs twice as much here): a stamp may be taken a few
// instructions early, so the replay allows the stamps of two threads' calls
// on one block a short misorder (heap_record_reader.cpp).
[[gnu::always_inline]] inline std::uint64_t ticks() noexcept {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
#endif
}

// A block allocated: malloc, calloc (number, size), strdup (size: the copy's
// length + 1) and the aligned allocators (size, alignment).  Stamped now.
void note_alloc(Kind kind, const void* from, const void* result, std::uint64_t a,
                std::uint64_t b) noexcept;
// A free, stamped by `before`, taken before the C library call.
void note_free(const void* from, const void* ptr, std::uint64_t before) noexcept;
// A realloc, stamped now: the old block released, the result allocated.
void note_realloc(const void* from, const void* old, const void* result,
                  std::uint64_t size) noexcept;

// The end of the process: _exit and _Exit.
[[noreturn]] void quick_exit_now(int status) noexcept;

}  // namespace pelkmemdebug::record
