// The drain lease: only one drain, the consumer of record, runs on a host.
//
// The lease is a semaphore set of its own, under a key beside the segment's
// (so no field of the segment carries it).  A drain takes it by raising the
// value from 0 to 1 with SEM_UNDO: the kernel gives it back when the drain
// dies in any way, SIGKILL included.  The set's last pid (sempid) names the
// holder.  A value of 1 whose last pid is no longer alive was set without
// SEM_UNDO by somebody else; it is stale, and a new drain takes over.
#pragma once

#include <sys/types.h>

#include <string>

namespace qtool {

inline constexpr key_t kDrainLeaseKey = static_cast<key_t>(0x96728002u);

// What status reports.
struct LeaseState {
  bool exists = false;  // the set exists
  bool held = false;    // its value is 1
  bool alive = false;   // ... and its last pid lives
  pid_t pid = 0;        // the last pid
};
[[nodiscard]] LeaseState lease_state();

// Held for the lifetime of the object.  Throws Error(kExitFailure) naming
// the holder when a live drain holds the lease.
class DrainLease {
 public:
  DrainLease();
  ~DrainLease();
  DrainLease(const DrainLease&) = delete;
  DrainLease& operator=(const DrainLease&) = delete;

 private:
  int id_ = -1;
};

// True when process `pid` exists (also when it belongs to another user).
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace qtool
