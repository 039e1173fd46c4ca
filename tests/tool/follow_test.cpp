// quavtrac follow: the consumer side of the event protocol, end to end.
#include <sys/sem.h>

#include <map>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace hdr = quavtrac::hdr;

// Entries of the JSON Lines output, and the sum of the loss reports.
struct Followed {
  std::vector<json> entries;
  std::uint64_t lost = 0;
};

Followed parse(const std::string& out) {
  Followed f;
  for (const json& j : json_lines(out)) {
    if (j.contains("lost"))
      f.lost += j["lost"].get<std::uint64_t>();
    else
      f.entries.push_back(j);
  }
  return f;
}

std::function<bool(const std::string&)> has_lines(std::size_t n, const std::string& needle) {
  return [=](const std::string& out) { return count_lines(out, needle) >= n; };
}

bool announced(const xtr_hdr* h) {
  return hdr::EventWaiter::get(h) == 1 && hdr::NotifyRequested::get(h) == 1;
}

TEST(Follow, SeesEveryEntryOfOtherProcessesInOrder) {
  xtr_hdr* h = create_segment();
  ToolProcess follow({"follow", "--format", "jsonl", "--interval", "100"});
  ASSERT_TRUE(eventually([&] { return announced(h); }));

  // 3 x 200 entries of about 60 bytes fit the main buffer together, so none
  // can be evicted whatever the consumer's pace: all must arrive.
  constexpr int kWriters = 3, kEach = 200;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(spawn_writer(kEach));
  for (pid_t p : writers) ASSERT_EQ(qtr_test::wait_child(p), 0);

  ASSERT_TRUE(follow.wait_for(has_lines(kWriters * kEach, "WRT"), 10000)) << follow.out();
  ASSERT_EQ(follow.stop(SIGINT), 0) << follow.err();

  const Followed f = parse(follow.out());
  EXPECT_EQ(f.lost, 0u);
  ASSERT_EQ(f.entries.size(), static_cast<std::size_t>(kWriters * kEach));
  std::map<std::int64_t, int> next;  // per writer: the sequence number expected next
  for (pid_t p : writers) next[p] = 0;
  for (const json& e : f.entries) {
    const std::int64_t pid = e["pid"].get<std::int64_t>();
    ASSERT_TRUE(next.count(pid)) << e;
    EXPECT_EQ(seq_of(e["text"].get<std::string>()), next[pid]++) << e;
  }
  EXPECT_EQ(hdr::ReadMark::get(h), hdr::End::get(h));
  EXPECT_EQ(hdr::NewEntries::get(h), 0u);
}

TEST(Follow, ShowsATrickleAndSleepsWhenIdle) {
  xtr_hdr* h = create_segment();
  ToolProcess follow({"follow"});  // the default interval
  ASSERT_TRUE(eventually([&] { return announced(h); }));

  // Idle: the consumer sleeps on the event instead of spinning.
  const long before = cpu_ticks(follow.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long used = cpu_ticks(follow.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used while idle: " << used;

  // Fewer entries than the notification threshold: no event is posted, yet
  // each shows up promptly.
  for (int i = 0; i < 3; ++i) {
    xtr_trace("TRICKLET:n=%d", i);
    ASSERT_TRUE(follow.wait_for(has_lines(static_cast<std::size_t>(i + 1), "TRICKLET"), 5000))
        << follow.out();
  }
  EXPECT_EQ(follow.stop(SIGINT), 0);
}

TEST(Follow, ReportsAnOverrunWithTheCountTheWritersKept) {
  xtr_hdr* h = create_segment();
  ToolProcess follow({"follow", "--format", "jsonl", "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return announced(h); }));
  xtr_trace("FIRST  T:n=%d", 0);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "FIRST"), 5000));

  // Stop the consumer (never while it holds the buffer lock), then write far
  // more than the main buffer holds.
  const int lock_id = hdr::LockSemId::get(h);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100);
    ::kill(follow.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::semctl(lock_id, 0, GETVAL) == 0) break;
    ::kill(follow.pid(), SIGCONT);
  }
  constexpr int kCount = 3000;
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(kCount)), 0);
  const std::uint32_t overruns = hdr::OverrunCount::get(h);
  ASSERT_GT(overruns, 0u);
  ::kill(follow.pid(), SIGCONT);

  ASSERT_TRUE(follow.wait_for(has_lines(1, "n=" + std::to_string(kCount - 1) + "\""), 10000))
      << follow.err();
  ASSERT_EQ(follow.stop(SIGTERM), 0);

  const Followed f = parse(follow.out());
  EXPECT_EQ(f.lost, overruns);
  // The survivors are the newest entries, in order, ending with the last one.
  std::vector<int> seqs;
  for (const json& e : f.entries)
    if (e["component"] == "WRT") seqs.push_back(seq_of(e["text"].get<std::string>()));
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), kCount - 1);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // Every entry not shown was counted; a wrap marker passed at the read mark
  // counts as well, at most once per pass over the ring.
  const auto missing = static_cast<std::uint64_t>(kCount) - seqs.size();
  EXPECT_GE(f.lost, missing);
  EXPECT_LE(f.lost, missing + 10);
  // The loss report comes before the entries that survived it.
  const std::string& out = follow.out();
  EXPECT_LT(out.find("\"lost\""), out.find("n=" + std::to_string(seqs.front()) + "\""));
}

struct StopCase {
  int signal;
  std::uint8_t throttle_before;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << "signal " << c.signal << ", throttle before " << int{c.throttle_before};
}

class FollowStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FollowStop, WithdrawsItsFlagsAndRestoresTheThrottle) {
  xtr_hdr* h = create_segment();
  hdr::Throttle::set(h, GetParam().throttle_before);
  ToolProcess follow({"follow", "--throttle"});
  ASSERT_TRUE(eventually([&] { return announced(h) && hdr::Throttle::get(h) == 1; }));
  xtr_trace("BEFORE T:n=%d", 1);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "BEFORE"), 5000));

  EXPECT_EQ(follow.stop(GetParam().signal), 0) << follow.err();
  EXPECT_EQ(hdr::EventWaiter::get(h), 0);
  EXPECT_EQ(hdr::NotifyRequested::get(h), 0);
  EXPECT_EQ(hdr::Throttle::get(h), GetParam().throttle_before);
}

std::string stop_name(const ::testing::TestParamInfo<StopCase>& p) {
  const char* names[] = {"", "SIGHUP", "SIGINT", "", "", "", "", "", "", "", "", "", "", "", "",
                         "SIGTERM"};
  return std::string(names[p.param.signal]) + "_throttle" + std::to_string(p.param.throttle_before);
}

INSTANTIATE_TEST_SUITE_P(Signals, FollowStop,
                         ::testing::Values(StopCase{SIGINT, 0}, StopCase{SIGTERM, 1},
                                           StopCase{SIGHUP, 0}),
                         stop_name);

TEST(Follow, StopsCleanlyWhenItsReaderGoesAway) {
  xtr_hdr* h = create_segment();
  ToolProcess follow({"follow", "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return announced(h); }));
  xtr_trace("GONE   T:n=%d", 1);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "GONE"), 5000));
  // Closing the pipe: the next write fails with EPIPE and the consumer leaves.
  follow.close_output();
  xtr_trace("GONE   T:n=%d", 2);
  EXPECT_EQ(follow.stop(0), 0);  // signal 0: just wait for it
  EXPECT_EQ(hdr::EventWaiter::get(h), 0);
  EXPECT_EQ(hdr::NotifyRequested::get(h), 0);
}

TEST(Follow, WaitsForTheSegmentToAppear) {
  ToolProcess follow({"follow", "--interval", "50"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Following created nothing.
  EXPECT_LT(::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0), 0);
  xtr_hdr* h = create_segment();
  ASSERT_TRUE(eventually([&] { return announced(h); }));
  xtr_trace("LATE   F:n=%d", 7);
  EXPECT_TRUE(follow.wait_for(has_lines(1, "LATE   F:n=7"), 5000)) << follow.out();
  EXPECT_EQ(follow.stop(SIGINT), 0);
  EXPECT_NE(follow.err().find("waiting for the trace segment"), std::string::npos);
}

TEST(Follow, NoWaitFailsWithoutASegmentAndCreateMakesOne) {
  const ToolRun none = run_tool({"follow", "--no-wait"});
  EXPECT_EQ(none.code, 3);
  EXPECT_NE(none.err.find("no trace segment"), std::string::npos);

  const ToolRun created = run_tool({"follow", "--create", "--once"});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_GE(::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0), 0);
  EXPECT_EQ(run_tool({"status"}).code, 0);
}

}  // namespace
