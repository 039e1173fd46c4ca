// Runs the heapapp program in this test's private IPC namespace, built with
// the drop-in header and, unmodified, under the preloaded interposer, and
// checks what it prints (the word counts, and its own verdict on the trace of
// its heap calls) and the leak report of the trace it wrote.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "program.hpp"

namespace {

using json = nlohmann::json;

struct AppRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs `argv` with the environment of the test, less any QUILM_TRACE_MEMCALLS
// and LD_PRELOAD, plus `extra`; returns its status and standard output.
AppRun run(std::vector<std::string> argv, const std::vector<std::string>& extra) {
  AppRun r;
  const std::string program = argv[0];
  int fd = -1;
  const pid_t pid = qtr_test::start_program(
      std::move(argv),
      qtr_test::environment_without({"QUILM_TRACE_MEMCALLS=", "LD_PRELOAD="}, extra), fd);
  if (pid < 0) {
    ADD_FAILURE() << "could not run " << program;
    return r;
  }
  const std::string output = qtr_test::read_all(fd);
  if (::waitpid(pid, &r.status, 0) != pid) ADD_FAILURE() << "could not run " << program;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// Word i of the generated text is two syllables and occurs 60 - i times.
std::string word(int i) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vu"};
  return std::string(syllables[i % 8]) + syllables[i / 8];
}

void expect_counts(const AppRun& r) {
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "status " << r.status << "\n"
      << ::testing::PrintToString(r.lines);
  ASSERT_GE(r.lines.size(), 62U);
  EXPECT_EQ(r.lines[0], "words 1830");
  EXPECT_EQ(r.lines[1], "distinct 60");
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(r.lines[2 + static_cast<std::size_t>(i)], word(i) + " " + std::to_string(60 - i));
}

// "heap calls malloc M calloc C realloc R strdup S free F", then the verdict.
void expect_calls(const AppRun& r, const std::string& verdict) {
  ASSERT_EQ(r.lines.size(), 64U) << ::testing::PrintToString(r.lines);
  std::istringstream calls(r.lines[62]);
  std::string heap, word_calls, name;
  long count = 0, total = 0;
  calls >> heap >> word_calls;
  EXPECT_EQ(heap + " " + word_calls, "heap calls");
  for (const char* kind : {"malloc", "calloc", "realloc", "strdup", "free"}) {
    ASSERT_TRUE(calls >> name >> count);
    EXPECT_EQ(name, kind);
    EXPECT_GT(count, 0) << kind;
    total += count;
  }
  // One malloc and one free for each of the 1830 words, a strdup for each of
  // the 60 distinct ones, and more for the tables, the text and the leaks.
  EXPECT_GT(total, 2 * 1830 + 60);
  EXPECT_EQ(r.lines[63].rfind(verdict + ": " + std::to_string(total) + " calls in ", 0), 0U)
      << r.lines[63];
}

// The planted leaks of leak.c: the line of each call site, found in the
// source, with the blocks and bytes it leaves.
struct Leak {
  int line;
  std::uint64_t blocks;
  std::int64_t bytes;
};

std::vector<Leak> planted_leaks() {
  std::ifstream in(HEAPAPP_LEAK_SOURCE);
  const std::vector<std::pair<std::string, Leak>> sites{{"malloc(100)", {0, 3, 300}},
                                                        {"strdup(\"left behind\")", {0, 1, 12}},
                                                        {"malloc(64)", {0, 1, 64}}};
  std::vector<Leak> leaks;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    for (const auto& [call, leak] : sites)
      if (line.find(call) != std::string::npos) leaks.push_back({n, leak.blocks, leak.bytes});
  }
  EXPECT_EQ(leaks.size(), sites.size()) << "the planted call sites in " << HEAPAPP_LEAK_SOURCE;
  return leaks;
}

struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/qtr-heapapp-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

json leak_report(const std::string& trace) {
  const AppRun r = run({QTR_TOOL_PATH, "memcalls", "report", "--input", trace, "--json"}, {});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.lines.size(), 1U);
  return r.lines.empty() ? json::object() : json::parse(r.lines[0], nullptr, false);
}

void expect_no_bad_frees(const json& report, const std::string& own_file) {
  EXPECT_TRUE(report["double_frees"].empty()) << report["double_frees"].dump();
  for (const json& f : report["unknown_frees"])
    EXPECT_NE(f["file"].get<std::string>(), own_file) << f.dump();
}

// ---- the drop-in header ------------------------------------------------------------

TEST(HeapAppDropIn, EveryHeapCallIsTracedWhereItWasMadeAndTheLeaksAreReported) {
  TempFile trace;
  const AppRun r =
      run({HEAPAPP_PATH, "--traced"}, {"QUILM_TRACE_MEMCALLS=1", "HEAPAPP_TRACE=" + trace.path});
  expect_counts(r);
  expect_calls(r, "heap trace verified");
  if (std::string(QTR_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
#if defined(QTR_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator spreads blocks over regions 4 GiB apart, whose "
                  "addresses the messages cannot tell apart (they show the low 32 bits)";
#endif

  const json report = leak_report(trace.path);
  ASSERT_TRUE(report.is_object());
  std::map<std::int64_t, const json*> by_line;
  for (const json& s : report["live"]["sites"]) {
    EXPECT_EQ(s["file"].get<std::string>(), HEAPAPP_LEAK_SOURCE) << s.dump();
    by_line[s["line"].get<std::int64_t>()] = &s;
  }
  const std::vector<Leak> leaks = planted_leaks();
  EXPECT_EQ(by_line.size(), leaks.size()) << report["live"].dump();
  for (const Leak& leak : leaks) {
    ASSERT_TRUE(by_line.count(leak.line)) << "leak.c:" << leak.line << " not reported";
    EXPECT_EQ((*by_line[leak.line])["blocks"], leak.blocks);
    EXPECT_EQ((*by_line[leak.line])["bytes"], leak.bytes);
  }
  EXPECT_EQ(report["live"]["blocks"], 5);
  EXPECT_EQ(report["live"]["bytes"], 376);
  EXPECT_EQ(report["failed_reallocs"], 1);
  expect_no_bad_frees(report, HEAPAPP_LEAK_SOURCE);
  EXPECT_TRUE(report["unknown_frees"].empty()) << report["unknown_frees"].dump();
}

TEST(HeapAppDropIn, RunsUntracedWhenHeapTracingIsNotAskedFor) {
  const AppRun r = run({HEAPAPP_PATH, "--untraced"}, {});
  expect_counts(r);
  expect_calls(r, "heap trace silent");
}

// The drop-in free and realloc, which the compiler checks as the C library's,
// trace each call at its own line, leave the calls through pointers to the C
// library, and keep heap tracing off silent.  Untraced first: the switch, once
// on, stays on in the region.
TEST(HeapAppDropIn, ReleasesAreTracedAtTheirLinesAndPointersStayUntraced) {
  for (const bool traced : {false, true}) {
    std::vector<std::string> env;
    if (traced) env.push_back("QUILM_TRACE_MEMCALLS=1");
    const AppRun r = run({HEAP_RELEASE_PROBE_PATH, traced ? "--traced" : "--untraced"}, env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "traced " << traced << ", status " << r.status << "\n"
        << ::testing::PrintToString(r.lines);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "release probe ok") << ::testing::PrintToString(r.lines);
  }
}

// Heap calls inside the arguments of heap calls (free(pop()) with a pop that
// frees, a realloc whose size comes from a strdup and a free, frees through
// the traced hooks inside a free's argument): the probe counts the calls it
// makes at each line and finds exactly as many in its trace, and the leak
// report of that trace finds nothing live and no free of an unknown block.
TEST(HeapAppDropIn, NestedHeapCallsAreEachTracedOnce) {
  for (const char* probe : {HEAP_NESTED_PROBE_PATH, HEAP_NESTED_PROBE_INLINE_PATH}) {
    SCOPED_TRACE(probe);
    TempFile trace;
    const AppRun r = run({probe}, {"QUILM_TRACE_MEMCALLS=1", "NESTED_TRACE=" + trace.path});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "status " << r.status << "\n"
        << ::testing::PrintToString(r.lines);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "nested probe ok") << ::testing::PrintToString(r.lines);
    if (std::string(QTR_TOOL_PATH).empty()) continue;
#if !defined(QTR_SANITIZED)
    const json report = leak_report(trace.path);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["live"]["blocks"], 0) << report["live"].dump();
    EXPECT_TRUE(report["unknown_frees"].empty()) << report["unknown_frees"].dump();
    EXPECT_TRUE(report["double_frees"].empty()) << report["double_frees"].dump();
#endif
  }
}

// The first heap call of the process arms it from the environment while four
// threads make heap calls and a fifth forks: the probe stops the arming
// before and after the region is published, lets the threads come to rest
// in it, and counts every call of every thread (100,000 each) and of all 20
// children (100,000 each; made at the two stops and after) in its trace.
TEST(HeapAppDropIn, ArmingFromTheEnvironmentLosesNoCallOfOtherThreadsOrChildren) {
#if defined(__SANITIZE_ADDRESS__)
  // A child forked while other threads are inside AddressSanitizer's
  // allocator can inherit its lock held and hang in its first heap call.
  GTEST_SKIP() << "children forked amid heap calls can hang in AddressSanitizer's allocator";
#endif
  // A sanitizer, or coverage's atomic counters that every thread's heap call
  // updates, makes each call several times slower.
#if defined(QTR_SANITIZED)
  const bool slow_calls = true;
#else
  const bool slow_calls = qtr_test::counts_coverage();
#endif
  const char* const calls = slow_calls ? "20000" : "100000";
  const AppRun r = run({HEAP_ARMING_PROBE_PATH, calls, "20", calls}, {"QUILM_TRACE_MEMCALLS=1"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "status " << r.status << "\n"
      << ::testing::PrintToString(r.lines);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "arming probe ok") << ::testing::PrintToString(r.lines);
}

// A drop-in program started without QUILM_TRACE_MEMCALLS that makes no trace
// call never attaches the region: `quavtrac memcalls on`, run while it runs,
// switches the host on and still never reaches it.
TEST(HeapAppDropIn, AProgramStartedWithoutTheVariableCannotBeSwitchedOn) {
  if (std::string(QTR_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
  int to_probe[2], from_probe[2];
  ASSERT_EQ(::pipe(to_probe), 0);
  ASSERT_EQ(::pipe(from_probe), 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_probe[0], STDIN_FILENO);
    ::dup2(from_probe[1], STDOUT_FILENO);
    for (int fd : {to_probe[0], to_probe[1], from_probe[0], from_probe[1]}) ::close(fd);
    ::unsetenv("QUILM_TRACE_MEMCALLS");
    ::execl(HEAP_UNATTACHED_PROBE_PATH, HEAP_UNATTACHED_PROBE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(to_probe[0]);
  ::close(from_probe[1]);
  FILE* from = ::fdopen(from_probe[0], "r");
  ASSERT_NE(from, nullptr);
  char line[256] = "";
  ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
  EXPECT_STREQ(line, "ready\n");

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{QTR_TOOL_PATH, "follow", "--create", "--once"},
        std::vector<std::string>{QTR_TOOL_PATH, "memcalls", "on"}}) {
    const AppRun r = run(command, {});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << command[1];
  }
  EXPECT_EQ(::write(to_probe[1], "go\n", 3), 3);
  ::close(to_probe[1]);
  ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
  std::fclose(from);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Not attached at its heap calls, none of them traced; the switch was on.
  EXPECT_STREQ(line, "attached 0 heap messages 0 switch 1\n");
}

// The drop-in calls keep _FORTIFY_SOURCE's check of a block they return, with
// heap tracing off and on.
TEST(HeapAppDropIn, FortifyStillCatchesAnOverflowOfABlock) {
#if !defined(QTR_FORTIFIED)
  GTEST_SKIP() << "_FORTIFY_SOURCE needs an optimised build";
#endif
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"QUILM_TRACE_MEMCALLS=1"}}) {
    const AppRun r = run({HEAP_OVERFLOW_PATH}, env);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT)
        << "status " << r.status << ", printed " << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(r.lines.empty()) << "the copy was not stopped";
  }
}

// ---- the interposer --------------------------------------------------------------------

class HeapAppInterposer : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(QTR_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator cannot run under a preloaded one";
#endif
  }
};

TEST_F(HeapAppInterposer, EveryHeapCallOfTheUnmodifiedProgramIsTracedAndTheLeaksAreReported) {
  TempFile trace;
  const AppRun r = run(
      {HEAPAPP_PLAIN_PATH, "--traced"},
      {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_TRACE_MEMCALLS=", "HEAPAPP_TRACE=" + trace.path});
  expect_counts(r);
  expect_calls(r, "heap trace verified");
  if (std::string(QTR_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";

  const json report = leak_report(trace.path);
  ASSERT_TRUE(report.is_object());
  // The program's own sites name its object; the C library's allocations for
  // it (stdio buffers) are live too, under the library's name.
  char* resolved = ::realpath(HEAPAPP_PLAIN_PATH, nullptr);
  const std::string own = resolved != nullptr ? resolved : HEAPAPP_PLAIN_PATH;
  std::free(resolved);
  std::vector<const json*> own_sites;
  for (const json& s : report["live"]["sites"])
    if (s["file"].get<std::string>() == own) own_sites.push_back(&s);
  const std::vector<Leak> leaks = planted_leaks();
  ASSERT_EQ(own_sites.size(), leaks.size()) << report["live"].dump();
  const bool resolve = qtr_test::have_addr2line();
  for (const Leak& leak : leaks) {
    bool found = false;
    for (const json* s : own_sites) {
      if ((*s)["blocks"] != leak.blocks || (*s)["bytes"] != leak.bytes) continue;
      found = true;
      if (resolve) {
        EXPECT_EQ(qtr_test::addr2line(own, (*s)["line"].get<std::uint64_t>()),
                  std::string(HEAPAPP_LEAK_SOURCE) + ":" + std::to_string(leak.line));
      }
    }
    EXPECT_TRUE(found) << "no site with " << leak.blocks << " blocks of " << leak.bytes << " bytes";
  }
  EXPECT_EQ(report["failed_reallocs"], 1);
  expect_no_bad_frees(report, own);
}

TEST_F(HeapAppInterposer, RunsUntracedWhenHeapTracingIsNotAskedFor) {
  const AppRun r = run({HEAPAPP_PLAIN_PATH, "--untraced"}, {"LD_PRELOAD=" HEAP_PRELOAD_PATH});
  expect_counts(r);
  expect_calls(r, "heap trace silent");
}

// Threads, fork, the aligned allocations passed through, strdup: the probe
// checks its own trace and says "probe ok".
TEST_F(HeapAppInterposer, ThreadsForkAndAlignedAllocationsAreSafe) {
  const AppRun r =
      run({HEAP_PROBE_PATH}, {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_TRACE_MEMCALLS=1"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "status " << r.status << "\n"
      << ::testing::PrintToString(r.lines);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "probe ok") << ::testing::PrintToString(r.lines);
}

}  // namespace
