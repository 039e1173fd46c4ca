// Readers side by side: one drain at a time, held by a lease the kernel
// frees; followers beside it that see what it sees; a bounded lock wait.
#include <sys/sem.h>

#include <filesystem>
#include <map>

#include "harness.hpp"
#include "other_user.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;
namespace hdr = quavtrac::hdr;

const key_t kLeaseKey = static_cast<key_t>(0x96728002u);

using qtr_test::read_file;
using qtr_test::ScratchDir;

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

// The lease is free only when its value says so.  A value left by a process
// that set it without SEM_UNDO and ended is held by nobody, but no drain can
// tell that from a live holder's: every drain refuses, says why, and works
// again once the owner has cleared the set.
TEST(DrainLease, AValueLeftWithoutUndoIsNeverTakenOver) {
  ScratchDir dir;
  create_segment();
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              const int id = ::semget(kLeaseKey, 1, IPC_CREAT | 0666);
              ::semctl(id, 0, SETVAL, 1);
            })),
            0);
  EXPECT_EQ(drain_status()["state"], "held");
  EXPECT_NE(run_tool({"status"}).out.find("no drain takes the lease over"), std::string::npos);
  xtr_trace("STALE  T:n=%d", 1);
  const ToolRun refused = run_tool({"drain", "-o", (dir.path / "c.log").string(), "--once"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("No drain takes a held lease over"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("ipcrm -S 0x96728002"), std::string::npos) << refused.err;
  EXPECT_EQ(::semctl(::semget(kLeaseKey, 0, 0), 0, GETVAL), 1) << "the newcomer reset the lease";

  ASSERT_EQ(::semctl(::semget(kLeaseKey, 0, 0), 0, IPC_RMID), 0);
  const ToolRun r = run_tool({"drain", "-o", (dir.path / "c.log").string(), "--once"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_lines(read_file(dir.path / "c.log"), "STALE"), 1u);
  EXPECT_EQ(::semctl(::semget(kLeaseKey, 0, 0), 0, GETVAL), 0) << "given back at the end";
}

// ---- another user against the lease ---------------------------------------------

// Runs `body` as the attacker, without waiting.
pid_t spawn_attacker(const std::function<void()>& body) {
  return qtr_test::spawn_as_other_user([&] {
    body();
    return 0;
  });
}

std::size_t lines_in(const fs::path& p, const std::string& needle) {
  return fs::exists(p) ? count_lines(read_file(p), needle) : 0;
}

// With a drain running, a +1 and a -1 by another user's process that then
// ends leave the set's last pid a dead one.  The last pid proves nothing:
// the next drain refuses all the same, and every entry goes to the first.
TEST(DrainLease, ADeadLastPidNeverLetsASecondDrainIn) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  ToolProcess first({"drain", "-o", (dir.path / "a.log").string(), "--interval", "20"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  const int last = qtr_test::wait_child(spawn_attacker([] {
    sembuf touch[2] = {{0, +1, 0}, {0, -1, 0}};
    ::_exit(::semop(::semget(kLeaseKey, 0, 0), touch, 2) == 0 ? 0 : 1);
  }));
  ASSERT_EQ(last, 0) << "the attacker could not operate the 0666 lease";
  EXPECT_EQ(drain_status()["state"], "held");

  constexpr int kEntries = 3001;
  const pid_t writer = spawn_writer(kEntries, 500);
  const ToolRun second = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("the last to operate it, has ended"), std::string::npos) << second.err;
  ASSERT_EQ(qtr_test::wait_child(writer), 0);
  xtr_trace("DONE   T:end");
  ASSERT_TRUE(eventually([&] { return lines_in(dir.path / "a.log", "DONE") == 1; }));
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.err();
  EXPECT_EQ(lines_in(dir.path / "b.log", "WRT    T"), 0u);
  EXPECT_EQ(lines_in(dir.path / "a.log", "WRT    T"), static_cast<std::size_t>(kEntries));
}

// Another user holds the lease with SEM_UNDO and waits: as for any live
// holder, a drain refuses and names the holder and the set's owner.
TEST(DrainLease, AHolderOfAnotherUserKeepsDrainsOutAndIsNamed) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  create_segment();
  ASSERT_EQ(::semget(kLeaseKey, 1, IPC_CREAT | 0666) >= 0, true);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = spawn_attacker([&] {
    sembuf take{0, +1, SEM_UNDO};
    const char ok = ::semop(::semget(kLeaseKey, 0, 0), &take, 1) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
  });
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const ToolRun r = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another drain is running (pid " + std::to_string(holder) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("owner root (uid 0)"), std::string::npos) << r.err;
  // The kernel's undo is what frees it: once the holder is gone, a drain runs.
  ::kill(holder, SIGKILL);
  EXPECT_EQ(qtr_test::wait_child(holder), 128 + SIGKILL);
  const ToolRun next = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(next.code, 0) << next.err;
  ::close(ready[0]);
  ::close(ready[1]);
}

// Another user makes the lease's key first, mode 0600: a drain of a third
// user (as the units' DynamicUser) cannot use it and says whose it is; root
// can, and is warned that the owner can let a second drain in.
TEST(DrainLease, ASetMadeAheadByAnotherUserIsNamed) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  fs::permissions(dir.path, fs::perms::all);
  create_segment();
  ASSERT_EQ(qtr_test::wait_child(spawn_attacker(
                [] { ::_exit(::semget(kLeaseKey, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1); })),
            0);
  const Credentials drain_user{61000, 61000, {}};
  const ToolRun r =
      run_tool({"drain", "-o", (dir.path / "d.log").string(), "--once"}, {}, 30, &drain_user);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("uid 65534"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mode 0600"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("may not be used by uid 61000"), std::string::npos) << r.err;

  const ToolRun root = run_tool({"drain", "-o", (dir.path / "r.log").string(), "--once"});
  EXPECT_EQ(root.code, 0) << root.err;
  EXPECT_NE(root.err.find("belongs to another user"), std::string::npos) << root.err;
}

// A running drain whose lease is reset from outside takes it again, so the
// next drain still finds it held.
TEST(DrainLease, ARunningDrainTakesAResetLeaseAgain) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  ToolProcess first({"drain", "-o", (dir.path / "a.log").string(), "--interval", "20"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  const int id = ::semget(kLeaseKey, 0, 0);
  ASSERT_EQ(::semctl(id, 0, SETVAL, 0), 0);
  ASSERT_TRUE(eventually([&] { return ::semctl(id, 0, GETVAL) == 1; }));
  EXPECT_NE(first.err().find("the drain lease was reset from outside; taking it again"),
            std::string::npos)
      << first.err();
  const ToolRun second = run_tool({"drain", "-o", (dir.path / "b.log").string(), "--once"});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.err();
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
  // SIGTERM goes once the follow waits on the semaphore (its count of
  // processes waiting for 0 says so), when its handler is surely in place.
  ToolProcess follow({"--lock-timeout", "60s", "follow"});
  const auto waiting_by = Clock::now() + std::chrono::seconds(30);
  while (::semctl(lock_id, 0, GETZCNT) < 1 && Clock::now() < waiting_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(::semctl(lock_id, 0, GETZCNT), 1) << "the follow never waited for the lock";
  const auto start = Clock::now();
  EXPECT_EQ(follow.stop(SIGTERM), 0) << follow.err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  sembuf give{0, -1, SEM_UNDO};
  ASSERT_EQ(::semop(lock_id, &give, 1), 0);
}

// ---- the semaphore sets the keys name ---------------------------------------------

// Writes `value` into the identifier field at `offset`, as another user.
void write_id_as_other_user(std::size_t offset, std::int32_t value) {
  ASSERT_EQ(qtr_test::run_as_other_user([offset, value] {
              const int id = ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
              void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
              if (p == reinterpret_cast<void*>(-1)) return 3;
              std::memcpy(static_cast<char*>(p) + offset, &value, sizeof value);
              ::shmdt(p);
              return 0;
            }),
            0);
}

struct IdField {
  const char* name;
  std::size_t offset;
  key_t key;
};

class WrittenIdentifier : public ::testing::TestWithParam<IdField> {};

// One 4-byte write by another user stops no reader: show and a restarted
// drain use the sets the keys name, say once what they found and repair it.
TEST_P(WrittenIdentifier, NeitherShowNorARestartedDrainFails) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root to become another user";
  const IdField& f = GetParam();
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  const int by_key = ::semget(f.key, 0, 0);
  ASSERT_GE(by_key, 0);
  xtr_trace("BEFORE T:n=%d", 1);
  const std::string report = std::string("Invalid pxtr_hdr->") + f.name + "=7777";
  std::int32_t field = 0;

  write_id_as_other_user(f.offset, 7777);
  const ToolRun show = run_tool({"show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(count_lines(show.out, "BEFORE"), 1u) << show.out;
  EXPECT_EQ(count_lines(show.err, report), 1u) << show.err;
  std::memcpy(&field, reinterpret_cast<const char*>(h) + f.offset, sizeof field);
  EXPECT_EQ(field, by_key) << "repaired under the lock";

  write_id_as_other_user(f.offset, 7777);
  const fs::path file = dir.path / "trace.log";
  const ToolRun drain = run_tool({"drain", "--once", "-o", file.string()});
  EXPECT_EQ(drain.code, 0) << drain.err;
  EXPECT_EQ(count_lines(read_file(file), "BEFORE"), 1u);
  EXPECT_EQ(count_lines(drain.err, report), 1u) << drain.err;

  // A running drain sleeps on the event set of its key as well.
  write_id_as_other_user(f.offset, 7777);
  ToolProcess running({"drain", "-o", file.string(), "--interval", "5000"});
  const int event_set = ::semget(static_cast<key_t>(XTR_EVENT_SEM_KEY), 0, 0);
  ASSERT_TRUE(eventually([&] { return ::semctl(event_set, 0, GETZCNT) == 1; })) << running.err();
  for (int i = 0; i < 102; ++i) xtr_trace("WOKEN  T:n=%d", i);
  EXPECT_TRUE(eventually([&] { return count_lines(read_file(file), "WOKEN") == 102; }));
  EXPECT_EQ(running.stop(SIGTERM), 0) << running.err();
}

INSTANTIATE_TEST_SUITE_P(HostileUser, WrittenIdentifier,
                         ::testing::Values(IdField{"lockSemId", offsetof(xtr_hdr, lockSemId),
                                                   static_cast<key_t>(XTR_SHM_KEY)},
                                           IdField{"eventSemId", offsetof(xtr_hdr, eventSemId),
                                                   static_cast<key_t>(XTR_EVENT_SEM_KEY)}),
                         [](const auto& p) { return std::string(p.param.name); });

// A process forked before this one arms, which arms when told to: a program
// started later, as far as the library's state goes.
class LaterProcess {
 public:
  explicit LaterProcess(std::function<void()> body) {
    if (::pipe2(go_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = qtr_test::spawn([this, body] {
      ::close(go_[1]);
      char c;
      (void)!::read(go_[0], &c, 1);
      body();
    });
    ::close(go_[0]);
  }
  ~LaterProcess() {
    if (go_[1] >= 0) run();
  }
  LaterProcess(const LaterProcess&) = delete;
  LaterProcess& operator=(const LaterProcess&) = delete;
  // Lets it run and waits for it: its exit code.
  int run() {
    // A byte, not the end of file: later children hold the write end too.
    (void)!::write(go_[1], "g", 1);
    ::close(go_[1]);
    go_[1] = -1;
    return qtr_test::wait_child(pid_, 30);
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The lock set removed by its owner while follow and drain run: both say so
// and wait, as for a removed segment, and read on once a process that arms
// has made the set again; the writer that was armed before takes the new set
// as well.
TEST(RemovedLockSet, FollowAndDrainWaitForItToComeBack) {
  LaterProcess armer([] { xtr_trace("ARMER  T: makes the set again"); });
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_hdr* h = create_segment();
  // From the oldest entry: an entry traced before the follower's first read
  // is shown all the same.
  ToolProcess follow({"follow", "--from", "begin", "--interval", "50"});
  ToolProcess drain({"drain", "-o", file.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("BEFORE T:n=%d", 1);
  ASSERT_TRUE(follow.wait_for([](const std::string& s) { return count_lines(s, "BEFORE") == 1; }));
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "BEFORE") == 1; }));

  const int old_set = ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  ASSERT_EQ(::semctl(old_set, 0, IPC_RMID), 0);
  const std::string waiting = "the lock semaphore set was removed; waiting for a new one";
  ASSERT_TRUE(eventually([&] {
    return follow.err().find(waiting) != std::string::npos &&
           drain.err().find(waiting) != std::string::npos;
  })) << follow.err()
      << drain.err();

  ASSERT_EQ(armer.run(), 0);
  const int new_set = ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  ASSERT_GE(new_set, 0);
  EXPECT_NE(new_set, old_set);
  xtr_trace("AFTER  T:n=%d", 2);
  EXPECT_TRUE(follow.wait_for([](const std::string& s) { return count_lines(s, "AFTER") == 1; }))
      << follow.err();
  EXPECT_TRUE(eventually([&] { return count_lines(read_file(file), "AFTER") == 1; }))
      << drain.err();
  EXPECT_EQ(count_lines(follow.out(), "ARMER"), 1u);
  EXPECT_EQ(int{h->lockSemId}, new_set);
  EXPECT_EQ(follow.stop(SIGTERM), 0) << follow.err();
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
}

}  // namespace
