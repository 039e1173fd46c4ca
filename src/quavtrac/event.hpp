// The event protocol between the writers and the consumer of record (the
// drain), both halves side by side, so the rule is read in one place.
//
// The fields are the consumer's in the header: newEntries, notifyRequested,
// notifyReserved, eventWaiter, throttle, readMark and overrunCount; and the
// event semaphore (0 posted, 1 reset; lock.hpp operates it).
//
// Writer, at every append to the main buffer, under the buffer lock:
//   1. newEntries grows by one (wrapping).
//   2. With notifyRequested set and more than 100 new entries: when
//      eventWaiter is set the event is posted (it wakes every sleeper);
//      otherwise notifyRequested and notifyReserved are cleared, since
//      nobody waits.
//   3. An eviction that reaches readMark moves it to the new oldest entry
//      and counts one in overrunCount (ring.cpp's eviction).
// Writer, after the lock, when its message was selected: with
// notifyRequested and throttle set, past 200 new entries it yields once, and
// past 240 it also sleeps, as long as the consumer can still catch up.
//
// Consumer, announced for as long as it runs (eventWaiter and
// notifyRequested 1, throttle 1 when asked), each turn:
//   1. resets the event (xtrResetEventSem), before it reads, so that a post
//      for an entry the read does not see leaves the event posted;
//   2. under the buffer lock copies the ring, sets newEntries to 0 and
//      reads readMark and overrunCount (consumer_take);
//   3. writes the entries out, and then, under the lock again, moves readMark
//      to the end it read and keeps in overrunCount what is left to count
//      (consumer_advance, consumer_carry_overruns);
//   4. sleeps on the event with a time-out (wait_event_for), since writers
//      post only past 100 new entries.
// When it ends it withdraws its flags (and gives the throttle back).
#pragma once

#include <cstdint>

#include "arm.hpp"
#include "quavtrac.h"
#include "region.hpp"

namespace quavtrac {

// ---- the writer's half ------------------------------------------------------------

// Notification comes with the 101st entry after the consumer's reset.
inline constexpr std::uint32_t kNotifyAbove = 100;

// Step 1 and 2, at the end of every main-buffer append (lock held).
[[gnu::always_inline]] inline void notify_consumer() noexcept {
  xtr_hdr* h = published_region();
  const std::uint32_t count = hdr::NewEntries::get(h) + 1;
  hdr::NewEntries::set(h, count);
  if (hdr::NotifyRequested::get(h) == 0 || count <= kNotifyAbove) [[likely]]
    return;
  if (hdr::EventWaiter::get(h) == 0) {
    hdr::NotifyRequested::set(h, 0);
    hdr::NotifyReserved::set(h, 0);
  } else {
    (void)xtrPostEventSem();
  }
}

// The writer throttle, applied after the lock is released by a call whose
// message was selected for the main buffer: yield once past 200 waiting
// entries, then sleep past 240.  The fields are read without the lock: the
// consumer sets them at any time, and the main-ring append of this very call
// may just have cleared notifyRequested.  The test is inline; the yield and
// the sleep are throttle_writer's.
inline constexpr std::uint32_t kYieldAbove = 200;
[[gnu::cold, gnu::noinline]] void throttle_writer(const xtr_hdr* h, std::uint32_t waiting) noexcept;

[[gnu::always_inline]] inline void writer_throttle(bool selected) noexcept {
  if (!selected) return;
  const xtr_hdr* h = published_region();
  if (h == nullptr) [[unlikely]]
    return;
  const std::uint32_t waiting = hdr::NewEntries::get(h);
  if (hdr::NotifyRequested::get(h) == 0 || waiting <= kYieldAbove || hdr::Throttle::get(h) == 0)
      [[likely]]
    return;
  throttle_writer(h, waiting);
}

// What the writer throttle has done in this process since it was loaded: how
// many times it yielded the processor and how many times it slept.  Counted
// with relaxed atomics, so tests can see the throttle's decisions without
// measuring time.
struct ThrottleCounts {
  std::uint64_t yields = 0;
  std::uint64_t sleeps = 0;
};

[[nodiscard]] ThrottleCounts throttle_counts() noexcept;

// ---- the consumer's half ----------------------------------------------------------

// Announces the consumer: eventWaiter and notifyRequested 1, and with
// `throttle` the throttle 1.  Made again every turn: a writer clears
// notifyRequested whenever it finds eventWaiter 0, which an outside change
// may have left behind.
void consumer_announce(xtr_hdr* h, bool throttle) noexcept;
// Withdraws the announcement; with `throttle`, the throttle goes back to
// `throttleBefore`.
void consumer_withdraw(xtr_hdr* h, bool throttle, std::uint8_t throttleBefore) noexcept;
// Whether a consumer asks for notification now (notifyRequested): then the
// event is posted as entries come, and other readers may sleep on it too.
[[nodiscard]] bool consumer_announced(const xtr_hdr* h) noexcept;
// Sets the throttle (the steer command and the drain's --throttle).
void consumer_set_throttle(xtr_hdr* h, std::uint8_t on) noexcept;
[[nodiscard]] std::uint8_t consumer_throttle(const xtr_hdr* h) noexcept;

// Where the consumer stands: its mark and the evictions counted at it.
struct ConsumerPosition {
  std::uint32_t readMark = 0;
  std::uint32_t overruns = 0;
};
// Lock held: the position now, without changing anything.
[[nodiscard]] ConsumerPosition consumer_position(const xtr_hdr* h) noexcept;
// Step 2, lock held: newEntries back to 0, and the position.
ConsumerPosition consumer_take(xtr_hdr* h) noexcept;
// Step 3, lock held: readMark to `readTo`, and nothing left to count.
void consumer_advance(xtr_hdr* h, std::uint32_t readTo) noexcept;
// Step 3, lock held, when evictions past what was read are still to be
// reported: readMark stays where the writers moved it, overrunCount keeps
// `left`.
void consumer_carry_overruns(xtr_hdr* h, std::uint32_t left) noexcept;

}  // namespace quavtrac
