// White-box tests of xtr_dump_component_buffer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "child.hpp"
#include "region.hpp"
#include "ring.hpp"

namespace {
using namespace quavtrac;

std::string printed(int id, int option, int* rc = nullptr) {
  qtr_test::StdoutCapture out;
  const int r = xtr_dump_component_buffer(id, option);
  if (rc) *rc = r;
  return out.text();
}

void add(int id, const std::string& text, int pid, int tid, std::int64_t sec, std::int64_t usec) {
  xtr_add_entry_cb(id, text.c_str(), static_cast<std::uint16_t>(text.size()),
                   Stamp{pid, tid, sec, usec});
}

// Before arming: the id is checked first, and a valid id finds no region.
TEST(PrintUnarmed, RejectsInvalidIdsAndAnUnattachedRegion) {
  ASSERT_EQ(pxtr_hdr, nullptr);
  for (int id : {97, 100, -1, 0}) {
    int rc = 0;
    EXPECT_EQ(printed(id, 0, &rc), "Invalid component buffer ID=" + std::to_string(id) +
                                       " specified. Must be in range of 98 <= x <= 99\n");
    EXPECT_EQ(rc, 2);
  }
  for (int id : {98, 99}) {
    int rc = 0;
    EXPECT_EQ(printed(id, 1, &rc), "Trace: xtr_dump_component_buffer(" + std::to_string(id) +
                                       ") called before the trace region was attached\n");
    EXPECT_EQ(rc, 2);
  }
  EXPECT_EQ(pxtr_hdr, nullptr) << "the print armed";
  EXPECT_EQ(armed.load(), 0);
}

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(arm_trace(), 0);
    h = pxtr_hdr;
  }
  xtr_hdr* h = nullptr;
};

TEST_F(PrintTest, EmptyBufferPrintsNothing) {
  for (int id : {98, 99}) {
    int rc = 1;
    EXPECT_EQ(printed(id, 0, &rc), "");
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(PrintTest, RawAndLocalStamps) {
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  add(98, "XTR    F:five", 42, 43, 5, 7);
  add(98, "XTR    F:big", 42, 43, 12345678901, 999999);
  // localtime cannot convert this one; 19 digits fill the stamp's place.
  add(98, "XTR    F:max", 1, 2, INT64_MAX, 0);
  // Year 10000 does not fit the 19 characters of the stamp.
  add(98, "XTR    F:y10k", 1, 2, 253402300800, 0);
  add(99, "XTR    F:ninety-nine", 0x7FFFFFFF, 1, 1700000000, 1);

  int rc = 1;
  EXPECT_EQ(printed(98, 0, &rc),
            "0000000005.000007 0000002A:0000002B XTR    F:five\n"
            "12345678901.999999 0000002A:0000002B XTR    F:big\n"
            "9223372036854775807.000000 00000001:00000002 XTR    F:max\n"
            "253402300800.000000 00000001:00000002 XTR    F:y10k\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(printed(98, 1, &rc),
            "1970-01-01@00:00:05.000007 0000002A:0000002B XTR    F:five\n"
            "2361-03-21@19:15:01.999999 0000002A:0000002B XTR    F:big\n"
            "9223372036854775807.000000 00000001:00000002 XTR    F:max\n"
            "       253402300800.000000 00000001:00000002 XTR    F:y10k\n");
  EXPECT_EQ(rc, 0);
  // Any option other than 1 prints raw seconds.
  EXPECT_EQ(printed(99, 2), "1700000000.000001 7FFFFFFF:00000001 XTR    F:ninety-nine\n");
  EXPECT_EQ(printed(99, 1), "2023-11-14@22:13:20.000001 7FFFFFFF:00000001 XTR    F:ninety-nine\n");
}

// A print to a file leaves the caller's errno as it was, raw and local.
TEST_F(PrintTest, PrintToAFileLeavesErrnoUnchanged) {
  add(98, "XTR    F:errno", 1, 2, 3, 4);
  for (int option : {0, 1}) {
    qtr_test::StdoutCapture out;
    errno = EDOM;
    EXPECT_EQ(xtr_dump_component_buffer(98, option), 0);
    EXPECT_EQ(errno, EDOM) << "option " << option;
    EXPECT_NE(out.text().find("XTR    F:errno"), std::string::npos);
  }
}

// A text without its NUL (a damaged entry) is printed by its length.
TEST_F(PrintTest, UnterminatedTextStopsAtItsLength) {
  add(98, "XTR    F:abc", 1, 2, 3, 4);
  const RingRef r = component_ring(h, 98);
  store<char>(r.data + entry::kText + 12, 'Z');
  std::memset(r.data + entry::kText + 13, 'Y', 7);  // the entry's unwritten tail
  EXPECT_EQ(printed(98, 0), "0000000003.000004 00000001:00000002 XTR    F:abc\n");
}

// What the print writes when standard output is a terminal: the pty's other
// side, read back raw.
std::string printed_on_terminal(int id) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // no LF to CR LF
  ::tcsetattr(slave, TCSANOW, &raw);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  EXPECT_EQ(xtr_dump_component_buffer(id, 0), 0);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  return out;
}

// Any local user can write a component buffer: on a terminal the text's
// control bytes but TAB, LF and CR are written as \xHH, so a forged title or
// a screen clear never reaches the reader's terminal; a pipe gets them as
// they are.
TEST_F(PrintTest, ControlBytesAreEscapedOnATerminalOnly) {
  const std::string text = "XTR    F:\x1b]0;owned\a\x1b[2J\ttab\rcr\x7f\x01\xc3\xa9";
  add(99, text, 1, 2, 3, 4);
  const std::string head = "0000000003.000004 00000001:00000002 ";
  EXPECT_EQ(printed(99, 0), head + text + "\n");
  EXPECT_EQ(printed_on_terminal(99),
            head + "XTR    F:\\x1B]0;owned\\x07\\x1B[2J\ttab\rcr\\x7F\\x01\xc3\xa9\n");
}

// The zone is the one TZ names at each print, not the one of the first.
TEST_F(PrintTest, LocalStampsFollowAChangeOfTimeZone) {
  add(98, "XTR    F:five", 42, 43, 5, 7);
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  EXPECT_EQ(printed(98, 1), "1970-01-01@00:00:05.000007 0000002A:0000002B XTR    F:five\n");
  ASSERT_EQ(::setenv("TZ", "QQQ-3", 1), 0);  // three hours east of UTC
  EXPECT_EQ(printed(98, 1), "1970-01-01@03:00:05.000007 0000002A:0000002B XTR    F:five\n");
  ASSERT_EQ(::unsetenv("TZ"), 0);
  ::tzset();
}

// Another process sets and clears the NUL of a text while the print runs.
// The text is the last entry of buffer 99 and every byte after it up to an
// inaccessible page is non-zero: a print that read the text up to a NUL it
// had seen a moment before would run into that page.
TEST(PrintRace, ATextWhoseNulFlipsIsNeverReadPastItsLength) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (XTR_SHM_SIZE + page - 1) / page * page;
  void* const map =
      ::mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* const base = static_cast<byte_t*>(map);
  ASSERT_EQ(::mprotect(base + mapped, page, PROT_NONE), 0);

  const std::uint32_t C = componentBufferSizes[1];
  byte_t* const ring = base + hdr::kCompArea + kComponentOffsets[1];
  for (int i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; ++i)
    store<std::uint32_t>(base + hdr::kCompOffset + 4u * static_cast<unsigned>(i),
                         kComponentOffsets[i]);
  const std::string text = "XTR    F:flip";
  const auto length = static_cast<std::uint32_t>(text.size() + entry::kOverhead);
  const std::uint32_t pos = C - length;
  byte_t* const e = ring + buf::kData + pos;
  std::memset(e, 'Y', static_cast<std::size_t>(base + mapped - e));  // the entry and all after it
  entry::Length::set(e, static_cast<std::uint16_t>(length));
  entry::Sec::set(e, 3);
  entry::Usec::set(e, 4);
  entry::Pid::set(e, 1);
  entry::Tid::set(e, 2);
  std::memcpy(e + entry::kText, text.data(), text.size());
  buf::Begin::set(ring, pos);
  buf::End::set(ring, C);
  volatile char* const nul = reinterpret_cast<char*>(e + entry::kText + text.size());

  const qtr_test::ChildResult r = qtr_test::run_child([&] {
    const pid_t flipper = qtr_test::spawn([nul] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a print that crashed
      for (;;) {
        *nul = '\0';
        *nul = 'Z';
      }
    });
    pxtr_hdr = reinterpret_cast<xtr_hdr*>(base);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, STDOUT_FILENO);
    int failures = 0;
    for (int i = 0; i < 100000; ++i) failures += xtr_dump_component_buffer(99, i & 1) != 0;
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::kill(flipper, SIGKILL);
    qtr_test::wait_child(flipper);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(buf::End::get(ring), C) << "the entry was sound and needed no repair";
  });
  EXPECT_EQ(r.exit_code, 0) << "child signal " << r.signal << "; output:\n" << r.output;
  ::munmap(map, mapped + page);
}

TEST_F(PrintTest, CorruptEndOfBuffer99IsReportedAndTheWalkStartsAtBegin) {
  for (const char* t : {"XTR    F:one", "XTR    F:two", "XTR    F:three"}) add(99, t, 1, 2, 3, 4);
  const RingRef r = component_ring(h, 99);
  // begin on the second entry, end past the ring: after the repair the walk
  // runs from begin to the zeros after the last entry, wraps and stops at 0.
  store<std::uint32_t>(r.begin, 60);
  store<std::uint32_t>(r.end, 2097153);
  int rc = 1;
  EXPECT_EQ(printed(99, 0, &rc),
            "Corrupt buffer 99. Invalid end=2097153 (greater than max size 2097152)\n"
            "0000000003.000004 00000001:00000002 XTR    F:two\n"
            "0000000003.000004 00000001:00000002 XTR    F:three\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(load<std::uint32_t>(r.end), 0u);
  EXPECT_EQ(load<std::uint32_t>(r.begin), 60u);
}

TEST_F(PrintTest, EntriesAfterTheWrapPrintInOrder) {
  const std::string pad(480, 'p');
  constexpr int kAppends = 700;  // about 1.3 passes over the 262,144 bytes of buffer 98
  for (int i = 0; i < kAppends; ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "XTR    F:%04d ", i);
    add(98, tag + pad, 1, 2, 3, 4);
  }
  const RingRef r = component_ring(h, 98);
  ASSERT_LT(load<std::uint32_t>(r.end), load<std::uint32_t>(r.begin)) << "the ring has not wrapped";
  const std::string out = printed(98, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_GT(lines.size(), 400u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "XTR    F:%04zu ", kAppends - lines.size() + i);
    EXPECT_EQ(lines[i], "0000000003.000004 00000001:00000002 " + (tag + pad)) << "line " << i;
  }
}

// The print takes no lock of its own: it runs while its caller holds the
// buffer lock (a print that locked would never return here).
TEST_F(PrintTest, RunsUnderTheCallersLock) {
  add(99, "XTR    F:locked", 1, 2, 3, 4);
  QTR_EXPECT_CHILD_OK([] {
    ASSERT_EQ(xtr_lock_buf(), 0);
    EXPECT_EQ(xtr_dump_component_buffer(99, 0), 0);
    EXPECT_EQ(xtr_unlock_buf(), 0);
  });
}

}  // namespace
