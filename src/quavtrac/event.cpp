// The event protocol's out-of-line parts: the writer throttle's yield and
// sleep, and the consumer's half (see event.hpp).
#include "event.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "segment.hpp"

namespace quavtrac {
namespace {

// Writer throttle: yield once past 200 waiting entries, then sleep past 240,
// as long as the consumer can still catch up.  The main buffer holds at most
// this many entries (the shortest text is the 8-character head); a consumer
// that is further behind (stopped, or dead) has lost entries already, and
// waiting for it would only stall every selected writer on the host.
constexpr std::uint32_t kSleepAbove = 240;
constexpr useconds_t kSleepMicros = 3000;
constexpr std::uint32_t kMostEntriesHeld =
    (XTR_BUFFER_SIZE - 1) / (kHeadChars + XTR_ENTRY_OVERHEAD);
static_assert(kMostEntriesHeld == 1170 && kMostEntriesHeld > kSleepAbove);
static_assert(kYieldAbove < kSleepAbove && kNotifyAbove < kYieldAbove);

std::atomic<std::uint64_t> throttleYields{0};
std::atomic<std::uint64_t> throttleSleeps{0};

}  // namespace

// ---- the writer's half ------------------------------------------------------------

void throttle_writer(const xtr_hdr* h, std::uint32_t waiting) noexcept {
  if (waiting > kMostEntriesHeld) return;  // the consumer is not keeping up at all
  sched_yield();
  throttleYields.fetch_add(1, std::memory_order_relaxed);
  if (const std::uint32_t now = hdr::NewEntries::get(h);
      now > kSleepAbove && now <= kMostEntriesHeld) {
    usleep(kSleepMicros);
    throttleSleeps.fetch_add(1, std::memory_order_relaxed);
  }
}

ThrottleCounts throttle_counts() noexcept {
  return {throttleYields.load(std::memory_order_relaxed),
          throttleSleeps.load(std::memory_order_relaxed)};
}

// ---- the consumer's half ----------------------------------------------------------

void consumer_announce(xtr_hdr* h, bool throttle) noexcept {
  hdr::EventWaiter::set(h, 1);
  hdr::NotifyRequested::set(h, 1);
  if (throttle) hdr::Throttle::set(h, 1);
}

void consumer_withdraw(xtr_hdr* h, bool throttle, std::uint8_t throttleBefore) noexcept {
  hdr::EventWaiter::set(h, 0);
  hdr::NotifyRequested::set(h, 0);
  if (throttle) hdr::Throttle::set(h, throttleBefore);
}

bool consumer_announced(const xtr_hdr* h) noexcept { return hdr::NotifyRequested::get(h) != 0; }

void consumer_set_throttle(xtr_hdr* h, std::uint8_t on) noexcept { hdr::Throttle::set(h, on); }

std::uint8_t consumer_throttle(const xtr_hdr* h) noexcept { return hdr::Throttle::get(h); }

ConsumerPosition consumer_position(const xtr_hdr* h) noexcept {
  return {hdr::ReadMark::get(h), hdr::OverrunCount::get(h)};
}

ConsumerPosition consumer_take(xtr_hdr* h) noexcept {
  hdr::NewEntries::set(h, 0);
  return consumer_position(h);
}

void consumer_advance(xtr_hdr* h, std::uint32_t readTo) noexcept {
  hdr::ReadMark::set(h, readTo);
  hdr::OverrunCount::set(h, 0);
}

void consumer_carry_overruns(xtr_hdr* h, std::uint32_t left) noexcept {
  hdr::OverrunCount::set(h, left);
}

}  // namespace quavtrac
