// An attacker process under another uid: a forked child that drops to the
// unprivileged uid and gid 65534 inside the test's IPC namespace, then acts
// on the trace region's objects as any local user may (the segment and the
// semaphore sets are 0666).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "child.hpp"

namespace qtr_test {

inline constexpr unsigned kOtherUid = 65534;

// Only root can become another user; a test that needs one skips otherwise.
inline bool can_become_other_user() { return ::geteuid() == 0; }

// Starts `body` as uid and gid 65534 in a child and returns its pid at once;
// the child exits with the value of `body`, or 99 when the uid could not be
// dropped (wait_child).
inline pid_t spawn_as_other_user(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)
      ::_exit(99);
    die_with_parent(parent);
    ::_exit(body());
  }
  return pid;
}

// Runs `body` as uid and gid 65534 in a child; returns its exit code (the
// value of `body`, 99 when the uid could not be dropped, 128 + signal).
inline int run_as_other_user(const std::function<int()>& body, int timeout_s = 30) {
  return wait_child(spawn_as_other_user(body), timeout_s);
}

}  // namespace qtr_test
