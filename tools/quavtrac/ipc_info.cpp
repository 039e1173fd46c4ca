/*
 * Looks up a System V object by key in the kernel's /proc/sysvipc tables and words the result for
 * messages. Each find_ipc call scans the table afresh and keeps nothing, so two calls may see
 * different objects. The other functions build on each other: ids become names, names and mode
 * become an owner line, and denied_text adds which rule governs the caller's access.
 */
#include "ipc_info.hpp"

#include <grp.h>
#include <pwd.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace qtool {

std::optional<IpcInfo> find_ipc(IpcKind kind, key_t key) {
  // Columns: key id perms, then for a set nsems uid gid cuid cgid ..., for a
  // segment size cpid lpid nattch uid gid cuid cgid ...
  std::ifstream in(kind == IpcKind::Sem ? "/proc/sysvipc/sem" : "/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long long k = 0;
    IpcInfo info;
    unsigned long long size = 0;
    f >> k >> info.id >> std::oct >> info.mode >> std::dec >> size;
    // The cast matches a key printed signed or unsigned: -1770881023 and 2524086273 both become
    // 0x96728001.
    if (!f || static_cast<key_t>(k) != key) continue;
    if (kind == IpcKind::Shm) {
      long long cpid = 0, lpid = 0, nattch = 0;
      f >> cpid >> lpid >> nattch;
    }
    unsigned long long uid = 0, gid = 0, cuid = 0;
    f >> uid >> gid >> cuid;
    if (!f) continue;
    info.size = static_cast<unsigned long>(size);
    // Drops flags kept above the permission bits, such as SHM_DEST: 01600 becomes 0600.
    info.mode &= 0777;
    info.uid = static_cast<uid_t>(uid);
    info.gid = static_cast<gid_t>(gid);
    info.cuid = static_cast<uid_t>(cuid);
    return info;
  }
  return std::nullopt;
}

std::string user_text(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  const std::string n = "uid " + std::to_string(uid);
  return pw != nullptr ? std::string(pw->pw_name) + " (" + n + ")" : n;
}

std::string group_text(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  const std::string n = "gid " + std::to_string(gid);
  return gr != nullptr ? std::string(gr->gr_name) + " (" + n + ")" : n;
}

std::string owner_text(const IpcInfo& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", info.mode);
  return "owner " + user_text(info.uid) + ", group " + group_text(info.gid) + ", mode " + mode;
}

std::string denied_text(IpcKind kind, key_t key) {
  const auto info = find_ipc(kind, key);
  if (!info) return {};
  const uid_t me = ::geteuid();
  std::string t = "; it has " + owner_text(*info) + ", which lets " + user_text(me) + " in only ";
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, groups.data()) < 0) groups.clear();
  // getgroups may leave out the effective group; after a failed call it is the only one tested.
  groups.push_back(::getegid());
  bool member = false;
  for (const gid_t g : groups) member = member || g == info->gid;
  // Ownership is tested first because the kernel applies the owner bits to an owner, even one in
  // the group.
  if (info->uid == me)
    t += "as its owner";
  else if (!member)
    t += "as a member of group " + group_text(info->gid) + ", which it is not";
  else
    t += "through its mode";
  return t;
}

}  // namespace qtool
