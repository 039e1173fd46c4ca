// Random damage to a real armed region, through every writer and reader.
//
// Each trial writes random values over header fields (ring offsets, the
// consumer's counters and flags, the selection tables, the component buffer
// heads and their offsets) and over ring contents (entry lengths, stray
// bytes), then runs the trace calls, the hex dump, the criteria build, every
// fetch and the component print in a random order.  Nothing may crash or
// hang, no fetch may write past the caller's capacity, every lock is given
// back, and after one more reading of each ring the rings are sound: a
// further reading reports nothing and walks from `begin` to `end`.
//
// The semaphore identifiers and values are left alone here: the hostile-writer
// trial (hostile_test.cpp) flips them, from another uid.
//
//   QTR_STRESS_TRIALS (default short, for CI), QTR_STRESS_SEED.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "child.hpp"
#include "quavtrac.h"
#include "records.hpp"

namespace {
using namespace qtr_stress;

struct FieldAt {
  std::size_t offset;
  std::size_t size;
  std::uint32_t cap;  // the capacity its values are measured against
};

constexpr std::uint32_t kMain = XTR_BUFFER_SIZE;
constexpr std::uint32_t k98 = 0x40000;
constexpr std::uint32_t k99 = 0x200000;
constexpr std::size_t kC98 = offsetof(xtr_hdr, compArea);
constexpr std::size_t kC99 = offsetof(xtr_hdr, compArea) + k98 + XTR_BUF_DATA_OFFSET + 2;

const FieldAt kFields[] = {
    {offsetof(xtr_hdr, begin), 4, kMain},        {offsetof(xtr_hdr, end), 4, kMain},
    {offsetof(xtr_hdr, readMark), 4, kMain},     {offsetof(xtr_hdr, newEntries), 4, 300},
    {offsetof(xtr_hdr, overrunCount), 4, kMain}, {offsetof(xtr_hdr, notifyRequested), 2, 2},
    {offsetof(xtr_hdr, notifyReserved), 2, 2},   {offsetof(xtr_hdr, eventWaiter), 4, 2},
    {offsetof(xtr_hdr, throttle), 1, 2},         {offsetof(xtr_hdr, criteriaPresent), 2, 2},
    {offsetof(xtr_hdr, traceMemCalls), 4, 2},    {offsetof(xtr_hdr, traceAll), 4, 2},
    {offsetof(xtr_hdr, noCriteria), 4, 2},       {offsetof(xtr_hdr, compOffset), 4, k98},
    {offsetof(xtr_hdr, compOffset) + 4, 4, k99}, {kC98 + offsetof(xtr_buf, size), 4, k98},
    {kC98 + offsetof(xtr_buf, begin), 4, k98},   {kC98 + offsetof(xtr_buf, end), 4, k98},
    {kC99 + offsetof(xtr_buf, size), 4, k99},    {kC99 + offsetof(xtr_buf, begin), 4, k99},
    {kC99 + offsetof(xtr_buf, end), 4, k99},
};

struct Ring {
  std::size_t data;  // offset of the data area in the region
  std::uint32_t cap;
  std::size_t begin;  // offsets of its begin and end fields
  std::size_t end;
};
const Ring kRings[] = {
    {offsetof(xtr_hdr, buffer), kMain, offsetof(xtr_hdr, begin), offsetof(xtr_hdr, end)},
    {kC98 + XTR_BUF_DATA_OFFSET, k98, kC98 + offsetof(xtr_buf, begin),
     kC98 + offsetof(xtr_buf, end)},
    {kC99 + XTR_BUF_DATA_OFFSET, k99, kC99 + offsetof(xtr_buf, begin),
     kC99 + offsetof(xtr_buf, end)},
};

class Trial {
 public:
  Trial(std::uint32_t seed, unsigned char* region) : rng_(seed), b_(region) {}

  std::uint32_t pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }

  // A value a damaged field might hold, near the interesting edges of `cap`.
  std::uint32_t nasty(std::uint32_t cap) {
    switch (pick(9)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return cap - 1;
      case 3: return cap;
      case 4: return cap + 1;
      case 5: return cap + 2;
      case 6: return 0xFFFFFFFFu - pick(4);
      case 7: return pick(cap + 1);
      default: return static_cast<std::uint32_t>(rng_());
    }
  }

  void write_value(std::size_t at, std::size_t size, std::uint32_t v) {
    std::memcpy(b_ + at, &v, size);
  }

  // One random damage.
  void damage() {
    switch (pick(5)) {
      case 0: {  // a header or ring-head field
        const FieldAt& f = kFields[pick(std::size(kFields))];
        write_value(f.offset, f.size, nasty(f.cap));
        break;
      }
      case 1: {  // the criteria lines and the compiled selection tables
        const std::size_t from = offsetof(xtr_hdr, traceAll);
        const std::size_t to = offsetof(xtr_hdr, buffer);
        for (std::uint32_t n = 1 + pick(6); n-- > 0;)
          b_[from + pick(static_cast<std::uint32_t>(to - from))] =
              static_cast<unsigned char>(rng_());
        break;
      }
      case 2:
      case 3: {  // an entry length, at an entry of the chain or anywhere
        const Ring& r = kRings[pick(3)];
        std::uint32_t pos = pick(r.cap + 1);
        if (pick(2) == 0) pos = some_entry(r);
        std::uint32_t v = 0;
        switch (pick(6)) {
          case 0: v = 0; break;
          case 1: v = 1 + pick(47); break;
          case 2: v = r.cap > pos ? r.cap - pos : 0; break;
          case 3: v = r.cap - pos + 1 + pick(4); break;
          default: v = pick(0x10000); break;
        }
        write_value(r.data + pos, 2, v);
        break;
      }
      default: {  // stray bytes in a data area, its two spare bytes included
        const Ring& r = kRings[pick(3)];
        for (std::uint32_t n = 1 + pick(8); n-- > 0;)
          b_[r.data + pick(r.cap + 2)] = static_cast<unsigned char>(rng_());
        break;
      }
    }
  }

  // The position of a random entry of the ring's chain (or its begin).
  std::uint32_t some_entry(const Ring& r) {
    std::uint32_t pos = read_at<std::uint32_t>(b_ + r.begin);
    const std::uint32_t end = read_at<std::uint32_t>(b_ + r.end);
    if (pos > r.cap || end > r.cap) return 0;
    for (std::uint32_t steps = pick(64); steps-- > 0 && pos != end;) {
      const auto length = read_at<std::uint16_t>(b_ + r.data + pos);
      const std::uint32_t next = length == 0 ? 0 : pos + length;
      if (next > r.cap || (length != 0 && length < XTR_ENTRY_OVERHEAD)) break;
      pos = next;
    }
    return pos;
  }

  // A fetch into a buffer of `size` bytes followed by a guard.
  template <class F>
  std::string guarded(std::uint32_t size, F&& fetch) {
    if (buf_.size() < std::size_t{size} + kGuard) buf_.resize(std::size_t{size} + kGuard);
    std::memset(buf_.data() + size, 0xA5, kGuard);
    const int rc = fetch(buf_.data(), size);
    for (std::size_t i = 0; i < kGuard; ++i)
      if (static_cast<unsigned char>(buf_[size + i]) != 0xA5)
        return "a fetch wrote past its capacity";
    return rc == 0 ? "" : "a fetch failed";
  }

  // One random writer or reader.
  std::string operate(unsigned seq) {
    static const int kIds[] = {0, 97, 98, 99, 100};
    const int id = kIds[pick(5)];
    std::uint32_t status = 0, lines = 0;
    switch (pick(12)) {
      case 0: trace_record(id, seq); return "";
      case 1: trace_record(id, seq, "STRESS D:"); return "";
      case 2: dump_record(id, seq); return "";
      case 3: {
        unsigned char data[100];
        for (unsigned char& c : data) c = static_cast<unsigned char>(rng_());
        xtr_dump_bytes_cb(id, "STRESS F:", data, static_cast<int>(pick(sizeof data)));
        return "";
      }
      case 4: xtr_build_control_information(); return "";
      case 5: {
        const std::uint32_t size = pick(kMain + 4096);
        const std::uint32_t count = 1 + pick(4);
        return guarded(size, [&](char* p, std::uint32_t s) {
          return xtr_fetch(p, count, s / count, &lines, &status);
        });
      }
      case 6:
        return guarded(pick(0x40000),
                       [&](char* p, std::uint32_t s) { return xtr_fetch_pid(p, s, &status); });
      case 7:
        return guarded(pick(0x8000),
                       [&](char* p, std::uint32_t s) { return xtr_fetch_tid(p, s, &status); });
      case 8:
      case 9: {
        static const int kReadIds[] = {0, 98, 99};
        const int rid = kReadIds[pick(3)];
        const int pid = pick(3) == 0 ? 0 : pick(2) == 0 ? xtr_getpid() : static_cast<int>(rng_());
        const int tid = pick(2) == 0 ? 0 : xtr_gettid();
        const bool clear = pick(8) == 0;
        return guarded(pick(0x10000), [&](char* p, std::uint32_t s) {
          return clear ? xtr_fetch_pid_tid_clr(p, s, pid, tid, rid, &status)
                       : xtr_fetch_pid_tid(p, s, pid, tid, rid, &status);
        });
      }
      case 10:
        if (pick(8) == 0)
          return xtr_dump_component_buffer(98 + static_cast<int>(pick(2)),
                                           static_cast<int>(pick(2))) == 0
                     ? ""
                     : "the print failed";
        return "";
      default: return "";
    }
  }

  // Reads every shared ring once: what a reader finds damaged, it repairs.
  std::string read_every_ring() {
    std::uint32_t status = 0, lines = 0;
    std::string p = guarded(
        4096, [&](char* b, std::uint32_t s) { return xtr_fetch(b, 1, s, &lines, &status); });
    for (int id : {98, 99})
      if (p.empty())
        p = guarded(4096, [&](char* b, std::uint32_t s) {
          return xtr_fetch_pid_tid(b, s, 0, 0, id, &status);
        });
    return p;
  }

 private:
  static constexpr std::size_t kGuard = 64;
  std::mt19937 rng_;
  unsigned char* b_;
  std::vector<char> buf_;
};

struct Progress {
  std::atomic<long> trial{-1};
};

// Runs trials [first, last) in this process; "" or the first problem found.
std::string run_trials(std::uint32_t seed, long first, long last, Progress* progress) {
  xtr_hdr* const h = xtr_get_hdr();
  auto* b = reinterpret_cast<unsigned char*>(h);
  const int devnull = ::open("/dev/null", O_WRONLY);
  const int saved = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(devnull, STDOUT_FILENO);  // the repair reports of the damaged trials
  std::string problem;
  for (long t = first; t < last && problem.empty(); ++t) {
    progress->trial.store(t);
    Trial trial(seed + static_cast<std::uint32_t>(t) * 2654435761u, b);
    for (std::uint32_t n = 1 + trial.pick(4); n-- > 0;) trial.damage();
    for (std::uint32_t n = 2 + trial.pick(10); n-- > 0 && problem.empty();) {
      problem = trial.operate(static_cast<unsigned>(t));
      if (trial.pick(4) == 0) trial.damage();
    }
    if (problem.empty()) problem = trial.read_every_ring();
    if (problem.empty() && lock_value(h) != 0) problem = "the lock was left held";
    if (problem.empty()) {
      // The rings are sound now: reading them again reports nothing.
      qtr_test::StdoutCapture out;
      problem = trial.read_every_ring();
      const std::string said = out.text();
      if (problem.empty() && !said.empty())
        problem = "a second reading reported: " + said.substr(0, 300);
    }
    if (problem.empty()) {
      for (const RingBytes& r : {main_ring(h), component_ring(h, 98), component_ring(h, 99)}) {
        Checker ignored;  // the damaged entries carry any text
        if (std::string w = walk(r, ignored, true); !w.empty() && problem.empty())
          problem = "after the repair: " + w;
      }
    }
    // The consumer's throttle makes writers sleep by design; each trial
    // starts without it so that the trials stay quick.
    std::memset(b + offsetof(xtr_hdr, throttle), 0, 1);
    if (!problem.empty())
      problem = "trial " + std::to_string(t) + " (seed " + std::to_string(seed) + "): " + problem;
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devnull);
  return problem;
}

TEST(CorruptRegion, RandomDamageThroughEveryReaderAndWriter) {
  const long trials = env_long("QTR_STRESS_TRIALS", 5000);
  const auto seed = static_cast<std::uint32_t>(env_long("QTR_STRESS_SEED", 7122026));
  std::uint32_t lines = 0, status = 0;
  char none[1];
  ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);
  Progress* progress = shared_block<Progress>();
  // Batches in children: a crash names its trial, and every batch starts
  // from what the last one left.
  constexpr long kBatch = 5000;
  for (long first = 0; first < trials; first += kBatch) {
    const long last = std::min(trials, first + kBatch);
    auto r = qtr_test::run_child(
        [&] {
          const std::string problem = run_trials(seed, first, last, progress);
          EXPECT_EQ(problem, "");
        },
        600);
    ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << " in trial " << progress->trial.load()
                              << " (seed " << seed << ")\n"
                              << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000
                                                                        : 0);
  }
  figure("trials", static_cast<unsigned long long>(trials));
  figure("crashes", 0);
}

}  // namespace
