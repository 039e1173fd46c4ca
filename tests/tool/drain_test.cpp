// quavtrac drain: the consumer stream into a rotating file.
#include <sys/sem.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"
#include "ring.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;
namespace hdr = quavtrac::hdr;

// A scratch directory, removed with the test.
using qtr_test::read_file;
using qtr_test::ScratchDir;

// FILE.k ... FILE.1, FILE: the rotated files from oldest to newest.
std::vector<fs::path> rotation(const fs::path& file) {
  std::vector<fs::path> out;
  for (int i = 1000; i >= 1; --i) {
    fs::path p = file.string() + "." + std::to_string(i);
    if (fs::exists(p)) out.push_back(p);
  }
  if (fs::exists(file)) out.push_back(file);
  return out;
}

struct RotateCase {
  unsigned keep;
};

void PrintTo(const RotateCase& c, std::ostream* os) { *os << "keep " << c.keep; }

class DrainRotation : public ::testing::TestWithParam<RotateCase> {};

TEST_P(DrainRotation, RotatesBySizeAndLosesNothingOnSigterm) {
  const unsigned keep = GetParam().keep;
  ScratchDir dir;
  const fs::path file = dir.path / "trace.jsonl";
  xtr_hdr* h = create_segment();
  // The longest interval: the drain is asleep, with entries unread, when
  // SIGTERM arrives at the end.
  ToolProcess drain({"drain", "-o", file.string(), "--format", "jsonl", "--max-size", "4K",
                     "--keep", std::to_string(keep), "--interval", "5000"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));

  // 450 entries of about 60 bytes fit the main buffer at once: nothing can be
  // evicted, so every one must reach the files.
  constexpr int kCount = 450;
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(kCount)), 0);
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
  EXPECT_EQ(hdr::ReadMark::get(h), hdr::End::get(h));
  EXPECT_EQ(hdr::EventWaiter::get(h), 0);

  const std::vector<fs::path> files = rotation(file);
  std::vector<int> seqs;
  for (const fs::path& p : files) {
    EXPECT_LE(fs::file_size(p), 4096u) << p;
    for (const json& j : json_lines(read_file(p))) {
      ASSERT_FALSE(j.contains("lost")) << j;
      seqs.push_back(seq_of(j["text"].get<std::string>()));
    }
  }
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << i;
  EXPECT_EQ(seqs.back(), kCount - 1);
  EXPECT_LE(files.size(), keep + 1);
  EXPECT_FALSE(fs::exists(file.string() + "." + std::to_string(keep + 1)));
  if (keep >= 20) {
    EXPECT_EQ(seqs.front(), 0) << "with room for every rotated file, nothing is dropped";
    EXPECT_GT(files.size(), 3u);
  } else {
    EXPECT_EQ(files.size(), keep + 1) << "the oldest files are removed";
  }
}

std::string keep_name(const ::testing::TestParamInfo<RotateCase>& p) {
  return "keep" + std::to_string(p.param.keep);
}

INSTANTIATE_TEST_SUITE_P(Keep, DrainRotation, ::testing::Values(RotateCase{50}, RotateCase{2}),
                         keep_name);

TEST(Drain, AppendsTextLinesAndReadsEachEntryOnce) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  create_segment();
  xtr_trace("ONE    T:n=%d", 1);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);
  xtr_trace("TWO    T:n=%d", 2);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);

  const std::string text = read_file(file);
  EXPECT_EQ(count_lines(text, "ONE    T:n=1"), 1u) << text;
  EXPECT_EQ(count_lines(text, "TWO    T:n=2"), 1u) << text;
  EXPECT_EQ(count_lines(text, ""), 2u);
}

TEST(Drain, RefusesASymbolicLinkAndAnythingButARegularFile) {
  ScratchDir dir;
  create_segment();
  xtr_trace("SAFE   T:n=%d", 1);
  const fs::path target = dir.path / "target";
  { std::ofstream(target) << "keep me\n"; }
  const fs::path link = dir.path / "link";
  fs::create_symlink(target, link);
  const ToolRun via_link = run_tool({"drain", "-o", link.string(), "--once"});
  EXPECT_EQ(via_link.code, 1);
  EXPECT_EQ(read_file(target), "keep me\n");

  const ToolRun dir_out = run_tool({"drain", "-o", dir.path.string(), "--once"});
  EXPECT_EQ(dir_out.code, 1);
  // Nothing was consumed by the refused runs.
  EXPECT_NE(hdr::ReadMark::get(pxtr_hdr), hdr::End::get(pxtr_hdr));
}

// A file that is another user's, or that others may write, could be read as
// this host's trace by whoever trusts it: refused unless --force.
TEST(Drain, RefusesAFileOfAnotherUserOrWritableByOthersUnlessForced) {
  ScratchDir dir;
  create_segment();
  xtr_trace("OWNED  T:n=%d", 1);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    const char* reason;
  };
  const uid_t me = ::geteuid();
  std::vector<Case> cases = {{"open", 0666, me, "writable by other users"},
                             {"group", 0620, me, "writable by its group"}};
  if (me == 0) cases.push_back({"foreign", 0644, 65534, "owned by another user"});
  for (const Case& c : cases) {
    const fs::path file = dir.path / c.name;
    { std::ofstream(file) << "planted\n"; }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.uid != me) {
      ASSERT_EQ(::chown(file.c_str(), c.uid, c.uid), 0);
    }
    const ToolRun refused = run_tool({"drain", "-o", file.string(), "--once"});
    EXPECT_EQ(refused.code, 1) << c.name;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(file), "planted\n");
  }
  EXPECT_EQ(hdr::ReadMark::get(pxtr_hdr), 0u) << "a refused drain reads nothing";
  const fs::path forced = dir.path / "open";
  ASSERT_EQ(run_tool({"drain", "-o", forced.string(), "--once", "--force"}).code, 0);
  EXPECT_EQ(count_lines(read_file(forced), "OWNED  T:n=1"), 1u);
}

TEST(Drain, CreatesAMissingDirectoryOrSaysWhyItCannot) {
  ScratchDir dir;
  create_segment();
  xtr_trace("MKDIR  T:n=%d", 1);
  const fs::path file = dir.path / "a" / "b" / "trace.log";
  const ToolRun r = run_tool({"drain", "-o", file.string(), "--once"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_lines(read_file(file), "MKDIR"), 1u);
  for (const fs::path& d : {dir.path / "a", dir.path / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  // A plain file where a directory should be.
  { std::ofstream(dir.path / "plain") << "x"; }
  const ToolRun bad =
      run_tool({"drain", "-o", (dir.path / "plain" / "trace.log").string(), "--once"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("cannot create the directory"), std::string::npos) << bad.err;
}

// The consumer of record: its flags while it runs, readMark at the end, and
// the exact count of what the writers evicted before it read them.
TEST(Drain, CountsEveryEntryItLostExactly) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.jsonl";
  xtr_hdr* h = create_segment();
  ToolProcess drain({"drain", "-o", file.string(), "--format", "jsonl", "--interval", "50"});
  ASSERT_TRUE(eventually(
      [&] { return hdr::EventWaiter::get(h) == 1 && hdr::NotifyRequested::get(h) == 1; }));
  xtr_trace("FIRST  T:n=%d", 0);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "FIRST") == 1; }));

  // Stop the drain (never while it holds the buffer lock), then write far
  // more than the main buffer holds.
  ASSERT_NO_FATAL_FAILURE(stop_outside_lock(drain.pid(), hdr::LockSemId::get(h)));
  constexpr int kCount = 3000;
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(kCount)), 0);
  const std::uint32_t overruns = hdr::OverrunCount::get(h);
  ASSERT_GT(overruns, 0u);
  ::kill(drain.pid(), SIGCONT);
  const std::string last = "n=" + std::to_string(kCount - 1) + "\"";
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), last) == 1; }));
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  std::uint64_t lost = 0;
  std::vector<int> seqs;
  for (const json& j : json_lines(read_file(file))) {
    if (j.contains("lost")) {
      lost += j["lost"].get<std::uint64_t>();
      EXPECT_FALSE(j["lost_at_least"].get<bool>());
    } else if (j["component"] == "WRT") {
      seqs.push_back(seq_of(j["text"].get<std::string>()));
    }
  }
  EXPECT_EQ(lost, overruns);
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // Every entry not written was counted; a wrap marker passed at the read
  // mark counts as well, at most once per pass over the ring.
  const auto missing = static_cast<std::uint64_t>(kCount) - seqs.size();
  EXPECT_GE(lost, missing);
  EXPECT_LE(lost, missing + 10);
  EXPECT_EQ(hdr::ReadMark::get(h), hdr::End::get(h));
}

// A drain that was not running while writers wrapped the ring (run from
// cron with --once, killed, restarted by its unit): the next one reports
// what was evicted unread, with the exact count the segment kept, before
// the entries that follow the gap.
struct RestartCase {
  const char* name;
  int signal;  // 0: the first drain is a --once run
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DrainRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(DrainRestart, ReportsWhatWasEvictedWhileNoDrainRan) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.jsonl";
  xtr_hdr* h = create_segment();
  xtr_trace("FIRST  T:n=%d", 0);
  const std::vector<std::string> once = {"drain",    "-o",    file.string(),
                                         "--format", "jsonl", "--once"};
  if (GetParam().signal == 0) {
    ASSERT_EQ(run_tool(once).code, 0);
  } else {
    ToolProcess drain({"drain", "-o", file.string(), "--format", "jsonl", "--interval", "50"});
    ASSERT_TRUE(eventually([&] {
      return count_lines(read_file(file), "FIRST") == 1 &&
             hdr::ReadMark::get(h) == hdr::End::get(h);
    }));
    stop_outside_lock(drain.pid(), hdr::LockSemId::get(h));
    // A stopped drain acts on SIGTERM only once it runs again (else the
    // wait would end in SIGKILL).
    ::kill(drain.pid(), GetParam().signal);
    ::kill(drain.pid(), SIGCONT);
    EXPECT_EQ(drain.stop(0), GetParam().signal == SIGKILL ? 128 + SIGKILL : 0) << drain.err();
  }
  ASSERT_EQ(hdr::OverrunCount::get(h), 0u);

  constexpr int kCount = 3000;
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(kCount)), 0);
  const std::uint32_t overruns = hdr::OverrunCount::get(h);
  ASSERT_GT(overruns, 0u);
  const ToolRun again = run_tool(once);
  ASSERT_EQ(again.code, 0) << again.err;

  std::vector<int> seqs;
  std::uint64_t lost = 0;
  for (const json& j : json_lines(read_file(file))) {
    if (j.contains("lost")) {
      EXPECT_TRUE(seqs.empty()) << "the loss is reported before the entries after the gap";
      EXPECT_FALSE(j["lost_at_least"].get<bool>());
      lost += j["lost"].get<std::uint64_t>();
    } else if (j["component"] == "WRT") {
      seqs.push_back(seq_of(j["text"].get<std::string>()));
    }
  }
  EXPECT_EQ(lost, overruns);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), kCount - 1);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  // The count covers the gap; it is larger only by the wrap markers that
  // were passed at the mark, one a pass over the ring.
  const auto missing = static_cast<std::uint64_t>(seqs.front());
  EXPECT_GE(lost, missing);
  EXPECT_LE(lost, missing + 3);
  // The count was taken: a third drain reports nothing more.
  EXPECT_EQ(hdr::OverrunCount::get(h), 0u);
  ASSERT_EQ(run_tool(once).code, 0);
  EXPECT_EQ(count_lines(read_file(file), "\"lost\""), 1u);
}

std::string restart_name(const ::testing::TestParamInfo<RestartCase>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Ways, DrainRestart,
                         ::testing::Values(RestartCase{"Once", 0}, RestartCase{"SIGKILL", SIGKILL},
                                           RestartCase{"SIGTERM", SIGTERM}),
                         restart_name);

// Every format writes a loss with its count and whether it is exact, in a
// field of its own, and the trace-viewer export of a drained file keeps both.
TEST(Drain, EveryFormatSaysWhetherALossCountIsExactOrALowerBound) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  for (const std::string format : {"text", "jsonl", "journal-export"}) {
    SCOPED_TRACE(format);
    const fs::path file = dir.path / ("drained." + format);
    const std::vector<std::string> once = {"drain",    "-o",   file.string(),
                                           "--format", format, "--once"};
    xtr_trace("LOSS   T:n=%d", 0);
    hdr::OverrunCount::set(h, 17);  // evictions the segment counted: exact
    ASSERT_EQ(run_tool(once).code, 0);
    xtr_trace("LOSS   T:n=%d", 1);
    hdr::ReadMark::set(h, hdr::End::get(h) - 1);  // a mark off the chain: at least 1
    xtr_trace("LOSS   T:n=%d", 2);
    ASSERT_EQ(run_tool(once).code, 0);

    const std::string text = read_file(file);
    if (format == "text") {
      EXPECT_EQ(count_lines(text, "17 entries lost"), 1u) << text;
      EXPECT_EQ(count_lines(text, "1 or more entries lost"), 1u) << text;
    } else if (format == "jsonl") {
      std::vector<std::pair<std::uint64_t, bool>> losses;
      for (const json& j : json_lines(text))
        if (j.contains("lost"))
          losses.emplace_back(j["lost"].get<std::uint64_t>(), j["lost_at_least"].get<bool>());
      EXPECT_EQ(losses, (std::vector<std::pair<std::uint64_t, bool>>{{17, false}, {1, true}}));
    } else {
      EXPECT_NE(text.find("QUAVTRAC_LOST=17\nQUAVTRAC_LOST_AT_LEAST=0\n"), std::string::npos)
          << text;
      EXPECT_NE(text.find("QUAVTRAC_LOST=1\nQUAVTRAC_LOST_AT_LEAST=1\n"), std::string::npos)
          << text;
      continue;
    }
    const fs::path events = dir.path / (format + ".json");
    const ToolRun ex = run_tool({"export", "-i", file.string(), "-o", events.string()});
    ASSERT_EQ(ex.code, 0) << ex.err;
    std::vector<std::pair<std::uint64_t, bool>> exported;
    const json trace = json::parse(read_file(events));
    for (const json& ev : trace["traceEvents"])
      if (ev["name"] == "entries lost")
        exported.emplace_back(ev["args"]["count"].get<std::uint64_t>(),
                              ev["args"]["at_least"].get<bool>());
    EXPECT_EQ(exported, (std::vector<std::pair<std::uint64_t, bool>>{{17, false}, {1, true}}));
  }
}

struct StopCase {
  int signal;
  std::uint8_t throttle_before;
  bool lock_held;  // the signal comes while the drain waits for the buffer lock
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << "signal " << c.signal << ", throttle before " << int{c.throttle_before}
      << (c.lock_held ? ", lock held" : "");
}

class DrainStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DrainStop, WithdrawsItsFlagsAndRestoresTheThrottlePromptly) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_hdr* h = create_segment();
  hdr::Throttle::set(h, GetParam().throttle_before);
  // A long lock limit: only the signal can end the wait promptly.
  ToolProcess drain(
      {"--lock-timeout", "60s", "drain", "-o", file.string(), "--throttle", "--interval", "50"});
  ASSERT_TRUE(
      eventually([&] { return hdr::EventWaiter::get(h) == 1 && hdr::Throttle::get(h) == 1; }));
  xtr_trace("BEFORE T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "BEFORE") == 1; }));

  const int lock_id = hdr::LockSemId::get(h);
  if (GetParam().lock_held) {
    sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    ASSERT_EQ(::semop(lock_id, take, 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the drain is blocked now
  }
  const auto start = Clock::now();
  ::kill(drain.pid(), GetParam().signal);
  if (GetParam().lock_held) {
    // Its last read waits for the lock, within the limit: give it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sembuf give{0, -1, SEM_UNDO};
    ASSERT_EQ(::semop(lock_id, &give, 1), 0);
  }
  EXPECT_EQ(drain.stop(0), 0) << drain.err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hdr::EventWaiter::get(h), 0);
  EXPECT_EQ(hdr::NotifyRequested::get(h), 0);
  EXPECT_EQ(hdr::Throttle::get(h), GetParam().throttle_before);
}

std::string stop_name(const ::testing::TestParamInfo<StopCase>& p) {
  return std::string(p.param.signal == SIGINT ? "SIGINT" : "SIGTERM") + "_throttle" +
         std::to_string(p.param.throttle_before) + (p.param.lock_held ? "_lockHeld" : "");
}

INSTANTIATE_TEST_SUITE_P(Signals, DrainStop,
                         ::testing::Values(StopCase{SIGINT, 0, false}, StopCase{SIGTERM, 1, false},
                                           StopCase{SIGTERM, 0, true}),
                         stop_name);

// logrotate moves the file away and sends SIGHUP: the drain goes on in a new
// file of the same name.
TEST(Drain, ReopensItsFileOnSighup) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_hdr* h = create_segment();
  ToolProcess drain({"drain", "-o", file.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("OLD    T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "OLD") == 1; }));
  fs::rename(file, dir.path / "trace.log.1");
  ::kill(drain.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  xtr_trace("NEW    T:n=%d", 2);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "NEW") == 1; }));
  EXPECT_EQ(count_lines(read_file(file), "OLD"), 0u);
  EXPECT_EQ(count_lines(read_file(dir.path / "trace.log.1"), "NEW"), 0u);
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
}

// logrotate's `create 0664` makes the new file group-writable: the drain
// refuses it, says why once, and writes on into the file it has.
TEST(Drain, KeepsItsFileWhenTheReopenIsRefused) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  const fs::path rotated = dir.path / "trace.log.1";
  xtr_hdr* h = create_segment();
  ToolProcess drain({"drain", "-o", file.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("OLD    T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "OLD") == 1; }));
  fs::rename(file, rotated);
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0664), 0);
    ::close(fd);
  }
  ::kill(drain.pid(), SIGHUP);
  const std::string said = "writable by its group";
  ASSERT_TRUE(eventually([&] { return drain.err().find(said) != std::string::npos; }))
      << drain.err();
  for (int i = 0; i < 3; ++i) {
    xtr_trace("NEW    T:n=%d", i);
    ASSERT_TRUE(eventually([&] {
      return count_lines(read_file(rotated), "NEW    T:n=" + std::to_string(i)) == 1;
    })) << drain.err();
  }
  EXPECT_EQ(read_file(file), "") << "the refused file is left alone";
  EXPECT_EQ(count_lines(drain.err(), said), 1u) << drain.err();
  EXPECT_NE(drain.err().find("still writing to the file opened before"), std::string::npos);
  // Fixed, the next SIGHUP takes the new file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ::kill(drain.pid(), SIGHUP);
  xtr_trace("FIXED  T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "FIXED") == 1; }));
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
  EXPECT_EQ(count_lines(drain.err(), said), 1u) << drain.err();
}

// logrotate's copytruncate copies the file and then truncates it: lines
// written between the two would be in neither file.  The drain notices the
// cut and writes the lines of the last seconds again.
TEST(Drain, WritesTheLastLinesAgainWhenItsFileIsTruncated) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_hdr* h = create_segment();
  ToolProcess drain({"drain", "-o", file.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("COPIED T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "COPIED") == 1; }));
  // The copy took the file as it was; this line comes after the copy.
  fs::copy_file(file, dir.path / "trace.log.1");
  xtr_trace("WINDOW T:n=%d", 2);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "WINDOW") == 1; }));
  fs::resize_file(file, 0);
  // logrotate may send SIGHUP after its copytruncate as well: the reopen
  // finds the same file and keeps what it knows of it.  (Whether the drain
  // handles it before or after its next write, the result must be the same.)
  ::kill(drain.pid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  xtr_trace("AFTER  T:n=%d", 3);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "AFTER") == 1; }));
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  const std::string now = read_file(file);
  EXPECT_EQ(count_lines(now, "the file was truncated by another program"), 1u) << now;
  EXPECT_EQ(count_lines(now, "WINDOW"), 1u) << "the line of the window is kept: " << now;
  EXPECT_LT(now.find("truncated"), now.find("WINDOW"));
  EXPECT_LT(now.find("WINDOW"), now.find("AFTER"));
  EXPECT_NE(drain.err().find("was truncated by another program"), std::string::npos);
}

// `pub/qt -> rootonly/`: no directory of the path is followed through a
// link (which another user who may write `pub` could plant), unless --force.
TEST(Drain, FollowsNoSymbolicLinkInTheDirectoriesOfItsPath) {
  ScratchDir dir;
  create_segment();
  xtr_trace("LINKED T:n=%d", 1);
  fs::create_directory(dir.path / "rootonly");
  fs::create_directory(dir.path / "pub");
  fs::create_directory_symlink(dir.path / "rootonly", dir.path / "pub" / "qt");
  for (const fs::path& out :
       {dir.path / "pub" / "qt" / "trace.log", dir.path / "pub" / "qt" / "new" / "trace.log"}) {
    const ToolRun r = run_tool({"drain", "-o", out.string(), "--once"});
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_NE(r.err.find("qt is a symbolic link"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir.path / "rootonly")) << "nothing made through the link";
  EXPECT_EQ(hdr::ReadMark::get(pxtr_hdr), 0u) << "a refused drain reads nothing";

  const fs::path forced = dir.path / "pub" / "qt" / "trace.log";
  const ToolRun f = run_tool({"drain", "-o", forced.string(), "--once", "--force"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(count_lines(read_file(dir.path / "rootonly" / "trace.log"), "LINKED"), 1u);
}

// The traced programs restart and the segment with them: the drain says so
// and goes on with the new one.
TEST(Drain, WaitsForANewSegmentWhenItsSegmentIsRemoved) {
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_hdr* h = create_segment();
  ToolProcess drain({"drain", "-o", file.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("BEFORE T:n=%d", 1);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "BEFORE") == 1; }));

  ASSERT_EQ(run_tool({"remove", "--yes"}).code, 0);
  ASSERT_TRUE(eventually([&] {
    return drain.err().find("the trace segment was removed; waiting for a new one") !=
           std::string::npos;
  }));
  // A new process creates a new segment and traces into it (a child of this
  // one, made to arm afresh as a new program would).
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              quavtrac::armed.store(0);
              std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(nullptr);
              xtr_trace("AFTER  T:n=%d", 2);
            })),
            0);
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "AFTER") == 1; }, 15000))
      << drain.err();
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  // Without --wait it ends with exit code 3.
  const fs::path other = dir.path / "other.log";
  ToolProcess once({"drain", "--no-wait", "-o", other.string(), "--interval", "50"});
  ASSERT_TRUE(eventually([&] { return fs::exists(other); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(run_tool({"remove", "--yes"}).code, 0);
  EXPECT_EQ(once.stop(0), 3) << once.err();
}

// ---- a drain restarted on its own file ----------------------------------------------

// Appends `text` to the main buffer, stamped now, while the caller holds the
// buffer lock; returns the line a text drain writes of it.
std::string add_held(xtr_hdr* h, const std::string& text) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  quavtrac::xtr_add_entry(
      quavtrac::main_ring(h), text.c_str(), static_cast<std::uint16_t>(text.size()),
      quavtrac::Stamp{::getpid(), xtr_gettid(), now / 1'000'000, now % 1'000'000});
  char head[64];
  std::snprintf(head, sizeof head, "%010lld.%06lld %08X:%08X ",
                static_cast<long long>(now / 1'000'000), static_cast<long long>(now % 1'000'000),
                static_cast<unsigned>(::getpid()), static_cast<unsigned>(xtr_gettid()));
  return head + text + "\n";
}

int lock_waiters(int lock_id) { return ::semctl(lock_id, 0, GETZCNT); }

// A drain killed after it wrote a batch and before it took it: the batch is
// in its file and, unread as far as the segment knows, in the ring.  The
// moment is made with the buffer lock: the test holds it while the drain
// waits to read, a second holder queues behind the drain, and once the
// drain has read, that holder keeps it from the take.  The next drain on the
// same file goes on after the batch: each entry once, no false double free.
TEST(Drain, ARestartAfterAKillBetweenWriteAndTakeWritesNothingTwice) {
  xtr_hdr* h = create_segment();
  const int lock_id = hdr::LockSemId::get(h);
  for (const char* format : {"text", "jsonl"}) {
    SCOPED_TRACE(format);
    ScratchDir dir;
    const fs::path file = dir.path / "trace.log";
    {
      ToolProcess drain({"--lock-timeout", "60s", "drain", "-o", file.string(), "--format", format,
                         "--interval", "20"});
      ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
      xtr_trace("HEAPI__F: -> malloc(size:10 bytes, file: a.c line number:1)");
      xtr_trace("HEAPI__F: <- malloc at 0x00001000 successful for 10 bytes");
      ASSERT_TRUE(eventually([&] {
        return count_lines(read_file(file), "<- malloc") == 1 &&
               hdr::ReadMark::get(h) == hdr::End::get(h);
      }));

      sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
      sembuf give{0, -1, SEM_UNDO};
      ASSERT_EQ(::semop(lock_id, take, 2), 0);
      add_held(h, "HEAPI__F: -> free(ptr:0x00001000, file: a.c, line number:2)");
      add_held(h, "HEAPI__F: <- free at 0x00001000 successful");
      for (int i = 0; i < 10; ++i) add_held(h, "SEQ    T:n=" + std::to_string(i));
      ASSERT_TRUE(eventually([&] { return lock_waiters(lock_id) == 1; })) << "the drain waits";
      std::thread second([&] {
        sembuf again[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        EXPECT_EQ(::semop(lock_id, again, 2), 0);
      });
      ASSERT_TRUE(eventually([&] { return lock_waiters(lock_id) == 2; }));
      ASSERT_EQ(::semop(lock_id, &give, 1), 0);  // to the drain, then to the second holder
      second.join();
      ASSERT_TRUE(eventually([&] {
        return count_lines(read_file(file), "SEQ    T:n=9") == 1 && lock_waiters(lock_id) == 1;
      })) << "the batch written, the drain waiting to take it";
      ::kill(drain.pid(), SIGKILL);
      EXPECT_EQ(drain.stop(0), 128 + SIGKILL);
      ASSERT_EQ(::semop(lock_id, &give, 1), 0);
    }
    ASSERT_NE(hdr::ReadMark::get(h), hdr::End::get(h)) << "the batch was not taken";
    xtr_trace("AFTER  T:n=%d", 0);

    const ToolRun again = run_tool({"drain", "-o", file.string(), "--format", format, "--once"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("already holds the first 12 entries read"), std::string::npos)
        << again.err;
    const std::string text = read_file(file);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(count_lines(text, "SEQ    T:n=" + std::to_string(i)), 1u) << i << "\n" << text;
    EXPECT_EQ(count_lines(text, "<- free at"), 1u);
    EXPECT_EQ(count_lines(text, "AFTER"), 1u);
    EXPECT_EQ(count_lines(text, "entries lost"), 0u);
    EXPECT_EQ(hdr::ReadMark::get(h), hdr::End::get(h));

    const ToolRun x = run_tool({"export", "-i", file.string()});
    ASSERT_EQ(x.code, 0) << x.err;
    int seqs = 0;
    const json doc = json::parse(x.out);
    for (const json& ev : doc["traceEvents"])
      if (ev["ph"] == "i" && ev["name"] == "SEQ") ++seqs;
    EXPECT_EQ(seqs, 10);
    const ToolRun r = run_tool({"memcalls", "report", "-i", file.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_TRUE(j["double_frees"].empty()) << j.dump(1);
    EXPECT_EQ(j["live"]["blocks"], 0) << j.dump(1);
  }
}

// What a restarted drain cannot prove written is written (again): the
// file's last entry evicted from the ring (the loss is reported with the
// segment's count, which then includes entries the file holds), or found
// after the mark in a file whose entries before it are not the ring's (a
// file just begun that ends with a twin of the entry at the mark).
TEST(Drain, ARestartWritesWhatItsFileIsNotShownToHold) {
  xtr_hdr* h = create_segment();
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  xtr_trace("FIRST  T:n=%d", 0);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);
  // The next entry, and a file that ends with the same line by itself.
  ASSERT_EQ(xtr_lock_buf(), 0);
  const std::string line = add_held(h, "TWIN   T:n=1");
  ASSERT_EQ(xtr_unlock_buf(), 0);
  const fs::path other = dir.path / "other.log";
  std::ofstream(other) << line;
  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  const ToolRun twin = run_tool({"drain", "-o", other.string(), "--once"});
  ASSERT_EQ(twin.code, 0) << twin.err;
  EXPECT_EQ(count_lines(read_file(other), "TWIN   T:n=1"), 2u) << read_file(other);

  // Evicted: the file's last entry is gone from the ring.
  xtr_trace("LAST   T:n=%d", 2);
  const std::uint32_t mark = hdr::ReadMark::get(h);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);
  hdr::ReadMark::set(h, mark);  // written, not taken
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(3000)), 0);
  const std::uint32_t overruns = hdr::OverrunCount::get(h);
  ASSERT_GT(overruns, 0u);
  const ToolRun after = run_tool({"drain", "-o", file.string(), "--once"});
  ASSERT_EQ(after.code, 0) << after.err;
  const std::string text = read_file(file);
  EXPECT_EQ(count_lines(text, std::to_string(overruns) + " entries lost"), 1u) << text;
  EXPECT_EQ(count_lines(text, "WRT    T:n=2999"), 1u);
}

// A drain killed in the middle of a line: the restarted one ends that line
// and goes on after the last whole entry, so the cut one follows whole.
TEST(Drain, ARestartAfterALineCutShortWritesThatEntryWhole) {
  xtr_hdr* h = create_segment();
  ScratchDir dir;
  const fs::path file = dir.path / "trace.log";
  for (int i = 0; i < 3; ++i) xtr_trace("CUT    T:n=%d", i);
  const std::uint32_t mark = hdr::ReadMark::get(h);
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--once"}).code, 0);
  hdr::ReadMark::set(h, mark);  // written, not taken
  fs::resize_file(file, fs::file_size(file) - 4);
  const ToolRun r = run_tool({"drain", "-o", file.string(), "--once"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = read_file(file);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(lines[0].ends_with("CUT    T:n=0")) << text;
  EXPECT_TRUE(lines[1].ends_with("CUT    T:n=1")) << text;
  EXPECT_FALSE(lines[2].ends_with("CUT    T:n=2")) << "the line cut short: " << text;
  EXPECT_TRUE(lines[3].ends_with("CUT    T:n=2")) << text;
}

}  // namespace
