// Runs a scenario in a forked child process and reports its verdict.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qtr_test {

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

}  // namespace qtr_test

// Runs `body` in a child and fails the current test unless it succeeded.
#define QTR_EXPECT_CHILD_OK(body)                                              \
  do {                                                                         \
    auto qtr_r_ = ::qtr_test::run_child(body);                                 \
    EXPECT_EQ(qtr_r_.exit_code, 0) << "child signal " << qtr_r_.signal         \
                                   << "; output:\n" << qtr_r_.output;          \
  } while (0)
