// What the kernel tells every user about a System V object: its identifier,
// owner, group and mode, read from /proc/sysvipc, which needs no permission
// on the object.  The tool names the owner of an object it may not open, and
// of one whose owner can undo what the tool relies on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qtool {

enum class IpcKind { Shm, Sem };

struct IpcInfo {
  int id = -1;
  unsigned mode = 0;  // the permission bits
  uid_t uid = 0;      // owner
  gid_t gid = 0;
  uid_t cuid = 0;          // creator
  unsigned long size = 0;  // bytes of a segment, semaphores of a set
};

// The object of `key` in the caller's IPC namespace, if there is one.
[[nodiscard]] std::optional<IpcInfo> find_ipc(IpcKind kind, key_t key);

// "root (uid 0)", or "uid 1234" for an account without a name.
[[nodiscard]] std::string user_text(uid_t uid);
// "tracers (gid 990)", or "gid 990".
[[nodiscard]] std::string group_text(gid_t gid);
// "owner nobody (uid 65534), group nogroup (gid 65534), mode 0600".
[[nodiscard]] std::string owner_text(const IpcInfo& info);

// After EACCES on the object of `key`: "; it has owner ..., group ..., mode
// ..., which let no access to uid N, not a member of group G", naming what
// keeps the caller out; empty when /proc/sysvipc does not show the object.
[[nodiscard]] std::string denied_text(IpcKind kind, key_t key);

}  // namespace qtool
