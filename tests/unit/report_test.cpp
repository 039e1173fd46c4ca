// The repair reports: where they go, when they are printed, and how many.
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "child.hpp"
#include "region.hpp"
#include "report.hpp"
#include "ring.hpp"

namespace {
using namespace quavtrac;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// A small ring of our own whose `end` lies past its capacity: every walk
// repairs and reports it, at once (no collection).
struct DamagedSmallRing {
  byte_t data[64 + 2] = {};
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  RingRef ref() {
    return RingRef{
        data, 64, reinterpret_cast<byte_t*>(&begin), reinterpret_cast<byte_t*>(&end), nullptr,
        0,    64};
  }
  void report_once() {
    end = 65;
    repair_offsets(ref(), Reader::Fetch);
  }
};

std::string captured_line;
void capture_sink(const char* line, std::size_t length) noexcept {
  captured_line.append(line, length);
}

TEST(ReportSink, ReportsGoToTheSinkSetAndBackToStandardOutput) {
  restart_report_budget();
  DamagedSmallRing ring;
  qtr_test::StdoutCapture out;
  set_report_sink(capture_sink);
  ring.report_once();
  set_report_sink(nullptr);
  EXPECT_EQ(captured_line, "fetch: Invalid pxtr_hdr->end=65\n");
  EXPECT_EQ(out.text(), "");
  ring.report_once();
  EXPECT_EQ(out.text(), "fetch: Invalid pxtr_hdr->end=65\n");
}

// A burst of damage prints a few reports a second; the rest are counted, and
// the count comes with the next report printed.
TEST(ReportSink, ABurstIsRateLimitedAndTheSuppressedAreCounted) {
  constexpr int kBurst = 200;
  restart_report_budget();
  DamagedSmallRing ring;
  qtr_test::StdoutCapture out;
  for (int i = 0; i < kBurst; ++i) ring.report_once();
  restart_report_budget();
  ring.report_once();

  int reports = 0;
  unsigned long long suppressed = 0;
  for (const std::string& line : lines_of(out.text())) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "Trace: %llu repair reports suppressed", &n) == 1) {
      suppressed += n;
    } else {
      EXPECT_EQ(line, "fetch: Invalid pxtr_hdr->end=65");
      ++reports;
    }
  }
  // The burst fits in one second of the budget, or at most spans two.
  EXPECT_GE(reports, static_cast<int>(kReportsPerSecond) + 1);
  EXPECT_LE(reports, 2 * static_cast<int>(kReportsPerSecond) + 1);
  EXPECT_EQ(static_cast<unsigned long long>(reports) + suppressed, kBurst + 1ull);
  EXPECT_NE(lines_of(out.text()).back().find("fetch: "), std::string::npos)
      << "the count precedes the report it came with";
}

// The value of the buffer lock's semaphore: 1 while a process holds it.
int lock_value() { return ::semctl(hdr::LockSemId::get(pxtr_hdr), 0, GETVAL); }

// A traced program whose standard output nobody reads: its repair report
// blocks in the write, but only after the lock has been released, so every
// other process goes on tracing.
TEST(ReportSink, AReportBlockedOnStandardOutputDoesNotHoldTheLock) {
  ASSERT_EQ(arm_trace(), 0);
  restart_report_budget();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Fill the pipe, so that the next write into it waits for a reader.
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> chunk(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(pipe_fds[1], chunk.data(), chunk.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

  hdr::End::set(pxtr_hdr, XTR_BUFFER_SIZE + 1);  // the next main-buffer append repairs it
  const pid_t victim = qtr_test::spawn([&] {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    xtr_trace("ABC    T: a selected message");
  });
  ::close(pipe_fds[1]);

  // Wait until the victim sits in write(2).
  bool writing = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(victim) + "/syscall");
    std::string number;
    writing = (syscall >> number) && number == "1";
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(writing) << "the victim never wrote its report";
  EXPECT_EQ(lock_value(), 0) << "the victim writes its report holding the lock";

  std::string drained;
  std::vector<char> buf(65536);
  for (ssize_t n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) > 0;)
    drained.append(buf.data(), static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(qtr_test::wait_child(victim), 0);
  ASSERT_GE(drained.size(), filled);
  EXPECT_EQ(drained.substr(filled), "Trace: Invalid pxtr_hdr->end=65537\n");
}

}  // namespace
