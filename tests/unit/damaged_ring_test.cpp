// Every reader against every kind of damage: each read ends, reports the
// repair with its own message, returns the sound entries before the damage,
// and leaves a ring that the next append accepts and the next read walks
// without a report.
//
// Each ring is set up the same way near its end: e0 at C-200, e1 at C-129, a
// wrap marker at C-58, e2 at 0 and `end` at 71, then damaged.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "capture.hpp"
#include "fetch.hpp"
#include "identity.hpp"
#include "region.hpp"
#include "ring.hpp"

namespace {
using namespace quavtrac;

enum class Ring { Main, Private, C98, C99 };
enum class Call { Fetch, FetchPidTid, Print };

struct ReaderCase {
  const char* name;
  Call call;
  Ring ring;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

const ReaderCase kReaders[] = {
    {"fetch_main", Call::Fetch, Ring::Main},
    {"fetch_pid_tid_main", Call::FetchPidTid, Ring::Main},
    {"fetch_pid_tid_private", Call::FetchPidTid, Ring::Private},
    {"fetch_pid_tid_98", Call::FetchPidTid, Ring::C98},
    {"fetch_pid_tid_99", Call::FetchPidTid, Ring::C99},
    {"print_98", Call::Print, Ring::C98},
    {"print_99", Call::Print, Ring::C99},
};

// The entry of the entry_at_1 case: 65,535 bytes at offset 1.
constexpr int kLong = -1;
constexpr std::uint32_t kLongEntry = 65535;

enum class Damage {
  EndAboveC,
  BeginAboveC,
  LengthPastC,
  Length1,
  Length47,
  ZeroLengthAtZero,
  EndInsideEntry,
  EndInsideEntryAfterWrap,
  EndNeverReached,
  EntryAtOne
};

struct DamageCase {
  const char* name;
  Damage damage;
  std::vector<int> survivors;  // the entries read after the repair (kLong: the long entry)
  bool repaired = true;        // the read reports a repair
  int evicted = 0;             // survivors the next append evicts
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const DamageCase kDamages[] = {
    {"end_above_C", Damage::EndAboveC, {0, 1}},
    {"begin_above_C", Damage::BeginAboveC, {2}},
    {"length_past_C", Damage::LengthPastC, {0}},
    {"length_1", Damage::Length1, {0}},
    {"length_47", Damage::Length47, {0}},
    // After the wrap the chain meets a wrap marker at offset 0, which leads
    // back to itself: e2 is lost, and so would be every later entry.
    {"zero_length_at_0", Damage::ZeroLengthAtZero, {0, 1}},
    {"end_inside_an_entry", Damage::EndInsideEntry, {0}},
    {"end_inside_an_entry_after_the_wrap", Damage::EndInsideEntryAfterWrap, {0, 1}},
    // The chain wraps at C-58, runs through e2 and meets the zeros at 71, a
    // second wrap marker: without a bound it would cycle for ever.
    {"end_never_reached", Damage::EndNeverReached, {0, 1, 2}},
    // begin 1, end 0 and one entry of 65,535 bytes at 1, a chain every walk
    // accepts.  The next append has no room at 0 and evicts that entry whole;
    // a wrap marker written at 0 would cut its length to 65,280 and leave
    // begin inside the evicted text.
    {"entry_at_1", Damage::EntryAtOne, {kLong}, false, 1},
};

std::string entry_text(int i) {
  if (i == kLong) return std::string(kLongEntry - entry::kOverhead, 'L');
  std::string t = "DAMAGE F:e" + std::to_string(i);
  t.resize(23, '.');
  return t;
}

class DamagedRing : public ::testing::TestWithParam<std::tuple<ReaderCase, DamageCase>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(arm_trace(), 0);
    h = pxtr_hdr;
    pid = current_pid();
    tid = current_tid();
    reader = std::get<0>(GetParam());
    damage = std::get<1>(GetParam());
    switch (reader.ring) {
      case Ring::Main: ring = main_ring(h); break;
      case Ring::Private: ring = private_ring(); break;
      case Ring::C98: ring = component_ring(h, 98); break;
      case Ring::C99: ring = component_ring(h, 99); break;
    }
    hdr::ReadMark::set(h, kReadMarkSentinel);
  }

  void append(int i) const {
    const std::string t = entry_text(i);
    const auto n = static_cast<std::uint16_t>(t.size());
    const Stamp stamp{pid, tid, 100, 0};
    switch (reader.ring) {
      case Ring::Main: xtr_add_entry(ring, t.c_str(), n, stamp); break;
      case Ring::Private: xtr_add_entryP(ring, t.c_str(), n, stamp); break;
      case Ring::C98: xtr_add_entry_cb(98, t.c_str(), n, stamp); break;
      case Ring::C99: xtr_add_entry_cb(99, t.c_str(), n, stamp); break;
    }
  }

  // Reads the ring with the reader under test: what it printed apart from
  // printed lines, and the texts of the entries it returned.
  std::pair<std::string, std::vector<std::string>> read() const {
    std::vector<std::string> texts;
    std::string messages;
    qtr_test::StdoutCapture out;
    if (reader.call == Call::Print) {
      EXPECT_EQ(xtr_dump_component_buffer(ring.id, 0), 0);
      const std::string all = out.text();
      std::size_t at = 0;
      while (at < all.size()) {
        std::size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        const std::string line = all.substr(at, nl - at);
        if (line.rfind("Corrupt buffer ", 0) == 0)
          messages += line + "\n";
        else
          texts.push_back(line.size() >= kLineHeadSize ? line.substr(kLineHeadSize) : line);
        at = nl + 1;
      }
      return {messages, texts};
    }
    std::vector<char> buf(kFetchSize, 0x55);
    std::uint32_t status = 99;
    std::uint32_t lines = 0;
    if (reader.call == Call::Fetch) {
      EXPECT_EQ(xtr_fetch(buf.data(), 1, kFetchSize, &lines, &status), 0);
    } else {
      const int want_pid = reader.ring == Ring::Private ? pid : 0;
      EXPECT_EQ(xtr_fetch_pid_tid(buf.data(), kFetchSize, want_pid, 0, ring.id, &status), 0);
    }
    EXPECT_EQ(status, 0u);
    for (std::size_t i = 0; i < buf.size() && buf[i] != '\0';) {
      const std::string line(buf.data() + i);
      texts.push_back(line.substr(kLineHeadSize));
      i += line.size() + 1;
    }
    if (reader.call == Call::Fetch) {
      EXPECT_EQ(lines, texts.size());
    }
    return {out.text(), texts};
  }

  // The exact report for the three repairs whose messages are fixed, or the
  // prefix every report of this reader starts with.
  std::string report(Damage d, std::uint32_t value, std::uint32_t pos) const {
    char m[200];
    const int c = static_cast<int>(ring.cap);
    const int v = static_cast<int>(value);
    const int p = static_cast<int>(pos);
    switch (reader.call) {
      case Call::Fetch:
        if (d == Damage::EndAboveC)
          std::snprintf(m, sizeof m, "fetch: Invalid pxtr_hdr->end=%d\n", v);
        else if (d == Damage::BeginAboveC)
          std::snprintf(m, sizeof m, "fetch: Invalid pxtr_hdr->begin=%d\n", v);
        else if (d == Damage::LengthPastC || d == Damage::ZeroLengthAtZero)
          std::snprintf(m, sizeof m, "fetch: Invalid p->length=%d + i=%d\n", v, p);
        else
          std::snprintf(m, sizeof m, "fetch: ");
        break;
      case Call::FetchPidTid:
        if (d == Damage::EndAboveC)
          std::snprintf(m, sizeof m, "fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n", v, c);
        else if (d == Damage::BeginAboveC)
          std::snprintf(m, sizeof m, "fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n", v, c);
        else if (d == Damage::LengthPastC || d == Damage::ZeroLengthAtZero)
          std::snprintf(m, sizeof m, "fetch_pid_tid: Invalid p->length=%d + i=%d\n", v, p);
        else
          std::snprintf(m, sizeof m, "fetch_pid_tid: ");
        break;
      case Call::Print:
        if (d == Damage::EndAboveC)
          std::snprintf(m, sizeof m,
                        "Corrupt buffer %d. Invalid end=%d (greater than max size %d)\n", ring.id,
                        v, c);
        else if (d == Damage::BeginAboveC)
          std::snprintf(m, sizeof m,
                        "Corrupt buffer %d. Invalid begin=%d (greater than max size %d)\n", ring.id,
                        v, c);
        else if (d == Damage::LengthPastC || d == Damage::ZeroLengthAtZero)
          std::snprintf(
              m, sizeof m,
              "Corrupt buffer %d. Invalid msg length=%d + i=%d (greater than max size %d)\n",
              ring.id, v, p, c);
        else
          std::snprintf(m, sizeof m, "Corrupt buffer %d. ", ring.id);
        break;
    }
    return m;
  }

  static constexpr std::uint32_t kReadMarkSentinel = 4242;
  static constexpr std::uint32_t kFetchSize = 70000;  // room for the long entry's line
  xtr_hdr* h = nullptr;
  int pid = 0, tid = 0;
  ReaderCase reader{};
  DamageCase damage{};
  RingRef ring;
};

TEST_P(DamagedRing, ReaderRepairsReportsAndLeavesASoundRing) {
  const std::uint32_t C = ring.cap;
  store<std::uint32_t>(ring.begin, C - 200);
  store<std::uint32_t>(ring.end, C - 200);
  for (int i = 0; i < 3; ++i) append(i);
  ASSERT_EQ(load<std::uint32_t>(ring.begin), C - 200);
  ASSERT_EQ(load<std::uint32_t>(ring.end), 71u);
  ASSERT_EQ(load<std::uint16_t>(ring.data + (C - 58)), kWrapMarker);

  std::uint32_t value = 0, pos = 0;
  bool write_length = false;
  switch (damage.damage) {
    case Damage::EndAboveC:
      value = C + 5;
      store<std::uint32_t>(ring.end, value);
      break;
    case Damage::BeginAboveC:
      value = C + 7;
      store<std::uint32_t>(ring.begin, value);
      break;
    case Damage::LengthPastC:
      value = 200;
      pos = C - 129;
      write_length = true;
      break;
    case Damage::Length1:
      value = 1;
      pos = C - 129;
      write_length = true;
      break;
    case Damage::Length47:
      value = 47;
      pos = C - 129;
      write_length = true;
      break;
    case Damage::ZeroLengthAtZero:
      value = 0;
      pos = 0;
      write_length = true;
      break;
    case Damage::EndInsideEntry: store<std::uint32_t>(ring.end, C - 100); break;
    case Damage::EndInsideEntryAfterWrap: store<std::uint32_t>(ring.end, 10); break;
    case Damage::EndNeverReached: store<std::uint32_t>(ring.end, 150); break;
    case Damage::EntryAtOne: {
      const std::string t = entry_text(kLong);
      byte_t* p = ring.data + 1;
      entry::Length::set(p, static_cast<std::uint16_t>(kLongEntry));
      entry::Sec::set(p, 100);
      entry::Usec::set(p, 0);
      entry::Pid::set(p, pid);
      entry::Tid::set(p, tid);
      std::memcpy(p + entry::kText, t.c_str(), t.size() + 1);
      store<std::uint16_t>(ring.data + 1 + kLongEntry, kWrapMarker);
      store<std::uint32_t>(ring.begin, 1);
      store<std::uint32_t>(ring.end, 0);
      break;
    }
  }
  if (write_length) store<std::uint16_t>(ring.data + pos, static_cast<std::uint16_t>(value));

  const auto [printed, texts] = read();
  const std::string expect = report(damage.damage, value, pos);
  const bool exact = damage.damage == Damage::EndAboveC || damage.damage == Damage::BeginAboveC ||
                     damage.damage == Damage::LengthPastC ||
                     damage.damage == Damage::ZeroLengthAtZero;
  if (!damage.repaired) {
    EXPECT_EQ(printed, "");
  } else if (exact) {
    EXPECT_EQ(printed, expect);
  } else {
    EXPECT_EQ(printed.rfind(expect, 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
  std::vector<std::string> survivors;
  for (int i : damage.survivors) survivors.push_back(entry_text(i));
  EXPECT_EQ(texts, survivors);

  EXPECT_LE(load<std::uint32_t>(ring.begin), C);
  EXPECT_LE(load<std::uint32_t>(ring.end), C);
  if (reader.ring == Ring::Main && damage.repaired) {
    EXPECT_EQ(hdr::ReadMark::get(h), damage.damage == Damage::BeginAboveC ? 0u : C - 200);
  } else {
    EXPECT_EQ(hdr::ReadMark::get(h), kReadMarkSentinel);
  }

  // The next append goes in without a report, and the next read finds the
  // survivors and the new entry, again without a report.
  {
    qtr_test::StdoutCapture out;
    append(3);
    EXPECT_EQ(out.text(), "");
  }
  const auto [printed2, texts2] = read();
  EXPECT_EQ(printed2, "");
  survivors.erase(survivors.begin(), survivors.begin() + damage.evicted);
  survivors.push_back(entry_text(3));
  EXPECT_EQ(texts2, survivors);
}

INSTANTIATE_TEST_SUITE_P(AllReaders, DamagedRing,
                         ::testing::Combine(::testing::ValuesIn(kReaders),
                                            ::testing::ValuesIn(kDamages)),
                         [](const ::testing::TestParamInfo<DamagedRing::ParamType>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::get<1>(p.param).name;
                         });

}  // namespace
