// Helpers of the shipping tests: a writer process that stays alive (so the
// drain can name it), the entries as the tool shows them, and shell pipelines
// into the real journal tools.
#pragma once

#include <sys/prctl.h>

#include <filesystem>

#include "harness.hpp"
#include "scratch_dir.hpp"

namespace shiptest {

using namespace tooltest;
namespace fs = std::filesystem;

// One trace call: the head ("ABC    F:") and the message given to "%s".
struct Traced {
  std::string head;
  std::string body;
};

// A writer that traces `messages` (a millisecond apart, so every stamp
// differs), names itself `name` and stays alive until destroyed.
class LiveWriter {
 public:
  LiveWriter(const std::vector<Traced>& messages, const char* name) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = qtr_test::spawn([&] {
      ::close(ready[0]);
      ::close(release[1]);
      ::prctl(PR_SET_NAME, name);
      for (const Traced& m : messages) {
        const std::string format = m.head + "%s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        xtr_trace(format.c_str(), m.body.c_str());
#pragma GCC diagnostic pop
        ::usleep(1000);
      }
      (void)!::write(ready[1], "x", 1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
    });
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!ok) throw std::runtime_error("the writer did not finish");
  }
  ~LiveWriter() {
    ::close(release_);
    qtr_test::wait_child(pid_);
  }
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The main buffer as `show --format jsonl` prints it: stamps, ids, texts.
inline std::vector<json> shown_entries() {
  const ToolRun r = run_tool({"show", "--format", "jsonl"});
  EXPECT_EQ(r.code, 0) << r.err;
  return json_lines(r.out);
}

// A journal field as journalctl -o json shows it: a string, or an array of
// bytes for a value that is not printable UTF-8.
inline std::string field_bytes(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const json& b : v) out += static_cast<char>(b.get<int>());
  return out;
}

// Runs `command` with /bin/sh; returns its exit code and standard output.
inline ToolRun shell(const std::string& command) {
  ToolRun r;
  const int out = temp_fd();
  const int err = temp_fd();
  std::fflush(stdout);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    qtr_test::die_with_parent(parent);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  r.code = wait_exit(pid, 120);
  r.out = slurp_fd(out);
  r.err = slurp_fd(err);
  ::close(out);
  ::close(err);
  return r;
}

// A scratch directory, removed with the test.
using qtr_test::ScratchDir;

// Every class selected for the main buffer (the default leaves out D and L).
inline void select_every_class() {
  const ToolRun r = run_tool({"criteria", "set", "0", "*", "+TFDL"});
  ASSERT_EQ(r.code, 0) << r.err;
}

}  // namespace shiptest
