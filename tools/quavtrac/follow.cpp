// quavtrac follow: the main buffer's new entries on standard output as they
// come, without taking them from anybody.
//
// follow keeps its own position in the ring and changes nothing in the
// segment: any number of followers run beside the drain and beside each
// other, and each sees every entry that stays in the ring long enough for it
// to read.  When its position was evicted before it came back, it says how
// many entries at least were lost, in the stream, where they were.
//
// Pace: between two reads it looks at the header's `end` (one load, no lock,
// no system call) and reads as soon as `end` moves.  While entries arrive it
// looks again after a quarter of the time in which the writers, at the rate
// the last read showed, would wrap the ring; when quiet it backs off, to
// kQuietPeekUs between two looks, and reads at least every --interval.  With
// a drain running it sleeps on the drain's event as well, which wakes it at
// once with the drain.  Every sleep also watches standard output: a reader
// that went away (`follow | head -n 1`) ends the follow at once.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "commands.hpp"
#include "consume.hpp"
#include "event.hpp"
#include "lock.hpp"
#include "region.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFastestPeekUs = 200;
constexpr std::int64_t kQuietPeekUs = 8000;

std::int64_t since_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// Sleeps up to `us` microseconds, or until a signal comes or standard output
// reports an error or hang-up (its reader is gone).  False in that last case.
bool sleep_watching_stdout(std::int64_t us) {
  pollfd out{STDOUT_FILENO, 0, 0};
  const timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  const int rc = ::ppoll(&out, 1, &ts, nullptr);
  return !(rc > 0 && (out.revents & (POLLERR | POLLHUP)) != 0);
}

// One wait on the drain's event, of `us` at most.  True when it was posted.
bool wait_event_us(std::int64_t us) {
  return quavtrac::wait_event_for(
             static_cast<std::uint32_t>(std::max<std::int64_t>(1, us / 1000))) == 0;
}

// When to look again after a read.
class Pace {
 public:
  explicit Pace(unsigned interval_ms)
      : interval_us_(std::int64_t{interval_ms} * 1000), peek_us_(kQuietPeekUs) {}

  // After a read that found `new_bytes` of entries since the read before.
  void after_read(std::uint64_t new_bytes) {
    const Clock::time_point now = Clock::now();
    const std::int64_t dt =
        std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    last_ = now;
    if (new_bytes == 0 || dt <= 0) {
      peek_us_ = std::min(peek_us_ * 2, quiet());
      return;
    }
    // The writers wrap the ring (less two of the longest entries) in
    // room / rate; a quarter of that leaves time for a late wake-up.
    constexpr double kRoom = XTR_BUFFER_SIZE - 2 * (XTR_MAX_TEXT + XTR_ENTRY_OVERHEAD);
    const double wrap_us = kRoom * static_cast<double>(dt) / static_cast<double>(new_bytes);
    peek_us_ = std::clamp(static_cast<std::int64_t>(wrap_us / 4), kFastestPeekUs, quiet());
  }

  // Waits until `end` moves, the event is posted, --interval has passed
  // since the last read, or a signal comes.  False when standard output
  // went away.
  bool wait(xtr_hdr* h) {
    const std::uint32_t end = hdr::End::get(h);
    std::int64_t peek = peek_us_;
    bool stale_post = false;
    for (;;) {
      const std::int64_t left = interval_us_ - since_us(last_);
      if (left <= 0 || g_stop_signal != 0) return true;
      const std::int64_t slice = std::min(peek, left);
      if (quavtrac::consumer_announced(h) && !stale_post) {
        // A post that the drain has not reset yet returns at once: the
        // next slice sleeps instead.
        stale_post = wait_event_us(slice);
        if (!sleep_watching_stdout(0)) return false;
      } else {
        stale_post = false;
        if (!sleep_watching_stdout(slice)) return false;
      }
      if (hdr::End::get(h) != end) return true;
      peek = std::min(peek * 2, quiet());
    }
  }

 private:
  [[nodiscard]] std::int64_t quiet() const { return std::min(kQuietPeekUs, interval_us_); }

  std::int64_t interval_us_;
  std::int64_t peek_us_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

int run_follow(const FollowOptions& o) {
  install_stop_handlers();
  Segment seg = attach_for_consumer(o);
  if (seg.h == nullptr) return kExitOk;

  StdoutStream out;
  const bool tail = o.lines.has_value();
  ReaderCursor cursor(seg.h, tail ? StartAt::Begin : o.start);
  Pace pace(o.interval_ms);
  bool first = true;
  for (;;) {
    const bool stopping = g_stop_signal != 0;
    Batch b;
    bool removed = !segment_current(seg);
    if (!removed) {
      try {
        b = cursor.read();
      } catch (const Stopped&) {
        break;
      } catch (const LockSetGone&) {
        // Removed under a segment that stays: waited for, as a removed
        // segment is.
        if (segment_current(seg)) {
          if (stopping || !await_lock_set(seg, o)) break;
          continue;
        }
        removed = true;
      } catch (const Error&) {
        // The lock set goes with a removed segment.
        if (segment_current(seg)) throw;
        removed = true;
      }
    }
    pace.after_read(removed || first ? 0 : cursor.new_bytes());
    if (b.lost != 0 || b.lost_at_least) out.write(format_lost(b.lost, b.lost_at_least, o.out));
    std::vector<const EntryView*> shown;
    for (const EntryView& e : b.entries)
      if (o.filter.matches(e)) shown.push_back(&e);
    std::size_t from = 0;
    if (first && tail && shown.size() > *o.lines) from = shown.size() - *o.lines;
    first = false;
    for (std::size_t i = from; i < shown.size(); ++i)
      out.write(format_record(to_record(*shown[i], RingName::Main), o.out));
    out.flush();
    if (out.closed() || stopping || o.once) break;

    if (removed) {
      seg = reattach_after_removal(seg, o);
      if (seg.h == nullptr) break;
      cursor = ReaderCursor(seg.h, StartAt::Begin);
      continue;
    }
    if (!pace.wait(seg.h)) break;  // nobody reads the output any more
  }
  out.finish();
  return kExitOk;
}

}  // namespace qtool
