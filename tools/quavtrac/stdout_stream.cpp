// Standard output of the reading commands, through a pager on a terminal.
#include "output.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.hpp"

namespace qtool {

StdoutStream::~StdoutStream() {
  if (pager_ > 0) {
    ::close(STDOUT_FILENO);
    ::waitpid(pager_, nullptr, 0);
  }
}

namespace {

// True when the program that the shell command `command` starts with exists
// and may be run: a name with a slash as it is, else through $PATH.
bool command_exists(const std::string& command) {
  const std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const std::string name = command.substr(start, command.find_first_of(" \t", start) - start);
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = colon == at ? "." : path.substr(at, colon - at);
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

}  // namespace

void StdoutStream::start_pager() {
  if (!::isatty(STDOUT_FILENO)) return;
  const char* env = std::getenv("PAGER");
  const std::string pager = env != nullptr ? env : "less";
  if (pager.empty() || pager == "cat") return;
  // A pager that is not there would take the output with it: none then.
  if (!command_exists(pager)) {
    if (env != nullptr)
      std::fprintf(stderr, "quavtrac: the pager \"%s\" (PAGER) is not found; showing without one\n",
                   pager.c_str());
    return;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) {
    ::dup2(p[0], STDIN_FILENO);
    ::setenv("LESS", "FRX", 0);
    ::execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[0]);
  ::close(p[1]);
  pager_ = pid;
}

void StdoutStream::write(std::string_view bytes) {
  if (closed_) return;
  pending_ += bytes;
  if (pending_.size() >= (1u << 16)) flush();
}

void StdoutStream::flush() {
  std::string_view rest = pending_;
  while (!rest.empty() && !closed_) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        closed_ = true;
        break;
      }
      throw Error(kExitFailure, errno_text("cannot write the output"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
}

void StdoutStream::finish() {
  flush();
  if (pager_ > 0) {
    ::close(STDOUT_FILENO);
    ::waitpid(pager_, nullptr, 0);
    pager_ = -1;
  }
}

}  // namespace qtool
