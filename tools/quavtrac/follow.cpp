// quavtrac follow: the main buffer's new entries on standard output as they
// come, without taking them from anybody.
//
// follow keeps its own position in the ring and changes nothing in the
// segment: any number of followers run beside the drain and beside each
// other, and each sees every entry that stays in the ring long enough for it
// to read.  It wakes when the drain's event is posted (while a drain runs)
// or after its interval; when its position was evicted before it came back,
// it says "1 or more entries lost" in the stream.
#include "commands.hpp"
#include "consume.hpp"
#include "region.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;

int run_follow(const FollowOptions& o) {
  install_stop_handlers();
  Segment seg = attach_for_consumer(o);
  if (seg.h == nullptr) return kExitOk;

  StdoutStream out;
  const bool tail = o.lines.has_value();
  ReaderCursor cursor(seg.h, tail ? StartAt::Begin : o.start);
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
    if (b.lost != 0) out.write(format_lost(b.lost, b.lost_at_least, o.out));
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
    // With a drain running, its event wakes this reader too; the short sleep
    // after it keeps a posted event that the drain has not reset yet from
    // turning the wait into a spin.
    if (hdr::NotifyRequested::get(seg.h) != 0) {
      wait_for_event(o.interval_ms);
      sleep_ms(2);
    } else {
      sleep_ms(o.interval_ms);
    }
  }
  out.finish();
  return kExitOk;
}

}  // namespace qtool
