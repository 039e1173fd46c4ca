// The error paths of the core's system calls that nothing outside can
// provoke at will, run through the system-call seam (the core built with
// QTR_SYS_SEAM): an unlock interrupted by a signal, a set removed in the
// middle of a hold or of a wait, a lock of the tool's kind that fails, and a
// private file on a full file system.  Each TEST is a fresh process in an
// empty IPC namespace.
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "child.hpp"
#include "identity.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "sys.hpp"
#include "sysv_objects.hpp"

namespace quavtrac {
namespace {

using sys::seam::Call;

int lock_value() { return qtr_test::sem_value(lock_semaphore_id()); }
bool in_section() { return lock_state::inLockSection != 0; }
int contended() { return identity::processPage.s.contended.load(); }

class Seam : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "2000", 1);
    ASSERT_EQ(arm_trace(), 0);
  }
  void TearDown() override { sys::seam::clear(); }
};

// ---- an unlock interrupted by a signal ----------------------------------------------

// Every holder of the buffer lock makes its lowering again when a signal cuts
// it short: the lock is free afterwards, never left held by a process that
// has let go of it.
struct Holder {
  const char* name;
  std::function<void(const std::function<void()>& inside)> hold;
};

void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }

class UnlockInterrupted : public Seam, public ::testing::WithParamInterface<Holder> {};

TEST_P(UnlockInterrupted, IsMadeAgain) {
  bool held = false;
  GetParam().hold([&] {
    held = lock_value() == 1;
    sys::seam::fail(Call::SemUnlock, EINTR);
  });
  EXPECT_TRUE(held);
  EXPECT_EQ(sys::seam::failed(Call::SemUnlock), 1);
  EXPECT_EQ(lock_value(), 0) << "the lock is free once the holder let go";
  EXPECT_FALSE(in_section());
  BufferLock again(BufferLock::Wait::Bounded);
  EXPECT_TRUE(again.held());
  EXPECT_EQ(lock_losses(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Holders, UnlockInterrupted,
                         ::testing::Values(Holder{"TraceCall",
                                                  [](const std::function<void()>& inside) {
                                                    BufferLock lock(BufferLock::Wait::Bounded);
                                                    inside();
                                                  }},
                                           Holder{"Fetch",
                                                  [](const std::function<void()>& inside) {
                                                    BufferLock lock(BufferLock::Wait::Fetch);
                                                    inside();
                                                  }},
                                           Holder{"Exported",
                                                  [](const std::function<void()>& inside) {
                                                    ASSERT_EQ(xtr_lock_buf(), 0);
                                                    inside();
                                                    EXPECT_EQ(xtr_unlock_buf(), 0);
                                                  }},
                                           Holder{"Tool",
                                                  [](const std::function<void()>& inside) {
                                                    ASSERT_EQ(lock_within(1000, nullptr),
                                                              LockWait::Held);
                                                    inside();
                                                    EXPECT_EQ(unlock_within(), 0);
                                                  }}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- a set removed in the middle of a hold or of a wait -----------------------------

// The set goes away while a trace call holds the lock: the lowering fails
// (EIDRM), which ends the hold with nothing to release; the thread leaves
// its section and the process queue, and is not counted as a loss.
TEST_F(Seam, SetRemovedInTheMiddleOfAHoldEndsIt) {
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    ASSERT_TRUE(lock.held());
    sys::seam::fail(Call::SemUnlock, EIDRM, 1000);
  }
  EXPECT_EQ(sys::seam::failed(Call::SemUnlock), 1) << "tried once, not for ever";
  EXPECT_FALSE(in_section());
  EXPECT_EQ(contended(), 0);
  sys::seam::clear();
  qtr_test::set_sem_value(lock_semaphore_id(), 0);  // the lowering never reached it
  BufferLock again(BufferLock::Wait::Bounded);
  EXPECT_TRUE(again.held());
  EXPECT_EQ(lock_losses(), 0U);
}

// The set is removed for real while this process holds the lock, and a
// process that arms makes it again under its key: the hold ends (the
// lowering finds no set), and the next trace call and xtr_lock_buf take
// the new set.
TEST_F(Seam, SetRemovedAndMadeAgainDuringAHoldIsTakenAfterwards) {
  const int old_set = lock_semaphore_id();
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(::semctl(old_set, 0, IPC_RMID), 0);
    ASSERT_GE(qtr_test::make_sem_set(qtr_test::trace_key()), 0);
  }
  EXPECT_FALSE(in_section());
  const int new_set = qtr_test::sem_set_id(qtr_test::trace_key());
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock_semaphore_id(), new_set);
    EXPECT_EQ(qtr_test::sem_value(new_set), 1);
  }
  EXPECT_EQ(xtr_lock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(new_set), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);
  EXPECT_EQ(lock_losses(), 0U);
}

// A wait that ends with EIDRM (the set removed while the caller slept on
// it): when the key names a new set by then, the caller waits on that one
// and nothing is lost; when it names none, the attempt fails once, counted
// and reported.
TEST_F(Seam, WaitEndedByARemovedSet) {
  ASSERT_EQ(::semctl(lock_semaphore_id(), 0, IPC_RMID), 0);
  const int new_set = qtr_test::make_sem_set(qtr_test::trace_key());
  sys::seam::fail(Call::SemLock, EIDRM);
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(qtr_test::sem_value(new_set), 1);
  }
  EXPECT_EQ(sys::seam::failed(Call::SemLock), 1);
  EXPECT_EQ(lock_losses(), 0U);

  ASSERT_EQ(::semctl(new_set, 0, IPC_RMID), 0);
  std::string output;
  {
    qtr_test::StdoutCapture out;
    BufferLock lock(BufferLock::Wait::Bounded);
    EXPECT_FALSE(lock.held());
    output = out.text();
  }
  EXPECT_FALSE(in_section());
  EXPECT_EQ(contended(), 0);
  EXPECT_EQ(lock_losses(), 1U);
  EXPECT_EQ(output.rfind("Trace: the buffer lock could not be taken (errno=", 0), 0U) << output;
}

// ---- the tool's lock ------------------------------------------------------------------

// The tool's wait fails with EINVAL (its set is not valid any more): it says
// so with errno, and leaves the thread outside any section, so that a trace
// call of the same thread is not refused as a nested one.  A stop flag that
// is set ends the wait before it starts.
TEST_F(Seam, ToolLockThatFailsLeavesNothingBehind) {
  sys::seam::fail(Call::SemTimedOp, EINVAL);
  errno = 0;
  EXPECT_EQ(lock_within(1000, nullptr), LockWait::Failed);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sys::seam::failed(Call::SemTimedOp), 1);
  EXPECT_FALSE(in_section());
  EXPECT_EQ(lock_value(), 0);
  {
    BufferLock lock(BufferLock::Wait::Bounded);
    EXPECT_TRUE(lock.held());
  }
  EXPECT_EQ(lock_losses(), 0U);

  volatile sig_atomic_t stop = 1;
  EXPECT_EQ(lock_within(1000, &stop), LockWait::Stopped);
  EXPECT_FALSE(in_section());
  EXPECT_EQ(lock_value(), 0);
}

// ---- the private file on a full file system -------------------------------------------

struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/qtr-seam-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    for (const std::string& f : files()) ::unlink((path + "/" + f).c_str());
    ::rmdir(path.c_str());
  }
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  std::string path;
};

struct NoSpace {
  const char* name;
  Call call;
};

void PrintTo(const NoSpace& c, std::ostream* os) { *os << c.name; }

class PrivateFileNoSpace : public ::testing::TestWithParam<NoSpace> {
 protected:
  void TearDown() override { sys::seam::clear(); }
};

// Arming cannot give the file its pages: the buffer stays in process
// memory, one message says why, no file is left behind, and tracing goes on.
TEST_P(PrivateFileNoSpace, AtArmingKeepsTheBufferInMemory) {
  ScratchDir dir;
  ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
  sys::seam::fail(GetParam().call, ENOSPC);
  std::string output;
  {
    qtr_test::StdoutCapture out;
    ASSERT_EQ(arm_trace(), 0);
    output = out.text();
  }
  EXPECT_EQ(sys::seam::failed(GetParam().call), 1);
  EXPECT_EQ(output.rfind("Trace: the private buffer stays in process memory: cannot fill " +
                             dir.path + "/quavtrac-",
                         0),
            0U)
      << output;
  EXPECT_NE(output.find("(errno=" + std::to_string(ENOSPC) + " " + std::strerror(ENOSPC) + ")\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
  EXPECT_EQ(privateFileOwner.load(), 0);
  xtr_trace("ABC    D: in memory");
  EXPECT_GT(buf::End::get(xtr_hdrP), 0U);
}

// A child made by fork cannot give its own file its pages: its ring goes
// back to process memory with what it had, its entries stay out of the
// parent's file, and the parent's file stays the parent's.
TEST_P(PrivateFileNoSpace, InAForkChildTakesTheRingBackToMemory) {
  ScratchDir dir;
  ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
  ASSERT_EQ(arm_trace(), 0);
  xtr_trace("ABC    D: before the fork");
  ASSERT_EQ(privateFileOwner.load(), ::getpid());
  ASSERT_EQ(dir.files().size(), 1U);
  const std::uint32_t parent_end = buf::End::get(xtr_hdrP);
  const Call call = GetParam().call;
  auto child = qtr_test::run_child([call, parent_end] {
    sys::seam::fail(call, ENOSPC);
    xtr_trace("ABC    D: the child's own");
    EXPECT_EQ(sys::seam::failed(call), 1);
    EXPECT_EQ(privateFileOwner.load(), 0) << "back in memory";
    EXPECT_GT(buf::End::get(xtr_hdrP), parent_end) << "the child's entry is in its ring";
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("cannot fill"), std::string::npos) << child.output;
  EXPECT_EQ(buf::End::get(xtr_hdrP), parent_end) << "nothing of the child's in the parent's file";
  EXPECT_EQ(dir.files().size(), 1U) << "no file of the child's is left";
}

INSTANTIATE_TEST_SUITE_P(Calls, PrivateFileNoSpace,
                         ::testing::Values(NoSpace{"Allocate", Call::FileAllocate},
                                           NoSpace{"Write", Call::FileWrite}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quavtrac
