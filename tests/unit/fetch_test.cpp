// White-box tests of xtr_fetch, the filtered fetches and the fetched line.
// Each test arms for real inside its own process and IPC namespace, then
// fills the rings with the internal appends.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "child.hpp"
#include "fetch.hpp"
#include "identity.hpp"
#include "lock.hpp"
#include "region.hpp"
#include "ring.hpp"

namespace {
using namespace quavtrac;

// The filler is neither 0 nor text the fetches write here, so a byte that was zeroed, written or
// left alone can be told apart.
constexpr unsigned char kCanary = 0xAB;
// Pids for entries of other processes. SetUp stops the test if the real pid equals one of them,
// because the fetch window and the choice of ring depend on the caller's pid.
constexpr int kOtherPid = 1000001;
constexpr int kThirdPid = 1000002;

// A 23-character text, so that its entry is 71 bytes and its line 60.
std::string text60(const std::string& tag) {
  std::string t = "FETCHT F:" + tag;
  // 23 characters of text plus 48 bytes of overhead are the 71, and the line is 11 bytes shorter.
  // A tag of more than 14 characters would be cut here.
  t.resize(23, '.');
  return t;
}

// The NUL-terminated lines at the start of `buf`, up to the first empty line
// or the end of the capacity.
std::vector<std::string> split_lines(const char* buf, std::size_t cap) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < cap && buf[i] != '\0') {
    // The search stays inside the capacity. A last line without a NUL is taken up to the capacity,
    // and the step below then moves past it and ends the loop.
    const void* nul = std::memchr(buf + i, 0, cap - i);
    const std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - (buf + i)) : cap - i;
    lines.emplace_back(buf + i, len);
    i += len + 1;
  }
  return lines;
}

// Drops the stamp and ids, leaving the text. A line too short to hold that head comes back marked
// instead, so a comparison fails with the line visible rather than substr throwing.
std::vector<std::string> texts_of(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines)
    texts.push_back(l.size() >= kLineHeadSize ? l.substr(kLineHeadSize) : "<short:" + l + ">");
  return texts;
}

// A caller's buffer of `cap` bytes followed by a guard band.
struct CallerBuffer {
  // The 32 guard bytes exist even when the capacity is 0, so data() still points at real bytes and
  // a stray write would show in them.
  explicit CallerBuffer(std::size_t c) : cap(c), bytes(c + 32, static_cast<char>(kCanary)) {}
  std::size_t cap;
  std::vector<char> bytes;
  char* data() { return bytes.data(); }
  // The bytes are compared as unsigned char: where char is signed, 0xAB is stored as a negative
  // value and would never equal the int 0xAB.
  [[nodiscard]] bool guard_intact() const {
    for (std::size_t i = cap; i < bytes.size(); ++i)
      if (static_cast<unsigned char>(bytes[i]) != kCanary) return false;
    return true;
  }
  // Stricter than guard_intact: the capacity itself must also still hold the filler, so even
  // zeroing the buffer counts as a change.
  [[nodiscard]] bool untouched() const {
    for (char b : bytes)
      if (static_cast<unsigned char>(b) != kCanary) return false;
    return true;
  }
  // Every byte of the capacity after the lines is 0.
  [[nodiscard]] bool zero_after_lines() const {
    // Each line takes its length plus its NUL; what follows up to the capacity must be zero fill.
    std::size_t used = 0;
    for (const auto& l : split_lines(bytes.data(), cap)) used += l.size() + 1;
    for (std::size_t i = used; i < cap; ++i)
      if (bytes[i] != 0) return false;
    return true;
  }
  [[nodiscard]] std::vector<std::string> texts() const {
    return texts_of(split_lines(bytes.data(), cap));
  }
};

class FetchTest : public ::testing::Test {
 protected:
  // The rings are reached through pxtr_hdr, so arming has to succeed before a test appends. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(arm_trace(), 0);
    h = pxtr_hdr;
    ASSERT_NE(h, nullptr);
    self = current_pid();
    ASSERT_NE(self, kOtherPid);
    ASSERT_NE(self, kThirdPid);
  }

  // Appends directly with a made-up stamp, so one process can fill the main ring on behalf of
  // several pids. The length is stored in 16 bits, which limits the text to 65535 characters.
  static void add_main(const std::string& text, int pid, int tid = 7, std::int64_t sec = 100,
                       std::int64_t usec = 0) {
    xtr_add_entry(main_ring(pxtr_hdr), text.c_str(), static_cast<std::uint16_t>(text.size()),
                  Stamp{pid, tid, sec, usec});
  }
  static void add_private(const std::string& text, int pid, int tid) {
    xtr_add_entryP(private_ring(), text.c_str(), static_cast<std::uint16_t>(text.size()),
                   Stamp{pid, tid, 100, 0});
  }
  static void add_component(int id, const std::string& text, int pid, int tid) {
    xtr_add_entry_cb(id, text.c_str(), static_cast<std::uint16_t>(text.size()),
                     Stamp{pid, tid, 100, 0});
  }
  // Zeroes the data as well as the offsets, because a walk can run past the last entry, where
  // leftover bytes would be taken for a length. Zeros there read as a wrap marker.
  void reset_main() {
    std::memset(h->buffer, 0, sizeof h->buffer);
    hdr::Begin::set(h, 0);
    hdr::End::set(h, 0);
    hdr::ReadMark::set(h, 0);
  }
  // Byte copy of the header structure; comparing two copies shows any write between them, not just
  // changes to fields a test thinks of.
  std::vector<unsigned char> snapshot() const {
    const auto* p = reinterpret_cast<const unsigned char*>(h);
    return std::vector<unsigned char>(p, p + sizeof(xtr_hdr));
  }

  xtr_hdr* h = nullptr;
  int self = 0;
};

// ---- the fetched line -------------------------------------------------------

struct Head {
  // 64 bits wide and signed, so the cases can hold values that do not fit the ten, six and eight
  // places of the line.
  std::int64_t sec, usec, pid, tid;
  std::string text;    // may hold a NUL (a damaged entry)
  char after_text;     // the byte where the text's NUL belongs
  std::string expect;  // the line without its NUL
};

TEST(FetchedLine, IsExactlyLengthMinus11WithOneNul) {
  const std::vector<Head> cases = {
      {5, 7, 42, 43, "XTR    F:hi", '\0', "0000000005.000007 0000002A:0000002B XTR    F:hi"},
      {9999999999, 999999, 1, 2, "", '\0', "9999999999.999999 00000001:00000002 "},
      // Seconds beyond the ten places keep the line's size.
      {10000000000, 0, 1, 2, "x", '\0', "9999999999.000000 00000001:00000002 x"},
      {-5, 1, 1, 2, "x", '\0', "9999999999.000001 00000001:00000002 x"},
      // Ids show their low 32 bits.
      {1700000000, 42, -1, 0x1234567890, "x", '\0', "1700000000.000042 FFFFFFFF:34567890 x"},
      // A damaged microsecond count shows its last six digits.
      {1, 1234567, 1, 1, "x", '\0', "0000000001.234567 00000001:00000001 x"},
      // A NUL inside the text: blanks from there on, the line keeps its size.
      {3, 4, 5, 6, std::string("ab\0cd", 5), '\0', "0000000003.000004 00000005:00000006 ab   "},
      // No NUL after the text: the text is taken by its length.
      {3, 4, 5, 6, "abc", 'Z', "0000000003.000004 00000005:00000006 abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // The entry is filled with 0x5A rather than zeros, so a NUL found later was put there on
    // purpose.
    std::vector<byte_t> e(c.text.size() + entry::kOverhead, 0x5A);
    const auto length = static_cast<std::uint16_t>(e.size());
    entry::Length::set(e.data(), length);
    entry::Pid::set(e.data(), c.pid);
    entry::Tid::set(e.data(), c.tid);
    entry::Sec::set(e.data(), c.sec);
    entry::Usec::set(e.data(), c.usec);
    std::memcpy(e.data() + entry::kText, c.text.data(), c.text.size());
    e[entry::kText + c.text.size()] = static_cast<byte_t>(c.after_text);
    const EntryView v{0, length, e.data()};

    std::vector<char> out(length + 8u, static_cast<char>(kCanary));
    // The head takes 36 characters and the NUL one, against 48 bytes of overhead in the entry. The
    // 11 characters of the first case give length 59 and a line of 48 bytes.
    const std::uint32_t size = length - 11u;
    // One byte too few must return 0 and leave the output alone; there is no shortened line.
    ASSERT_EQ(write_fetched_line(v, out.data(), size - 1), 0u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), kCanary);
    ASSERT_EQ(write_fetched_line(v, out.data(), size), size);
    EXPECT_EQ(std::string(out.data(), size - 1), c.expect);
    EXPECT_EQ(out[size - 1], '\0');
    // A NUL inside the line would make a caller who steps from NUL to NUL see two lines, so
    // damaged text must not bring one in.
    EXPECT_EQ(std::memchr(out.data(), 0, size - 1), nullptr);
    EXPECT_EQ(static_cast<unsigned char>(out[size]), kCanary);
  }
}

// ---- xtr_fetch ----------------------------------------------------------------

TEST_F(FetchTest, EmptyMainBufferYieldsZeroedBuffer) {
  CallerBuffer buf(200);
  // Starting at 99 shows that the fetch itself stores the zeros.
  std::uint32_t lines = 99, status = 99;
  EXPECT_EQ(xtr_fetch(buf.data(), 1, 200, &lines, &status), 0);
  EXPECT_EQ(lines, 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(buf.zero_after_lines());
  EXPECT_EQ(buf.bytes[0], 0);
  EXPECT_TRUE(buf.guard_intact());
}

TEST_F(FetchTest, ZeroCapacityWritesNothing) {
  add_main(text60("a"), self);
  struct Case {
    std::uint32_t count, size;
  };
  // 65536 * 65536 is 0 modulo 2^32.
  for (const Case c : {Case{0, 100}, Case{100, 0}, Case{65536, 65536}}) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    // The buffer consists of the guard band alone. The ring holds an entry, so a line would be
    // written if the capacity were taken as anything but 0.
    CallerBuffer buf(0);
    std::uint32_t lines = 99, status = 99;
    EXPECT_EQ(xtr_fetch(buf.data(), c.count, c.size, &lines, &status), 0);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(buf.untouched());
  }
}

// Lines are 60 bytes, so two need 120: a capacity of 119 drops to one line, and 130 leaves 10
// bytes as zeros. What is dropped is the oldest line, and no part of a line is written.
TEST_F(FetchTest, KeepsTheNewestWholeLinesThatFit) {
  add_main(text60("a"), self);
  add_main(text60("b"), self);
  add_main(text60("c"), self);
  struct Case {
    std::uint32_t count, size;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {1, 180, {text60("a"), text60("b"), text60("c")}},
      {1, 130, {text60("b"), text60("c")}},
      {13, 10, {text60("b"), text60("c")}},  // only the product counts
      {1, 120, {text60("b"), text60("c")}},
      {1, 119, {text60("c")}},
      {1, 60, {text60("c")}},
      {1, 59, {}},  // the newest line alone is larger than the capacity
  };
  for (const auto& c : cases) {
    const std::uint32_t cap = c.count * c.size;
    SCOPED_TRACE("capacity " + std::to_string(cap));
    CallerBuffer buf(cap);
    std::uint32_t lines = 99, status = 99;
    ASSERT_EQ(xtr_fetch(buf.data(), c.count, c.size, &lines, &status), 0);
    EXPECT_EQ(lines, c.expect.size());
    EXPECT_EQ(buf.texts(), c.expect);
    EXPECT_TRUE(buf.zero_after_lines());
    EXPECT_TRUE(buf.guard_intact());
  }
}

// The window runs from the oldest entry to the caller's newest one and includes other processes'
// entries in between. Later entries are left out; when the caller has none, the window is the
// whole ring.
TEST_F(FetchTest, WindowEndsAtTheCallersNewestEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> ring;
    std::uint32_t cap;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"A, self, B", {{"A1", kOtherPid}, {"S1", self}, {"B1", kThirdPid}}, 1000, {"A1", "S1"}},
      {"no entry of the caller", {{"A1", kOtherPid}, {"B1", kThirdPid}}, 1000, {"A1", "B1"}},
      {"others before the caller's last",
       {{"A1", kOtherPid}, {"S1", self}, {"A2", kOtherPid}, {"S2", self}, {"B1", kThirdPid}},
       1000,
       {"A1", "S1", "A2", "S2"}},
      // The fit counts the window only: B's lines do not push out A's.
      {"fit within the window",
       {{"A1", kOtherPid}, {"S1", self}, {"B1", kThirdPid}, {"B2", kThirdPid}},
       120,
       {"A1", "S1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the entries of the previous case would fall into the window.
    reset_main();
    std::vector<std::string> expect;
    for (const auto& [tag, pid] : c.ring) add_main(text60(tag), pid);
    for (const auto& tag : c.expect) expect.push_back(text60(tag));
    CallerBuffer buf(c.cap);
    std::uint32_t lines = 0, status = 0;
    ASSERT_EQ(xtr_fetch(buf.data(), 1, c.cap, &lines, &status), 0);
    EXPECT_EQ(buf.texts(), expect);
    EXPECT_EQ(lines, expect.size());
  }
}

TEST_F(FetchTest, LineHeadCarriesStampAndIds) {
  add_main("XTR    F:stamp", 42, 43, 5, 7);
  CallerBuffer buf(1000);
  std::uint32_t lines = 0, status = 0;
  ASSERT_EQ(xtr_fetch(buf.data(), 1, 1000, &lines, &status), 0);
  ASSERT_EQ(lines, 1u);
  const std::string line = buf.data();
  // 42 and 43 appear as eight hexadecimal digits, 2A and 2B.
  EXPECT_EQ(line, "0000000005.000007 0000002A:0000002B XTR    F:stamp");
  // length - 11 bytes: 14 characters of text + 48 - 11.
  EXPECT_EQ(line.size() + 1, 14u + 48u - 11u);
}

TEST_F(FetchTest, EntriesAfterAWrapMarkerFollowInOrder) {
  const std::string pad(400, 'p');
  // Tag and padding make 414 characters, so an entry is 462 bytes and 250 of them come to 115500,
  // more than the main ring holds.
  constexpr int kAppends = 250;
  for (int i = 0; i < kAppends; ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "FETCHT F:%04d ", i);
    add_main(tag + pad, self);
  }
  // After a wrap the newest entry lies below the oldest; otherwise the test would not cross a
  // marker.
  ASSERT_LT(hdr::End::get(h), hdr::Begin::get(h)) << "the ring has not wrapped";
  // Even all 250 lines of 451 bytes would fit, so nothing is dropped for lack of room and the
  // lines show everything the ring still holds.
  CallerBuffer buf(256 * 1024);
  std::uint32_t lines = 0, status = 0;
  ASSERT_EQ(xtr_fetch(buf.data(), 1, static_cast<std::uint32_t>(buf.cap), &lines, &status), 0);
  const auto texts = buf.texts();
  ASSERT_EQ(texts.size(), lines);
  ASSERT_GT(lines, 100u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "FETCHT F:%04d ",
                  kAppends - static_cast<int>(lines) + static_cast<int>(i));
    EXPECT_EQ(texts[i], tag + pad) << "line " << i;
  }
}

TEST_F(FetchTest, PlainFetchChangesNothingInTheRegion) {
  // The caller owns entries 1 and 3, so the window ends at 3 and four of the five lines come back.
  for (int i = 0; i < 5; ++i) add_main(text60(std::to_string(i)), i % 2 ? self : kOtherPid);
  // Values other than zero make a reset of these fields visible.
  hdr::ReadMark::set(h, 71);
  hdr::NewEntries::set(h, 9);
  hdr::OverrunCount::set(h, 11);
  const auto before = snapshot();
  qtr_test::StdoutCapture out;
  CallerBuffer buf(1000);
  std::uint32_t lines = 0, status = 0;
  ASSERT_EQ(xtr_fetch(buf.data(), 1, 1000, &lines, &status), 0);
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(hdr::ReadMark::get(h), 71u);
  EXPECT_EQ(hdr::NewEntries::get(h), 9u);
  EXPECT_EQ(hdr::OverrunCount::get(h), 11u);
  EXPECT_TRUE(snapshot() == before) << "the fetch wrote to the region";
}

// Three entries at 0, 71 and 142; the walk from 71 reaches the zeros at 213,
// a wrap marker, and goes on at 0.
TEST_F(FetchTest, RepairsOffsetsAndLengthsWithItsMessages) {
  struct Case {
    const char* name;
    std::function<void(xtr_hdr*)> damage;
    std::string message;
    std::vector<std::string> expect;
    std::uint32_t begin, end, read_mark;
  };
  const std::vector<Case> cases = {
      {"end above C",
       [](xtr_hdr* p) {
         hdr::Begin::set(p, 71);
         // With begin at 71, the walk finds b and c, passes the marker at 213 and stops at offset
         // 0, which is where the repair puts the end.
         hdr::End::set(p, 70000);
       },
       "fetch: Invalid pxtr_hdr->end=70000\n",
       {"b", "c"},
       71,
       0,
       71},
      {"begin above C",
       [](xtr_hdr* p) { hdr::Begin::set(p, 70001); },
       "fetch: Invalid pxtr_hdr->begin=70001\n",
       {"a", "b", "c"},
       0,
       213,
       0},
      {"length past C",
       [](xtr_hdr* p) { entry::Length::set(p->buffer + 71, 65535); },
       "fetch: Invalid p->length=65535 + i=71\n",
       {"a"},
       0,
       71,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a sound ring, since the damage and the repair of the previous one
    // remain in the region.
    reset_main();
    add_main(text60("a"), self);
    add_main(text60("b"), self);
    add_main(text60("c"), self);
    // None of the expected read marks is 5, so the check proves that the repair moved the mark to
    // the repaired begin.
    hdr::ReadMark::set(h, 5);
    c.damage(h);
    std::vector<std::string> expect;
    for (const auto& t : c.expect) expect.push_back(text60(t));

    CallerBuffer buf(1000);
    std::uint32_t lines = 0, status = 0;
    std::string printed;
    {
      qtr_test::StdoutCapture out;
      ASSERT_EQ(xtr_fetch(buf.data(), 1, 1000, &lines, &status), 0);
      printed = out.text();
    }
    EXPECT_EQ(printed, c.message);
    EXPECT_EQ(buf.texts(), expect);
    EXPECT_EQ(hdr::Begin::get(h), c.begin);
    EXPECT_EQ(hdr::End::get(h), c.end);
    EXPECT_EQ(hdr::ReadMark::get(h), c.read_mark);
    // The repair ends the ring at the damaged entry and zeroes its length, so 71 now reads as a
    // wrap marker and no longer as a length reaching past the ring.
    if (std::string(c.name) == "length past C") {
      EXPECT_EQ(entry::Length::get(h->buffer + 71), 0);
    }
  }
}

TEST_F(FetchTest, LockFailureReturns2WithZeroedBufferAndUntouchedRing) {
  add_main(text60("a"), self);
  hdr::End::set(h, 70000);  // would be repaired by a fetch that walked
  // The id is kept so that the end of the test can put the working lock back.
  const std::int32_t sem = hdr::LockSemId::get(h);
  // With id -1 the lock operation fails. Both fetches below must then return 2 with the outputs
  // set to 0 and the buffer zeroed, without walking the ring.
  set_semaphore_ids(-1, hdr::EventSemId::get(h));
  qtr_test::StdoutCapture out;
  {
    CallerBuffer buf(100);
    std::uint32_t lines = 99, status = 99;
    EXPECT_EQ(xtr_fetch(buf.data(), 1, 100, &lines, &status), 2);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(buf.bytes[0], 0);
    EXPECT_TRUE(buf.zero_after_lines());
    EXPECT_TRUE(buf.guard_intact());
  }
  {
    CallerBuffer buf(100);
    std::uint32_t status = 99;
    EXPECT_EQ(xtr_fetch_pid_tid(buf.data(), 100, 0, 0, 0, &status), 2);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(buf.zero_after_lines());
    EXPECT_EQ(buf.bytes[0], 0);
  }
  // The invalid end is still there and nothing was printed: without the lock, a fetch repairs
  // nothing.
  EXPECT_EQ(hdr::End::get(h), 70000u);
  EXPECT_EQ(out.text(), "");
  set_semaphore_ids(sem, hdr::EventSemId::get(h));
}

// Arming fails on a segment with the key that is too small for the region.
TEST(FetchUnarmed, ArmingFailureReturns2AndWritesNothing) {
  // Must come before the first fetch, which tries to arm and then meets this segment. The test
  // uses no fixture because FetchTest would already have armed.
  ASSERT_GE(::shmget(static_cast<key_t>(XTR_SHM_KEY), 4096, IPC_CREAT | 0666), 0);
  qtr_test::StdoutCapture out;
  CallerBuffer buf(100);
  std::uint32_t lines = 77, status = 77;
  // Same return code as a failed lock, but here the outputs keep their 77 and the buffer its
  // filler.
  EXPECT_EQ(xtr_fetch(buf.data(), 1, 100, &lines, &status), 2);
  EXPECT_EQ(lines, 77u);
  EXPECT_EQ(status, 77u);
  EXPECT_TRUE(buf.untouched());
  EXPECT_EQ(xtr_fetch_pid_tid_clr(buf.data(), 100, 0, 0, 99, &status), 2);
  EXPECT_EQ(status, 77u);
  EXPECT_TRUE(buf.untouched());
}

// ---- filtered fetch ------------------------------------------------------------

class FilteredFetchTest : public FetchTest {
 protected:
  void SetUp() override {
    // Arming comes first, since the appends below need the rings. The entries then differ in ring,
    // pid and tid, so each text names the one place it can come from.
    FetchTest::SetUp();
    tid = current_tid();
    add_main("M-self-t", self, tid);
    add_main("M-other-t2", kOtherPid, tid + 1);
    add_main("M-other-t", kOtherPid, tid);
    add_private("P-self-t", self, tid);
    add_private("P-self-t2", self, tid + 1);
    add_private("P-parent", kThirdPid, tid);  // as a fork's copy holds
    add_component(98, "C98-self", self, tid);
    add_component(98, "C98-other", kOtherPid, tid);
    add_component(99, "C99-self", self, tid);
    add_component(99, "C99-other-t2", kOtherPid, tid + 1);
  }
  int tid = 0;
};

TEST_F(FilteredFetchTest, SelectsTheRingThenFilters) {
  using Call = std::function<int(char*, std::uint32_t, std::uint32_t*)>;
  const auto fpt = [](int pid, int t, int id) -> Call {
    // Captures by value, because the returned call outlives the parameters of fpt.
    return [=](char* b, std::uint32_t n, std::uint32_t* s) {
      return xtr_fetch_pid_tid(b, n, pid, t, id, s);
    };
  };
  struct Case {
    const char* name;
    Call call;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"own pid: private buffer", fpt(self, 0, 0), {"P-self-t", "P-self-t2"}},
      {"own pid and tid", fpt(self, tid, 0), {"P-self-t"}},
      {"xtr_fetch_pid", xtr_fetch_pid, {"P-self-t", "P-self-t2"}},
      {"xtr_fetch_tid", xtr_fetch_tid, {"P-self-t"}},
      {"pid 0: main buffer, everyone", fpt(0, 0, 0), {"M-self-t", "M-other-t2", "M-other-t"}},
      {"other pid: main buffer", fpt(kOtherPid, 0, 0), {"M-other-t2", "M-other-t"}},
      {"tid only", fpt(0, tid, 0), {"M-self-t", "M-other-t"}},
      {"98 wins over own pid", fpt(self, 0, 98), {"C98-self"}},
      {"98, everyone", fpt(0, 0, 98), {"C98-self", "C98-other"}},
      {"99, everyone", fpt(0, 0, 99), {"C99-self", "C99-other-t2"}},
      {"99, pid and tid", fpt(kOtherPid, tid + 1, 99), {"C99-other-t2"}},
      {"99, no match", fpt(kThirdPid, 0, 99), {}},
  };
  // One capture spans all cases: selecting and filtering sound rings must print nothing.
  qtr_test::StdoutCapture out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerBuffer buf(1000);
    std::uint32_t status = 99;
    ASSERT_EQ(c.call(buf.data(), 1000, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(buf.texts(), c.expect);
    EXPECT_TRUE(buf.zero_after_lines());
  }
  EXPECT_EQ(out.text(), "");
}

// With the lock held by this thread, a fetch that took the lock would never
// return; a rejected id must return at once without touching anything.
TEST_F(FilteredFetchTest, InvalidIdIsRejectedBeforeTheLock) {
  QTR_EXPECT_CHILD_OK([this] {
    ASSERT_EQ(xtr_lock_buf(), 0);
    // Taken with the lock already held, so anything that locking writes to the region is not
    // counted as a change by the fetches.
    const auto before = snapshot();
    for (int id : {97, 100, -1, 1, -98}) {
      for (int clr : {0, 1}) {
        SCOPED_TRACE("id " + std::to_string(id) + " clr " + std::to_string(clr));
        CallerBuffer buf(100);
        std::uint32_t status = 99;
        const int rc = clr ? xtr_fetch_pid_tid_clr(buf.data(), 100, 0, 0, id, &status)
                           : xtr_fetch_pid_tid(buf.data(), 100, 0, 0, id, &status);
        EXPECT_EQ(rc, 2);
        // A rejected id reports 2 in the status too, whereas a failed lock returns 2 with status
        // 0.
        EXPECT_EQ(status, 2u);
        EXPECT_TRUE(buf.untouched());
      }
    }
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(xtr_unlock_buf(), 0);
  });
}

// The filter decides what is returned, not what is cleared: the entry of the other pid is never
// returned to the clearing call, yet it is gone afterwards.
TEST_F(FilteredFetchTest, ClearEmptiesTheWholeComponentBuffer) {
  byte_t* const b99 = component_buffer(h, 99);
  const std::uint32_t size99 = buf::Size::get(b99);
  struct Case {
    std::uint32_t cap;
    std::vector<std::string> expect;
  };
  // Lines of 45 and 47 bytes: 50 holds only the newest matching one.
  const std::vector<Case> cases = {
      {1000, {"C99-self", "C99-self-2"}}, {50, {"C99-self-2"}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.cap));
    // Brings buffer 99 back to empty, which in the first round also removes the two entries from
    // SetUp. The two bytes behind the data area are zeroed along with it.
    std::memset(b99 + buf::kData, 0, componentBufferSizes[1] + 2);
    buf::Begin::set(b99, 0);
    buf::End::set(b99, 0);
    add_component(99, "C99-self", self, tid);
    add_component(99, "C99-other-t2", kOtherPid, tid + 1);
    add_component(99, "C99-self-2", self, tid);

    CallerBuffer out(c.cap);
    std::uint32_t status = 99;
    ASSERT_EQ(xtr_fetch_pid_tid_clr(out.data(), c.cap, self, 0, 99, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out.texts(), c.expect);
    // No room for a line does not stop the clearing: capacity 0 writes nothing to the caller, and
    // the checks below still expect an empty buffer.
    if (c.cap == 0) {
      EXPECT_TRUE(out.untouched());
    }
    EXPECT_EQ(buf::Begin::get(b99), 0u);
    EXPECT_EQ(buf::End::get(b99), 0u);
    const byte_t* data = b99 + buf::kData;
    EXPECT_TRUE(
        std::all_of(data, data + componentBufferSizes[1] + 2, [](byte_t x) { return x == 0; }));
    // Clearing covers the data and the offsets; the title and the stored size of the buffer have
    // to survive it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b99)), "TRACE BUF 99");
    EXPECT_EQ(buf::Size::get(b99), size99);

    // A second clearing fetch finds nothing; buffer 98 keeps its entries.
    CallerBuffer again(1000);
    ASSERT_EQ(xtr_fetch_pid_tid_clr(again.data(), 1000, 0, 0, 99, &status), 0);
    EXPECT_EQ(again.texts(), std::vector<std::string>{});
    ASSERT_EQ(xtr_fetch_pid_tid(again.data(), 1000, 0, 0, 98, &status), 0);
    EXPECT_EQ(again.texts(), (std::vector<std::string>{"C98-self", "C98-other"}));
  }
}

TEST_F(FilteredFetchTest, ClearWithoutComponentIdClearsNothing) {
  const auto before = snapshot();
  // The private ring is copied separately because the snapshot holds just the bytes of the shared
  // header.
  std::vector<byte_t> private_before(xtr_hdrP, xtr_hdrP + kPrivateRingBytes);
  for (int pid : {0, self}) {
    CallerBuffer out(1000);
    std::uint32_t status = 99;
    ASSERT_EQ(xtr_fetch_pid_tid_clr(out.data(), 1000, pid, 0, 0, &status), 0);
    // Pid 0 reads the three entries of the main ring. The own pid reads the private ring, where
    // the pid filter leaves two of three.
    EXPECT_EQ(out.texts().size(), pid == 0 ? 3u : 2u);
  }
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(std::equal(private_before.begin(), private_before.end(), xtr_hdrP));
}

TEST_F(FetchTest, FilteredFitKeepsTheNewestMatchingLines) {
  for (const char* t : {"A1", "B1", "A2", "B2", "A3"})
    add_main(text60(t), t[0] == 'A' ? kOtherPid : kThirdPid);
  struct Case {
    std::uint32_t cap;
    std::vector<std::string> expect;
  };
  // The B lines use up no room: all five lines would need 300 bytes, but the three of the wanted
  // pid fit into 180.
  for (const auto& c :
       std::vector<Case>{{180, {"A1", "A2", "A3"}}, {130, {"A2", "A3"}}, {60, {"A3"}}, {59, {}}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.cap));
    std::vector<std::string> expect;
    for (const auto& t : c.expect) expect.push_back(text60(t));
    CallerBuffer out(c.cap);
    std::uint32_t status = 99;
    ASSERT_EQ(xtr_fetch_pid_tid(out.data(), c.cap, kOtherPid, 0, 0, &status), 0);
    EXPECT_EQ(out.texts(), expect);
    EXPECT_TRUE(out.zero_after_lines());
    EXPECT_TRUE(out.guard_intact());
  }
}

TEST_F(FetchTest, PrivateEndRepairLeavesTheMainBufferAlone) {
  add_main(text60("m"), self);
  add_private(text60("p"), self, 1);
  // The read mark belongs to the main ring. A repair there moves it, so the 33 must still stand
  // after a repair in the private ring.
  hdr::ReadMark::set(h, 33);
  buf::End::set(xtr_hdrP, 300000);
  CallerBuffer out(1000);
  std::uint32_t status = 99;
  std::string printed;
  {
    qtr_test::StdoutCapture cap;
    ASSERT_EQ(xtr_fetch_pid(out.data(), 1000, &status), 0);
    printed = cap.text();
  }
  EXPECT_EQ(printed, "fetch_pid_tid: Invalid *puEnd=300000 > uBufLen=262144\n");
  // The invalid end is replaced by 0, while the main ring's end stays at 71, just behind its one
  // entry.
  EXPECT_EQ(buf::End::get(xtr_hdrP), 0u);
  EXPECT_EQ(hdr::ReadMark::get(h), 33u);
  EXPECT_EQ(hdr::End::get(h), 71u);
}

}  // namespace
