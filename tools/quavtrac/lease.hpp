// The drain lease: one drain, the consumer of record, runs on a host.
//
// The lease is a one-semaphore set of its own, under a key beside the
// segment's (so no field of the segment carries it).  A drain takes it by
// raising the value from 0 to 1 with SEM_UNDO, in one operation that fails
// unless the value is 0: the kernel takes the 1 back when the drain ends in
// any way, SIGKILL included.  That undo is the only proof that a holder has
// ended.  The set's last pid proves nothing (any process that may operate the
// set changes it with a +1 and a -1), so the lease is free only when its
// value is 0, and no drain ever resets it: a value that a process set
// without SEM_UNDO keeps every drain out until the owner or root removes the
// set.
//
// What the lease guarantees depends on who may operate the set.  With mode
// 0666 it coordinates cooperating drains: two never hold it at once, and a
// drain that dies frees it.  Any local user can hold it, though, or reset its
// value and let a second drain in; a running drain that finds its lease
// reset or removed takes it again, or ends when another drain holds it now.
// Only a set that untrusted users may not operate (quavtrac init: a trusted
// owner, a group, mode 0660) keeps them out.
#pragma once

#include <sys/types.h>

#include <string>

namespace qtool {

inline constexpr key_t kDrainLeaseKey = static_cast<key_t>(0x96728002u);

// What status reports.
struct LeaseState {
  bool exists = false;    // the set exists
  bool readable = false;  // ... and this user may read its value
  bool held = false;      // its value is not 0
  bool alive = false;     // ... and its last pid lives
  pid_t pid = 0;          // the last pid
  int id = -1;
  uid_t owner = 0;
  unsigned mode = 0;
};
[[nodiscard]] LeaseState lease_state();

// Held for the lifetime of the object.  Throws Error(kExitFailure) with the
// reason when the lease is held, or its set may not be used.
class DrainLease {
 public:
  DrainLease();
  ~DrainLease();
  DrainLease(const DrainLease&) = delete;
  DrainLease& operator=(const DrainLease&) = delete;

  // Throws as the constructor would when the lease is held now, so that a
  // second drain refuses at once, before it waits for a segment.
  static void refuse_if_held();

  // For a running drain, at every turn: when the set has been removed or its
  // value reset from outside, takes the lease again (and says so); throws
  // Error(kExitFailure) when another process holds it now.
  void check();

 private:
  void take(bool again);
  int id_ = -1;
};

// True when process `pid` exists (also when it belongs to another user).
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace qtool
