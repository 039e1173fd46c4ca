#include "ipc_info.hpp"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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
    if (!f || static_cast<key_t>(k) != key) continue;
    if (kind == IpcKind::Shm) {
      long long cpid = 0, lpid = 0, nattch = 0;
      f >> cpid >> lpid >> nattch;
    }
    unsigned long long uid = 0, gid = 0, cuid = 0;
    f >> uid >> gid >> cuid;
    if (!f) continue;
    info.size = static_cast<unsigned long>(size);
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

}  // namespace qtool
