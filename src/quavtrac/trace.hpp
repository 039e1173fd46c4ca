// Internal pieces of the trace calls that the hex dump shares: the stamp of
// an entry, the locked append to the three rings, and the throttle's counts.
// Everything here has hidden visibility.
#pragma once

#include <cstdint>

namespace quavtrac {

// Who wrote an entry, and when (gettimeofday).
struct Stamp {
  int pid = 0;
  int tid = 0;
  std::int64_t sec = 0;
  std::int64_t usec = 0;
};

// The wall-clock part of a stamp; pid and tid are left as they are.
void stamp_time(Stamp& stamp) noexcept;

// Takes the buffer lock (bounded wait) and appends `text` (n characters and
// its NUL) to the private ring, to component ring `id` when id is 98 or 99,
// and to the main ring when `selected`; the lock is released before it
// returns.  Returns false, having appended nothing, when the lock could not
// be taken.
bool append_entry(int id, const char* text, std::uint16_t n, const Stamp& stamp,
                  bool selected) noexcept;

// What the writer throttle has done in this process since it was loaded: how
// many times it yielded the processor and how many times it slept.  Counted
// with relaxed atomics, so tests can see the throttle's decisions without
// measuring time.
struct ThrottleCounts {
  std::uint64_t yields = 0;
  std::uint64_t sleeps = 0;
};

[[nodiscard]] ThrottleCounts throttle_counts() noexcept;

}  // namespace quavtrac
