#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "ipc_namespace.hpp"

// gcov's runtime, where the program is linked with it (the coverage build
// links it with these two kept): weak, so that every other build links
// without it and finds them null.
extern "C" void __gcov_dump(void) __attribute__((weak));
extern "C" void __gcov_reset(void) __attribute__((weak));

namespace qtr_test {
namespace {
// First step of every forked child.  A coverage build clears the counters the
// child copied from its parent: they hold the parent's counts so far (the
// child's dump would add them a second time) and, when other threads of the
// parent were inside instrumented code at the fork, a half-made update whose
// arcs do not balance, from which gcov derives negative branch counts.  The
// compiler's own fork wrapper does this reset, but it replaces fork() only in
// the GNU dialects, not under -std=c++20.
void begin_child() {
  if (__gcov_reset != nullptr) __gcov_reset();
}

// Ends a child without running the parent's exit handlers; a coverage build
// first writes the child's counters, which only exit() would otherwise write.
[[noreturn]] void end_child(int code) {
  if (__gcov_dump != nullptr) __gcov_dump();
  ::_exit(code);
}

int wait_for(pid_t pid, int timeout_s, int* status) {
  for (int waited_ms = 0;; waited_ms += 5) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (waited_ms >= timeout_s * 1000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      return 1;
    }
    struct timespec ts {
      0, 5 * 1000 * 1000
    };
    ::nanosleep(&ts, nullptr);
  }
}
}  // namespace

ChildResult run_child(const std::function<void()>& body, int timeout_s, bool fresh_namespace) {
  ChildResult result;
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/qtr-child-XXXXXX";
  int out = ::mkstemp(path);
  if (out < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return result;
  }
  ::unlink(path);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(out);
    return result;
  }
  if (pid == 0) {
    die_with_parent(parent);
    begin_child();
    ::dup2(out, STDOUT_FILENO);
    if (fresh_namespace && !enter_private_ipc_namespace()) ::_exit(3);
    body();
    std::fflush(stdout);
    end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  int w = wait_for(pid, timeout_s, &status);
  if (w == 1) ADD_FAILURE() << "child timed out after " << timeout_s << " s";
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  char chunk[4096];
  ::lseek(out, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;)
    result.output.append(chunk, static_cast<size_t>(n));
  ::close(out);
  return result;
}

pid_t spawn(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    die_with_parent(parent);
    begin_child();
    body();
    std::fflush(stdout);
    end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

int wait_child(pid_t pid, int timeout_s) {
  int status = 0;
  if (wait_for(pid, timeout_s, &status) != 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool counts_coverage() noexcept { return __gcov_dump != nullptr; }

}  // namespace qtr_test
