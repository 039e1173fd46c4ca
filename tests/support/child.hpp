// Runs a scenario in a forked child process and reports its verdict.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qtr_test {

// The first call of a child just forked by `parent`: the child is killed when
// the thread that forked it ends (the test ended, crashed or was killed by a
// time-out), and ends at once when that happened before the call.  Only for a
// child whose forking thread lives at least as long as the child should; a
// change of uid clears the setting, so a child that drops to another user
// calls it again afterwards.
inline void die_with_parent(pid_t parent) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
}

struct ChildResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended the child, if any
  std::string output;  // what the child wrote on standard output
};

// Forks; the child runs `body` with standard output captured and exits with
// 0 when none of its GoogleTest assertions failed, 1 otherwise.  Waits at most
// `timeout_s` seconds, then kills the child.  The child shares the caller's
// IPC namespace unless `fresh_namespace` is set.
ChildResult run_child(const std::function<void()>& body, int timeout_s = 60,
                      bool fresh_namespace = false);

// Forks a child that runs `body` and then _exit(0)s; returns its pid at once.
pid_t spawn(const std::function<void()>& body);

// Waits for a child of spawn(); returns its exit code, or 128 + signal.
int wait_child(pid_t pid, int timeout_s = 60);

// Whether this program counts coverage (is linked with gcov's runtime).
[[nodiscard]] bool counts_coverage() noexcept;

}  // namespace qtr_test

// Runs `body` in a child and fails the current test unless it succeeded.
#define QTR_EXPECT_CHILD_OK(body)                                                       \
  do {                                                                                  \
    auto qtr_r_ = ::qtr_test::run_child(body);                                          \
    EXPECT_EQ(qtr_r_.exit_code, 0) << "child signal " << qtr_r_.signal << "; output:\n" \
                                   << qtr_r_.output;                                    \
  } while (0)
