// main() of every test executable: enters a private IPC namespace first, and
// refuses to run at all when it cannot, so no test ever touches the host's
// real trace segment.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ipc_namespace.hpp"

namespace qtr_test {
namespace {
bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace

bool enter_private_ipc_namespace() {
  if (::unshare(CLONE_NEWIPC) == 0) return true;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  return true;
}
}  // namespace qtr_test

int main(int argc, char** argv) {
  if (!qtr_test::enter_private_ipc_namespace()) {
    std::fprintf(stderr, "cannot enter a private IPC namespace (%s); refusing to run\n",
                 std::strerror(errno));
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
