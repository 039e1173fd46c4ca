// The trace calls: validation and its reports, building and truncating the
// message, the rings an entry goes to, errno, and the writer throttle.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "trace.hpp"

namespace {

using quavtrac::Reader;
using quavtrac::RingRef;

// One entry as a walk meets it.
struct Seen {
  std::string text;
  std::uint16_t length;
  std::int64_t pid;
  std::int64_t tid;
  bool nul_terminated;
};

std::vector<Seen> entries_of(const RingRef& ring) {
  std::vector<Seen> seen;
  quavtrac::walk_ring(ring, Reader::FetchPidTid, [&seen](const quavtrac::EntryView& e) {
    seen.push_back({std::string(e.text(), e.text_length()), e.length, e.pid(), e.tid(),
                    e.text()[e.text_length()] == '\0'});
  });
  return seen;
}

std::vector<std::string> texts_of(const RingRef& ring) {
  std::vector<std::string> texts;
  for (const Seen& s : entries_of(ring)) texts.push_back(s.text);
  return texts;
}

// The rings that a call may append to, read back after it.
enum RingId { kPrivate, kMain, kComp98, kComp99, kRings };

RingRef ring(RingId r) {
  switch (r) {
    case kPrivate: return quavtrac::private_ring();
    case kMain: return quavtrac::main_ring(pxtr_hdr);
    case kComp98: return quavtrac::component_ring(pxtr_hdr, 98);
    default: return quavtrac::component_ring(pxtr_hdr, 99);
  }
}

// Remembers how many entries each ring held, so that a check sees exactly
// what one call added.  The tests stay far below every capacity, so no ring
// evicts while they run.
struct Marks {
  std::size_t count[kRings];
  Marks() {
    for (int r = 0; r < kRings; ++r) count[r] = entries_of(ring(static_cast<RingId>(r))).size();
  }
  [[nodiscard]] std::vector<std::string> added(RingId r) const {
    std::vector<std::string> all = texts_of(ring(r));
    return {all.begin() + static_cast<std::ptrdiff_t>(count[r]), all.end()};
  }
};

// Traces a format given at run time, with no arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void trace_raw(int id, const char* fmt) { xtr_trace_cb(id, fmt); }
#pragma GCC diagnostic pop

std::string truncated(const std::string& text) {
  return text.size() > 512 ? text.substr(0, 495) + "####TRUNCATED####" : text;
}

int gettid_now() { return static_cast<int>(::syscall(SYS_gettid)); }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quavtrac::arm_trace(), 0);
    ASSERT_NE(pxtr_hdr, nullptr);
  }
};

using Strings = std::vector<std::string>;

// ---- validation ----------------------------------------------------------------

TEST_F(TraceTest, ValidatesTheFormatAndReportsEachFailedCheck) {
  const std::string len511 = "ABC    T:" + std::string(502, 'x');
  const std::string len512 = "ABC    T:" + std::string(503, 'x');
  ASSERT_EQ(len511.size(), 511u);
  ASSERT_EQ(len512.size(), 512u);
  struct Case {
    const char* name;
    const char* format;
    Strings recorded;  // what the private and the main ring receive
    bool valid;        // a valid call also reaches component buffer 98
  };
  const Case cases[] = {
      {"null pointer", nullptr, {"XTR    F:#### BAD TRACE ENTRY POINTER [0x00000000] ####"}, false},
      {"empty", "", {"XTR    F:#### TRACE ENTRY [] TOO short ####"}, false},
      {"7 characters", "XTR    ", {"XTR    F:#### TRACE ENTRY [XTR    ] TOO short ####"}, false},
      {"8 characters, no colon", "XTR    F", {"XTR    F"}, true},
      {"511 characters", len511.c_str(), {len511}, true},
      {"512 characters",
       len512.c_str(),
       {truncated("XTR    F:#### TRACE ENTRY TOO LONG ####:" + len512)},
       false},
      {"lower-case class",
       "ABC    f: x",
       {"XTR    F:#### INVALID TRACE CRITERIA [f] in [ABC    f: x] ####"},
       false},
      {"blank class",
       "ABC     : x",
       {"XTR    F:#### INVALID TRACE CRITERIA [ ] in [ABC     : x] ####"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marks before;
    trace_raw(98, c.format);
    EXPECT_EQ(before.added(kPrivate), c.recorded);
    EXPECT_EQ(before.added(kMain), c.recorded);  // T and F are selected by default
    // A report never goes to a component buffer, whatever id the bad call had.
    EXPECT_EQ(before.added(kComp98), c.valid ? c.recorded : Strings{});
    EXPECT_EQ(before.added(kComp99), Strings{});
  }
}

// The format's length is found by a scan in aligned blocks: the limits hold
// wherever the format starts, and a format that ends just before a page the
// process may not read is read no further than its NUL.
TEST_F(TraceTest, LengthLimitsHoldAtEveryAlignmentAndAtAPageEnd) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* area = static_cast<char*>(map);
  ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
  const std::size_t lengths[] = {7, 8, 15, 16, 17, 31, 511, 512, 600};
  for (std::size_t length : lengths) {
    const std::string text =
        std::string("ABC    T") + std::string(length > 8 ? length - 8 : 0, 'x');
    const std::string format = text.substr(0, length);
    const Strings expected = {
        length < 8     ? "XTR    F:#### TRACE ENTRY [" + format + "] TOO short ####"
        : length > 511 ? truncated("XTR    F:#### TRACE ENTRY TOO LONG ####:" + format)
                       : format};
    // Sixteen starts in the middle of the page, filled with non-NUL bytes
    // around the format, and the start that puts its NUL on the page's last byte.
    std::vector<std::size_t> starts;
    for (std::size_t skew = 0; skew < 16; ++skew) starts.push_back(page / 2 - 256 + skew);
    starts.push_back(page - length - 1);
    for (std::size_t start : starts) {
      SCOPED_TRACE("length " + std::to_string(length) + " at " + std::to_string(start));
      std::memset(area, 'y', page);
      std::memcpy(area + start, format.c_str(), length + 1);
      const Marks before;
      trace_raw(0, area + start);
      EXPECT_EQ(before.added(kPrivate), expected);
    }
  }
  ::munmap(map, 2 * page);
}

TEST_F(TraceTest, EntryOfTheShortestFormatIs56BytesAndStamped) {
  trace_raw(0, "XTR    F");
  const std::vector<Seen> seen = entries_of(ring(kPrivate));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "XTR    F");
  EXPECT_EQ(seen[0].length, 56);
  EXPECT_TRUE(seen[0].nul_terminated);
  EXPECT_EQ(seen[0].pid, ::getpid());
  EXPECT_EQ(seen[0].tid, gettid_now());
}

// ---- building and truncation ----------------------------------------------------

TEST_F(TraceTest, BuildsTheTextFromTheHeadAndTheFormattedRest) {
  const std::string s503(503, 'a');
  const std::string s504(504, 'b');
  const std::string s300x(300, 'x'), s300y(300, 'y'), s300z(300, 'z');
  const std::string s400(400, 'q');

  {
    SCOPED_TRACE("exactly 512 characters are stored whole");
    const Marks before;
    xtr_trace("ABC    T:%s", s503.c_str());
    const std::string text = "ABC    T:" + s503;
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(before.added(kPrivate), Strings{text});
  }
  {
    SCOPED_TRACE("513 characters keep 495 and the marker");
    const Marks before;
    xtr_trace("ABC    T:%s", s504.c_str());
    const Strings added = before.added(kPrivate);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size(), 512u);
    EXPECT_EQ(added[0], ("ABC    T:" + s504).substr(0, 495) + "####TRUNCATED####");
  }
  {
    SCOPED_TRACE("a short format expanding past 512 is accepted and truncated");
    const Marks before;
    xtr_trace("ABC    T:%s%s%s", s300x.c_str(), s300y.c_str(), s300z.c_str());
    EXPECT_EQ(before.added(kPrivate),
              Strings{("ABC    T:" + s300x + s300y).substr(0, 495) + "####TRUNCATED####"});
    EXPECT_EQ(before.added(kMain), before.added(kPrivate));
  }
  {
    // Far more than the 1,016 bytes after the head: the formatted rest is
    // cut inside the message buffer and the stored text is the same.
    SCOPED_TRACE("a rest longer than the message buffer");
    const Marks before;
    xtr_trace("ABC    T:%s%s%s%s%s", s400.c_str(), s400.c_str(), s400.c_str(), s400.c_str(),
              s400.c_str());
    EXPECT_EQ(before.added(kPrivate),
              Strings{("ABC    T:" + s400 + s400).substr(0, 495) + "####TRUNCATED####"});
  }
  {
    SCOPED_TRACE("the head is copied unchanged, a % in it is no conversion");
    const Marks before;
    trace_raw(0, "AB%d%s T: rest");
    EXPECT_EQ(before.added(kPrivate), Strings{"AB%d%s T: rest"});
  }
  {
    SCOPED_TRACE("the rest is formatted with the arguments");
    const Marks before;
    xtr_trace("ABC    T: n=%d s=%s x=%X", -12, "str", 0xBEEFu);
    EXPECT_EQ(before.added(kPrivate), Strings{"ABC    T: n=-12 s=str x=BEEF"});
  }
}

// ---- where an entry goes -------------------------------------------------------

TEST_F(TraceTest, ComponentIdsNameBuffer98And99Only) {
  const int ids[] = {98, 99, 97, 100, 0, -98};
  for (int id : ids) {
    SCOPED_TRACE(id);
    const Marks before;
    xtr_trace_cb(id, "ABC    T: id=%d", id);
    const Strings one{"ABC    T: id=" + std::to_string(id)};
    EXPECT_EQ(before.added(kPrivate), one);  // and no report
    EXPECT_EQ(before.added(kMain), one);
    EXPECT_EQ(before.added(kComp98), id == 98 ? one : Strings{});
    EXPECT_EQ(before.added(kComp99), id == 99 ? one : Strings{});
  }
}

TEST_F(TraceTest, DefaultCriteriaSelectTAndFForTheMainBuffer) {
  const struct {
    const char* format;
    bool main;
  } cases[] = {
      {"ABC    T: t", true}, {"ABC    F: f", true}, {"ABC    D: d", false}, {"ABC    L: l", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Marks before;
    trace_raw(99, c.format);
    const Strings one{c.format};
    EXPECT_EQ(before.added(kPrivate), one);
    EXPECT_EQ(before.added(kComp99), one);
    EXPECT_EQ(before.added(kMain), c.main ? one : Strings{});
  }
}

// ---- errno and the latch --------------------------------------------------------

TEST(TraceCalls, LeaveErrnoAsTheyFoundItOnEveryPath) {
  ASSERT_EQ(quavtrac::armed.load(), 0);
  errno = 4242;
  xtr_trace("ABC    T: this call arms");
  EXPECT_EQ(errno, 4242);
  ASSERT_EQ(quavtrac::armed.load(), 1);

  errno = 77;
  trace_raw(0, "short");
  EXPECT_EQ(errno, 77) << "after a report";
  errno = 78;
  xtr_trace_cb(98, "ABC    D: %s", "unselected");
  EXPECT_EQ(errno, 78);

  // Without its semaphore set the buffer lock cannot be taken: nothing is
  // appended, nothing is reported, and errno is still the caller's.
  ASSERT_EQ(::semctl(quavtrac::hdr::LockSemId::get(pxtr_hdr), 0, IPC_RMID), 0);
  const Marks before;
  errno = 79;
  xtr_trace_cb(98, "ABC    T: after the lock is gone");
  EXPECT_EQ(errno, 79);
  errno = 80;
  trace_raw(0, "ABC    x: bad class, its report cannot lock either");
  EXPECT_EQ(errno, 80);
  // Each thread has its errno: a call on another thread, whose failed lock
  // sets errno on the way, leaves that thread's errno and this one's alone.
  std::thread([] {
    errno = 81;
    xtr_trace("ABC    T: on another thread, after the lock is gone");
    EXPECT_EQ(errno, 81);
  }).join();
  EXPECT_EQ(errno, 80);
  for (int r = 0; r < kRings; ++r) EXPECT_EQ(before.added(static_cast<RingId>(r)), Strings{}) << r;
}

TEST(TraceCalls, ReturnAtOnceAfterArmingHasFailed) {
  gl_arm_fail_seen = 1;
  errno = 55;
  xtr_trace("ABC    T: never recorded");
  xtr_trace_cb(98, "ABC    T: never recorded");
  EXPECT_EQ(errno, 55);
  EXPECT_EQ(quavtrac::armed.load(), 0);
  EXPECT_EQ(pxtr_hdr, nullptr) << "a latched process must not arm again";
  EXPECT_EQ(texts_of(quavtrac::private_ring()), Strings{});
}

// ---- writer throttle --------------------------------------------------------------

struct ThrottleCase {
  const char* name;
  std::uint32_t new_entries;  // before the call, whose own entry adds one
  std::uint16_t notify;
  std::uint8_t throttle;
  std::int32_t waiter;
  const char* format;
  std::uint64_t yields;
  std::uint64_t sleeps;
};

TEST_F(TraceTest, WriterThrottleYieldsPast200AndSleepsPast240) {
  namespace hdr = quavtrac::hdr;
  const ThrottleCase cases[] = {
      {"199 -> 200: no throttle", 199, 1, 1, 1, "ABC    T: m", 0, 0},
      {"200 -> 201: yield once", 200, 1, 1, 1, "ABC    T: m", 1, 0},
      {"239 -> 240: yield, no sleep", 239, 1, 1, 1, "ABC    F: m", 1, 0},
      {"240 -> 241: yield and sleep", 240, 1, 1, 1, "ABC    T: m", 1, 1},
      {"unselected never throttles", 300, 1, 1, 1, "ABC    D: m", 0, 0},
      {"throttle 0", 300, 1, 0, 1, "ABC    T: m", 0, 0},
      {"notifyRequested 0", 300, 0, 1, 1, "ABC    T: m", 0, 0},
      {"no waiter: the append clears notifyRequested", 300, 1, 1, 0, "ABC    T: m", 0, 0},
      // The bad call itself is not selected; its class-F report is, once.
      {"a bad call throttles only through its report", 300, 1, 1, 1, "ABC    t: m", 1, 1},
      // The main buffer holds at most 1,170 entries: a consumer further
      // behind has lost entries anyway, and nobody waits for it.
      {"1169 -> 1170: still sleeps", 1169, 1, 1, 1, "ABC    T: m", 1, 1},
      {"1170 -> 1171: the consumer lost entries, no throttle", 1170, 1, 1, 1, "ABC    T: m", 0, 0},
      {"far behind: no throttle", 0x7FFFFFFF, 1, 1, 1, "ABC    T: m", 0, 0},
  };
  for (const ThrottleCase& c : cases) {
    SCOPED_TRACE(c.name);
    hdr::EventWaiter::set(pxtr_hdr, c.waiter);
    hdr::NotifyRequested::set(pxtr_hdr, c.notify);
    hdr::Throttle::set(pxtr_hdr, c.throttle);
    hdr::NewEntries::set(pxtr_hdr, c.new_entries);
    const quavtrac::ThrottleCounts before = quavtrac::throttle_counts();
    trace_raw(0, c.format);
    const quavtrac::ThrottleCounts after = quavtrac::throttle_counts();
    EXPECT_EQ(after.yields - before.yields, c.yields);
    EXPECT_EQ(after.sleeps - before.sleeps, c.sleeps);
    if (c.waiter == 0) {
      EXPECT_EQ(hdr::NotifyRequested::get(pxtr_hdr), 0);
    }
  }
}

// A consumer that asked for throttling and then stopped: the writers sleep
// until it has fallen further behind than the main buffer holds, and from
// then on run free; once it reads again (newEntries reset), the rule holds
// again.
TEST_F(TraceTest, WritersRecoverFromAStoppedThrottlingConsumer) {
  namespace hdr = quavtrac::hdr;
  hdr::EventWaiter::set(pxtr_hdr, 1);
  hdr::NotifyRequested::set(pxtr_hdr, 1);
  hdr::Throttle::set(pxtr_hdr, 1);
  hdr::NewEntries::set(pxtr_hdr, 1150);
  const quavtrac::ThrottleCounts before = quavtrac::throttle_counts();
  for (int i = 0; i < 200; ++i) trace_raw(0, "ABC    T: m");
  const quavtrac::ThrottleCounts after = quavtrac::throttle_counts();
  EXPECT_EQ(after.sleeps - before.sleeps, 20u) << "the calls up to 1,170 waiting entries";
  EXPECT_EQ(after.yields - before.yields, 20u);
  EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), 1350u);

  hdr::NewEntries::set(pxtr_hdr, 240);  // the consumer reads again
  trace_raw(0, "ABC    T: m");
  EXPECT_EQ(quavtrac::throttle_counts().sleeps - after.sleeps, 1u);
}

TEST_F(TraceTest, WriterThrottleAppliesToASelectedCallThatCouldNotLock) {
  namespace hdr = quavtrac::hdr;
  ASSERT_EQ(::semctl(hdr::LockSemId::get(pxtr_hdr), 0, IPC_RMID), 0);
  hdr::EventWaiter::set(pxtr_hdr, 1);
  hdr::NotifyRequested::set(pxtr_hdr, 1);
  hdr::Throttle::set(pxtr_hdr, 1);
  hdr::NewEntries::set(pxtr_hdr, 241);
  const quavtrac::ThrottleCounts before = quavtrac::throttle_counts();
  xtr_trace("ABC    T: not appended");
  const quavtrac::ThrottleCounts after = quavtrac::throttle_counts();
  EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), 241u) << "nothing reached the main buffer";
  EXPECT_EQ(after.yields - before.yields, 1u);
  EXPECT_EQ(after.sleeps - before.sleeps, 1u);
}

}  // namespace
