// Helpers of the shipping tests: a writer process that stays alive (so the
// drain can name it), the entries as the tool shows them, and shell pipelines
// into the real journal tools.
#pragma once

#include <sys/prctl.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A child process that stays alive until destroyed: `body` runs in it and
// calls the hold it is given once the child is ready, from any of its
// threads; the hold returns when the LiveProcess is destroyed.  The
// constructor returns once the child is ready; `what` names the child when
// it ended before.
class LiveProcess {
 public:
  using Hold = std::function<void()>;
  LiveProcess(const std::function<void(const Hold&)>& body, const char* what) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = qtr_test::spawn([&] {
      ::close(ready[0]);
      ::close(release[1]);
      body([&] {
        (void)!::write(ready[1], "x", 1);
        char c;
        while (::read(release[0], &c, 1) > 0) {
        }
      });
    });
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!ok) throw std::runtime_error(std::string("the ") + what + " did not finish");
  }
  ~LiveProcess() {
    ::close(release_);
    qtr_test::wait_child(pid_);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// A writer that traces `messages` (a millisecond apart, so every stamp
// differs), names itself `name` and stays alive until destroyed.
class LiveWriter : public LiveProcess {
 public:
  LiveWriter(const std::vector<Traced>& messages, const char* name)
      : LiveProcess(
            [&](const Hold& hold) {
              ::prctl(PR_SET_NAME, name);
              for (const Traced& m : messages) {
                const std::string format = m.head + "%s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                xtr_trace(format.c_str(), m.body.c_str());
#pragma GCC diagnostic pop
                ::usleep(1000);
              }
              hold();
            },
            "writer") {
  }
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
  return run_program("/bin/sh", {"sh", "-c", command}, 120);
}

// A scratch directory, removed with the test.
using qtr_test::ScratchDir;

// Every class selected for the main buffer (the default leaves out D and L).
inline void select_every_class() {
  const ToolRun r = run_tool({"criteria", "set", "0", "*", "+TFDL"});
  ASSERT_EQ(r.code, 0) << r.err;
}

}  // namespace shiptest
