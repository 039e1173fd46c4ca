// quavtrac follow: a reader that takes nothing from anybody, end to end.
#include <sched.h>
#include <sys/sem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// The reader is stopped, then far more than the main buffer holds is
// written.  Whether its position was an entry it had read or a ring it found
// empty (nothing to compare the next copy with), it says before the
// survivors how many it missed: with no drain resetting newEntries, exactly.
class FollowEvicted : public testing::TestWithParam<bool> {};  // an entry read first

TEST_P(FollowEvicted, SaysHowManyWereLostBeforeTheSurvivors) {
  xtr_hdr* h = create_segment();
  const int lock_id = hdr::LockSemId::get(h);
  ToolProcess follow({"follow", "--format", "jsonl", "--interval", "50"});
  if (GetParam()) {
    xtr_trace("FIRST  T:n=%d", 0);
    ASSERT_TRUE(follow.wait_for(has_lines(1, "FIRST"), 5000));
  } else {
    // Its first read (of the empty ring) is done once it has used the lock.
    ASSERT_TRUE(eventually([&] { return ::semctl(lock_id, 0, GETPID) == follow.pid(); }));
  }
  stop_outside_lock(follow.pid(), lock_id);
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
  EXPECT_EQ(f.lost, static_cast<std::uint64_t>(seqs.front()));
  EXPECT_EQ(seqs.back(), kCount - 1);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  const std::string& out = follow.out();
  EXPECT_LT(out.find("\"lost\""), out.find("n=" + std::to_string(seqs.front()) + "\""));
}

INSTANTIATE_TEST_SUITE_P(Follow, FollowEvicted, testing::Bool(), [](const auto& p) {
  return std::string(p.param ? "AfterAnEntry" : "OnAnEmptyRing");
});

// The reader is stopped; entries of one length go round the ring until it
// begins again exactly where the reader stopped, after one pass (nothing
// lost) or two (a whole pass lost).  Only newEntries can tell the two apart,
// and a drain's read resets it: then the reader must say that entries may be
// lost, never pass over it.
struct PassCase {
  const char* name;
  int passes;
  bool drain_reset;
};

class FollowAtItsPosition : public testing::TestWithParam<PassCase> {};

TEST_P(FollowAtItsPosition, AGapIsAnnouncedWheneverAPassMayHaveGoneBy) {
  const PassCase& c = GetParam();
  xtr_hdr* h = create_segment();
  const int lock_id = hdr::LockSemId::get(h);
  ToolProcess follow({"follow", "--format", "jsonl", "--interval", "50"});
  // The reader's last entry is twice as long as the 65 bytes of each that
  // follows ("n=" has six digits: the formatter ignores a decimal width).
  // Eviction leaves more room than the next entry needs, so the ring begins
  // at 130 after one pass (the first entry evicted) and again when a pass
  // later the two entries at 0 and 65 are.
  int n = 100000;
  xtr_trace("WRT    T:n=%d %s", n++, std::string(64, 'x').c_str());
  ASSERT_EQ(hdr::End::get(h), 130u);
  ASSERT_TRUE(follow.wait_for(has_lines(1, "n=100000"), 5000)) << follow.err();
  stop_outside_lock(follow.pid(), lock_id);

  const std::uint32_t stopped_at = hdr::End::get(h);
  int wraps = 0;
  for (std::uint32_t end = stopped_at;;) {
    ASSERT_LT(n, 200000) << "the ring never began at " << stopped_at;
    xtr_trace("WRT    T:n=%d", n++);
    const std::uint32_t now = hdr::End::get(h);
    if (now < end) ++wraps;
    end = now;
    if (wraps >= c.passes && hdr::Begin::get(h) == stopped_at) break;
  }
  if (c.drain_reset) hdr::NewEntries::set(h, 0);  // as a drain's read does
  ::kill(follow.pid(), SIGCONT);
  char newest[16];
  std::snprintf(newest, sizeof newest, "n=%d\"", n - 1);
  ASSERT_TRUE(follow.wait_for(has_lines(1, newest), 10000)) << follow.err();
  ASSERT_EQ(follow.stop(SIGTERM), 0);

  const Followed f = parse(follow.out());
  std::vector<int> seqs;
  for (const json& e : f.entries) seqs.push_back(seq_of(e["text"].get<std::string>()));
  ASSERT_GE(seqs.size(), 2u);
  for (std::size_t i = 2; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  const auto missing = static_cast<std::uint64_t>(seqs[1] - seqs[0] - 1);
  const std::size_t reports = count_lines(follow.out(), "\"lost\"");
  if (missing == 0 && !c.drain_reset) {
    EXPECT_EQ(reports, 0u) << follow.out().substr(0, 2000);
    return;
  }
  // Announced, before the survivors, with a bound no larger than the gap
  // (and exact while newEntries counted every append).
  ASSERT_EQ(reports, 1u) << "missing " << missing;
  EXPECT_TRUE(f.lost_at_least);
  EXPECT_LE(f.lost, missing);
  if (!c.drain_reset) {
    EXPECT_EQ(f.lost, missing);
  }
  EXPECT_EQ(c.passes > 1, missing > 0);
  EXPECT_LT(follow.out().find("\"lost\""), follow.out().find(newest));
}

INSTANTIATE_TEST_SUITE_P(Follow, FollowAtItsPosition,
                         testing::Values(PassCase{"OnePass", 1, false},
                                         PassCase{"OnePassAfterADrainsRead", 1, true},
                                         PassCase{"TwoPasses", 2, false},
                                         PassCase{"TwoPassesAfterADrainsRead", 2, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// `quavtrac follow | head -n 1` ends as soon as head does, also on a host
// where nothing more is traced.
TEST(Follow, EndsAtOnceWhenItsReaderLeavesWhileNothingComes) {
  create_segment();
  xtr_trace("ONE    T:n=%d", 1);
  xtr_trace("TWO    T:n=%d", 2);
  const std::string cmd = std::string("'") + QTR_TOOL_PATH + "' follow --from begin | head -n 1";
  const int out = temp_fd();
  const pid_t sh = qtr_test::spawn([&] {
    ::setpgid(0, 0);  // the pipeline in a group of its own, to end it whole
    ::dup2(out, STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  const bool ended = eventually([&] { return ::waitpid(sh, nullptr, WNOHANG) == sh; }, 10000);
  if (!ended) {
    ::kill(-sh, SIGKILL);
    ::waitpid(sh, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the pipeline did not end";
  const std::string text = slurp_fd(out);
  ::close(out);
  EXPECT_EQ(count_lines(text, "ONE    T:n=1"), 1u) << text;
  EXPECT_EQ(count_lines(text, ""), 1u) << text;
}

// Idle cores among those this process may run on (taskset, a cgroup's
// cpuset) over the time since `start`, from the per-core lines of
// /proc/stat: idle cores elsewhere on the host do not run the followers.
struct CpuSample {
  std::map<int, std::pair<long long, long long>> cores;  // core: idle, total ticks
  static CpuSample now() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool mask = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::ifstream in("/proc/stat");
    CpuSample s;
    for (std::string line; std::getline(in, line);) {
      int core = -1;
      if (std::sscanf(line.c_str(), "cpu%d", &core) != 1 || core < 0) continue;
      const auto n = static_cast<std::size_t>(core);
      if (mask && (n >= CPU_SETSIZE || !CPU_ISSET(n, &allowed))) continue;
      std::istringstream fields(line.substr(line.find(' ')));
      long long v = 0, idle = 0, total = 0;
      for (int i = 0; i < 10 && fields >> v; ++i) {
        total += v;
        if (i == 3 || i == 4) idle += v;  // idle and iowait
      }
      s.cores[core] = {idle, total};
    }
    return s;
  }
  [[nodiscard]] double free_cores_since(const CpuSample& start) const {
    double free = 0;
    for (const auto& [core, ticks] : cores) {
      const auto was = start.cores.find(core);
      if (was == start.cores.end()) continue;
      const long long dt = ticks.second - was->second.second;
      if (dt > 0)
        free += static_cast<double>(ticks.first - was->second.first) / static_cast<double>(dt);
    }
    return free;
  }
};

// A writer that traces `count` entries "WRT    T:n=<i>" at `rate` a second,
// paced by the clock.
pid_t spawn_burst(int count, int rate) {
  return qtr_test::spawn([=] {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const auto due = start + std::chrono::nanoseconds(1'000'000'000LL * i / rate);
      while (Clock::now() < due) {
      }
      xtr_trace("WRT    T:n=%d", i);
    }
  });
}

// Two followers with no drain, each writing to a file; a burst of `count`
// entries at `rate`; what each of them got.
struct BurstResult {
  std::vector<Followed> got;
  std::vector<int> complete;  // per follower: entries in order from 0 on
  double free_cores = 0;
};

BurstResult run_burst(int count, int rate, const std::string& tag) {
  BurstResult r;
  char tmpl[] = "/tmp/qtr-burst-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  xtr_hdr* h = pxtr_hdr != nullptr ? pxtr_hdr : create_segment();
  xtr_trace("READY  T:%s", tag.c_str());
  std::vector<pid_t> followers;
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i));
    const int fd = ::open(paths.back().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600);
    followers.push_back(
        exec_tool({"follow", "--format", "jsonl", "--from", "end"}, fd, STDERR_FILENO));
    ::close(fd);
  }
  auto text_of = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (std::size_t i = 0; i < followers.size(); ++i) {
    // Its first read is done once it has used the lock; then it backs off.
    const pid_t f = followers[i];
    EXPECT_TRUE(eventually([&] { return ::semctl(hdr::LockSemId::get(h), 0, GETPID) == f; }));
    if (i + 1 < followers.size()) stop_outside_lock(f, hdr::LockSemId::get(h));
  }
  ::kill(followers[0], SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const CpuSample before = CpuSample::now();
  const pid_t w = spawn_burst(count, rate);
  EXPECT_EQ(qtr_test::wait_child(w), 0);
  // The cores left free while the burst lasted: when the followers keep up
  // or fall behind.
  r.free_cores = CpuSample::now().free_cores_since(before);
  xtr_trace("DONE   T:%s", tag.c_str());
  for (const std::string& p : paths)
    EXPECT_TRUE(eventually([&] { return count_lines(text_of(p), "DONE") == 1; }, 15000));
  for (std::size_t i = 0; i < followers.size(); ++i) {
    ::kill(followers[i], SIGINT);
    EXPECT_EQ(wait_exit(followers[i], 10), 0);
    Followed f = parse(text_of(paths[i]));
    int next = 0;
    for (const json& e : f.entries)
      if (e["component"] == "WRT" && e["pid"].get<std::int64_t>() == w &&
          seq_of(e["text"].get<std::string>()) == next)
        ++next;
    r.got.push_back(std::move(f));
    r.complete.push_back(next);
  }
  std::filesystem::remove_all(dir);
  return r;
}

// A burst of 2,000 entries in 40 ms, with no drain: both followers see them
// all, when the host leaves them the cores to run on.
TEST(Follow, TwoFollowersKeepUpWithABurstOf50000EntriesASecond) {
  // The rate is one of the optimised build: under a sanitizer or coverage
  // counters a follower formats several times slower.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(QTR_TSAN)
  const bool instrumented = true;
#else
  const bool instrumented = qtr_test::counts_coverage();
#endif
  if (instrumented)
    GTEST_SKIP() << "a rate of the optimised, uninstrumented build (the default stage)";
  create_segment();
  const BurstResult r = run_burst(2000, 50000, "burst");
  const bool all =
      r.complete[0] == 2000 && r.complete[1] == 2000 && r.got[0].lost == 0 && r.got[1].lost == 0;
  if (!all && r.free_cores < 3.0)
    GTEST_SKIP() << "the host had " << r.free_cores
                 << " free cores during the burst; followers got " << r.complete[0] << " and "
                 << r.complete[1];
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.complete[i], 2000) << "follower " << i << ", free cores " << r.free_cores;
    EXPECT_EQ(r.got[i].lost, 0u) << "follower " << i;
  }
}

// The figure of docs/tool.md: the fastest burst that two followers keep up
// with (run by hand: --gtest_also_run_disabled_tests).
TEST(Follow, DISABLED_MeasureTheFastestBurstFollowersKeepUpWith) {
  create_segment();
  for (const int count : {2000, 20000}) {
    for (const int rate : {50000, 100000, 200000, 300000, 400000, 600000, 800000}) {
      int kept = 0;
      double lowest_free = 1e9;
      for (int run = 0; run < 3; ++run) {
        const BurstResult r = run_burst(count, rate, std::to_string(rate));
        lowest_free = std::min(lowest_free, r.free_cores);
        if (r.complete[0] == count && r.complete[1] == count) ++kept;
      }
      std::printf(
          "burst %6d entries at %7d/s: both complete in %d of 3 runs (free cores >= %.1f)\n", count,
          rate, kept, lowest_free);
    }
  }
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
