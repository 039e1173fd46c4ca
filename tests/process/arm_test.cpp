// Arming through the shared object, as a user program sees it: the process
// arms on its first fetch or trace call.  Each TEST starts unarmed in an
// empty IPC namespace; scenarios that need another fresh process use a child.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "child.hpp"
#include "other_user.hpp"
#include "quavtrac.h"
#include "sysv_objects.hpp"

namespace {

using qtr_test::run_child;
using qtr_test::StdoutCapture;

// Arms the process through a public call: 0 when armed, 2 when arming failed.
int arm_by_fetch() {
  static char lines[4096];
  std::uint32_t count = 0, status = 0;
  return xtr_fetch(lines, 1, sizeof lines, &count, &status);
}

template <class T>
T at(const void* base, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

std::string bytes(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

TEST(Arming, FirstProcessCreatesTheRegion) {
  ::unsetenv("QUILM_TRACE_MEMCALLS");
  ASSERT_EQ(xtr_get_hdr(), nullptr);
  ASSERT_EQ(arm_by_fetch(), 0);
  xtr_hdr* h = xtr_get_hdr();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, pxtr_hdr);
  EXPECT_EQ(xtr_was_trace_running(), 0);
  EXPECT_EQ(gl_arm_fail_seen, 0);

  const int id = qtr_test::segment_id();
  ASSERT_GE(id, 0);
  const shmid_ds ds = qtr_test::segment_stat(id);
  EXPECT_EQ(ds.shm_segsz, static_cast<std::size_t>(XTR_SHM_SIZE));
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666U);

  EXPECT_EQ(bytes(h->eyecatcher, 16), std::string("TRACE BUFFER\0\0\0\0", 16));
  EXPECT_EQ(std::uint32_t{h->initComplete}, 1U);
  EXPECT_EQ(std::int32_t{h->traceMemCalls}, 0);
  EXPECT_EQ(std::uint64_t{h->presetLimit1}, 0x0C800000U);
  EXPECT_EQ(std::uint64_t{h->presetLimit2}, 0x7FF00000U);
  EXPECT_EQ(std::uint32_t{h->begin}, 0U);
  EXPECT_EQ(std::uint32_t{h->end}, 0U);
  EXPECT_EQ(std::uint32_t{h->readMark}, 0U);
  EXPECT_EQ(std::uint32_t{h->newEntries}, 0U);
  EXPECT_EQ(at<std::uint32_t>(h, 2425420), 0U);  // the reserved tail

  // Both semaphore sets exist, hold one semaphore each, start at 0, and
  // neither has the identifier 0 (a fresh namespace hands out 0 first).
  const int lock_id = h->lockSemId;
  const int event_id = h->eventSemId;
  EXPECT_EQ(lock_id, qtr_test::sem_set_id(qtr_test::trace_key()));
  EXPECT_EQ(event_id, qtr_test::sem_set_id(qtr_test::event_key()));
  EXPECT_NE(lock_id, 0);
  EXPECT_NE(event_id, 0);
  EXPECT_NE(id, 0);
  for (int sem : {lock_id, event_id}) {
    semid_ds sds{};
    union {
      int val;
      semid_ds* buf;
    } arg{};
    arg.buf = &sds;
    ASSERT_EQ(::semctl(sem, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sds.sem_nsems, 1U);
    EXPECT_EQ(sds.sem_perm.mode & 0777, 0666U);
    EXPECT_EQ(qtr_test::sem_value(sem), 0);
  }

  // Default criteria and their compiled tables.
  EXPECT_EQ(bytes(h->criteria[0].prefix, 7), "*      ");
  EXPECT_EQ(bytes(h->criteria[0].classFlag, 4), "++  ");
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(bytes(h->criteria[i].prefix, 7), "       ") << i;
    EXPECT_EQ(bytes(h->criteria[i].classFlag, 4), "    ") << i;
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::int64_t{h->criteria[i].pid}, 0);
    EXPECT_EQ(std::int64_t{h->criteria[i].tid}, 0);
  }
  EXPECT_EQ(std::vector<int>(h->traceAll, h->traceAll + 4), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(std::vector<int>(h->noCriteria, h->noCriteria + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(std::uint16_t{h->criteriaPresent}, 1U);
  EXPECT_EQ(
      std::vector<int>({h->classList[0].count, h->classList[0].index[0], h->classList[1].count,
                        h->classList[1].index[0], h->classList[2].count, h->classList[3].count}),
      (std::vector<int>{1, 0, 1, 0, 0, 0}));

  // The component buffers: places, names, capacities, empty.
  EXPECT_EQ(std::uint32_t{h->compOffset[0]}, 0U);
  EXPECT_EQ(std::uint32_t{h->compOffset[1]}, 262174U);
  struct Expect {
    std::size_t offset;
    const char* name;
    std::uint32_t size;
  };
  for (const Expect& e : {Expect{0, "TRACE BUF 98\0\0\0\0", 0x40000},
                          Expect{262174, "TRACE BUF 99\0\0\0\0", 0x200000}}) {
    const unsigned char* ring = h->compArea + e.offset;
    EXPECT_EQ(bytes(ring, 16), std::string(e.name, 16));
    EXPECT_EQ(at<std::uint32_t>(ring, 16), e.size);
    EXPECT_EQ(at<std::uint32_t>(ring, 20), 0U);
    EXPECT_EQ(at<std::uint32_t>(ring, 24), 0U);
  }
  EXPECT_EQ(at<std::uint32_t>(h, 328254), 0x200000U);  // an unaligned field, written like any other
}

TEST(Arming, LaterProcessAttachesAndArmsOnlyOnce) {
  auto first = run_child([] {
    EXPECT_EQ(arm_by_fetch(), 0);
    EXPECT_EQ(xtr_was_trace_running(), 0);
  });
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_GE(qtr_test::segment_id(), 0);

  EXPECT_EQ(xtr_was_trace_running(), 0);  // before arming
  ASSERT_EQ(arm_by_fetch(), 0);
  EXPECT_EQ(xtr_was_trace_running(), 1);
  ASSERT_NE(xtr_get_hdr(), nullptr);
  EXPECT_EQ(bytes(xtr_get_hdr()->eyecatcher, 12), "TRACE BUFFER");
  EXPECT_EQ(qtr_test::sem_value(xtr_get_hdr()->lockSemId), 0);

  // Armed: later calls touch no IPC object.  With the key removed, a new
  // attempt would create a fresh segment; none appears.
  const int id = qtr_test::segment_id();
  ASSERT_EQ(::shmctl(id, IPC_RMID, nullptr), 0);
  std::string output;
  int again = -1;
  {
    StdoutCapture out;
    again = arm_by_fetch();
    xtr_trace("XTR    T: still armed");
    output = out.text();
  }
  EXPECT_EQ(again, 0);
  EXPECT_EQ(qtr_test::segment_id(), -1);
  EXPECT_EQ(output, "");
}

struct Refusal {
  const char* name;
  std::size_t size;
  const char* head;  // the first bytes written into the existing segment
  std::size_t head_len;
  std::string message;
};

class RefusedSegment : public ::testing::TestWithParam<Refusal> {};

// The existing segment is refused; the process stays unattached, and its
// failure latches: no later call tries again or touches any IPC object.
TEST_P(RefusedSegment, FailsAndLatches) {
  const Refusal& r = GetParam();
  const int id =
      qtr_test::make_segment(r.size, [&](unsigned char* b) { std::memcpy(b, r.head, r.head_len); });
  ASSERT_GE(id, 0);

  std::string first_output, later_output;
  int errno_after_arming = 0, errno_after_latch = 0, fetch_after_latch = 0;
  xtr_hdr* hdr_after = nullptr;
  {
    StdoutCapture out;  // gtest reports on standard output too: check after it ends
    errno = 4711;
    xtr_trace("XTR    T: arms and fails");
    errno_after_arming = errno;
    first_output = out.text();
    hdr_after = xtr_get_hdr();
    ::shmctl(id, IPC_RMID, nullptr);
    fetch_after_latch = arm_by_fetch();
    errno = 4711;
    xtr_trace("XTR    T: latched");
    xtr_dump_bytes("XTR    D:", "abc", 3);
    errno_after_latch = errno;
    later_output = out.text();
  }
  EXPECT_EQ(errno_after_arming, 4711);
  EXPECT_EQ(first_output, r.message);
  EXPECT_EQ(hdr_after, nullptr);
  EXPECT_EQ(gl_arm_fail_seen, 1);
  EXPECT_EQ(fetch_after_latch, 2);
  EXPECT_EQ(errno_after_latch, 4711);
  EXPECT_EQ(later_output, r.message);  // nothing more printed
  // Nothing was created after the failure, and the refused segment was
  // detached again (removed above, it is gone once nobody is attached).
  EXPECT_EQ(qtr_test::segment_id(), -1);
  shmid_ds gone{};
  EXPECT_EQ(::shmctl(id, IPC_STAT, &gone), -1);
  EXPECT_EQ(qtr_test::sem_set_id(qtr_test::trace_key()), -1);
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(
    Arming, RefusedSegment,
    ::testing::Values(
        Refusal{"Foreign", XTR_SHM_SIZE, "NOT A TRACE BUF!tail", 20,
                "Trace: Opened an incorrect shared memory buffer: eyecatcher=[NOT A TRACE BUF!]\n"},
        // %16.16s: at most 16 bytes, right-aligned in 16 columns.
        Refusal{"NearlyOurs", XTR_SHM_SIZE, "TRACE BUFFEX", 12,
                "Trace: Opened an incorrect shared memory buffer: eyecatcher=[    TRACE BUFFEX]\n"},
        // Another user's bytes never reach the terminal raw.
        Refusal{"ControlBytes", XTR_SHM_SIZE, "\x1b]0;pwn\x07\\", 10,
                "Trace: Opened an incorrect shared memory buffer: "
                "eyecatcher=[\\x1B]0;pwn\\x07\\x5C]\n"},
        Refusal{"TooSmall", XTR_SHM_SIZE - 4, "TRACE BUFFER", 12,
                "Trace: Error retrieving message shared memory block (errno=" +
                    std::to_string(EINVAL) + " " + std::strerror(EINVAL) + ")\n"},
        // Another user's bytes reach the terminal escaped.
        Refusal{"EscapesControlBytes", XTR_SHM_SIZE, "EVIL\x1b[2J\x07\xff\\", 12,
                "Trace: Opened an incorrect shared memory buffer: "
                "eyecatcher=[EVIL\\x1B[2J\\x07\\xFF\\x5C]\n"},
        Refusal{"NeverFinished", XTR_SHM_SIZE, "", 0,
                "Trace: the shared memory block was never completely initialised "
                "(initComplete=0)\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Arming, ForeignSegmentMarksTraceAsRunning) {
  ASSERT_GE(
      qtr_test::make_segment(XTR_SHM_SIZE, [](unsigned char* b) { std::memcpy(b, "OTHER", 5); }),
      0);
  {
    StdoutCapture out;
    EXPECT_EQ(arm_by_fetch(), 2);
  }
  EXPECT_EQ(xtr_was_trace_running(), 1);
  EXPECT_EQ(xtr_get_hdr(), nullptr);
}

// An attacher that meets a segment whose creator has not finished waits for
// it: here the "creator" finishes only after the attacher has attached.
TEST(Arming, AttacherWaitsForAnUnfinishedCreator) {
  const int id = qtr_test::make_segment(XTR_SHM_SIZE);
  ASSERT_GE(id, 0);
  const int lock_id = qtr_test::make_sem_set(qtr_test::trace_key());
  const int event_id = qtr_test::make_sem_set(qtr_test::event_key());
  const pid_t creator = qtr_test::spawn([=] {
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) ::_exit(3);
    while (qtr_test::segment_stat(id).shm_nattch < 2) ::usleep(1000);  // the attacher is in
    qtr_test::write_finished_header(static_cast<unsigned char*>(p), lock_id, event_id);
    ::shmdt(p);
  });
  ASSERT_GT(creator, 0);
  EXPECT_EQ(arm_by_fetch(), 0);
  EXPECT_EQ(qtr_test::wait_child(creator), 0);
  ASSERT_NE(xtr_get_hdr(), nullptr);
  EXPECT_EQ(xtr_was_trace_running(), 1);
  EXPECT_EQ(xtr_lock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);
}

// The sets are the ones the keys name: a header field that names no set is
// damage, reported once and repaired, and a set missing under its key is
// made again by the attacher, as the creator would have made it.
TEST(Arming, IdentifierFieldsThatNameNoSetAreRepaired) {
  const int lock_id = qtr_test::make_sem_set(qtr_test::trace_key());
  const int bogus = lock_id + 12345;
  ASSERT_GE(qtr_test::make_segment(
                XTR_SHM_SIZE,
                [&](unsigned char* b) { qtr_test::write_finished_header(b, bogus, bogus); }),
            0);
  std::string output;
  {
    StdoutCapture out;
    EXPECT_EQ(arm_by_fetch(), 0);
    output = out.text();
  }
  const int event_id = qtr_test::sem_set_id(qtr_test::event_key());
  ASSERT_GE(event_id, 0) << "the attacher makes the missing event set";
  EXPECT_EQ(output, "Trace: Invalid pxtr_hdr->lockSemId=" + std::to_string(bogus) +
                        ": the lock semaphore set of its key is " + std::to_string(lock_id) +
                        "\nTrace: Invalid pxtr_hdr->eventSemId=" + std::to_string(bogus) +
                        ": the event semaphore set of its key is " + std::to_string(event_id) +
                        "\n");
  ASSERT_NE(xtr_get_hdr(), nullptr);
  EXPECT_EQ(int{xtr_get_hdr()->lockSemId}, lock_id);
  EXPECT_EQ(int{xtr_get_hdr()->eventSemId}, event_id);
  EXPECT_EQ(xtr_lock_buf(), 0);
  EXPECT_EQ(qtr_test::sem_value(lock_id), 1);
  EXPECT_EQ(xtr_unlock_buf(), 0);
  qtr_test::set_sem_value(event_id, 1);
  EXPECT_EQ(xtrPostEventSem(), 0);
  EXPECT_EQ(qtr_test::sem_value(event_id), 0);
}

TEST(Arming, ExistingSemaphoreSetsAreReusedWithTheirValues) {
  ASSERT_GE(::semget(IPC_PRIVATE, 1, 0600), 0);  // keeps the identifiers below off 0
  const int lock_id = qtr_test::make_sem_set(qtr_test::trace_key());
  const int event_id = qtr_test::make_sem_set(qtr_test::event_key());
  qtr_test::set_sem_value(event_id, 1);

  ASSERT_EQ(arm_by_fetch(), 0);
  EXPECT_EQ(xtr_was_trace_running(), 0);  // the segment itself was new
  EXPECT_EQ(int{xtr_get_hdr()->lockSemId}, lock_id);
  EXPECT_EQ(int{xtr_get_hdr()->eventSemId}, event_id);
  EXPECT_EQ(qtr_test::sem_value(event_id), 1);
  EXPECT_EQ(xtrPostEventSem(), 0);
  EXPECT_EQ(qtr_test::sem_value(event_id), 0);
}

TEST(Arming, MemCallsSettingIsSharedByEveryProcess) {
  auto setter = run_child([] {
    ::setenv("QUILM_TRACE_MEMCALLS", "", 1);  // presence is what counts
    ASSERT_EQ(arm_by_fetch(), 0);
    EXPECT_EQ(std::int32_t{xtr_get_hdr()->traceMemCalls}, 1);
  });
  ASSERT_EQ(setter.exit_code, 0) << setter.output;
  ::unsetenv("QUILM_TRACE_MEMCALLS");
  ASSERT_EQ(arm_by_fetch(), 0);
  EXPECT_EQ(std::int32_t{xtr_get_hdr()->traceMemCalls}, 1);
}

TEST(Arming, ErrnoIsPreservedWhenArmingSucceeds) {
  errno = ENOSPC;
  xtr_trace("XTR    T: arms");
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(xtr_get_hdr(), nullptr);
  errno = EPIPE;
  xtr_trace("XTR    T: armed");
  EXPECT_EQ(errno, EPIPE);
}

// A thread that takes the lock while another thread of the same process
// creates the region must never operate on a set the region does not name
// yet: here a foreign set holds the identifier 0, which a region read before
// its creation finished would name.  Each trial is a fresh namespace.
TEST(Arming, LockTakenWhileTheCreatorBuildsTheRegionNeverReachesAForeignSet) {
  for (int trial = 0; trial < 100 && !::testing::Test::HasFailure(); ++trial) {
    auto r = run_child(
        [] {
          const int foreign = ::semget(IPC_PRIVATE, 1, 0600);
          ASSERT_EQ(foreign, 0);
          std::atomic<bool> armed{false};
          std::thread racer([&] {
            for (;;) {
              const bool last = armed.load();
              if (xtr_lock_buf() == 0) {
                xtr_unlock_buf();
                break;
              }
              if (last) break;
            }
          });
          EXPECT_EQ(arm_by_fetch(), 0);
          armed.store(true);
          racer.join();
          EXPECT_EQ(::semctl(foreign, 0, GETPID), 0) << "a lock operation reached the foreign set";
          EXPECT_EQ(qtr_test::sem_value(foreign), 0);
        },
        30, true);
    ASSERT_EQ(r.exit_code, 0) << "trial " << trial << ", signal " << r.signal << "\n" << r.output;
  }
}

// Processes that arm at the same moment in a fresh namespace, where the
// first segment gets the identifier 0 that arming gives back: every one of
// them arms, exactly one as the creator, every time.
TEST(Arming, ProcessesArmingAtOnceInAFreshNamespaceAllArm) {
  constexpr int kTrials = 40;
  constexpr int kProcs = 6;
  for (int trial = 0; trial < kTrials && !::testing::Test::HasFailure(); ++trial) {
    auto r = run_child(
        [] {
          int go[2];
          ASSERT_EQ(::pipe(go), 0);
          std::vector<pid_t> pids;
          for (int k = 0; k < kProcs; ++k) {
            pids.push_back(qtr_test::spawn([&] {
              ::close(go[1]);
              char c;
              (void)!::read(go[0], &c, 1);  // end of file: all go at once
              const int rc = arm_by_fetch();
              ::_exit(rc != 0 ? 1 : xtr_was_trace_running() ? 10 : 11);
            }));
          }
          ::close(go[0]);
          ::close(go[1]);
          int creators = 0;
          for (pid_t pid : pids) {
            const int code = qtr_test::wait_child(pid, 30);
            EXPECT_TRUE(code == 10 || code == 11) << "a process was left unarmed (" << code << ")";
            creators += code == 11;
          }
          EXPECT_EQ(creators, 1);
          const int id = qtr_test::segment_id();
          ASSERT_GE(id, 0);
          std::uint32_t init = 0;
          void* p = ::shmat(id, nullptr, SHM_RDONLY);
          ASSERT_NE(p, reinterpret_cast<void*>(-1));
          std::memcpy(&init, static_cast<const char*>(p) + offsetof(xtr_hdr, initComplete), 4);
          ::shmdt(p);
          EXPECT_EQ(init, 1U);
        },
        60, true);
    ASSERT_EQ(r.exit_code, 0) << "trial " << trial << ", signal " << r.signal << "\n" << r.output;
  }
}

// ---- another local user ---------------------------------------------------------

// Writes `value` into the 32-bit field at `offset` of the segment, as uid
// 65534: 0 when done.
int rewrite_field_as_other_user(std::size_t offset, int value) {
  return qtr_test::run_as_other_user([offset, value] {
    const int id = qtr_test::segment_id();
    void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return 3;
    std::memcpy(static_cast<char*>(p) + offset, &value, sizeof value);
    ::shmdt(p);
    return 0;
  });
}

struct IdField {
  const char* name;
  std::size_t offset;
  const char* which;
  unsigned key;
};

void PrintTo(const IdField& f, std::ostream* os) { *os << f.name; }

class RewrittenIdentifier : public ::testing::TestWithParam<IdField> {};

// Another user points an identifier of the segment at root's private 0600
// set, which it cannot open itself.  A process that attaches afterwards arms
// and traces all the same, on the set the key names: it reports the field
// once and repairs it, and never touches root's set.  A process that arms
// after the repair finds nothing to report.
TEST_P(RewrittenIdentifier, IsRepairedAndNeverFollowed) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root to become another user";
  const IdField& f = GetParam();
  auto creator = run_child([] { EXPECT_EQ(arm_by_fetch(), 0); });
  ASSERT_EQ(creator.exit_code, 0) << creator.output;
  const int secret = ::semget(IPC_PRIVATE, 1, 0600);
  ASSERT_GE(secret, 0);
  qtr_test::set_sem_value(secret, 1);
  const int last_pid = ::semctl(secret, 0, GETPID);
  ASSERT_EQ(rewrite_field_as_other_user(f.offset, secret), 0);

  const int by_key = qtr_test::sem_set_id(static_cast<key_t>(f.key));
  ASSERT_GE(by_key, 0);
  std::string output;
  {
    StdoutCapture out;
    EXPECT_EQ(arm_by_fetch(), 0);
    xtr_trace("XTR    T: armed on the sets of the keys");
    EXPECT_EQ(xtrPostEventSem(), 0);
    EXPECT_EQ(xtr_lock_buf(), 0);
    EXPECT_EQ(xtr_unlock_buf(), 0);
    output = out.text();
  }
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "Trace: Invalid pxtr_hdr->%s=%d: the %s semaphore set of its key is %d\n", f.name,
                secret, f.which, by_key);
  EXPECT_EQ(output, expected);
  std::int32_t field = 0;
  std::memcpy(&field, reinterpret_cast<const char*>(xtr_get_hdr()) + f.offset, sizeof field);
  EXPECT_EQ(field, by_key) << "repaired";
  char lines[4096];
  std::uint32_t n = 0, status = 0;
  ASSERT_EQ(xtr_fetch(lines, 1, sizeof lines, &n, &status), 0);
  EXPECT_NE(std::string(lines, sizeof lines).find("armed on the sets of the keys"),
            std::string::npos);
  EXPECT_EQ(qtr_test::sem_value(secret), 1);
  EXPECT_EQ(::semctl(secret, 0, GETPID), last_pid);

  auto later = run_child([] {
    StdoutCapture out;
    EXPECT_EQ(arm_by_fetch(), 0);
    EXPECT_EQ(out.text(), "");
  });
  EXPECT_EQ(later.exit_code, 0) << later.output;
}

INSTANTIATE_TEST_SUITE_P(HostileUser, RewrittenIdentifier,
                         ::testing::Values(IdField{"lockSemId", offsetof(xtr_hdr, lockSemId),
                                                   "lock", XTR_SHM_KEY},
                                           IdField{"eventSemId", offsetof(xtr_hdr, eventSemId),
                                                   "event", XTR_EVENT_SEM_KEY}),
                         [](const auto& p) { return std::string(p.param.name); });

// Sets that another user made under the library's keys before the segment
// existed.  The first process to arm creates the segment and meets them.
struct Precreated {
  const char* name;
  unsigned key;
  int mode;
  int value;
  bool arms;
  const char* message;  // {id}: the set's identifier
};

void PrintTo(const Precreated& p, std::ostream* os) { *os << p.name; }

class PrecreatedSet : public ::testing::TestWithParam<Precreated> {};

TEST_P(PrecreatedSet, IsReportedAtArming) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root to become another user";
  const Precreated& c = GetParam();
  ASSERT_GE(::semget(IPC_PRIVATE, 1, 0600), 0);  // keeps the identifiers below off 0
  ASSERT_EQ(qtr_test::run_as_other_user([&c] {
              const int id = ::semget(static_cast<key_t>(c.key), 1, IPC_CREAT | IPC_EXCL | c.mode);
              if (id < 0) return 3;
              union {
                int val;
                semid_ds* buf;
              } arg{};
              arg.val = c.value;
              return ::semctl(id, 0, SETVAL, arg) == 0 ? 0 : 4;
            }),
            0);
  const int id = qtr_test::sem_set_id(static_cast<key_t>(c.key));
  ASSERT_GE(id, 0);
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "100", 1);
  std::string output;
  {
    StdoutCapture out;
    xtr_trace("XTR    T: arms");  // a fetch would wait for a held lock without limit
    output = out.text();
  }
  std::string expected = c.message;
  if (const auto at = expected.find("{id}"); at != std::string::npos)
    expected.replace(at, 4, std::to_string(id));
  if (c.arms && c.value != 0)
    expected +=
        "Trace: the buffer lock was not obtained within 100 ms; entries of this process are being "
        "lost\n";
  EXPECT_EQ(output, expected);
  EXPECT_EQ(gl_arm_fail_seen, c.arms ? 0 : 1);
  EXPECT_EQ(xtr_get_hdr() != nullptr, c.arms);
}

INSTANTIATE_TEST_SUITE_P(
    HostileUser, PrecreatedSet,
    ::testing::Values(
        Precreated{"LockSetPrivateToItsMaker", XTR_SHM_KEY, 0600, 0, false,
                   "Trace: the lock semaphore set (id={id}, uid 65534) has the mode 600, not the "
                   "666 of the shared memory block; it was made by another program\n"},
        Precreated{"EventSetReadOnlyForOthers", XTR_EVENT_SEM_KEY, 0644, 0, false,
                   "Trace: the event semaphore set (id={id}, uid 65534) has the mode 644, not the "
                   "666 of the shared memory block; it was made by another program\n"},
        // Usable, but the lock is taken before anybody used it: the trace
        // calls give up after their bounded wait, and the report says why.
        Precreated{"LockSetHeld", XTR_SHM_KEY, 0666, 1, true,
                   "Trace: the lock semaphore set (id={id}, uid 65534) holds the value 1 before "
                   "any process has used it; another program set it\n"},
        Precreated{"LockSetAtTwo", XTR_SHM_KEY, 0666, 2, false,
                   "Trace: the lock semaphore set (id={id}, uid 65534) holds the value 2, which "
                   "the buffer lock never takes; another program set it\n"},
        // A free set of the right mode is used as it is, whoever made it.
        Precreated{"FreeEventSet", XTR_EVENT_SEM_KEY, 0666, 0, true, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
