#include "lease.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>

#include "tool.hpp"

namespace qtool {

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

LeaseState lease_state() {
  LeaseState s;
  const int id = ::semget(kDrainLeaseKey, 0, 0);
  if (id < 0) return s;
  s.exists = true;
  s.held = ::semctl(id, 0, GETVAL) > 0;
  s.pid = ::semctl(id, 0, GETPID);
  s.alive = s.held && process_alive(s.pid);
  return s;
}

DrainLease::DrainLease() {
  // Like the segment, the set is open to every user, so that any user's
  // drain can take the lease once the last one has ended.
  id_ = ::semget(kDrainLeaseKey, 1, IPC_CREAT | 0666);
  if (id_ < 0) throw Error(kExitFailure, errno_text("cannot open the drain lease"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
    if (::semop(id_, take, 2) == 0) return;
    if (errno != EAGAIN) throw Error(kExitFailure, errno_text("cannot take the drain lease"));
    const pid_t holder = ::semctl(id_, 0, GETPID);
    if (process_alive(holder))
      throw Error(kExitFailure, "another drain is running (pid " + std::to_string(holder) +
                                    "); only one drain reads the main buffer at a time");
    // Held by nobody alive: a value set from outside; take over.
    if (::semctl(id_, 0, SETVAL, 0) != 0)
      throw Error(kExitFailure, errno_text("cannot take over the stale drain lease"));
  }
  throw Error(kExitFailure, "cannot take the drain lease: another drain took it meanwhile");
}

DrainLease::~DrainLease() {
  sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
  ::semop(id_, &give, 1);
}

}  // namespace qtool
