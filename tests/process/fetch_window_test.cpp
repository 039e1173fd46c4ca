// The fetches across processes and threads, through libquavtrac.so as a user
// program calls it.
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "fetched_lines.hpp"
#include "quavtrac.h"

namespace {

// Checks which trace lines three fetches return: xtr_fetch reads entries that several processes
// share, up to the caller's newest one, while xtr_fetch_pid and xtr_fetch_tid keep to the calling
// process or thread. Children and threads write lines with xtr_trace, then a helper fetches them
// and turns the raw buffer into strings to compare. The expected lists are exact, so each test
// must start with no entries left from an earlier one.
constexpr std::uint32_t kCap = 64 * 1024;

// The texts of the NUL-terminated lines at the start of `buf`.
std::vector<std::string> texts(const std::vector<char>& buf) {
  std::vector<std::string> out;
  // A line that fails has_head stays in the result under a marker, so the comparison fails and
  // shows it.
  for (const std::string& line : qtr_test::fetched_lines(buf.data(), buf.size()))
    out.push_back(qtr_test::has_head(line) ? std::string(qtr_test::fetched_text(line))
                                           : "<short:" + line + ">");
  return out;
}

std::vector<std::string> fetch_main() {
  std::vector<char> buf(kCap, 'x');
  // Starting status at 9 makes the check for 0 prove that the fetch wrote it.
  std::uint32_t lines = 0, status = 9;
  EXPECT_EQ(xtr_fetch(buf.data(), 1, kCap, &lines, &status), 0);
  EXPECT_EQ(status, 0u);
  auto t = texts(buf);
  EXPECT_EQ(t.size(), lines);
  return t;
}

std::vector<std::string> fetch_with(int (*fetch)(char*, std::uint32_t, std::uint32_t*)) {
  std::vector<char> buf(kCap, 'x');
  std::uint32_t status = 9;
  EXPECT_EQ(fetch(buf.data(), kCap, &status), 0);
  EXPECT_EQ(status, 0u);
  return texts(buf);
}

void trace_in_child(const char* who) {
  const pid_t pid = qtr_test::spawn([who] {
    for (int i = 0; i < 2; ++i) xtr_trace("FWTEST F:%s %d", who, i);
  });
  ASSERT_GT(pid, 0);
  // Waiting for the child's exit fixes the order of the entries: both its lines precede whatever
  // the caller traces next.
  ASSERT_EQ(qtr_test::wait_child(pid), 0);
}

TEST(FetchWindow, StopsAtTheCallersNewestEntry) {
  trace_in_child("A");
  xtr_trace("FWTEST F:self %d", 0);
  xtr_trace("FWTEST F:self %d", 1);
  trace_in_child("B");
  EXPECT_EQ(fetch_main(), (std::vector<std::string>{"FWTEST F:A 0", "FWTEST F:A 1",
                                                    "FWTEST F:self 0", "FWTEST F:self 1"}));
  // Another process's view of the same ring ends at its own newest entry.
  QTR_EXPECT_CHILD_OK([] {
    xtr_trace("FWTEST F:C %d", 0);
    const auto t = fetch_main();
    // Two lines each from A, self and B, then this child's own: 2 + 2 + 2 + 1 = 7.
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t.back(), "FWTEST F:C 0");
    EXPECT_EQ(t[5], "FWTEST F:B 1");
  });
}

TEST(FetchWindow, CallerWithoutEntriesGetsEverything) {
  // This process must not trace before the fetch, since an entry of its own would end the result
  // there.
  trace_in_child("A");
  trace_in_child("B");
  EXPECT_EQ(fetch_main(), (std::vector<std::string>{"FWTEST F:A 0", "FWTEST F:A 1", "FWTEST F:B 0",
                                                    "FWTEST F:B 1"}));
}

TEST(FetchPid, ForkedChildSkipsItsParentsCopiedEntries) {
  xtr_trace("FWTEST F:parent");
  xtr_trace("FWTEST D:parent hidden");  // class D is kept out of the main buffer
  const std::vector<std::string> parents{"FWTEST F:parent", "FWTEST D:parent hidden"};
  EXPECT_EQ(fetch_with(xtr_fetch_pid), parents);
  EXPECT_EQ(fetch_main(), std::vector<std::string>{"FWTEST F:parent"});

  QTR_EXPECT_CHILD_OK([] {
    xtr_trace("FWTEST F:child");
    EXPECT_EQ(fetch_with(xtr_fetch_pid), std::vector<std::string>{"FWTEST F:child"});
  });
  EXPECT_EQ(fetch_with(xtr_fetch_pid), parents);
}

TEST(FetchTid, ReturnsOnlyTheCallingThreadsLines) {
  xtr_trace("FWTEST F:main");
  std::barrier traced(2);
  std::vector<std::string> got[2];
  auto worker = [&](int n) {
    for (int i = 0; i < 3; ++i) xtr_trace("FWTEST F:t%d %d", n, i);
    traced.arrive_and_wait();  // both threads' lines are in the private buffer
    // Each thread writes only its own slot, and the main thread reads them after the joins, so no
    // lock is needed.
    got[n] = fetch_with(xtr_fetch_tid);
  };
  std::thread t0(worker, 0);
  std::thread t1(worker, 1);
  t0.join();
  t1.join();
  for (int n = 0; n < 2; ++n) {
    std::vector<std::string> expect;
    for (int i = 0; i < 3; ++i)
      expect.push_back("FWTEST F:t" + std::to_string(n) + " " + std::to_string(i));
    EXPECT_EQ(got[n], expect) << "thread " << n;
  }
  EXPECT_EQ(fetch_with(xtr_fetch_tid), std::vector<std::string>{"FWTEST F:main"});
  // One line from the main thread and three from each worker: 1 + 2 * 3 = 7.
  EXPECT_EQ(fetch_with(xtr_fetch_pid).size(), 7u);
}

}  // namespace
