// White-box tests of the segment API that the library and the tool share.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "segment.hpp"

namespace {
using namespace quavtrac;

// True when the chain of the ring, from `begin`, arrives at `end`: the ring
// walks cleanly, and the next append finds what the walk found.
bool chain_reaches_end(const RingRef& r) {
  const auto begin = load<std::uint32_t>(r.begin);
  const auto end = load<std::uint32_t>(r.end);
  std::uint32_t pos = begin;
  for (int steps = 0; steps < 100000; ++steps) {
    if (pos == end) return true;
    const auto len = load<std::uint16_t>(r.data + pos);
    if (len == 0) {
      if (pos == 0) return false;  // the walk stops here, short of `end`
      pos = 0;
      continue;
    }
    if (len < entry::kOverhead || pos + len > r.cap) return false;
    pos += len;
  }
  return false;
}

// A clear killed at any point, over and over, never leaves a ring whose walk
// falls short of its end.
TEST(ComponentClear, KilledAnywhereLeavesARingThatWalksToItsEnd) {
  ASSERT_EQ(arm_trace(), 0);
  for (int i = 0; i < 6000; ++i) xtr_trace_cb(98, "CLEAR  D:entry number %d", i);
  const RingRef ring = component_ring_at_layout(pxtr_hdr, 98);
  const std::uint32_t begin = load<std::uint32_t>(ring.begin);
  const std::uint32_t end = load<std::uint32_t>(ring.end);
  ASSERT_GT(begin, end) << "the ring has wrapped";
  ASSERT_TRUE(chain_reaches_end(ring));
  const std::vector<byte_t> image(ring.data, ring.data + ring.cap + 2);

  std::mt19937 random(12345);
  int killed_in_clear = 0;
  for (int round = 0; round < 60; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (bool told = false;; told = true) {
        // Restored so that every state on the way is sound too: empty first,
        // then the data, then end and begin.
        store<std::uint32_t>(ring.begin, 0);
        store<std::uint32_t>(ring.end, 0);
        std::memcpy(ring.data, image.data(), image.size());
        store<std::uint32_t>(ring.end, end);
        store<std::uint32_t>(ring.begin, begin);
        clear_component_ring(ring);
        if (!told && ::write(ready[1], "x", 1) != 1) ::_exit(2);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const timespec pause{0, static_cast<long>(random() % 400'000)};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (load<std::uint32_t>(ring.end) == load<std::uint32_t>(ring.begin) ||
        load<std::uint16_t>(ring.data) == 0)
      ++killed_in_clear;
    ASSERT_TRUE(chain_reaches_end(ring))
        << "round " << round << ": begin " << load<std::uint32_t>(ring.begin) << ", end "
        << load<std::uint32_t>(ring.end);
  }
  EXPECT_GT(killed_in_clear, 0) << "no kill landed inside a clear";
}

// The one answer to "is the region finished, and ours?", for arming and the
// tool alike: only the first 12 bytes of the eyecatcher count, a first byte
// of 0 is a creator at work (never foreign), and nothing but initComplete 1
// finishes it.
TEST(SegmentApi, RegionHealthOfEveryHead) {
  struct Case {
    const char* name;
    const char* eyecatcher;  // 16 bytes
    std::uint32_t init;
    RegionHealth health;
  };
  const Case cases[] = {
      {"zeroed, as the creator starts", "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 0,
       RegionHealth::Unfinished},
      {"first byte 0, the rest written", "\0RACE BUFFER\0\0\0\0", 1, RegionHealth::Unfinished},
      {"eyecatcher before initComplete", "TRACE BUFFER\0\0\0\0", 0, RegionHealth::Unfinished},
      {"finished", "TRACE BUFFER\0\0\0\0", 1, RegionHealth::Sound},
      {"initComplete of another value", "TRACE BUFFER\0\0\0\0", 2, RegionHealth::Unfinished},
      {"bytes 12 to 15 do not count", "TRACE BUFFERxyz!", 1, RegionHealth::Sound},
      {"twelfth character differs", "TRACE BUFFEX\0\0\0\0", 1, RegionHealth::Foreign},
      {"lower case", "trace buffer\0\0\0\0", 1, RegionHealth::Foreign},
      {"the private buffer's", "TRACE BUFFER_P\0\0", 1, RegionHealth::Sound},
      {"another program's, unfinished", "SOMETHING ELSE\0\0", 0, RegionHealth::Foreign},
      {"one byte only", "T\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 1, RegionHealth::Foreign},
  };
  for (const Case& c : cases) {
    alignas(8) byte_t head[64] = {};
    std::memcpy(head, c.eyecatcher, kEyecatcherBytes);
    hdr::InitComplete::set(head, c.init);
    EXPECT_EQ(region_health(head), c.health) << c.name;
  }
}

TEST(SegmentApi, EscapesEveryByteThatIsNotPrintable) {
  const byte_t bytes[] = {'A', 0x1B, '[', '\\', 0x7F, 0x00, 0xFF, 'z'};
  char out[escaped_capacity(sizeof bytes)];
  EXPECT_EQ(escape_bytes(bytes, sizeof bytes, out, sizeof out), 23u);
  EXPECT_STREQ(out, "A\\x1B[\\x5C\\x7F\\x00\\xFFz");
  char small[5];
  escape_bytes(bytes, sizeof bytes, small, sizeof small);
  EXPECT_STREQ(small, "A") << "an escape is never cut in half";
}

TEST(SegmentApi, PrefixRule) {
  struct Case {
    const char* prefix;
    std::size_t length;
  };
  for (const Case& c : {Case{"*      ", 0}, Case{"HEAPI_ ", 5}, Case{"XTR    ", 3}, Case{"abc", 3},
                        Case{"AB:C@?Z", 7}, Case{"A-B", 1}, Case{"ABCDEFGHI", 7}})
    EXPECT_EQ(effective_prefix_length(c.prefix, std::strlen(c.prefix)), c.length) << c.prefix;
}

}  // namespace
