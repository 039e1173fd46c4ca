// The append algorithm on all three kinds of ring, and the walk over what it
// leaves.  Positions are checked against the worked scenarios of the ring
// design: fill and wrap, room of exactly L versus L + 1, eviction chains
// through wrap markers, repairs of damaged offsets and lengths.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "event.hpp"
#include "lock.hpp"
#include "ring.hpp"

namespace quavtrac {
namespace {

constexpr std::uint32_t kMain = XTR_BUFFER_SIZE;

// A zeroed region laid out as arming lays it out, reachable through pxtr_hdr.
class Region {
 public:
  Region() : mem_(new byte_t[XTR_SHM_SIZE]()) {
    pxtr_hdr = reinterpret_cast<xtr_hdr*>(mem_.get());
    for (int i = 0; i < 2; ++i) {
      store<std::uint32_t>(mem_.get() + hdr::kCompOffset + 4 * i, kComponentOffsets[i]);
      buf::Size::set(mem_.get() + hdr::kCompArea + kComponentOffsets[i], componentBufferSizes[i]);
    }
  }
  ~Region() { pxtr_hdr = nullptr; }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  byte_t* base() { return mem_.get(); }

 private:
  std::unique_ptr<byte_t[]> mem_;
};

enum class Kind { Main, Plain, Comp98, Comp99 };

// One ring under test: appends through the matching internal operation and
// exposes the ring's offsets and data for checking.
class TestRing {
 public:
  TestRing(Kind kind, std::uint32_t plain_cap = 0) : kind_(kind) {
    if (kind == Kind::Plain) {
      plain_.assign(XTR_BUF_DATA_OFFSET + plain_cap + 2, 0);
      buf::Size::set(plain_.data(), plain_cap);
    }
  }
  RingRef ref() {
    switch (kind_) {
      case Kind::Main: return main_ring(pxtr_hdr);
      case Kind::Comp98: return component_ring(pxtr_hdr, 98);
      case Kind::Comp99: return component_ring(pxtr_hdr, 99);
      case Kind::Plain: break;
    }
    byte_t* p = plain_.data();
    return RingRef{p + buf::kData,  buf::Size::get(p), buf::Begin::at(p),
                   buf::End::at(p), nullptr,           0};
  }
  std::uint32_t cap() { return ref().cap; }
  byte_t* data() { return ref().data; }
  std::uint32_t begin() { return load<std::uint32_t>(ref().begin); }
  std::uint32_t end() { return load<std::uint32_t>(ref().end); }
  void set_begin(std::uint32_t v) { store<std::uint32_t>(ref().begin, v); }
  void set_end(std::uint32_t v) { store<std::uint32_t>(ref().end, v); }
  std::uint16_t length_at(std::uint32_t pos) { return load<std::uint16_t>(data() + pos); }
  void put_length(std::uint32_t pos, std::uint16_t v) { store<std::uint16_t>(data() + pos, v); }

  void append(const std::string& text, int pid = 1234, int tid = 1235, std::int64_t sec = 5,
              std::int64_t usec = 7) {
    const auto n = static_cast<std::uint16_t>(text.size());
    const Stamp stamp{pid, tid, sec, usec};
    switch (kind_) {
      case Kind::Main: xtr_add_entry(main_ring(pxtr_hdr), text.c_str(), n, stamp); break;
      case Kind::Comp98: xtr_add_entry_cb(98, text.c_str(), n, stamp); break;
      case Kind::Comp99: xtr_add_entry_cb(99, text.c_str(), n, stamp); break;
      case Kind::Plain:
        xtr_add_entryP(standalone_ring(plain_.data(), buf::Size::get(plain_.data())), text.c_str(),
                       n, stamp);
        break;
    }
  }
  // Appends an entry of total length l (text of l - 48 characters).
  void append_length(std::uint32_t l, char fill = 'x') { append(std::string(l - 48, fill)); }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    walk_ring(ref(), Reader::FetchPidTid,
              [&](const EntryView& e) { out.emplace_back(e.text(), e.text_length()); });
    return out;
  }

 private:
  Kind kind_;
  std::vector<byte_t> plain_;
};

struct RingCase {
  const char* name;
  Kind kind;
  std::uint32_t plain_cap;
};
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingAppend : public ::testing::TestWithParam<RingCase> {
 protected:
  Region region_;
  TestRing ring_{GetParam().kind, GetParam().plain_cap};
  std::uint32_t C() { return ring_.cap(); }
  bool is_main() const { return GetParam().kind == Kind::Main; }
  std::uint32_t read_mark() { return hdr::ReadMark::get(pxtr_hdr); }
};

TEST_P(RingAppend, FirstEntryLandsAtZeroWithItsFieldsInPlace) {
  std::memset(ring_.data(), 0xEE, 120);  // bytes the append must leave as they were
  ring_.append("", -5, 77, 1702900000, 999999);
  ASSERT_EQ(ring_.begin(), 0u);
  ASSERT_EQ(ring_.end(), 48u);
  const byte_t* e = ring_.data();
  EXPECT_EQ(entry::Length::get(e), 48);
  EXPECT_EQ(entry::Pid::get(e), -5);
  EXPECT_EQ(entry::Tid::get(e), 77);
  EXPECT_EQ(entry::Sec::get(e), 1702900000);
  EXPECT_EQ(entry::Usec::get(e), 999999);
  EXPECT_EQ(e[40], 0);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(e[i], 0xEE) << "byte " << i;
  for (int i = 41; i < 48; ++i) EXPECT_EQ(e[i], 0xEE) << "byte " << i;

  ring_.append("XTR    F");
  EXPECT_EQ(ring_.end(), 48u + 56u);
  EXPECT_EQ(ring_.texts(), (std::vector<std::string>{"", "XTR    F"}));
}

// Entries of 560 bytes fill the ring up to 560 k < C; the next one does not
// fit in what is left: a marker goes at E, and two entries are evicted, since
// after one eviction B - 0 = 560 is not more than L.
TEST_P(RingAppend, FullRingWrapsAndEvictsTwoThenOne) {
  const std::uint32_t k = (C() - 1) / 560;
  for (std::uint32_t i = 0; i < k; ++i) ring_.append_length(560, static_cast<char>('a' + i % 26));
  ASSERT_EQ(ring_.end(), 560 * k);
  ASSERT_EQ(ring_.begin(), 0u);
  if (C() == kMain) {
    ASSERT_EQ(ring_.end(), 65520u);
  }

  ring_.append_length(560, '#');
  EXPECT_EQ(ring_.length_at(560 * k), kWrapMarker);
  EXPECT_EQ(ring_.begin(), 1120u);
  EXPECT_EQ(ring_.end(), 560u);
  if (is_main()) {
    EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 2u);
    EXPECT_EQ(read_mark(), 1120u);
  }

  ring_.append_length(560, '$');
  EXPECT_EQ(ring_.begin(), 1680u);
  EXPECT_EQ(ring_.end(), 1120u);
  auto texts = ring_.texts();
  ASSERT_EQ(texts.size(), k - 1);
  EXPECT_EQ(texts[texts.size() - 2], std::string(512, '#'));
  EXPECT_EQ(texts.back(), std::string(512, '$'));
  if (is_main()) {
    EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 3u);
    EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), k + 2);
  }
}

TEST_P(RingAppend, WrapOverSmallEntriesEvictsTwelve) {
  const std::uint32_t k = (C() - 1) / 48;
  for (std::uint32_t i = 0; i < k; ++i) ring_.append("");
  ASSERT_EQ(ring_.end(), 48 * k);
  if (C() == kMain) {
    ASSERT_EQ(k, 1365u);
  }
  ring_.append_length(560);
  EXPECT_EQ(ring_.begin(), 576u);
  EXPECT_EQ(ring_.end(), 560u);
  EXPECT_EQ(ring_.texts().size(), k - 12 + 1);
}

TEST_P(RingAppend, RoomOfExactlyLIsNotEnoughButLPlusOneIs) {
  ring_.set_begin(C() - 60);
  ring_.set_end(C() - 60);
  ring_.append("123456789012");  // L = 60
  EXPECT_EQ(ring_.length_at(C() - 60), kWrapMarker);
  EXPECT_EQ(ring_.begin(), C() - 60);  // resting on the marker
  EXPECT_EQ(ring_.end(), 60u);
  EXPECT_EQ(ring_.texts(), std::vector<std::string>{"123456789012"});

  ring_.set_begin(C() - 61);
  ring_.set_end(C() - 61);
  ring_.append("123456789012");
  EXPECT_EQ(ring_.begin(), C() - 61);
  EXPECT_EQ(ring_.end(), C() - 1);
}

// E < B with B - E = L: the entry at B goes, then more until B - E > L, and
// the new entry is written at E, which does not move before it.
TEST_P(RingAppend, EvictsAheadOfEndUntilRoomIsStrictlyLarger) {
  // Entries of 100 bytes at 1000, 1100, 1200 ...; E = 940, so B - E = 60 = L.
  for (std::uint32_t p = 1000; p < 1500; p += 100) ring_.put_length(p, 100);
  ring_.put_length(1500, kWrapMarker);
  ring_.set_begin(1000);
  ring_.set_end(940);
  ring_.append("123456789012");
  EXPECT_EQ(ring_.begin(), 1100u);
  EXPECT_EQ(ring_.end(), 1000u);
  EXPECT_EQ(ring_.length_at(940), 60);
}

// B rests on a marker just before C, E is 96 bytes short of C: evicting the
// marker sends B to 0, the room at E is too small as well, so a marker goes at
// E and the entry at 0 is evicted too.
TEST_P(RingAppend, EvictionThroughMarkerChain) {
  ring_.put_length(0, 560);
  ring_.put_length(560, 560);
  ring_.put_length(C() - 16, kWrapMarker);
  ring_.set_begin(C() - 16);
  ring_.set_end(C() - 96);
  ring_.append(std::string(100, 'm'));  // L = 148
  EXPECT_EQ(ring_.length_at(C() - 96), kWrapMarker);
  EXPECT_EQ(ring_.begin(), 560u);
  EXPECT_EQ(ring_.end(), 148u);
  EXPECT_EQ(ring_.length_at(0), 148);
}

TEST_P(RingAppend, EndAtCapacityWritesItsMarkerInTheSpareBytes) {
  ring_.set_begin(200);
  ring_.set_end(C());
  ring_.put_length(200, 100);
  ring_.append("abc");
  EXPECT_EQ(ring_.length_at(C()), kWrapMarker);
  EXPECT_EQ(ring_.end(), 51u);
  EXPECT_EQ(ring_.begin(), 200u);
}

TEST_P(RingAppend, OffsetsPastTheLimitAreReset) {
  ring_.set_begin(5000);
  ring_.set_end(C() + 1);
  if (is_main()) hdr::ReadMark::set(pxtr_hdr, 777);
  qtr_test::StdoutCapture out;
  ring_.append("abc");
  EXPECT_EQ(ring_.end(), 51u);
  EXPECT_EQ(ring_.begin(), 5000u);
  if (is_main()) {
    EXPECT_EQ(out.text(), "Trace: Invalid pxtr_hdr->end=65537\n");
    EXPECT_EQ(read_mark(), 5000u);
  } else {
    EXPECT_EQ(out.text(), "");
  }

  ring_.set_begin(C() + 7);
  ring_.set_end(48);
  ring_.append("abc");
  EXPECT_EQ(ring_.begin(), 0u);
  if (is_main()) {
    EXPECT_EQ(out.text(),
              "Trace: Invalid pxtr_hdr->end=65537\nTrace: Invalid pxtr_hdr->begin=65543\n");
    EXPECT_EQ(read_mark(), 0u);
  } else {
    EXPECT_EQ(out.text(), "");
  }
}

// A length at B that no append writes, met during eviction, becomes a wrap
// marker and is then evicted like one; the main buffer reports it.  One rule
// decides, as in the walk: a sound length is at least 48 and stays inside
// the ring, and a wrap marker at offset 0 leads nowhere.
struct EvictionDamage {
  const char* name;
  bool at_zero;          // B = 0 with E behind it; else B = C - 200 with E at C - 240
  std::uint16_t length;  // the length found at B
};

TEST_P(RingAppend, UnsoundLengthMetDuringEvictionBecomesAMarker) {
  const EvictionDamage cases[] = {
      {"reaches past C", false, 300},
      {"shorter than an entry head: 1", false, 1},
      {"shorter than an entry head: 47", false, 47},
      {"a wrap marker at offset 0", true, 0},
  };
  for (const EvictionDamage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t b = c.at_zero ? 0 : C() - 200;
    const std::uint32_t e = c.at_zero ? C() - 100 : C() - 240;
    ring_.put_length(0, 560);
    ring_.put_length(560, 560);
    ring_.put_length(b, c.length);
    ring_.set_begin(b);
    ring_.set_end(e);
    if (is_main()) {
      hdr::ReadMark::set(pxtr_hdr, 12);
      hdr::OverrunCount::set(pxtr_hdr, 0);
    }
    std::string printed;
    {
      qtr_test::StdoutCapture out;
      ring_.append(std::string(100, 'c'));  // L = 148
      printed = out.text();
    }
    // Evicted as a marker, B is 0; past C - 240 the room at E is enough, before
    // C - 100 it is not and the entry goes to 0.
    EXPECT_EQ(ring_.begin(), 0u);
    EXPECT_EQ(ring_.end(), c.at_zero ? 148u : C() - 240 + 148);
    if (is_main()) {
      EXPECT_EQ(printed, "Trace: Invalid pxtr_hdr->begin=" + std::to_string(b) +
                             " + p->length=" + std::to_string(c.length) + "\n");
      EXPECT_EQ(read_mark(), b);
      EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 0u);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingAppend,
    ::testing::Values(RingCase{"Main", Kind::Main, 0}, RingCase{"Private", Kind::Plain, 65536},
                      RingCase{"PrivateFull", Kind::Plain, XTR_PRIVATE_BUFFER_SIZE},
                      RingCase{"Component98", Kind::Comp98, 0},
                      RingCase{"Component99", Kind::Comp99, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class RingModel : public RingAppend {};

// Random lengths on small rings: after every append, the walk yields exactly
// the newest texts in the order they were appended, and the invariants hold.
TEST_P(RingModel, WalkAfterEveryAppendYieldsTheNewestTextsInOrder) {
  std::mt19937 rng(20261222u + C());
  std::vector<std::string> appended;
  const std::uint32_t max_text = std::min<std::uint32_t>(C() - 49, 512);
  for (int i = 0; i < 3000; ++i) {
    std::uniform_int_distribution<std::uint32_t> len(0, max_text);
    std::string t = std::to_string(i) + ":";
    t.resize(std::max<std::size_t>(t.size(), len(rng)), static_cast<char>('A' + i % 26));
    if (t.size() > max_text) t.resize(max_text);
    ring_.append(t);
    appended.push_back(t);
    ASSERT_LE(ring_.begin(), C());
    ASSERT_LT(ring_.end(), C());
    ASSERT_NE(ring_.begin(), ring_.end());
    auto texts = ring_.texts();
    ASSERT_FALSE(texts.empty());
    ASSERT_LE(texts.size(), appended.size());
    ASSERT_TRUE(
        std::equal(texts.begin(), texts.end(), appended.end() - static_cast<long>(texts.size())))
        << "after append " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(SmallRings, RingModel,
                         ::testing::Values(RingCase{"Tiny256", Kind::Plain, 256},
                                           RingCase{"Small1000", Kind::Plain, 1000},
                                           RingCase{"Medium4096", Kind::Plain, 4096},
                                           RingCase{"Main", Kind::Main, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- main-buffer only ----------------------------------------------------------------

class MainRing : public ::testing::Test {
 protected:
  void SetUp() override {
    sem_ = semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(sem_, 0);
    set_semaphore_ids(-1, sem_);  // as arming keeps it
  }
  void TearDown() override { semctl(sem_, 0, IPC_RMID); }
  int event_value() { return semctl(sem_, 0, GETVAL); }
  void set_event(int v) { ASSERT_EQ(semctl(sem_, 0, SETVAL, v), 0); }

  Region region_;
  TestRing ring_{Kind::Main};
  int sem_ = -1;
};

struct NotifyCase {
  std::uint16_t notify_requested;
  std::int32_t event_waiter;
  bool posts;
  bool clears;
};

TEST_F(MainRing, NotificationComesWithTheHundredAndFirstEntry) {
  const NotifyCase cases[] = {
      {1, 1, true, false},   // a consumer waits: the event is posted
      {1, 0, false, true},   // nobody waits: the request is withdrawn
      {0, 1, false, false},  // nobody asked: only the count moves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "notifyRequested " << c.notify_requested << " eventWaiter " << c.event_waiter);
    hdr::NewEntries::set(pxtr_hdr, 99);
    hdr::NotifyRequested::set(pxtr_hdr, c.notify_requested);
    hdr::NotifyReserved::set(pxtr_hdr, 1);
    hdr::EventWaiter::set(pxtr_hdr, c.event_waiter);
    set_event(1);
    ring_.append("ABC    F: 100th");
    EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), 100u);
    EXPECT_EQ(event_value(), 1) << "no post at 100";
    EXPECT_EQ(hdr::NotifyRequested::get(pxtr_hdr), c.notify_requested);

    ring_.append("ABC    F: 101st");
    EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), 101u);
    EXPECT_EQ(event_value(), c.posts ? 0 : 1);
    EXPECT_EQ(hdr::NotifyRequested::get(pxtr_hdr), c.clears ? 0 : c.notify_requested);
    EXPECT_EQ(hdr::NotifyReserved::get(pxtr_hdr), c.clears ? 0 : 1);
  }
}

// Both halves of the event protocol in one round: the consumer announces
// itself, the writers' 101st entry posts the event, the consumer's take
// resets the count (the next post needs 101 more), its advance moves the mark
// and takes the count of evictions; after the withdrawal the writers clear
// the request instead of posting.
TEST_F(MainRing, ConsumerAndWritersFollowOneProtocol) {
  consumer_announce(pxtr_hdr, true);
  EXPECT_TRUE(consumer_announced(pxtr_hdr));
  EXPECT_EQ(consumer_throttle(pxtr_hdr), 1);
  set_event(1);  // reset, before the read
  for (int i = 0; i < 100; ++i) ring_.append("ABC    F: entry");
  EXPECT_EQ(event_value(), 1);
  ring_.append("ABC    F: the 101st");
  EXPECT_EQ(event_value(), 0) << "posted for the waiting consumer";

  hdr::OverrunCount::set(pxtr_hdr, 3);
  const ConsumerPosition taken = consumer_take(pxtr_hdr);
  EXPECT_EQ(taken.overruns, 3u);
  EXPECT_EQ(hdr::NewEntries::get(pxtr_hdr), 0u);
  consumer_advance(pxtr_hdr, ring_.end());
  EXPECT_EQ(consumer_position(pxtr_hdr).readMark, ring_.end());
  EXPECT_EQ(consumer_position(pxtr_hdr).overruns, 0u);
  consumer_carry_overruns(pxtr_hdr, 2);
  EXPECT_EQ(consumer_position(pxtr_hdr).overruns, 2u);

  set_event(1);
  for (int i = 0; i < 100; ++i) ring_.append("ABC    F: entry");
  EXPECT_EQ(event_value(), 1) << "the take started the count again";
  consumer_withdraw(pxtr_hdr, true, 0);
  EXPECT_EQ(consumer_throttle(pxtr_hdr), 0);
  hdr::NotifyRequested::set(pxtr_hdr, 1);  // left behind by a drain that was killed
  ring_.append("ABC    F: nobody waits");
  EXPECT_EQ(event_value(), 1);
  EXPECT_FALSE(consumer_announced(pxtr_hdr)) << "cleared by the writer";
}

TEST_F(MainRing, ReadMarkFollowsEvictionsOnlyOnceReached) {
  for (int i = 0; i < 117; ++i) ring_.append_length(560);
  hdr::ReadMark::set(pxtr_hdr, 1680);  // the consumer has read three entries
  ring_.append_length(560);            // evicts 0 and 560
  EXPECT_EQ(hdr::ReadMark::get(pxtr_hdr), 1680u);
  EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 0u);
  ring_.append_length(560);  // evicts 1120
  ring_.append_length(560);  // evicts 1680, the entry at readMark
  EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 1u);
  EXPECT_EQ(hdr::ReadMark::get(pxtr_hdr), 2240u);
  ring_.append_length(560);  // readMark now follows begin
  EXPECT_EQ(hdr::OverrunCount::get(pxtr_hdr), 2u);
  EXPECT_EQ(hdr::ReadMark::get(pxtr_hdr), ring_.begin());
}

// ---- component buffers ------------------------------------------------------------------

TEST(ComponentBuffer, OtherIdsAppendNothing) {
  Region region;
  const std::vector<byte_t> before(region.base(), region.base() + XTR_SHM_SIZE);
  for (int id : {0, 97, 100, -98}) xtr_add_entry_cb(id, "abc", 3, Stamp{1, 2, 3, 4});
  EXPECT_TRUE(std::equal(before.begin(), before.end(), region.base()));
}

TEST(ComponentBuffer, ADamagedOffsetIsReportedAndTheLayoutPlaceIsUsed) {
  Region region;
  store<std::uint32_t>(region.base() + hdr::kCompOffset + 4, 0x7FFFFFF0u);
  qtr_test::StdoutCapture out;
  xtr_add_entry_cb(99, "abc", 3, Stamp{1, 2, 3, 4});
  EXPECT_EQ(out.text(), "Trace: Invalid pxtr_hdr->compOffset[1]=2147483632\n");
  EXPECT_EQ(load<std::uint32_t>(region.base() + hdr::kCompOffset + 4), 262174u);
  byte_t* ring99 = region.base() + 328238;
  EXPECT_EQ(buf::End::get(ring99), 51u);
  EXPECT_EQ(std::memcmp(ring99 + buf::kData + entry::kText, "abc", 4), 0);
}

}  // namespace
}  // namespace quavtrac
