// `private show` of a running process, which appends to its file under a
// lock of its own that the tool cannot take: the tool reads the file between
// two reads of its append count.
//
// - A writer stopped in the middle of an append (its count odd for good):
//   show rereads a bounded number of times, says so, and shows every entry
//   appended before; killed there with SIGKILL, its file is still walked
//   whole.  The moment is made by a fault on the page the entry goes to.
// - A writer appending in bursts, wrapping its ring: no copy shows a torn
//   or damaged entry, and a copy the tool took as consistent (it says
//   nothing) holds an unbroken run of records.  A read that met appends
//   throughout its rereads says so and is walked with its repairs.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "arm.hpp"
#include "child.hpp"
#include "harness.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

// A scratch directory "/tmp/qtr-pread-XXXXXX", removed with the test.
struct TempDir : qtr_test::ScratchDir {
  TempDir() : ScratchDir("pread") {}
};

// The record s: its number and 64 copies of one letter that depends on it.
void trace_numbered(unsigned s) {
  const std::string fill(64, static_cast<char>('a' + s % 26));
  xtr_trace("PREAD  D: s=%u f=%s", s, fill.c_str());
}

// The numbers of the records in the tool's output, checked: -1 in `bad` for
// a record whose fill does not match its number.
struct Shown {
  std::vector<unsigned> numbers;
  int bad = 0;
};

Shown shown(const std::string& out) {
  Shown r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("PREAD  D: s=");
    if (at == std::string::npos) continue;
    unsigned s = 0;
    char fill[80] = {};
    if (std::sscanf(line.c_str() + at, "PREAD  D: s=%u f=%79s", &s, fill) != 2 ||
        std::string(fill) != std::string(64, static_cast<char>('a' + s % 26))) {
      ++r.bad;
      continue;
    }
    r.numbers.push_back(s);
  }
  return r;
}

int reportPipe = -1;

// The fault on the protected page: the writer tells the test, and stays
// inside its append until it is killed.
void stay_in_append(int) {
  (void)!::write(reportPipe, "s", 1);
  for (;;) ::pause();
}

TEST(PrivateRead, AWriterStoppedInAnAppendIsShownAfterBoundedRereadsAndAfterItsKill) {
  TempDir dir;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  constexpr unsigned kRecords = 10;
  const pid_t writer = qtr_test::spawn([&] {
    ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
    for (unsigned s = 0; s < kRecords; ++s) trace_numbered(s);
    reportPipe = pipefd[1];
    struct sigaction sa {};
    sa.sa_handler = stay_in_append;
    ::sigaction(SIGSEGV, &sa, nullptr);
    // The next entry goes at the ring's end: its first store faults, after
    // the append count has been made odd.
    const std::uint32_t end = quavtrac::buf::End::get(quavtrac::xtr_hdrP);
    const auto at =
        reinterpret_cast<std::uintptr_t>(quavtrac::xtr_hdrP + quavtrac::buf::kData + end);
    ::mprotect(reinterpret_cast<void*>(at & ~std::uintptr_t{4095}), 4096, PROT_READ);
    trace_numbered(kRecords);
    ::_exit(5);  // not reached
  });
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);

  const std::string target = std::to_string(writer);
  const ToolRun alive = run_tool({"private", "--dir", dir.path, "show", target});
  EXPECT_EQ(alive.code, 0) << alive.err;
  EXPECT_NE(alive.err.find("was appending throughout"), std::string::npos) << alive.err;
  const Shown a = shown(alive.out);
  EXPECT_EQ(a.bad, 0) << alive.out;
  ASSERT_EQ(a.numbers.size(), kRecords) << alive.out;
  for (unsigned s = 0; s < kRecords; ++s) EXPECT_EQ(a.numbers[s], s);

  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  EXPECT_EQ(qtr_test::wait_child(writer), 128 + SIGKILL);
  const std::vector<std::string> files = [&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir.path)) v.push_back(e.path().string());
    return v;
  }();
  ASSERT_EQ(files.size(), 1u);
  const ToolRun dead = run_tool({"private", "show", files[0]});
  EXPECT_EQ(dead.code, 0) << dead.err;
  EXPECT_EQ(dead.err.find("was appending throughout"), std::string::npos) << dead.err;
  const Shown d = shown(dead.out);
  EXPECT_EQ(d.bad, 0) << dead.out;
  EXPECT_EQ(d.numbers.size(), kRecords) << dead.out;
}

TEST(PrivateRead, CopiesOfAWriterThatAppendsInBurstsHoldNoTornEntry) {
  TempDir dir;
  auto* stop = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<int>(0);
  auto* written = stop + 1;
  new (written) std::atomic<int>(0);
  const pid_t writer = qtr_test::spawn([&] {
    ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
    // Bounded: at most this many records, far past a wrap of the ring.
    for (unsigned s = 0; s < 4000000 && stop->load() == 0; ++s) {
      trace_numbered(s);
      if (s == 5000) written->store(1);  // the ring has wrapped
      if (s % 64 == 63) ::usleep(200);
    }
  });
  while (written->load() == 0) ::usleep(1000);
  const std::string target = std::to_string(writer);
  int unsettled = 0;
  for (int round = 0; round < 8; ++round) {
    const ToolRun r = run_tool({"private", "--dir", dir.path, "show", target});
    EXPECT_EQ(r.code, 0) << r.err;
    const Shown s = shown(r.out);
    EXPECT_EQ(s.bad, 0) << "round " << round;
    EXPECT_GT(s.numbers.size(), 1000u) << "round " << round;
    if (r.err.find("was appending throughout") != std::string::npos) {
      ++unsettled;
      continue;
    }
    EXPECT_EQ(r.err, "") << "round " << round;
    for (std::size_t i = 1; i < s.numbers.size(); ++i)
      if (s.numbers[i] != s.numbers[i - 1] + 1) {
        ADD_FAILURE() << "round " << round << ": " << s.numbers[i] << " after " << s.numbers[i - 1];
        break;
      }
  }
  stop->store(1);
  EXPECT_EQ(qtr_test::wait_child(writer), 0);
  std::fprintf(stderr, "reads that met appends throughout: %d of 8\n", unsettled);
}

}  // namespace
