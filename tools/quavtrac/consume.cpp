#include "consume.hpp"

#include <cerrno>
#include <cstdio>

#include "arm.hpp"
#include "lock.hpp"
#include "sys.hpp"

namespace qtool {

Segment attach_for_consumer(const FollowOptions& o) {
  bool told = false;
  for (;;) {
    try {
      return open_segment();
    } catch (const Error& e) {
      const bool absent = e.code == kExitNoSegment;
      // A segment whose creator is still at work is waited for as well.
      const bool unfinished = e.code == kExitDamaged && o.wait;
      if (absent && o.create) {
        if (quavtrac::arm_trace() != 0)
          throw Error(kExitFailure, "cannot create the trace segment");
        continue;
      }
      if (!(absent || unfinished) || !o.wait) throw;
      if (!told) {
        std::fprintf(stderr, "quavtrac: waiting for the trace segment to appear\n");
        told = true;
      }
    }
    if (g_stop_signal != 0) return Segment{};
    sleep_ms(o.interval_ms);
    if (g_stop_signal != 0) return Segment{};
  }
}

Segment reattach_after_removal(Segment old, const FollowOptions& o) {
  std::fprintf(stderr, "quavtrac: the trace segment was removed%s\n",
               o.wait ? "; waiting for a new one" : "");
  if (old.h != nullptr) quavtrac::sys::shm_detach(old.h);
  if (!o.wait) throw Error(kExitNoSegment, "the trace segment was removed");
  FollowOptions again = o;
  again.create = false;
  for (;;) {
    const Segment s = attach_for_consumer(again);
    if (s.h == nullptr || s.id != old.id) {
      if (s.h != nullptr) std::fprintf(stderr, "quavtrac: a new trace segment appeared\n");
      return s;
    }
    // Still the removed one (its key not yet free): look again later.
    quavtrac::sys::shm_detach(s.h);
    sleep_ms(o.interval_ms);
    if (g_stop_signal != 0) return Segment{};
  }
}

bool await_lock_set(Segment& seg, const FollowOptions& o) {
  std::fprintf(stderr, "quavtrac: the lock semaphore set was removed%s\n",
               o.wait ? "; waiting for a new one" : "");
  if (!o.wait) throw LockSetGone();
  for (;;) {
    if (g_stop_signal != 0) return false;
    // The segment went too: its removal is the caller's next turn.
    if (!segment_current(seg)) return true;
    if (renew_lock_set(seg)) {
      std::fprintf(stderr, "quavtrac: a new lock semaphore set appeared\n");
      return true;
    }
    sleep_ms(o.interval_ms);
  }
}

void wait_for_event(unsigned interval_ms) {
  if (quavtrac::wait_event_for(interval_ms) == 0 || errno == EAGAIN || errno == EINTR) return;
  // The event set is gone or unusable: poll instead.
  sleep_ms(interval_ms);
}

}  // namespace qtool
