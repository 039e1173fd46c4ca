// Internal pieces of the trace calls that the hex dump shares: the stamp of
// an entry, and the locked append to the three rings (the writer throttle is
// the event protocol's: event.hpp).
// Everything here has hidden visibility.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "arm.hpp"
#include "event.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "ring.hpp"

namespace quavtrac {

// The wall-clock part of a stamp; pid and tid are left as they are.
[[gnu::always_inline]] inline void stamp_time(Stamp& stamp) noexcept {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  stamp.sec = tv.tv_sec;
  stamp.usec = tv.tv_usec;
}
// The whole stamp: the time, then the caller's thread and process ids.
[[nodiscard]] Stamp take_stamp() noexcept;

// The message text of a valid format (8 to 511 characters, a class letter at
// index 7): the head copied unchanged, the rest through the formatter, cut to
// 512 characters with the truncation marker.  Returns the text's length.
inline constexpr std::size_t kMessageBytes = 1024;
[[nodiscard]] std::uint16_t format_message(char (&message)[kMessageBytes], const char* fmt,
                                           va_list args) noexcept;

// Appends `text` (n characters and its NUL) to the private ring, to
// component ring `id` when id is 98 or 99, and to the main ring when
// `selected`.  A message for the private ring only takes the private lock
// alone: no semaphore, no system call.  Any other takes the buffer lock
// (bounded wait) for the shared rings and, inside it, the private lock for
// the private append; the locks are released before it returns, and then
// the repairs made under them are reported.  Returns false, having appended
// nothing, when a lock could not be taken, or when the thread is inside the
// private section already (a signal handler that interrupted an append).
// Inlined into the exported call, with the locks (see lock.hpp).
[[gnu::always_inline]] inline void append_private(const char* text, std::uint16_t n,
                                                  const Stamp& stamp) noexcept {
  const PrivateAppend counted;
  xtr_add_entryP(private_ring(), text, n, stamp);
}

[[gnu::always_inline]] inline bool append_entry(int id, const char* text, std::uint16_t n,
                                                const Stamp& stamp, bool selected) noexcept {
  if (!selected && !is_component_id(id)) [[likely]] {
    const PrivateLock lock(PrivateLock::Use::Trace);
    if (!lock.held()) [[unlikely]]
      return false;
    append_private(text, n, stamp);
    return true;
  }
  if (private_state::inPrivateSection != 0) [[unlikely]] {
    private_state::note_refused(true);
    return false;
  }
  Reports reports;  // printed after the lock is released
  BufferLock lock(BufferLock::Wait::Bounded);
  if (!lock.held()) [[unlikely]]
    return false;
  {
    const PrivateLock plock(PrivateLock::Use::Trace);
    if (plock.held()) [[likely]]
      append_private(text, n, stamp);
  }
  if (is_component_id(id)) xtr_add_entry_cb(id, text, n, stamp, &reports);
  if (selected) xtr_add_entry(main_ring(published_region()), text, n, stamp, &reports);
  return true;
}  // unlock: the lock's scope ends here, then the reports'

// Several messages of one caller, appended in order under a single hold of
// the locks, all with one stamp: each to the private ring, and to the main
// ring when `selected` (then under the buffer lock too).  No component ring.
// Returns false, having appended nothing, when a lock could not be taken.
struct Text {
  const char* text;
  std::uint16_t n;
};

inline bool append_entries(const Text* texts, int count, const Stamp& stamp,
                           bool selected) noexcept {
  if (!selected) {
    const PrivateLock lock(PrivateLock::Use::Trace);
    if (!lock.held()) [[unlikely]]
      return false;
    for (int i = 0; i < count; ++i) append_private(texts[i].text, texts[i].n, stamp);
    return true;
  }
  if (private_state::inPrivateSection != 0) [[unlikely]] {
    private_state::note_refused(true);
    return false;
  }
  Reports reports;  // printed after the lock is released
  BufferLock lock(BufferLock::Wait::Bounded);
  if (!lock.held()) [[unlikely]]
    return false;
  const RingRef main = main_ring(published_region());
  for (int i = 0; i < count; ++i) {
    {
      const PrivateLock plock(PrivateLock::Use::Trace);
      if (plock.held()) [[likely]]
        append_private(texts[i].text, texts[i].n, stamp);
    }
    xtr_add_entry(main, texts[i].text, texts[i].n, stamp, &reports);
  }
  return true;
}

// The calling thread's errno, whose address the C library is asked for once
// per thread: the trace calls and the dump save and restore it on every call.
namespace errno_state {
[[gnu::tls_model("initial-exec")]] extern constinit thread_local int* place;
}
[[gnu::always_inline]] inline int& thread_errno() noexcept {
  int* p = errno_state::place;
  if (p == nullptr) [[unlikely]] {
    p = &errno;
    errno_state::place = p;
  }
  return *p;
}

}  // namespace quavtrac
