// Process-wide state of the library and the internal operations that the
// public calls are built from.  Everything here has hidden visibility.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "quavtrac.h"
#include "lock.hpp"
#include "region.hpp"

namespace quavtrac {

// ---- arming (arm.cpp) -------------------------------------------------------

// 1 after a successful arming; only ever goes from 0 to 1, stored with release
// order after pxtr_hdr and the private buffer's head are set.
extern std::atomic<int> armed;

// Arms the process (creates or attaches the region).  0 on success or when
// already armed, 8 after an earlier failure, else the failure's code.  Leaves
// errno as it was.
int arm_trace() noexcept;

// The fast path of every trace call and of the hex dump: true when armed,
// false at once after an earlier failure, otherwise arms.
[[nodiscard]] inline bool armed_for_trace() noexcept {
  if (armed.load(std::memory_order_acquire)) [[likely]]
    return true;
  if (std::atomic_ref<int>(gl_arm_fail_seen).load(std::memory_order_relaxed) != 0) return false;
  return arm_trace() == 0;
}

// The private buffer xtr_hdrP: an xtr_buf head and XTR_PRIVATE_BUFFER_SIZE + 2
// bytes of data, zero at load.  Its storage is page aligned and spans whole
// pages, so that a file can be mapped over it (private_file.hpp).
inline constexpr std::size_t kPrivateRingBytes = XTR_BUF_DATA_OFFSET + XTR_PRIVATE_BUFFER_SIZE + 2;
inline constexpr std::size_t kPrivateStorageBytes = 65 * 4096;
extern byte_t xtr_hdrP[kPrivateStorageBytes];

// ---- identity and the buffer lock (lock.cpp) ----------------------------------

// The caller's process and thread ids, remembered per process and per thread;
// every child (however it was made) and every new thread find their own.
int current_pid() noexcept;
int current_tid() noexcept;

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
void set_semaphore_ids(int lockId, int eventId) noexcept;
int event_semaphore_id() noexcept;

// The buffer lock itself, BufferLock, is in lock.hpp.

// ---- criteria (criteria.cpp) ------------------------------------------------

// 0 when `text` (a message or a format whose first 8 characters are those of
// the message) is selected for the main buffer, 1 when it is not.
int pre_screen(const char* text) noexcept;

// Compiles the criteria lines of the region at `b` into its selection tables
// (xtr_build_control_information on a region not published yet).
void build_control_information(byte_t* b) noexcept;

// ---- formatter (format.cpp) ---------------------------------------------------

// The library's printf-like formatter.  Writes at most `cap` bytes to `out`
// (cap >= 1), always NUL-terminated, and returns the length of the string left
// in `out`.  Strings are limited by a budget of 512 bytes counted from `out`.
int myvsprintf(char* out, std::size_t cap, const char* fmt, va_list args) noexcept;
int mysprintf(char* out, std::size_t cap, const char* fmt, ...) noexcept;

// ---- trace worker (trace.cpp) -------------------------------------------------

// The writer throttle, applied after the lock is released by a call whose
// message was selected for the main buffer.
void writer_throttle(bool selected) noexcept;

}  // namespace quavtrac
