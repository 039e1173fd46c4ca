#include "lease.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ipc_info.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

namespace sys = quavtrac::sys;

namespace {

constexpr const char* kRemoveHint = "ipcrm -S 0x96728002";

std::string set_text(int id) {
  std::string t = "the drain lease (semaphore set key 0x96728002";
  if (id >= 0) t += ", id " + std::to_string(id);
  if (const auto info = find_ipc(IpcKind::Sem, kDrainLeaseKey)) t += ", " + owner_text(*info);
  return t + ")";
}

// Why a held lease keeps this drain out, naming what is known of its holder.
[[noreturn]] void refuse_held(int id) {
  const pid_t last = sys::sem_last_pid(id);
  if (process_alive(last))
    throw Error(kExitFailure, "another drain is running (pid " + std::to_string(last) +
                                  "); only one drain reads the main buffer at a time; " +
                                  set_text(id) + " is held");
  throw Error(kExitFailure,
              set_text(id) + " is held, and pid " + std::to_string(last) +
                  ", the last to operate it, has ended: the holder is another process, or a "
                  "value was set without SEM_UNDO.  No drain takes a held lease over; if no "
                  "drain is running, its owner or root can clear it with " +
                  kRemoveHint);
}

}  // namespace

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

LeaseState lease_state() {
  LeaseState s;
  const auto info = find_ipc(IpcKind::Sem, kDrainLeaseKey);
  s.id = sys::sem_get(static_cast<std::uint32_t>(kDrainLeaseKey), 0, 0);
  if (info) {
    s.id = info->id;
    s.owner = info->uid;
    s.mode = info->mode;
  }
  if (!info && s.id < 0) return s;
  s.exists = true;
  const int value = sys::sem_value(s.id);
  if (value < 0) return s;
  s.readable = true;
  s.held = value > 0;
  s.pid = sys::sem_last_pid(s.id);
  s.alive = s.held && process_alive(s.pid);
  return s;
}

DrainLease::DrainLease() { take(false); }

void DrainLease::refuse_if_held() {
  const int id = sys::sem_get(static_cast<std::uint32_t>(kDrainLeaseKey), 0, 0);
  if (id >= 0 && sys::sem_value(id) > 0) refuse_held(id);
}

void DrainLease::take(bool again) {
  // Like the segment, the set is open to every user unless quavtrac init made
  // it for a group: any user's drain can then take the lease once the last
  // one has ended.  An existing set keeps its owner and mode.
  id_ = sys::sem_get(static_cast<std::uint32_t>(kDrainLeaseKey), 1, IPC_CREAT | 0666);
  if (id_ < 0) {
    if (errno == EACCES)
      throw Error(kExitFailure, set_text(-1) + " may not be used by " + user_text(::geteuid()) +
                                    "; its owner or root can remove it with " + kRemoveHint +
                                    ", or quavtrac init can make it for a group");
    throw Error(kExitFailure, errno_text("cannot open " + set_text(-1)));
  }
  sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
  if (sys::sem_op(id_, take, 2) != 0) {
    if (errno == EAGAIN) {
      if (again)
        throw Error(kExitFailure,
                    "the drain lease was reset or removed from outside, and "
                    "another process holds it now; this drain ends");
      refuse_held(id_);
    }
    throw Error(kExitFailure, errno_text("cannot take " + set_text(id_)));
  }
  // An owner other than root and this user can remove the set or reset its
  // value at any time, and so let a second drain in beside this one.
  if (const auto info = find_ipc(IpcKind::Sem, kDrainLeaseKey);
      info && info->uid != 0 && info->uid != ::geteuid())
    std::fprintf(stderr,
                 "quavtrac: warning: %s belongs to another user, who can let a second drain "
                 "in beside this one\n",
                 set_text(id_).c_str());
}

void DrainLease::check() {
  const int value = sys::sem_value(id_);
  if (value > 0) return;
  if (value < 0 && errno != EIDRM && errno != EINVAL) return;  // a moment's failure
  std::fprintf(stderr, "quavtrac: the drain lease was %s from outside; taking it again\n",
               value < 0 ? "removed" : "reset");
  take(true);
}

DrainLease::~DrainLease() {
  sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
  sys::sem_op(id_, &give, 1);
}

}  // namespace qtool
