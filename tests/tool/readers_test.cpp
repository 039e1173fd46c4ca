// Readers side by side: one drain at a time, held by a lease the kernel
// frees; followers beside it that see what it sees; a bounded lock wait.
#include <sys/sem.h>

#include <filesystem>
#include <map>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;
namespace hdr = quavtrac::hdr;

const key_t kLeaseKey = static_cast<key_t>(0x96728002u);

struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/qtr-readers-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json drain_status() {
  const ToolRun st = run_tool({"status", "--json"});
  EXPECT_EQ(st.code, 0) << st.err;
  return json::parse(st.out)["drain"];
}

TEST(DrainLease, OneDrainAtATimeAndTheNextTakesOverWhenItDies) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  EXPECT_EQ(drain_status()["state"], "none");

  ToolProcess first({"drain", "-o", (dir.path / "a.log").string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  json st = drain_status();
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["pid"], first.pid());

  // A second drain refuses while the first lives, and names it.
  const ToolRun second = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another drain is running (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(dir.path / "b.log") && !read_file(dir.path / "b.log").empty());

  // SIGKILL: no chance to withdraw anything, but the kernel frees the lease.
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  st = drain_status();
  EXPECT_EQ(st["state"], "none");
  EXPECT_EQ(st["flags_left_set"], true) << "eventWaiter left set is noticed";
  EXPECT_NE(run_tool({"status"}).out.find("eventWaiter is set but no drain is running"),
            std::string::npos);

  xtr_trace("TAKEN  T:n=%d", 1);
  const ToolRun next = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(count_lines(read_file(dir.path / "b.log"), "TAKEN"), 1u);
}

TEST(DrainLease, AValueLeftByAProcessThatEndedIsStaleAndTakenOver) {
  ScratchDir dir;
  create_segment();
  // Another program sets the lease without SEM_UNDO and ends.
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              const int id = ::semget(kLeaseKey, 1, IPC_CREAT | 0666);
              ::semctl(id, 0, SETVAL, 1);
            })),
            0);
  EXPECT_EQ(drain_status()["state"], "stale");
  xtr_trace("STALE  T:n=%d", 1);
  const ToolRun r = run_tool({"drain", "-o", (dir.path / "c.log").string(), "--once"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_lines(read_file(dir.path / "c.log"), "STALE"), 1u);
  EXPECT_EQ(::semctl(::semget(kLeaseKey, 0, 0), 0, GETVAL), 0) << "given back at the end";
}

// A follow beside the drain, at a sustained rate: both see every entry.
TEST(Readers, FollowBesideDrainSeesEveryEntryTheDrainSees) {
  ScratchDir dir;
  const fs::path file = dir.path / "drained.jsonl";
  xtr_hdr* h = create_segment();
  xtr_trace("READY  T:go");
  ToolProcess drain({"drain", "-o", file.string(), "--format", "jsonl", "--from", "end"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  // The follow writes into a file, so that it never waits for this test to
  // read a pipe.
  const int out_fd = ::open((dir.path / "followed.jsonl").c_str(), O_WRONLY | O_CREAT, 0600);
  const int err_fd = temp_fd();
  const pid_t follow = exec_tool(
      {"follow", "--format", "jsonl", "--interval", "20", "--from", "begin"}, out_fd, err_fd);
  auto followed_text = [&] { return read_file(dir.path / "followed.jsonl"); };
  ASSERT_TRUE(eventually([&] { return count_lines(followed_text(), "READY") == 1; }));

  // About 2,000 entries a second for two seconds from two writers.
  constexpr int kEach = 2000;
  const pid_t w1 = spawn_writer(kEach, 1000);
  const pid_t w2 = spawn_writer(kEach, 1000);
  ASSERT_EQ(qtr_test::wait_child(w1), 0);
  ASSERT_EQ(qtr_test::wait_child(w2), 0);
  xtr_trace("DONE   T:end");
  ASSERT_TRUE(eventually([&] { return count_lines(followed_text(), "DONE") == 1; }))
      << slurp_fd(err_fd);
  ::kill(follow, SIGINT);
  ASSERT_EQ(wait_exit(follow, 10), 0);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  // Per writer: how many entries arrived in order from the first on (a gap
  // ends the count).
  auto tally = [&](const std::string& text, std::uint64_t& lost) {
    std::map<std::int64_t, int> next{{w1, 0}, {w2, 0}};
    std::map<std::int64_t, bool> gap;
    for (const json& j : json_lines(text)) {
      if (j.contains("lost")) {
        lost += j["lost"].get<std::uint64_t>();
      } else if (j["component"] == "WRT") {
        const std::int64_t pid = j["pid"].get<std::int64_t>();
        if (seq_of(j["text"].get<std::string>()) != next[pid]) gap[pid] = true;
        if (!gap[pid]) ++next[pid];
      }
    }
    return next;
  };
  std::uint64_t drain_lost = 0, follow_lost = 0;
  const auto drained = tally(read_file(file), drain_lost);
  const auto followed = tally(followed_text(), follow_lost);
  EXPECT_EQ(drain_lost, 0u);
  EXPECT_EQ(follow_lost, 0u);
  EXPECT_EQ(drained.at(w1), kEach);
  EXPECT_EQ(drained.at(w2), kEach);
  EXPECT_EQ(followed, drained);
}

TEST(LockWait, IsBoundedAndASignalEndsIt) {
  xtr_hdr* h = create_segment();
  xtr_trace("HELD   T:n=%d", 1);
  const int lock_id = hdr::LockSemId::get(h);
  sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  ASSERT_EQ(::semop(lock_id, take, 2), 0);

  // Every command that reads a ring gives up after --lock-timeout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--lock-timeout", "300ms", "show"},
        std::vector<std::string>{"status", "--lock-timeout", "300ms"},
        std::vector<std::string>{"--lock-timeout", "300", "export"}}) {
    const auto start = Clock::now();
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("--lock-timeout"), std::string::npos) << r.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // A follow blocked on the lock ends at once on SIGTERM, with exit 0.
  ToolProcess follow({"--lock-timeout", "60s", "follow"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(follow.stop(SIGTERM), 0) << follow.err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  sembuf give{0, -1, SEM_UNDO};
  ASSERT_EQ(::semop(lock_id, &give, 1), 0);
}

}  // namespace
