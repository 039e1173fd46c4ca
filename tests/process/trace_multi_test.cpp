// Several processes with several threads each trace at once through the
// shared object.  Every record validates itself ("STRESS T: p=.. t=.. s=..
// f=.. " followed by f copies of one fill character of its writer), so a
// check afterwards finds any torn, interleaved or lost entry: every ring must
// walk cleanly from `begin` to `end`, every entry must be well formed, and
// each writer's records must appear in order without gaps, ending with its
// last one.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "fetched_lines.hpp"
#include "quavtrac.h"

namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr unsigned kMessages = 1500;

char fill_of(int pid, int thread) { return static_cast<char>('a' + (pid * 7 + thread) % 26); }
unsigned fill_length(unsigned seq) { return (seq * 37u) % 200u; }
int component_of(unsigned seq) { return 98 + static_cast<int>(seq % 2); }

void write_records(int thread) {
  const int pid = static_cast<int>(::getpid());
  char fill[256];
  for (unsigned s = 0; s < kMessages; ++s) {
    const unsigned f = fill_length(s);
    std::memset(fill, fill_of(pid, thread), f);
    fill[f] = '\0';
    xtr_trace_cb(component_of(s), "STRESS T: p=%d t=%d s=%u f=%u %s", pid, thread, s, f, fill);
  }
}

// Checks records one by one, in ring order.
class Checker {
 public:
  // `step`: the distance between one writer's consecutive records in this
  // ring (1, or 2 in a component buffer that receives every other record).
  explicit Checker(unsigned step) : step_(step) {}

  void record(const std::string& text, std::int64_t entry_pid) {
    ++records_;
    int p = 0, t = 0, used = 0;
    unsigned s = 0, f = 0;
    if (std::sscanf(text.c_str(), "STRESS T: p=%d t=%d s=%u f=%u %n", &p, &t, &s, &f, &used) != 4 ||
        text.size() != static_cast<std::size_t>(used) + f ||
        text.compare(static_cast<std::size_t>(used), f, std::string(f, fill_of(p, t))) != 0 ||
        f != fill_length(s) || (entry_pid != 0 && entry_pid != p)) {
      if (++malformed_ <= 5)
        ADD_FAILURE() << "malformed record: [" << text << "] pid " << entry_pid;
      return;
    }
    auto [it, first] = last_.try_emplace({p, t}, s);
    if (!first) {
      EXPECT_EQ(s, it->second + step_) << "writer " << p << "/" << t << " out of order or lost";
      it->second = s;
    }
  }

  // No record was malformed, and each writer seen ends with its last record
  // for this ring.
  void finish(unsigned last_seq) const {
    EXPECT_EQ(malformed_, 0u) << "of " << records_ << " records";
    for (const auto& [writer, seq] : last_)
      EXPECT_EQ(seq, last_seq) << writer.first << "/" << writer.second;
  }

  [[nodiscard]] std::size_t records() const { return records_; }
  [[nodiscard]] std::size_t writers() const { return last_.size(); }

 private:
  unsigned step_;
  std::size_t records_ = 0;
  std::size_t malformed_ = 0;
  std::map<std::pair<int, int>, unsigned> last_;
};

// A ring as the public layout gives it: every field copied out with memcpy.
struct RingBytes {
  const unsigned char* data;
  std::uint32_t cap;
  std::uint32_t begin;
  std::uint32_t end;
};

template <class T>
T read_at(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

RingBytes main_buffer(const xtr_hdr* h) {
  const auto* base = reinterpret_cast<const unsigned char*>(h);
  return {base + offsetof(xtr_hdr, buffer), XTR_BUFFER_SIZE,
          read_at<std::uint32_t>(base + offsetof(xtr_hdr, begin)),
          read_at<std::uint32_t>(base + offsetof(xtr_hdr, end))};
}

RingBytes component_buffer(const xtr_hdr* h, int id) {
  const auto* base = reinterpret_cast<const unsigned char*>(h);
  const std::size_t i = static_cast<std::size_t>(id - XTR_COMPONENT_BUFFER_FIRST);
  const auto offset =
      read_at<std::uint32_t>(base + offsetof(xtr_hdr, compOffset) + i * sizeof(std::uint32_t));
  const unsigned char* buf = base + offsetof(xtr_hdr, compArea) + offset;
  const std::uint32_t caps[] = {0x40000, 0x200000};
  return {buf + XTR_BUF_DATA_OFFSET, caps[i],
          read_at<std::uint32_t>(buf + offsetof(xtr_buf, begin)),
          read_at<std::uint32_t>(buf + offsetof(xtr_buf, end))};
}

// Walks from `begin` to `end` by the lengths, as the ring invariants allow:
// entries inside the first C bytes, at most one wrap, a bounded number of
// steps.
void walk(const RingBytes& ring, Checker& checker) {
  ASSERT_LE(ring.begin, ring.cap);
  ASSERT_LE(ring.end, ring.cap);
  std::uint32_t pos = ring.begin;
  int wraps = 0;
  for (std::uint32_t steps = 0; pos != ring.end; ++steps) {
    ASSERT_LE(steps, ring.cap / XTR_ENTRY_OVERHEAD + 2) << "the walk does not end";
    ASSERT_LE(pos, ring.cap);
    const auto length = read_at<std::uint16_t>(ring.data + pos);
    if (length == XTR_WRAP_MARKER) {
      ASSERT_LE(++wraps, 1) << "a second wrap at " << pos;
      pos = 0;
      continue;
    }
    ASSERT_GE(length, XTR_ENTRY_OVERHEAD) << "at " << pos;
    ASSERT_LE(pos + length, ring.cap) << "entry at " << pos << " leaves the ring";
    const unsigned char* e = ring.data + pos;
    const std::size_t n = length - XTR_ENTRY_OVERHEAD;
    const char* text = reinterpret_cast<const char*>(e + XTR_ENTRY_TEXT_OFFSET);
    ASSERT_EQ(text[n], '\0') << "at " << pos;
    checker.record(std::string(text, n), read_at<std::int64_t>(e + offsetof(xtr_entry, pid)));
    pos += length;
  }
}

// The calling process's private buffer, read back through xtr_fetch_pid.
void check_private_buffer() {
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 4096);
  std::uint32_t status = 9;
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status), 0);
  Checker checker(1);
  for (const std::string& line : qtr_test::fetched_lines(buf.data(), buf.size())) {
    ASSERT_GT(line.size(), qtr_test::kFetchedHead) << "a fetched line without its head";
    checker.record(std::string(qtr_test::fetched_text(line)), 0);
  }
  // The ring keeps the newest records; a thread that finished early may
  // have been evicted whole.
  EXPECT_GE(checker.writers(), 1u);
  EXPECT_LE(checker.writers(), static_cast<std::size_t>(kThreads));
  checker.finish(kMessages - 1);
}

TEST(TraceMulti, ConcurrentWritersLeaveEveryRingWellFormed) {
  // Arm (create the region) without tracing anything: a fetch of capacity 0.
  std::uint32_t lines = 0, status = 0;
  char none[1];
  ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);
  ASSERT_NE(pxtr_hdr, nullptr);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(qtr_test::spawn([] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(write_records, t);
      for (std::thread& th : threads) th.join();
      check_private_buffer();
    }));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t c : children) EXPECT_EQ(qtr_test::wait_child(c, 120), 0) << "writer " << c;

  {
    SCOPED_TRACE("main buffer");
    Checker checker(1);
    walk(main_buffer(pxtr_hdr), checker);
    EXPECT_GT(checker.records(), 100u);
    checker.finish(kMessages - 1);
  }
  for (int id : {98, 99}) {
    SCOPED_TRACE(id);
    Checker checker(2);
    walk(component_buffer(pxtr_hdr, id), checker);
    EXPECT_GT(checker.records(), 100u);
    checker.finish(kMessages - (id == 98 ? 2 : 1));
  }
}

}  // namespace
