// What follow and drain share: attaching a segment that may not exist yet or
// may be removed under them, and sleeping until entries may have come.
#pragma once

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

// Attaches the segment for a consumer: waits for it to appear (checking for
// a stop signal), or creates it by arming the process.  Returns a segment
// without `h` when a stop signal came first.
Segment attach_for_consumer(const FollowOptions& o);

// Called when the attached segment is no longer the one its key names: says
// so on standard error, then (with --wait) waits for a new one and returns
// it, or throws Error(kExitNoSegment).
Segment reattach_after_removal(Segment old, const FollowOptions& o);

// Called when the lock set was removed while the segment stays: says so on
// standard error, then (with --wait) waits until the key names a usable set
// again and takes it (true), or until a stop signal (false), or until the
// segment is removed too (true: the caller's removal path follows);
// without --wait it throws LockSetGone.
bool await_lock_set(Segment& seg, const FollowOptions& o);

// Sleeps until the event is posted, `interval_ms` have passed or a signal came.
void wait_for_event(unsigned interval_ms);

}  // namespace qtool
