// quavtrac follow: a reader that takes nothing from anybody, end to end.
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
  bool lost_at_least = false;
};

Followed parse(const std::string& out) {
  Followed f;
  for (const json& j : json_lines(out)) {
    if (j.contains("lost")) {
      f.lost += j["lost"].get<std::uint64_t>();
      f.lost_at_least = f.lost_at_least || j["lost_at_least"].get<bool>();
    } else {
      f.entries.push_back(j);
    }
  }
  return f;
}

std::function<bool(const std::string&)> has_lines(std::size_t n, const std::string& needle) {
  return [=](const std::string& out) { return count_lines(out, needle) >= n; };
}

// Checks that every writer's entries arrived complete and in order.
void expect_complete(const Followed& f, const std::vector<pid_t>& writers, int each) {
  std::map<std::int64_t, int> next;  // per writer: the sequence number expected next
  for (pid_t p : writers) next[p] = 0;
  for (const json& e : f.entries) {
    if (e["component"] != "WRT") continue;
    const std::int64_t pid = e["pid"].get<std::int64_t>();
    ASSERT_TRUE(next.count(pid)) << e;
    ASSERT_EQ(seq_of(e["text"].get<std::string>()), next[pid]++) << e;
  }
  for (pid_t p : writers) EXPECT_EQ(next[p], each) << "writer " << p;
}

TEST(Follow, TwoFollowersEachSeeEveryEntryAndTakeNothingFromTheDrain) {
  xtr_hdr* h = create_segment();
  xtr_trace("READY  T:go");
  ToolProcess a({"follow", "--format", "jsonl", "--interval", "50"});
  ToolProcess b({"follow", "--format", "jsonl", "--interval", "50"});
  ASSERT_TRUE(a.wait_for(has_lines(1, "READY")));
  ASSERT_TRUE(b.wait_for(has_lines(1, "READY")));

  // 3 x 200 entries of about 60 bytes fit the main buffer together, so none
  // can be evicted whatever the readers' pace: each must see all of them.
  constexpr int kWriters = 3, kEach = 200;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(spawn_writer(kEach));
  for (pid_t p : writers) ASSERT_EQ(qtr_test::wait_child(p), 0);

  for (ToolProcess* f : {&a, &b}) {
    ASSERT_TRUE(f->wait_for(has_lines(kWriters * kEach, "WRT"), 10000)) << f->out();
    ASSERT_EQ(f->stop(SIGINT), 0) << f->err();
    const Followed got = parse(f->out());
    EXPECT_EQ(got.lost, 0u);
    expect_complete(got, writers, kEach);
  }
  // Nothing of the drain's was touched: the mark, the count and the flags.
  EXPECT_EQ(hdr::ReadMark::get(h), 0u);
  EXPECT_EQ(hdr::NewEntries::get(h), 1u + kWriters * kEach);
  EXPECT_EQ(hdr::EventWaiter::get(h), 0);
  EXPECT_EQ(hdr::NotifyRequested::get(h), 0);
}

TEST(Follow, ShowsATrickleAndSleepsWhenIdle) {
  create_segment();
  xtr_trace("READY  T:go");
  ToolProcess follow({"follow"});  // the default interval
  ASSERT_TRUE(follow.wait_for(has_lines(1, "READY")));

  // Idle: the reader sleeps instead of spinning.
  const long before = cpu_ticks(follow.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long used = cpu_ticks(follow.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used while idle: " << used;

  for (int i = 0; i < 3; ++i) {
    xtr_trace("TRICKLET:n=%d", i);
    ASSERT_TRUE(follow.wait_for(has_lines(static_cast<std::size_t>(i + 1), "TRICKLET"), 5000))
        << follow.out();
  }
  EXPECT_EQ(follow.stop(SIGINT), 0);
}

TEST(Follow, SaysEntriesWereLostWhenItsPositionWasEvicted) {
  xtr_hdr* h = create_segment();
  ToolProcess follow({"follow", "--format", "jsonl", "--interval", "50"});
  xtr_trace("FIRST  T:n=%d", 0);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "FIRST"), 5000));

  // Stop the reader (never while it holds the buffer lock), then write far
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
  ::kill(follow.pid(), SIGCONT);

  ASSERT_TRUE(follow.wait_for(has_lines(1, "n=" + std::to_string(kCount - 1) + "\""), 10000))
      << follow.err();
  ASSERT_EQ(follow.stop(SIGTERM), 0);

  const Followed f = parse(follow.out());
  EXPECT_TRUE(f.lost_at_least);
  EXPECT_EQ(count_lines(follow.out(), " or more entries lost"), 1u);
  // The survivors are the newest entries, in order, ending with the last one.
  std::vector<int> seqs;
  for (const json& e : f.entries)
    if (e["component"] == "WRT") seqs.push_back(seq_of(e["text"].get<std::string>()));
  ASSERT_FALSE(seqs.empty());
  EXPECT_GT(seqs.front(), 0);
  // The count is a true lower bound, and close: exact but for wrap markers
  // while no drain moves readMark.
  const auto missing = static_cast<std::uint64_t>(seqs.front());
  EXPECT_LE(f.lost, missing);
  EXPECT_GE(f.lost, missing - missing / 50) << "missing " << missing;
  EXPECT_EQ(seqs.back(), kCount - 1);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // The loss report comes before the entries that survived it.
  const std::string& out = follow.out();
  EXPECT_LT(out.find("\"lost\""), out.find("n=" + std::to_string(seqs.front()) + "\""));
}

TEST(Follow, LinesStartsWithTheNewestMatchingEntries) {
  create_segment();
  for (int i = 0; i < 10; ++i) {
    if (i % 2 != 0)
      xtr_trace("TAIL   F:n=%d", i);
    else
      xtr_trace("TAIL   T:n=%d", i);
  }
  const ToolRun r = run_tool({"follow", "-n", "2", "--class", "F", "--once"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_lines(r.out, "TAIL"), 2u) << r.out;
  EXPECT_EQ(count_lines(r.out, "n=7"), 1u);
  EXPECT_EQ(count_lines(r.out, "n=9"), 1u);
}

TEST(Follow, StopsCleanlyWhenItsReaderGoesAway) {
  create_segment();
  ToolProcess follow({"follow", "--interval", "50"});
  xtr_trace("GONE   T:n=%d", 1);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "GONE"), 5000));
  // Closing the pipe: the next write fails with EPIPE and the reader leaves,
  // quietly and with 0.
  follow.close_output();
  xtr_trace("GONE   T:n=%d", 2);
  EXPECT_EQ(follow.stop(0), 0);  // signal 0: just wait for it
  EXPECT_EQ(follow.err(), "");
}

TEST(Follow, WaitsForTheSegmentToAppear) {
  ToolProcess follow({"follow", "--interval", "50"});
  ASSERT_TRUE(eventually(
      [&] { return follow.err().find("waiting for the trace segment") != std::string::npos; }));
  // Following created nothing.
  EXPECT_LT(::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0), 0);
  create_segment();
  xtr_trace("LATE   F:n=%d", 7);
  EXPECT_TRUE(follow.wait_for(has_lines(1, "LATE   F:n=7"), 5000)) << follow.out();
  EXPECT_EQ(follow.stop(SIGINT), 0);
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
