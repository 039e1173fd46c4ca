// Running a test's own programs with exec: in the test's environment less
// the variables the test sets itself, with their standard output read back
// through a pipe; and addr2line, for the call sites in their reports.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qtr_test {

// The test's environment without the entries that begin with one of
// `drop` ("NAME=" for one variable, a prefix for a family), then `extra`.
inline std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop,
                                                    const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (const std::string_view d : drop) keep = keep && !entry.starts_with(d);
    if (keep) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the program argv[0] with `argv` and exactly `env`; its standard
// output comes back on `out_fd` (see read_all).  Returns its pid, or -1 when
// it could not be started.
inline pid_t start_program(std::vector<std::string> argv, std::vector<std::string> env,
                           int& out_fd) {
  std::vector<char*> envp, args;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  out_fd = fds[0];
  return pid;
}

// Everything `fd` gives up to its end; closes it.
inline std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

inline bool have_addr2line() { return std::system("addr2line --version >/dev/null 2>&1") == 0; }

// What addr2line makes of `offset` ("0x..." as the tool prints it) in
// `object`: "file:line" without its "(discriminator N)", or "" without it.
inline std::string addr2line(const std::string& object, const std::string& offset) {
  const std::string command = "addr2line -e '" + object + "' " + offset + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char out[4096] = "";
  if (std::fgets(out, sizeof out, p) == nullptr) out[0] = '\0';
  ::pclose(p);
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const auto at = s.find(" (discriminator");
  return at == std::string::npos ? s : s.substr(0, at);
}

inline std::string addr2line(const std::string& object, std::uint64_t offset) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(offset));
  return addr2line(object, std::string(hex));
}

}  // namespace qtr_test
