// Running the quavtrac tool from the tests: once to completion, or in the
// background with its standard output read as it comes.  Every run inherits
// the test's private IPC namespace, so the tool sees the test's segment only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arm.hpp"
#include "child.hpp"
#include "quavtrac.h"
#include "region.hpp"

// The tool of this build: a test that runs it from elsewhere (a stress test)
// names it itself; the tool tests take it from tool_path.cpp, which the build
// writes, so that their own sources are alike in every build directory.
#ifndef QTR_TOOL_PATH
namespace tooltest {
extern const char* const kToolPath;
}  // namespace tooltest
#define QTR_TOOL_PATH (::tooltest::kToolPath)
#endif

namespace tooltest {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline std::string slurp_fd(int fd) {
  std::string s;
  char chunk[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    s.append(chunk, static_cast<size_t>(n));
  return s;
}

inline int temp_fd() {
  char path[] = "/tmp/qtr-tool-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  return fd;
}

// A user to run the tool as: its uid, primary gid and supplementary groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Forks and executes the program at `path` with `argv` (its argv[0] first);
// its standard output goes to `out_fd`, its standard error to `err_fd` (-1:
// the test's own).  `env` adds NAME=VALUE entries; `as`, when given, names
// the user it runs as (the test must be root).
inline pid_t exec_program(const std::string& path, const std::vector<std::string>& argv, int out_fd,
                          int err_fd, const std::vector<std::string>& env = {},
                          const Credentials* as = nullptr) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as != nullptr && (::setgroups(as->groups.size(), as->groups.data()) != 0 ||
                          ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
      ::_exit(126);
    qtr_test::die_with_parent(parent);
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// The tool's command line: its path, then `args`.
inline std::vector<std::string> tool_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QTR_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Forks and executes the tool with `args` (see exec_program).
inline pid_t exec_tool(const std::vector<std::string>& args, int out_fd, int err_fd,
                       const std::vector<std::string>& env = {}, const Credentials* as = nullptr) {
  return exec_program(QTR_TOOL_PATH, tool_argv(args), out_fd, err_fd, env, as);
}

// Exit code, or 128 + the signal that ended it; -1 when it had to be killed.
inline int wait_exit(pid_t pid, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program at `path` with `argv` (see exec_program) to completion,
// for at most `timeout_s` seconds.
inline ToolRun run_program(const std::string& path, const std::vector<std::string>& argv,
                           int timeout_s, const std::vector<std::string>& env = {},
                           const Credentials* as = nullptr) {
  ToolRun r;
  const int out = temp_fd();
  const int err = temp_fd();
  const pid_t pid = exec_program(path, argv, out, err, env, as);
  r.code = wait_exit(pid, timeout_s);
  r.out = slurp_fd(out);
  r.err = slurp_fd(err);
  ::close(out);
  ::close(err);
  return r;
}

// Runs the tool to completion.
inline ToolRun run_tool(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, int timeout_s = 30,
                        const Credentials* as = nullptr) {
  return run_program(QTR_TOOL_PATH, tool_argv(args), timeout_s, env, as);
}

// Runs the tool with standard input read from the file `input`.
inline ToolRun run_with_input(const std::vector<std::string>& args, const std::string& input) {
  const int saved = ::dup(STDIN_FILENO);
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(in, 0);
  ::dup2(in, STDIN_FILENO);
  ::close(in);
  ToolRun r = run_tool(args);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return r;
}

// The tool running in the background, its standard output read through a pipe.
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err_ = temp_fd();
    pid_ = exec_tool(args, p[1], err_);
    ::close(p[1]);
    out_ = p[0];
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& out() const { return text_; }
  [[nodiscard]] std::string err() const { return slurp_fd(err_); }

  // Reads output until `done(output)` holds or `timeout_ms` pass.
  bool wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(text_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) return done(text_);
    }
    return true;
  }

  // Closes the read end of the output pipe, as a reader that goes away does.
  void close_output() {
    ::close(out_);
    out_ = -1;
  }

  // Sends `sig` (0: none), reads the rest of the output and returns the exit code (or
  // 128 + signal, or -1 when it did not end within `timeout_s`).
  int stop(int sig, int timeout_s = 15) {
    if (sig != 0) ::kill(pid_, sig);
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < deadline && pump(100)) {
    }
    const int code = wait_exit(pid_, timeout_s);
    pid_ = -1;
    return code;
  }

 private:
  // Waits up to `timeout_ms` for output; false at end of file.
  bool pump(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd pfd{out_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc <= 0) return rc == 0;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    text_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string text_;
};

// Polls `cond` every 5 ms for up to `timeout_ms`.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The complete lines of `text`, parsed as JSON (a line that does not parse
// fails the test).
inline std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    out.push_back(j);
  }
  return out;
}

// Number of complete lines in `text` that contain `needle`.
inline std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// Creates the segment in this process (the tool never does unless asked)
// and returns it.
inline xtr_hdr* create_segment() {
  EXPECT_EQ(quavtrac::arm_trace(), 0);
  return pxtr_hdr;
}

// A writer process: traces `count` entries "WRT    T:n=<i>" (its own pid in
// every entry), `gap_us` apart.
inline pid_t spawn_writer(int count, int gap_us = 0) {
  return qtr_test::spawn([=] {
    for (int i = 0; i < count; ++i) {
      xtr_trace("WRT    T:n=%d", i);
      if (gap_us > 0) ::usleep(static_cast<useconds_t>(gap_us));
    }
  });
}

// The sequence number of an entry text "...n=<i>", or -1.
inline int seq_of(const std::string& text) {
  const auto at = text.rfind("n=");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 2);
}

// The state letter of process `pid` in /proc/PID/stat (R, S, T, ...), or 0.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '\0' : all[close + 2];
}

// Sends SIGSTOP to `pid` and waits until it has stopped: the signal is only
// queued when kill returns, and a loaded host may take long to act on it.
inline bool stop_and_wait(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  return eventually([pid] { return process_state(pid) == 'T'; }, 30000);
}

// Stops `pid` at a moment when it does not hold the buffer lock.
inline void stop_outside_lock(pid_t pid, int lock_id) {
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100);
    ASSERT_TRUE(stop_and_wait(pid)) << "process " << pid << " did not stop";
    if (::semctl(lock_id, 0, GETVAL) == 0) break;
    ::kill(pid, SIGCONT);
    // A moment to run on and let go of the lock before the next stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// CPU time (user + system) that process `pid` has used, in clock ticks.
inline long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// The first `n` bytes of the segment, to compare before and after a command.
inline std::string header_bytes(const xtr_hdr* h, std::size_t n = quavtrac::hdr::kBuffer) {
  return std::string(reinterpret_cast<const char*>(h), n);
}

}  // namespace tooltest
