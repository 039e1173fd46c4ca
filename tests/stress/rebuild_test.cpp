// The selection rebuilt while threads of the same process trace: a consumer
// thread rewrites criteria line 1 and calls xtr_build_control_information over
// and over while writer threads trace class T and class L records.  The
// selection bytes are read without the lock by design; every trace call still
// completes, every ring stays sound, and every record is intact.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quavtrac.h"
#include "records.hpp"

namespace {
using namespace qtr_stress;

// A consumer's write of one byte of the shared header, in the same process as
// the writers: relaxed atomic, as every unlocked access to these bytes is.
void put(unsigned char* at, unsigned char v) { __atomic_store_n(at, v, __ATOMIC_RELAXED); }

TEST(SelectionRebuild, WhileThreadsTraceEveryRecordStaysIntact) {
  const auto messages = static_cast<unsigned>(env_long("QTR_STRESS_MESSAGES", 3000));
  std::uint32_t lines = 0, status = 0;
  char none[1];
  ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);
  xtr_hdr* const h = xtr_get_hdr();
  ASSERT_NE(h, nullptr);
  auto* line1 = reinterpret_cast<unsigned char*>(&h->criteria[1]);

  std::atomic<bool> stop{false};
  std::atomic<unsigned long> rebuilds{0};
  std::thread consumer([&] {
    static const char* const kPrefixes[] = {"STRESS ", "STR    ", "       ", "*      ", "OTHER  "};
    static const char kFlags[] = {'+', '-', ' ', 'y', 'n'};
    for (unsigned i = 0; !stop.load(); ++i) {
      const char* prefix = kPrefixes[i % 5];
      for (std::size_t k = 0; k < 7; ++k)
        put(line1 + offsetof(xtr_criterion, prefix) + k, static_cast<unsigned char>(prefix[k]));
      for (std::size_t c = 0; c < 4; ++c)
        put(line1 + offsetof(xtr_criterion, classFlag) + c,
            static_cast<unsigned char>(kFlags[(i + c) % 5]));
      xtr_build_control_information();
      rebuilds.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([messages] {
      for (unsigned s = 0; s < messages; ++s)
        trace_record(99, s, s % 2 ? "STRESS T:" : "STRESS L:");
    });
  for (std::thread& w : writers) w.join();
  stop.store(true);
  consumer.join();
  EXPECT_GT(rebuilds.load(), 0u);

  ASSERT_EQ(xtr_lock_buf(), 0);
  for (const RingBytes& r : {main_ring(h), component_ring(h, 99)}) {
    Checker checker;
    EXPECT_EQ(walk(r, checker), "");
    EXPECT_TRUE(checker.clean()) << checker.problems();
  }
  EXPECT_EQ(xtr_unlock_buf(), 0);
  // Every record reached component buffer 99, whatever the selection said:
  // all of them when they fit in its 2 MiB, else as many as fill it (the
  // newest, perhaps of the last writer alone).  An entry is at most the
  // ring's overhead, 64 bytes of head ("STRESS T: p=... t=... s=... n=... ")
  // and the fill.
  std::size_t bytes = 0, largest = 0;
  for (unsigned s = 0; s < messages; ++s) {
    const std::size_t entry = XTR_ENTRY_OVERHEAD + 64 + fill_length(s);
    bytes += 3 * entry;
    largest = std::max(largest, entry);
  }
  constexpr std::size_t kCapacity = 0x200000;
  Checker c99;
  EXPECT_EQ(walk(component_ring(h, 99), c99), "");
  if (bytes < kCapacity) {
    EXPECT_EQ(c99.records(), 3u * messages);
    EXPECT_EQ(c99.writers(), 3u);
  } else {
    EXPECT_GE(c99.records(), (kCapacity - largest) / largest);
  }
}

}  // namespace
