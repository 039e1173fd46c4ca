// The private buffer after the process is gone: read out of a core file
// (quavtrac core) and out of the file that kept it (QUILM_TRACE_PRIVATE_DIR,
// quavtrac private).
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "fetched_lines.hpp"
#include "harness.hpp"
#include "private_file.hpp"
#include "private_names.hpp"
#include "scratch_dir.hpp"

#ifndef PM_APP
#error "PM_APP must name the test program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tooltest;
using quavtrac::byte_t;

// Runs the command-line tool on what traced processes leave behind and compares its output with
// entries known in advance. The crash and burst tests start pm_app as a separate program, while
// the fork, thread and refusal tests trace from this process or its children. Tests that want a
// ring file set QUILM_TRACE_PRIVATE_DIR before they trace, and find the file again by its name
// prefix or by pid and start time. The damage tests alter copies of a ring file, or build a small
// ELF core around a copy of this process's own ring.
constexpr const char* kFallback = "Trace: the private buffer stays in process memory";

// A scratch directory "/tmp/qtr-pm-XXXXXX", removed with the test.
struct TempDir : qtr_test::ScratchDir {
  TempDir() : ScratchDir("pm") {}
};

// Directory order is unspecified, so the paths are sorted before callers compare whole vectors.
// The prefix keeps out other files that tests place in the same directory, such as "victim" and
// "case.ring".
std::vector<std::string> ring_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("quavtrac-")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits for the byte `c` on `fd` for up to `timeout_ms`.
bool wait_byte(int fd, char c, int timeout_ms) {
  // The deadline is fixed once, so other bytes arriving on the descriptor do not lengthen the
  // wait. They are read and dropped.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char got = 0;
    // End of file returns 0 here and ends the wait at once, for example when the writing program
    // died before it sent its byte.
    if (::read(fd, &got, 1) != 1) return false;
    if (got == c) return true;
  }
}

std::vector<std::string> texts_of(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& j : lines) out.push_back(j.at("text").get<std::string>());
  return out;
}

// ---- a crash, its core and its file ---------------------------------------------------

struct Crash {
  // The process the core belongs to. If the kernel wrote no core and gcore takes over, this is
  // replaced by the pid of the second run.
  pid_t pid = -1;
  std::string core;  // empty when no core could be written
  // Each return of crash_and_dump has set either this or core, never both, so a caller can test
  // this one first.
  std::string skip_why;
};

// Crashes `app` with SIGSEGV and gets its core: from the kernel when the core
// pattern writes a file in the working directory, else from gcore, which
// attaches to the program held in its SIGSEGV handler.
Crash crash_and_dump(const std::string& app, const std::vector<std::string>& env,
                     const std::string& work, const std::string& flags = "") {
  Crash c;
  std::ifstream pattern_in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_in, pattern);
  const bool kernel_writes_here =
      !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
  if (kernel_writes_here) {
    c.pid = exec_program(app, {app, "crash", work, "0", flags}, -1, -1, env);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    for (const auto& e : fs::directory_iterator(work))
      if (e.is_regular_file() && e.path().filename().string().starts_with("core"))
        c.core = e.path().string();
    if (!c.core.empty()) return c;
  }
  if (!fs::exists("/usr/bin/gcore")) {
    c.skip_why = "core pattern \"" + pattern + "\" writes no core here and gcore is not installed";
    return c;
  }
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  c.pid = exec_program(app, {app, "crash", work, "1", flags}, p[1], -1, env);
  ::close(p[1]);
  const bool held = wait_byte(p[0], 'S', 30000);
  ::close(p[0]);
  EXPECT_TRUE(held) << "the program did not reach its SIGSEGV handler";
  const std::string out = work + "/gcore";
  const int devnull = ::open("/dev/null", O_WRONLY);
  const pid_t g = exec_program("/usr/bin/gcore",
                               {"/usr/bin/gcore", "-o", out, std::to_string(c.pid)}, devnull, -1);
  ::close(devnull);
  const int code = wait_exit(g, 180);
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  const std::string file = out + "." + std::to_string(c.pid);
  if (code != 0 || !fs::exists(file)) {
    c.skip_why = "gcore could not write a core (exit " + std::to_string(code) + ")";
    return c;
  }
  c.core = file;
  return c;
}

// The 201 entries the crashing program traced: classes T, F, D, L in turn
// with seq 0 to 199, then its last words; all by one thread, the main one
// unless `second_thread`, and named after the program.
void expect_crash_entries(const std::vector<json>& lines, pid_t pid, const std::string& program,
                          bool second_thread) {
  ASSERT_EQ(lines.size(), 201u);
  std::map<std::string, int> per_class;
  const int tid = lines[0].at("tid").get<int>();
  EXPECT_EQ(tid != pid, second_thread) << "tid " << tid;
  for (std::size_t i = 0; i < 200; ++i) {
    const json& j = lines[i];
    EXPECT_EQ(j.at("pid").get<int>(), pid);
    EXPECT_EQ(j.at("tid").get<int>(), tid);
    EXPECT_EQ(j.at("process"), program);
    EXPECT_EQ(j.at("ring"), "private");
    EXPECT_EQ(j.at("text").get<std::string>().substr(9), "seq=" + std::to_string(i));
    EXPECT_EQ(j.at("class").get<std::string>(), std::string(1, "TFDL"[i % 4]));
    ++per_class[j.at("class").get<std::string>()];
  }
  EXPECT_EQ(per_class, (std::map<std::string, int>{{"T", 50}, {"F", 50}, {"D", 50}, {"L", 50}}));
  EXPECT_EQ(lines.back().at("text"), "PMAPP  F:last words");
}

struct Build {
  const char* name;
  const char* app;
  const char* symbols;  // the object that holds the private buffer's symbol
  bool in_file;         // the private buffer kept in a file as well
  const char* flags;    // of pm_app crash: "t" crashes in a second thread
};
// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

class CrashTest : public ::testing::TestWithParam<Build> {};

TEST_P(CrashTest, LastEntriesComeBackFromTheCoreAndTheFile) {
  const Build b = GetParam();
  TempDir work, priv;
  std::vector<std::string> env;
  if (b.in_file) env.push_back("QUILM_TRACE_PRIVATE_DIR=" + priv.path.string());
  const Crash c = crash_and_dump(b.app, env, work.path, b.flags);
  if (!c.skip_why.empty()) GTEST_SKIP() << c.skip_why;
  ASSERT_FALSE(c.core.empty());

  const ToolRun jsonl = run_tool({"core", c.core, "--format", "jsonl"});
  ASSERT_EQ(jsonl.code, 0) << jsonl.err;
  const std::string program = fs::path(b.app).filename().string().substr(0, 15);
  const bool second_thread = std::strchr(b.flags, 't') != nullptr;
  expect_crash_entries(json_lines(jsonl.out), c.pid, program, second_thread);
  // The process, not the thread that crashed, though the core lists that first.
  EXPECT_NE(jsonl.err.find("core of process " + std::to_string(c.pid) + " "), std::string::npos)
      << jsonl.err;

  // A core piped in, as from coredumpctl dump.
  const ToolRun piped = run_with_input({"core", "-", "--format", "jsonl"}, c.core);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, jsonl.out);

  // The symbols of the library's shared object place it, and so does the
  // program, as a debugger's user names it, whether the buffer lives in it
  // or in the shared object it loads.
  for (const char* object : {b.symbols, b.app}) {
    SCOPED_TRACE(object);
    const ToolRun by_symbol = run_tool({"core", c.core, "--exe", object, "--format", "jsonl"});
    ASSERT_EQ(by_symbol.code, 0) << by_symbol.err;
    EXPECT_EQ(by_symbol.out, jsonl.out);
  }

  char head[40];
  const int tid = json_lines(jsonl.out).back().at("tid").get<int>();
  std::snprintf(head, sizeof head, " %08X:%08X PMAPP  F:last words\n", static_cast<unsigned>(c.pid),
                static_cast<unsigned>(tid));
  const ToolRun text = run_tool({"core", c.core, "--class", "F", "--last", "1"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(count_lines(text.out, "PMAPP"), 1u);
  EXPECT_TRUE(text.out.ends_with(head)) << text.out;

  const ToolRun chrome = run_tool({"core", c.core, "--format", "chrome", "--class", "D"});
  ASSERT_EQ(chrome.code, 0) << chrome.err;
  const json events = json::parse(chrome.out);
  std::size_t d = 0;
  for (const json& ev : events.at("traceEvents"))
    if (ev.at("ph") == "i") {
      EXPECT_EQ(ev.at("pid").get<int>(), c.pid);
      EXPECT_EQ(ev.at("cat"), "D");
      ++d;
    }
  EXPECT_EQ(d, 50u);

  if (b.in_file) {
    const std::vector<std::string> files = ring_files(priv.path);
    ASSERT_EQ(files.size(), 1u);
    const ToolRun shown = run_tool(
        {"private", "--dir", priv.path, "show", std::to_string(c.pid), "--format", "jsonl"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, jsonl.out);
    const ToolRun list = run_tool({"private", "--dir", priv.path, "list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const std::vector<json> rows = json_lines(list.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("pid").get<int>(), c.pid);
    EXPECT_EQ(rows[0].at("alive"), false);
    EXPECT_EQ(rows[0].at("entries"), 201);
    EXPECT_EQ(rows[0].at("program"), fs::path(b.app).filename().string().substr(0, 15));
    EXPECT_EQ(rows[0].at("newest_ts_us"), json_lines(jsonl.out).back().at("ts_us"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, CrashTest,
    ::testing::Values(Build{"SharedObjectAndFile", PM_APP, PM_LIBRARY, true, ""},
                      Build{"StaticInMemory", PM_APP_STATIC, PM_APP_STATIC, false, ""},
                      Build{"SecondThreadCrashes", PM_APP, PM_LIBRARY, false, "t"}),
    [](const ::testing::TestParamInfo<Build>& i) { return std::string(i.param.name); });

// A core that leaves out the file that kept the private buffer (the default
// coredump_filter) names the file, and the file has the entries.
TEST(CoreFile, ABufferKeptInAFileIsNamedFromTheFileNote) {
  TempDir work, priv;
  const Crash c =
      crash_and_dump(PM_APP, {"QUILM_TRACE_PRIVATE_DIR=" + priv.path.string()}, work.path, "f");
  if (!c.skip_why.empty()) GTEST_SKIP() << c.skip_why;
  ASSERT_FALSE(c.core.empty());
  const std::vector<std::string> files = ring_files(priv.path);
  ASSERT_EQ(files.size(), 1u);
  const ToolRun r = run_tool({"core", c.core});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string offer = "quavtrac private show " + files[0];
  EXPECT_NE(r.err.find(offer), std::string::npos) << r.err;
  const ToolRun shown = run_tool({"private", "show", files[0], "--format", "jsonl"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  expect_crash_entries(json_lines(shown.out), c.pid, "pm_app", false);
}

// ---- SIGKILL in the middle of a burst -------------------------------------------------

TEST(PrivateFile, SigkillLeavesEveryFinishedAppendInTheFile) {
  TempDir priv, work;
  const std::string counter = (work.path / "done").string();
  const pid_t pid = exec_program(PM_APP, {PM_APP, "burst", counter}, -1, -1,
                                 {"QUILM_TRACE_PRIVATE_DIR=" + priv.path.string()});
  // Far more entries than the ring holds, so it has wrapped many times.
  std::uint64_t done = 0;
  auto read_done = [&] {
    std::ifstream in(counter, std::ios::binary);
    in.read(reinterpret_cast<char*>(&done), sizeof done);
    return done;
  };
  ASSERT_TRUE(eventually([&] { return fs::exists(counter) && read_done() >= 30000; }, 60000));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  read_done();

  const ToolRun shown =
      run_tool({"private", "--dir", priv.path, "show", std::to_string(pid), "--format", "jsonl"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.err, "");  // no repair: every entry in the ring is whole
  const std::vector<json> lines = json_lines(shown.out);
  ASSERT_GT(lines.size(), 3000u);
  // A run of consecutive calls whose newest is at least the last one known
  // to have returned before the signal.
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i].at("text");
    ASSERT_TRUE(text.starts_with("PMAPP  D:seq=")) << text;
    EXPECT_EQ(lines[i].at("pid").get<int>(), pid);
    const std::uint64_t seq = std::stoull(text.substr(13));
    if (i != 0) {
      ASSERT_EQ(seq, prev + 1) << "at line " << i;
    }
    prev = seq;
  }
  EXPECT_GE(prev + 1, done);
  EXPECT_LE(prev, done);  // at most the one call in flight

  const ToolRun list = run_tool({"private", "--dir", priv.path, "list"});
  EXPECT_EQ(count_lines(list.out, " dead "), 1u) << list.out;
  EXPECT_EQ(run_tool({"private", "--dir", priv.path, "clean", "--older-than", "1h"}).out, "");
  EXPECT_EQ(ring_files(priv.path).size(), 1u);  // written just now
  const ToolRun clean = run_tool({"private", "--dir", priv.path, "clean"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_TRUE(ring_files(priv.path).empty());
}

// ---- in this process ------------------------------------------------------------------

// The tool's JSON Lines of the private file of `pid` in `dir`.
std::vector<json> show_private(const std::string& dir, pid_t pid) {
  const ToolRun r =
      run_tool({"private", "--dir", dir, "show", std::to_string(pid), "--format", "jsonl"});
  // Not fatal, since GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(r.code, 0) << r.err;
  return json_lines(r.out);
}

TEST(PrivateFile, ForkChildGetsACopyOfItsOwnAndNeverWritesTheParents) {
  TempDir priv;
  ::setenv("QUILM_TRACE_PRIVATE_DIR", priv.path.c_str(), 1);
  for (int i = 0; i < 3; ++i) xtr_trace("PARENT T:before=%d", i);
  const std::string parent_file =
      (priv.path / private_file_name(::getpid(), start_time_of(::getpid()))).string();
  ASSERT_TRUE(fs::exists(parent_file));
  EXPECT_EQ(fs::status(parent_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    xtr_trace("CHILD  T:own");
    (void)!::write(up[1], "c", 1);
    wait_byte(down[0], 'g', 30000);
    std::exit(0);  // a normal exit: the child's file goes
  }
  ASSERT_TRUE(wait_byte(up[0], 'c', 30000));
  xtr_trace("PARENT T:after");

  const std::vector<std::string> before{"PARENT T:before=0", "PARENT T:before=1",
                                        "PARENT T:before=2"};
  std::vector<std::string> want_child = before;
  want_child.push_back("CHILD  T:own");
  const std::vector<json> in_child = show_private(priv.path, child);
  EXPECT_EQ(texts_of(in_child), want_child);
  if (in_child.size() == 4) {
    EXPECT_EQ(in_child[0].at("pid").get<int>(), ::getpid());
    EXPECT_EQ(in_child[3].at("pid").get<int>(), child);
  }
  std::vector<std::string> want_parent = before;
  want_parent.push_back("PARENT T:after");
  EXPECT_EQ(texts_of(show_private(priv.path, ::getpid())), want_parent);
  const std::vector<json> rows =
      json_lines(run_tool({"private", "--dir", priv.path, "list", "--json"}).out);
  ASSERT_EQ(rows.size(), 2u);
  for (const json& r : rows) {
    EXPECT_EQ(r.at("alive"), true);
    if (r.at("pid").get<int>() == child) {
      EXPECT_EQ(r.at("parent").get<int>(), ::getpid());
    }
  }

  // The files of running processes are never cleaned.
  EXPECT_EQ(run_tool({"private", "--dir", priv.path, "clean"}).out, "");
  EXPECT_EQ(ring_files(priv.path).size(), 2u);

  (void)!::write(down[1], "g", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ring_files(priv.path), std::vector<std::string>{parent_file});

  // A child that exits without tracing (as one that only calls exec) makes
  // no file and leaves the parent's alone.
  const pid_t quiet = ::fork();
  if (quiet == 0) std::exit(0);
  ::waitpid(quiet, nullptr, 0);
  EXPECT_EQ(ring_files(priv.path), std::vector<std::string>{parent_file});

  // A child made without the fork handlers (_Fork) finds the parent's
  // mapping all the same, and takes a file of its own.
  const pid_t bare = ::_Fork();
  if (bare == 0) {
    xtr_trace("BARE   T:own");
    ::_exit(0);
  }
  ASSERT_GT(bare, 0);
  ::waitpid(bare, nullptr, 0);
  const std::vector<json> in_bare = show_private(priv.path, bare);
  ASSERT_FALSE(in_bare.empty());
  EXPECT_EQ(in_bare.back().at("text"), "BARE   T:own");
  EXPECT_EQ(texts_of(show_private(priv.path, ::getpid())), want_parent);

  // xtr_fetch_pid reads the same ring as before.
  std::vector<char> buf(4096);
  unsigned status_code = 9;
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<unsigned>(buf.size()), &status_code), 0);
  const std::vector<std::string> fetched = qtr_test::fetched_texts(buf.data(), buf.size());
  EXPECT_EQ(fetched, want_parent);
}

// Compares the tool's reading of the file with a fetch in the same process. The writers are joined
// first, so that the ring holds still between the two readings.
TEST(PrivateFile, ThreadsFillAndWrapTheFileAsTheFetchSeesIt) {
  TempDir priv;
  ::setenv("QUILM_TRACE_PRIVATE_DIR", priv.path.c_str(), 1);
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;  // four times what the ring holds
  // In rounds, so that the newest entries, which the ring keeps, are of
  // every thread.
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &round] {
      for (int n = 0; n < kEach; ++n) {
        // Every thread arrives at n = 0, 100 and so on up to 2900, the same 30 times, so none is
        // left waiting. Between meetings no thread gets more than 100 entries ahead of another.
        if (n % 100 == 0) round.arrive_and_wait();
        xtr_trace("THREAD D:t=%d n=%d", t, n);
      }
    });
  for (std::thread& th : threads) th.join();

  std::vector<char> buf(2 * XTR_PRIVATE_BUFFER_SIZE);
  unsigned status_code = 9;
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<unsigned>(buf.size()), &status_code), 0);
  std::string fetched;
  for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1)
    fetched += std::string(p) + "\n";

  const ToolRun text =
      run_tool({"private", "--dir", priv.path, "show", std::to_string(::getpid())});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, fetched);

  // Each thread's entries are its newest ones, consecutive, ending at its last.
  std::map<int, std::vector<int>> per_thread;
  std::set<int> tids;
  for (const json& j : show_private(priv.path, ::getpid())) {
    int t = 0, n = 0;
    // A result of 2 means that both numbers were read, which a cut or mixed-up text would prevent.
    ASSERT_EQ(std::sscanf(j.at("text").get<std::string>().c_str(), "THREAD D:t=%d n=%d", &t, &n),
              2);
    per_thread[t].push_back(n);
    tids.insert(j.at("tid").get<int>());
  }
  EXPECT_EQ(tids.size(), static_cast<std::size_t>(kThreads));
  std::size_t total = 0;
  for (const auto& [t, ns] : per_thread) {
    ASSERT_FALSE(ns.empty());
    EXPECT_EQ(ns.back(), kEach - 1);
    // A step other than 1 would mean that an entry was lost, repeated or placed out of order among
    // those kept.
    for (std::size_t i = 1; i < ns.size(); ++i) ASSERT_EQ(ns[i], ns[i - 1] + 1);
    total += ns.size();
  }
  // All calls together make 12000 entries; fewer in the file means that older ones were
  // overwritten.
  EXPECT_LT(total, static_cast<std::size_t>(kThreads * kEach));  // it wrapped
}

// ---- when the file cannot be made -----------------------------------------------------

struct Refusal {
  // Names the running case in the output of a failed check.
  const char* name;
  // Prepares `dir` for the process about to arm (pid, start time); returns
  // the directory to name in QUILM_TRACE_PRIVATE_DIR.
  std::string (*prepare)(const std::string& dir, const std::string& own_name);
  bool unprivileged;  // arm as user nobody
};

// Serves as user and as group id, both for the process that gives up its rights and for the
// planted file.
constexpr uid_t kNobody = 65534;

const Refusal kRefusals[] = {
    {"missing directory", [](const std::string& d, const std::string&) { return d + "/absent"; },
     false},
    {"world-writable, not sticky",
     [](const std::string& d, const std::string&) {
       ::chmod(d.c_str(), 0777);
       return d;
     },
     false},
    {"unwritable directory",
     [](const std::string& d, const std::string&) {
       ::chmod(d.c_str(), 0755);
       return d;
     },
     true},
    // A link or another user's file in the file's place gives way to a
    // tagged name (tests/tool/private_owner_test.cpp).
};

TEST(PrivateFile, FallsBackToProcessMemoryWithOneMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the cases change owners and users: run as root";
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    TempDir base;
    const std::string victim = (base.path / "victim").string();
    std::ofstream(victim) << "untouched";
    const qtr_test::ChildResult res = qtr_test::run_child([&] {
      const std::string dir =
          r.prepare(base.path, private_file_name(::getpid(), start_time_of(::getpid())));
      ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.c_str(), 1);
      if (r.unprivileged) {
        ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
        ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
      }
      xtr_trace("FALL   D:still traced");
      std::fflush(stdout);
      char buf[1024] = {};
      unsigned st = 9;
      ASSERT_EQ(xtr_fetch_pid(buf, sizeof buf, &st), 0);
      EXPECT_STREQ(buf + qtr_test::kFetchedHead, "FALL   D:still traced");
    });
    EXPECT_EQ(res.exit_code, 0) << res.output;
    EXPECT_EQ(count_lines(res.output, kFallback), 1u) << res.output;
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "untouched");
    for (const std::string& f : ring_files(base.path)) {
      struct stat st {};
      ASSERT_EQ(::lstat(f.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode) || st.st_uid == kNobody) << f << " was made";
    }
  }
}

TEST(PrivateFile, NothingChangesWithoutTheVariable) {
  ::unsetenv("QUILM_TRACE_PRIVATE_DIR");
  const qtr_test::ChildResult res = qtr_test::run_child([] {
    xtr_trace("PLAIN  D:in memory");
    std::fflush(stdout);
    // The kernel lists each mapped file by path here, so a ring kept in a file would show its
    // ".ring" name.
    std::ifstream maps("/proc/self/maps");
    const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(".ring"), std::string::npos);
  });
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.output.find("Trace: "), std::string::npos) << res.output;
}

// ---- damage ---------------------------------------------------------------------------

// A private file of a process that traced `count` entries and was then gone.
std::string make_private_file(const std::string& dir, int count) {
  const qtr_test::ChildResult res = qtr_test::run_child([&] {
    ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.c_str(), 1);
    for (int i = 0; i < count; ++i) xtr_trace("DAMAGE D:n=%d", i);
  });
  EXPECT_EQ(res.exit_code, 0) << res.output;
  const std::vector<std::string> files = ring_files(dir);
  // The caller needs a file that outlasts the child, and this confirms that exactly one was left.
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? std::string() : files.front();
}

// Overwrites n bytes in place and leaves the length and the rest of the file as they were. The
// fatal checks return from this function only, not from the test that called it.
void patch(const std::string& path, std::size_t offset, const void* bytes, std::size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
}

TEST(PrivateFile, ADamagedFileIsReadSafely) {
  TempDir priv;
  const std::string sound = make_private_file(priv.path, 100);
  ASSERT_FALSE(sound.empty());
  // Every entry is "DAMAGE D:n=<i>": 12 or 13 characters, 60 or 61 bytes.
  const std::uint32_t third = 10 * 60 + 2 * 61;  // where the 13th entry starts
  struct Case {
    const char* name;
    void (*damage)(const std::string& path, std::uint32_t third);
    int code;
    std::size_t entries;
    const char* report;
  };
  const Case cases[] = {
      {"end past the ring",
       [](const std::string& p, std::uint32_t) {
         const std::uint32_t e = 0xFFFFFFF0;
         patch(p, 24, &e, 4);
       },
       0, 0, "Invalid *puEnd"},
      {"an entry reaching past the ring",
       [](const std::string& p, std::uint32_t at) {
         const std::uint16_t len = 0xFFF0;
         patch(p, XTR_BUF_DATA_OFFSET + at, &len, 2);
       },
       0, 12, "Invalid p->length"},
      {"a foreign head",
       [](const std::string& p, std::uint32_t) { patch(p, 0, "NOT A TRACE RING", 16); }, 0, 100,
       "head of the private buffer is damaged"},
      {"cut short", [](const std::string& p, std::uint32_t) { fs::resize_file(p, 1000); }, 4, 0,
       "too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = (priv.path / "case.ring").string();
    fs::copy_file(sound, copy, fs::copy_options::overwrite_existing);
    c.damage(copy, third);
    const ToolRun r = run_tool({"private", "show", copy, "--format", "jsonl"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), c.entries);
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

// A core file made here: an ELF header, the notes if given, and one PT_LOAD
// segment per ring.
std::string synthetic_core(const std::string& dir,
                           const std::vector<std::pair<std::uint64_t, std::vector<byte_t>>>& segs,
                           const std::string& notes = {}) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  const std::size_t phnum = segs.size() + (notes.empty() ? 0 : 1);
  eh.e_phnum = static_cast<Elf64_Half>(phnum);
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  std::uint64_t offset = sizeof eh + phnum * sizeof(Elf64_Phdr);
  if (!notes.empty()) {
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = offset;
    ph.p_filesz = notes.size();
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    offset += notes.size();
  }
  for (const auto& [vaddr, bytes] : segs) {
    Elf64_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = offset;
    ph.p_vaddr = vaddr;
    ph.p_filesz = ph.p_memsz = bytes.size();
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    offset += bytes.size();
  }
  out += notes;
  for (const auto& s : segs)
    out.append(reinterpret_cast<const char*>(s.second.data()), s.second.size());
  const std::string path = dir + "/synthetic.core";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

TEST(CoreFile, SeveralCandidatesAreReportedAndDamageIsRefused) {
  for (int i = 0; i < 20; ++i) xtr_trace("SYNTH  T:n=%d", i);
  std::vector<byte_t> ring(quavtrac::xtr_hdrP, quavtrac::xtr_hdrP + quavtrac::kPrivateRingBytes);
  std::vector<byte_t> other = ring;
  quavtrac::buf::Begin::set(other.data(), quavtrac::buf::End::get(other.data()));  // empty
  TempDir dir;

  const std::string two = synthetic_core(dir.path, {{0x10000, ring}, {0x800000, other}});
  const ToolRun ambiguous = run_tool({"core", two});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_NE(ambiguous.err.find("2 private buffers"), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("0x10000"), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("0x800000"), std::string::npos) << ambiguous.err;
  const ToolRun chosen = run_tool({"core", two, "--at", "0x10000", "--format", "jsonl"});
  EXPECT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(json_lines(chosen.out).size(), 20u);
  EXPECT_EQ(run_tool({"core", two, "--at", "0x800000"}).out, "");

  struct Case {
    const char* name;
    std::size_t keep;     // bytes of the core kept
    std::size_t offset;   // then this byte ...
    unsigned char value;  // ... set to this
    int code;
    const char* message;
  };
  const std::string one = synthetic_core(dir.path, {{0x10000, ring}});
  std::ifstream in(one, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Case cases[] = {
      {"truncated in the ring", whole.size() / 2, 0, ELFMAG0, 1, "truncated"},
      {"not ELF", whole.size(), 1, 'X', 4, "not an ELF file"},
      {"not a core", whole.size(), offsetof(Elf64_Ehdr, e_type), ET_EXEC, 4, "not a core"},
      {"program headers past the end", whole.size(), offsetof(Elf64_Ehdr, e_phoff) + 3, 0x7F, 4,
       "outside the file"},
      {"a ring size that is not the private buffer's", whole.size(),
       sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 16, 0x01, 1, "no private buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole.substr(0, c.keep);
    bytes[c.offset] = static_cast<char>(c.value);
    const std::string path = (dir.path / "damaged.core").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const ToolRun r = run_tool({"core", path});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A mapped-files note naming one object at offset 0, as the kernel writes it.
std::string file_note(const std::string& path) {
  std::string desc;
  const auto u64 = [&desc](std::uint64_t v) {
    desc.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  u64(1);     // count
  u64(4096);  // page size
  u64(0x400000);
  u64(0x401000);
  u64(0);  // page offset
  desc += path + '\0';
  while (desc.size() % 4 != 0) desc += '\0';
  std::string note;
  const auto u32 = [&note](std::uint32_t v) {
    note.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  u32(5);  // "CORE" and its NUL
  u32(static_cast<std::uint32_t>(desc.size()));
  u32(NT_FILE);
  note.append("CORE\0\0\0\0", 8);
  return note + desc;
}

// A core names any path as a mapped object; looking for the buffer's symbol
// there never opens a FIFO (or a device) for reading: inotify sees no open.
TEST(CoreFile, AFifoNamedAsAMappedObjectIsNeverOpened) {
  for (int i = 0; i < 3; ++i) xtr_trace("SYNTH  T:n=%d", i);
  std::vector<byte_t> ring(quavtrac::xtr_hdrP, quavtrac::xtr_hdrP + quavtrac::kPrivateRingBytes);
  std::vector<byte_t> other = ring;
  quavtrac::buf::Begin::set(other.data(), quavtrac::buf::End::get(other.data()));
  TempDir dir;
  const std::string fifo = (dir.path / "mapped.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);

  // Two candidates: the tool asks the mapped objects' symbols to choose.
  const std::string core =
      synthetic_core(dir.path, {{0x10000, ring}, {0x800000, other}}, file_note(fifo));
  const ToolRun r = run_tool({"core", core});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("2 private buffers"), std::string::npos) << r.err;
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the tool opened the FIFO";
  EXPECT_EQ(errno, EAGAIN);
  // The watch works: an open for reading is seen.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::close(reader);
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

}  // namespace
