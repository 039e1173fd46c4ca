// What users expect of a command-line tool: --version, parse errors, write
// errors and closed pipes, the pager and colour on a terminal, sizes, and
// the names of processes and the host in the machine formats.
#include <pty.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

TEST(Conventions, VersionAndParseErrors) {
  const ToolRun v = run_tool({"--version"});
  EXPECT_EQ(v.code, 0);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(v.out.rfind("quavtrac ", 0), 0u) << v.out;

  // Each list is wrong in its own way: an unknown option, a ring number that is refused, a size
  // without a known unit, an unknown command. All must end with 2, which keeps usage errors apart
  // from the 1 of a failed write below.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "--no-such-option"},
        {"show", "--ring", "97"},
        {"drain", "--max-size", "12 parsecs", "-o", "/tmp/x"},
        {"frobnicate"}}) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.err.rfind("quavtrac: ", 0), 0u) << r.err;
  }
  // Help shows the defaults, sizes in any unit.
  const ToolRun help = run_tool({"drain", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--max-size"), std::string::npos);
}

// Runs the tool with standard output on `path` (a device or file).
ToolRun run_to(const std::vector<std::string>& args, const char* path) {
  // Only code and err are filled, since the output went to path. Standard error is a temporary
  // file read after the tool has ended, so it cannot fill up and block it as a pipe could.
  ToolRun r;
  const int out = ::open(path, O_WRONLY);
  const int err = temp_fd();
  r.code = wait_exit(exec_tool(args, out, err), 30);
  r.err = slurp_fd(err);
  ::close(out);
  ::close(err);
  return r;
}

TEST(Conventions, AWriteErrorFailsEveryCommandAndAClosedPipeEndsQuietly) {
  create_segment();
  for (int i = 0; i < 2000; ++i) xtr_trace("FULL   T:n=%d", i);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"status", "--json"},
                                               {"criteria"},
                                               {"throttle"},
                                               {"memcalls"},
                                               {"show"},
                                               {"show", "--format", "jsonl"},
                                               {"export"}}) {
    // /dev/full can be opened but fails each write with ENOSPC, whose message is the text looked
    // for. Commands with little output must notice it too, even if their only real write is the
    // last flush.
    const ToolRun r = run_to(args, "/dev/full");
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << args[0] << ": " << r.err;
  }
  // A reader that has seen enough: exit 0, nothing on standard error.
  int p[2];
  // The read end is closed before the tool starts, so its first write already finds a broken pipe
  // and the result does not depend on timing.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const int err = temp_fd();
  const int code = wait_exit(exec_tool({"show"}, p[1], err), 30);
  ::close(p[1]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp_fd(err), "");
  ::close(err);
}

// The tool on a terminal: a pseudo-terminal as its standard output.
struct OnTerminal {
  std::string out;
  int code = -1;
};

OnTerminal run_on_terminal(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int master = -1, slave = -1;
  OnTerminal t;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return t;
  const int err = temp_fd();
  const pid_t pid = exec_tool(args, slave, err, env);
  ::close(slave);
  char chunk[4096];
  // The parent has closed its own slave descriptor, so once no other process holds the slave Linux
  // fails this read with EIO and the loop ends; with it still open here the read would block for
  // good. Reading before waiting also keeps the tool from stalling on a full terminal buffer.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
    t.out.append(chunk, static_cast<size_t>(n));
  t.code = wait_exit(pid, 30);
  ::close(master);
  ::close(err);
  return t;
}

TEST(Conventions, PagerAndColourOnATerminal) {
  char tmpl[] = "/tmp/qtr-pager-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  create_segment();
  xtr_trace("PAGED  F:a failure");
  xtr_trace("PAGED  T:a trace");
  const std::string paged = (dir / "paged").string();
  // The redirection needs a shell to run the pager. It sends what the pager receives to a file, so
  // the terminal itself should show none of the entries.
  const std::string pager = "PAGER=cat > " + paged;

  // show pipes into $PAGER on a terminal, coloured by class...
  const OnTerminal shown = run_on_terminal({"show"}, {pager, "TERM=xterm"});
  EXPECT_EQ(shown.code, 0);
  std::ifstream in(paged);
  const std::string through((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(through.find("\x1b[1;31m"), std::string::npos) << through;
  // The newline directly after the text shows that no colour reset follows a T entry, unlike the F
  // entry checked further down.
  EXPECT_NE(through.find("PAGED  T:a trace\n"), std::string::npos) << through;
  EXPECT_EQ(count_lines(shown.out, "PAGED"), 0u) << "all of it went through the pager";

  // ... but not with --no-pager, and without colour under NO_COLOR.
  const OnTerminal direct =
      run_on_terminal({"show", "--no-pager"}, {pager, "TERM=xterm", "NO_COLOR=1"});
  EXPECT_EQ(count_lines(direct.out, "PAGED"), 2u) << direct.out;
  EXPECT_EQ(direct.out.find('\x1b'), std::string::npos);
  const OnTerminal never = run_on_terminal({"show", "--no-pager", "--color=never"}, {"TERM=xterm"});
  EXPECT_EQ(never.out.find('\x1b'), std::string::npos);
  // --color=always colours a pipe too.
  const ToolRun always = run_tool({"show", "--color=always"});
  EXPECT_EQ(always.out.rfind("\x1b[1;31m", 0), 0u) << always.out;
  EXPECT_NE(always.out.find("PAGED  F:a failure\x1b[0m\n"), std::string::npos) << always.out;
  EXPECT_EQ(run_tool({"show"}).out.find('\x1b'), std::string::npos);
  fs::remove_all(dir);
}

// A $PAGER that is not installed would swallow the output: the entries
// go to the terminal instead.
TEST(Conventions, AMissingPagerFallsBackToNone) {
  create_segment();
  xtr_trace("PAGED  T:n=%d", 1);
  for (const char* pager : {"PAGER=/nonexistent/pager", "PAGER=no-such-pager-here -R"}) {
    const OnTerminal t = run_on_terminal({"show"}, {pager, "TERM=xterm"});
    EXPECT_EQ(t.code, 0) << pager;
    EXPECT_EQ(count_lines(t.out, "PAGED  T:n=1"), 1u) << pager << ": " << t.out;
  }
}

// Arguments that would match nothing, or mean something else than they
// say, are refused with 2 and a message that names them.
TEST(Conventions, RefusesArgumentsThatCannotMeanWhatTheySay) {
  char tmpl[] = "/tmp/qtr-refused-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string never_made = (dir / "never-made").string();
  create_segment();
  xtr_trace("ABCDEFGT:n=%d", 1);
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"show", "-n", "0"}, "\"0\" is not a count of entries"},
      {{"show", "-n", "-5"}, "\"-5\" is not a count of entries"},
      {{"follow", "-n", "0", "--once"}, "is not a count of entries"},
      {{"export", "--lines", "-1"}, "is not a count of entries"},
      {{"show", "--component", "ABCDEFGH"}, "longer than the 7 characters"},
      {{"drain", "-o", never_made, "--component", "ABCDEFGHI"}, "longer than the 7"},
      {{"show", "--since", "now", "--until", "-1h"}, "later than --until"},
      {{"bogus"}, "\"bogus\" is not a command; the commands are: status show follow drain"},
      {{"--lock-timeout", "5s", "bogus", "show"}, "\"bogus\" is not a command"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(never_made));
  fs::remove_all(dir);
  // At the limits they are accepted.
  EXPECT_EQ(count_lines(run_tool({"show", "-n", "1", "--component", "ABCDEFG"}).out, "ABCDEFG"),
            1u);
  EXPECT_EQ(run_tool({"show", "--since", "-1h", "--until", "now"}).code, 0);
}

TEST(Conventions, SizesTakeAnyUnit) {
  char tmpl[] = "/tmp/qtr-size-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  create_segment();
  for (int i = 0; i < 300; ++i) xtr_trace("SIZE   T:n=%d", i);
  const fs::path file = dir / "t.log";
  const ToolRun r = run_tool({"drain", "-o", file.string(), "--max-size", "4KiB", "--keep", "100",
                              "--from", "begin", "--once"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The 300 texts alone, with newlines, take 10*13 + 90*14 + 200*15 = 4390 bytes, more than the
  // 4096 of 4KiB, so at least one rotation must happen. The lower bound rules out a limit read as
  // 4 bytes, which would leave far smaller files.
  EXPECT_TRUE(fs::exists(file.string() + ".1"));
  EXPECT_LE(fs::file_size(file.string() + ".1"), 4096u);
  EXPECT_GT(fs::file_size(file.string() + ".1"), 3000u);
  fs::remove_all(dir);
}

TEST(Conventions, ProcessAndHostNamesInTheTraceViewerExport) {
  create_segment();
  xtr_trace("NAMED  T:mine");
  const pid_t gone = qtr_test::spawn([] { xtr_trace("NAMED  T:gone"); });
  // The child must be reaped before the export: a zombie still has its /proc entry, and its name
  // could still be found there.
  ASSERT_EQ(qtr_test::wait_child(gone), 0);
  const ToolRun r = run_tool({"export"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Looking up a pid that the export did not name yields an empty string, which fails the
  // comparisons below.
  std::map<std::int64_t, std::string> names;
  const json doc = json::parse(r.out);
  for (const json& ev : doc["traceEvents"])
    if (ev["name"] == "process_name")
      names[ev["pid"].get<std::int64_t>()] = ev["args"]["name"].get<std::string>();
  // A living process by its name; one that has ended by its id.
  EXPECT_EQ(names[::getpid()], self + " (pid " + std::to_string(::getpid()) + ") on " + host);
  EXPECT_EQ(names[gone], "pid " + std::to_string(gone) + " on " + host);
}

}  // namespace
