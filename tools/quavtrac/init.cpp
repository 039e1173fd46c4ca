// quavtrac init --group NAME [--mode 0660]: the locked-down deployment.
//
// The trace segment, the lock and event semaphore sets and the drain lease
// are made (or, when they exist, re-owned) by the account that runs init,
// with the group and mode given, so that only that account, the group's
// members and root can arm, read or steer the trace.  The library only ever
// opens existing objects and keeps their owner and mode; it accepts sets
// whose mode is the segment's and whose owner is the segment's owner, so all
// four are given the same owner, group and mode.
//
// An object that another user owns or created is refused, never re-owned:
// its owner (and its creator) can change its mode back or remove it at any
// time, so only removing it and making it anew puts it out of their reach.
// Init runs before any traced program (quavtrac-init.service is ordered
// before them): a process that arms while it runs may find the segment and
// the sets with different modes for a moment, and run untraced.
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "arm.hpp"
#include "commands.hpp"
#include "ipc_info.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {
namespace {

namespace sys = quavtrac::sys;

enum class Kind { Segment, Set };

struct Object {
  const char* what;  // as the report names it
  Kind kind;
  key_t key;
  const char* remove_hint;
};

constexpr Object kObjects[] = {
    {"the trace segment", Kind::Segment, static_cast<key_t>(XTR_SHM_KEY), "ipcrm -M 0x96728001"},
    {"the lock semaphore set", Kind::Set, static_cast<key_t>(XTR_SHM_KEY), "ipcrm -S 0x96728001"},
    {"the event semaphore set", Kind::Set, static_cast<key_t>(XTR_EVENT_SEM_KEY),
     "ipcrm -S 0x96728012"},
    {"the drain lease", Kind::Set, kDrainLeaseKey, "ipcrm -S 0x96728002"},
};

gid_t parse_group(const std::string& name) {
  if (const group* g = ::getgrnam(name.c_str())) return g->gr_gid;
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long v = std::strtoul(name.c_str(), nullptr, 10);
    if (v <= 0xFFFFFFFEUL) return static_cast<gid_t>(v);
  }
  throw Error(kExitUsage, "no group named " + name);
}

unsigned parse_mode(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 8);
  if (text.empty() || *end != '\0' || v > 0777)
    throw Error(kExitUsage, "--mode wants octal permission bits such as 0660, not " + text);
  return static_cast<unsigned>(v);
}

std::string mode_text(unsigned mode) {
  char t[8];
  std::snprintf(t, sizeof t, "%04o", mode);
  return t;
}

// The identifier of the object under its key, or -1 (errno ENOENT when
// there is none).
int open_object(const Object& o) {
  return o.kind == Kind::Segment ? sys::shm_get(static_cast<std::uint32_t>(o.key), 0, 0)
                                 : sys::sem_get(static_cast<std::uint32_t>(o.key), 0, 0);
}

struct Perm {
  uid_t uid = 0, cuid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
};

std::optional<Perm> perm_of(const Object& o, int id) {
  Perm p;
  if (o.kind == Kind::Segment) {
    shmid_ds ds{};
    if (sys::shm_stat(id, &ds) != 0) return std::nullopt;
    p = Perm{ds.shm_perm.uid, ds.shm_perm.cuid, ds.shm_perm.gid, ds.shm_perm.mode & 0777U};
  } else {
    semid_ds ds{};
    if (sys::sem_stat(id, &ds) != 0) return std::nullopt;
    p = Perm{ds.sem_perm.uid, ds.sem_perm.cuid, ds.sem_perm.gid, ds.sem_perm.mode & 0777U};
  }
  return p;
}

// Gives the object `id` this account as owner, `gid` and `mode`.
bool set_perm(const Object& o, int id, gid_t gid, unsigned mode) {
  if (o.kind == Kind::Segment) {
    shmid_ds ds{};
    if (sys::shm_stat(id, &ds) != 0) return false;
    ds.shm_perm.uid = ::geteuid();
    ds.shm_perm.gid = gid;
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>(mode);
    return sys::shm_set(id, &ds) == 0;
  }
  semid_ds ds{};
  if (sys::sem_stat(id, &ds) != 0) return false;
  ds.sem_perm.uid = ::geteuid();
  ds.sem_perm.gid = gid;
  ds.sem_perm.mode = static_cast<decltype(ds.sem_perm.mode)>(mode);
  return sys::sem_set(id, &ds) == 0;
}

// Refuses an object that a user other than this account (and root) owns or
// created, naming that user.
void refuse_foreign(const Object& o, int id) {
  const uid_t me = ::geteuid();
  const std::optional<Perm> p = perm_of(o, id);
  if (!p) {
    const auto info = find_ipc(o.kind == Kind::Segment ? IpcKind::Shm : IpcKind::Sem, o.key);
    throw Error(kExitFailure,
                errno_text(std::string("cannot examine ") + o.what + " (id " + std::to_string(id) +
                           (info ? ", " + owner_text(*info) : "") + ")"));
  }
  for (const uid_t who : {p->uid, p->cuid}) {
    if (who == me || who == 0) continue;
    throw Error(kExitFailure,
                std::string(o.what) + " (id " + std::to_string(id) + ") is " +
                    (who == p->uid ? "owned" : "was created") + " by " + user_text(who) +
                    ", who can change its mode back or remove it at any time: not re-owned; "
                    "remove it (quavtrac remove, or " +
                    o.remove_hint + ") and run init again");
  }
}

}  // namespace

int run_init(const InitOptions& opt) {
  const gid_t gid = parse_group(opt.group);
  const unsigned mode = parse_mode(opt.mode);

  // Everything that exists is checked before anything changes.
  int ids[std::size(kObjects)];
  bool existed[std::size(kObjects)];
  for (std::size_t i = 0; i < std::size(kObjects); ++i) {
    ids[i] = open_object(kObjects[i]);
    existed[i] = ids[i] >= 0;
    if (ids[i] < 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text(std::string("cannot open ") + kObjects[i].what));
    if (existed[i]) refuse_foreign(kObjects[i], ids[i]);
  }
  if (existed[0]) {
    shmid_ds ds{};
    if (sys::shm_stat(ids[0], &ds) == 0 && ds.shm_segsz < XTR_SHM_SIZE)
      throw Error(kExitFailure, "the segment with the trace key has " +
                                    std::to_string(ds.shm_segsz) +
                                    " bytes, too few for a trace segment: remove it (" +
                                    kObjects[0].remove_hint + ") and run init again");
  }

  // A missing segment (with whichever sets are missing) is made as every
  // traced program makes it: by arming, here in a process that keeps no
  // private buffer file and leaves the heap switch alone.
  if (!existed[0] || !existed[1] || !existed[2]) {
    if (existed[0] && (!existed[1] || !existed[2]))
      throw Error(kExitFailure,
                  "the trace segment exists without its semaphore sets: remove it (quavtrac "
                  "remove) and run init again");
    ::unsetenv("QUILM_TRACE_PRIVATE_DIR");
    ::unsetenv("QUILM_TRACE_MEMCALLS");
    // Made 0600, owned by this account, so that nobody else can attach
    // (shmat checks the mode at attach time only) before the group and the
    // final mode are set below; sets that exist are narrowed alike, as the
    // library wants sets with the segment's mode.
    quavtrac::set_creation_mode(0600);
    for (std::size_t i = 1; i < 3; ++i)
      if (existed[i] && !set_perm(kObjects[i], ids[i], ::getegid(), 0600))
        throw Error(kExitFailure, errno_text(std::string("cannot set the owner and mode of ") +
                                             kObjects[i].what));
    std::fflush(stdout);
    if (quavtrac::arm_trace() != 0)
      throw Error(kExitFailure, "cannot create the trace segment (see the message above)");
    for (std::size_t i = 0; i < 3; ++i) ids[i] = open_object(kObjects[i]);
  }
  if (!existed[3]) {
    ids[3] =
        sys::sem_get(static_cast<std::uint32_t>(kDrainLeaseKey), 1, IPC_CREAT | IPC_EXCL | 0600);
    if (ids[3] < 0 && errno == EEXIST) {
      ids[3] = open_object(kObjects[3]);
      existed[3] = true;
      if (ids[3] >= 0) refuse_foreign(kObjects[3], ids[3]);
    }
    if (ids[3] < 0) throw Error(kExitFailure, errno_text("cannot create the drain lease"));
  }

  // A mode change reaches only later attachers: processes attached to the
  // segment keep the access they attached with until they detach.
  if (existed[0]) {
    shmid_ds ds{};
    if (sys::shm_stat(ids[0], &ds) == 0 && ds.shm_nattch > 0)
      std::fprintf(stderr,
                   "quavtrac: warning: the trace segment (id %d) has %lu attached processes; "
                   "they keep the access they attached with until they detach, whatever "
                   "group and mode init sets\n",
                   ids[0], static_cast<unsigned long>(ds.shm_nattch));
  }

  // The sets first, the segment last: the library accepts sets whose mode is
  // the segment's.
  bool failed = false;
  std::string out;
  for (const std::size_t i : {1u, 2u, 3u, 0u}) {
    const Object& o = kObjects[i];
    if (ids[i] < 0 || !set_perm(o, ids[i], gid, mode)) {
      std::fprintf(stderr, "quavtrac: %s\n",
                   errno_text(std::string("cannot set the owner and mode of ") + o.what).c_str());
      failed = true;
      continue;
    }
    const std::optional<Perm> p = perm_of(o, ids[i]);
    char line[400];
    std::snprintf(line, sizeof line, "%-24s key 0x%08X id %-6d %-9s owner %s, group %s, mode %s\n",
                  o.what, static_cast<unsigned>(o.key), ids[i], existed[i] ? "re-owned" : "created",
                  user_text(p ? p->uid : 0).c_str(), group_text(p ? p->gid : gid).c_str(),
                  mode_text(p ? p->mode : mode).c_str());
    out += line;
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return failed ? kExitFailure : kExitOk;
}

}  // namespace qtool
