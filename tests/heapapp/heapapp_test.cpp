// Runs the heapapp program in this test's private IPC namespace and checks
// what it prints: the word counts, and its own verdict on the trace of its
// heap calls.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct AppRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs heapapp with `arg`, QUILM_TRACE_MEMCALLS present in its environment
// only when `memcalls` is set.
AppRun run_heapapp(const char* arg, bool memcalls) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QUILM_TRACE_MEMCALLS=", 21) != 0) env.emplace_back(*e);
  if (memcalls) env.emplace_back("QUILM_TRACE_MEMCALLS=1");
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = HEAPAPP_PATH;
  std::string argument = arg;
  char* argv[] = {path.data(), argument.data(), nullptr};

  AppRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    output.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (pid < 0 || ::waitpid(pid, &run.status, 0) != pid) ADD_FAILURE() << "could not run heapapp";
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// Word i of the generated text is two syllables and occurs 60 - i times.
std::string word(int i) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vu"};
  return std::string(syllables[i % 8]) + syllables[i / 8];
}

void expect_counts(const AppRun& run) {
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << "\n" << ::testing::PrintToString(run.lines);
  ASSERT_GE(run.lines.size(), 62U);
  EXPECT_EQ(run.lines[0], "words 1830");
  EXPECT_EQ(run.lines[1], "distinct 60");
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(run.lines[2 + static_cast<std::size_t>(i)], word(i) + " " + std::to_string(60 - i));
}

// "heap calls malloc M calloc C realloc R strdup S free F", then the verdict.
void expect_calls(const AppRun& run, const std::string& verdict) {
  ASSERT_EQ(run.lines.size(), 64U) << ::testing::PrintToString(run.lines);
  std::istringstream calls(run.lines[62]);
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
  // the 60 distinct ones, and more for the tables and the text.
  EXPECT_GT(total, 2 * 1830 + 60);
  EXPECT_EQ(run.lines[63].rfind(verdict + ": " + std::to_string(total) + " calls in ", 0), 0U)
      << run.lines[63];
}

TEST(HeapApp, EveryHeapCallIsTracedWhereItWasMade) {
  const AppRun run = run_heapapp("--traced", true);
  expect_counts(run);
  expect_calls(run, "heap trace verified");
}

TEST(HeapApp, RunsUntracedWhenTheSwitchIsOff) {
  const AppRun run = run_heapapp("--untraced", false);
  expect_counts(run);
  expect_calls(run, "heap trace silent");
}

}  // namespace
