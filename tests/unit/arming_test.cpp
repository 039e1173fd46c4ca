// arm_trace itself: its result codes, the latch, the private buffer's head and
// the settings read at arming.  Each TEST is a fresh, unarmed process in an
// empty IPC namespace.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "lock.hpp"
#include "region.hpp"
#include "sysv_objects.hpp"

namespace quavtrac {
namespace {

// Each arm_trace call is made with a marker in errno, so finding EXDEV again shows that a
// successful arming gives the caller's errno back unchanged.
TEST(ArmTrace, ArmsOnceAndPreparesThePrivateBuffer) {
  errno = EXDEV;
  ASSERT_EQ(arm_trace(), 0);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(armed.load(), 1);
  EXPECT_EQ(gl_arm_fail_seen, 0);
  // The explicit length 16 keeps the two trailing NULs in the comparison; a string built from the
  // literal alone would stop after its 14 visible characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(xtr_hdrP), 16),
            std::string("TRACE BUFFER_P\0\0", 16));
  EXPECT_EQ(buf::Size::get(xtr_hdrP), static_cast<std::uint32_t>(XTR_PRIVATE_BUFFER_SIZE));
  EXPECT_EQ(buf::Begin::get(xtr_hdrP), 0U);
  EXPECT_EQ(buf::End::get(xtr_hdrP), 0U);

  // The repeated call has to report success and keep the same region, since a second attach could
  // move the pointer.
  xtr_hdr* const first = pxtr_hdr;
  EXPECT_EQ(arm_trace(), 0);
  EXPECT_EQ(pxtr_hdr, first);
  EXPECT_EQ(errno, EXDEV);
}

// Results start at -99, so a thread that never stored its code fails the check. The vector has its
// full size before any thread takes a reference into it.
TEST(ArmTrace, ThreadsArmingAtOnceMakeOneAttempt) {
  std::vector<int> results(8, -99);
  std::vector<std::thread> threads;
  for (int& r : results) threads.emplace_back([&r] { r = arm_trace(); });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(xtr_was_trace_running(), 0);
  // shm_nattch counts attaches, not processes, so a second thread that had attached as well would
  // make it 2.
  EXPECT_EQ(qtr_test::segment_stat(qtr_test::segment_id()).shm_nattch, 1U);
}

// One way for arming to fail: setup creates the segment that arm_trace will find, and result is
// the code of the first call only.
struct Failure {
  const char* name;
  std::function<void()> setup;
  int result;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class ArmFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ArmFailure, ReturnsItsCodeThenLatchesAtEight) {
  GetParam().setup();
  int first = 0, second = 0, errno_first = 0, errno_second = 0;
  {
    // errno is copied straight after each call, before the end of the capture or an expectation
    // can change it.
    qtr_test::StdoutCapture quiet;  // the messages are checked through the shared object
    errno = ENOTTY;
    first = arm_trace();
    errno_first = errno;
    second = arm_trace();
    errno_second = errno;
  }
  EXPECT_EQ(first, GetParam().result);
  // The segment is the same as before, so 8 comes from the latch and no longer tells the cause.
  EXPECT_EQ(second, 8);
  EXPECT_EQ(errno_first, ENOTTY);
  EXPECT_EQ(errno_second, ENOTTY);
  EXPECT_EQ(gl_arm_fail_seen, 1);
  EXPECT_EQ(armed.load(), 0);
  EXPECT_EQ(pxtr_hdr, nullptr);
  EXPECT_FALSE(armed_for_trace());
}

// Full size, so that only the foreign bytes at its start can make arming fail.
void make_foreign() {
  qtr_test::make_segment(XTR_SHM_SIZE,
                         [](unsigned char* b) { std::memcpy(b, "SOMETHING ELSE", 14); });
}
// shmget gives EINVAL when an existing segment is smaller than the size asked for, hence the
// -EINVAL expected below.
void make_small() { qtr_test::make_segment(4096); }
void make_unfinished() { qtr_test::make_segment(XTR_SHM_SIZE); }

INSTANTIATE_TEST_SUITE_P(Arming, ArmFailure,
                         ::testing::Values(Failure{"Foreign", make_foreign, -1},
                                           Failure{"TooSmall", make_small, -EINVAL},
                                           Failure{"NeverFinished", make_unfinished, -1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The namespace allows a single semaphore set: the creator gets the lock set
// and fails on the event set, leaving the segment unfinished for good.
TEST(ArmTrace, CreatorThatCannotMakeTheEventSetLeavesAnUnfinishedSegment) {
  {
    // The last of the four fields is the limit on semaphore sets, here 1. The result of fclose
    // counts too, because a buffered write may fail only when it is flushed.
    FILE* f = std::fopen("/proc/sys/kernel/sem", "w");
    if (f == nullptr) GTEST_SKIP() << "cannot limit the semaphore sets of the namespace";
    const bool written = std::fputs("250 32000 32 1\n", f) >= 0;
    if (std::fclose(f) != 0 || !written) GTEST_SKIP() << "cannot limit the semaphore sets";
  }
  int result = 0, err = 0;
  std::string output;
  {
    qtr_test::StdoutCapture out;
    errno = EROFS;
    result = arm_trace();
    err = errno;
    output = out.text();
  }
  EXPECT_EQ(result, -ENOSPC);
  EXPECT_EQ(err, EROFS);
  EXPECT_EQ(output, "Trace: Error obtaining semaphore (errno=" + std::to_string(ENOSPC) + " " +
                        std::strerror(ENOSPC) + ")\n");
  EXPECT_EQ(gl_arm_fail_seen, 1);
  EXPECT_EQ(armed.load(), 0);
  // Stays attached, but never published: no thread of the process reaches
  // a region whose creation failed.
  EXPECT_EQ(pxtr_hdr, nullptr);
  const int id = qtr_test::segment_id();
  ASSERT_GE(id, 0);
  // Read before the shmat below, which adds an attach of the test's own.
  EXPECT_EQ(qtr_test::segment_stat(id).shm_nattch, 1U);
  void* p = ::shmat(id, nullptr, SHM_RDONLY);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  const auto* b = static_cast<const byte_t*>(p);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(hdr::InitComplete::get(b), 0U);
  EXPECT_EQ(hdr::LockSemId::get(b), qtr_test::sem_set_id(qtr_test::trace_key()));
  EXPECT_EQ(hdr::EventSemId::get(b), -1);
  ::shmdt(p);
  // Cleared so that EINVAL can only come from this post. 0 can be the id of a real set, so an
  // unset id must be stored as -1.
  errno = 0;
  EXPECT_EQ(xtrPostEventSem(), -1);  // through -1, not through a stray 0
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(arm_trace(), 8);
  EXPECT_FALSE(armed_for_trace());
}

struct Timeout {
  const char* name;
  const char* value;  // null: not set
  std::uint32_t ms;
};

void PrintTo(const Timeout& t, std::ostream* os) { *os << t.name; }

class LockTimeoutSetting : public ::testing::TestWithParam<Timeout> {};

TEST_P(LockTimeoutSetting, IsReadAtArming) {
  // The variable may be inherited from the environment, so the null case has to remove it.
  if (GetParam().value)
    ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", GetParam().value, 1);
  else
    ::unsetenv("QUILM_TRACE_LOCK_TIMEOUT_MS");
  EXPECT_EQ(lock_timeout_ms(), kDefaultLockTimeoutMs);  // not before arming
  ASSERT_EQ(arm_trace(), 0);
  EXPECT_EQ(lock_timeout_ms(), GetParam().ms);
}

// 4294967295 is the largest value 32 bits hold; one more falls back to 5000 instead of wrapping to
// 0. "12x" is refused whole, not read as 12, while "0" is a valid setting and not replaced by the
// default.
INSTANTIATE_TEST_SUITE_P(Arming, LockTimeoutSetting,
                         ::testing::Values(Timeout{"Unset", nullptr, 5000},
                                           Timeout{"Empty", "", 5000}, Timeout{"Zero", "0", 0},
                                           Timeout{"Some", "250", 250},
                                           Timeout{"Largest", "4294967295", 4294967295U},
                                           Timeout{"TooLarge", "4294967296", 5000},
                                           Timeout{"Signed", "-5", 5000},
                                           Timeout{"Trailing", "12x", 5000}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quavtrac
