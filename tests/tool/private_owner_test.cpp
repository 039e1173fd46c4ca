// Private buffer files in a directory that other users share: another
// user's file is never presented as a process's buffer, and a name taken in
// advance never pushes a process's buffer back into memory.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"
#include "other_user.hpp"
#include "private_file.hpp"
#include "private_names.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

// A scratch directory "/tmp/qtr-private-XXXXXX" that every user may write
// in, removed with the test.
struct SharedDir : qtr_test::ScratchDir {
  SharedDir() : ScratchDir("private") {
    ::chmod(path.c_str(), 01777);  // as /dev/shm and /tmp
  }
};

std::vector<std::string> ring_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// User nobody keeps a ring file of its own, made by a program it names
// "cron", and renames it after a root process (this test): root's list
// flags it with its owner, and show refuses it, printing none of its lines.
TEST(PrivateOwner, AnotherUsersFileIsNeverShownAsARootProcesssBuffer) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  SharedDir dir;
  const std::string forged =
      (dir.path / private_file_name(::getpid(), start_time_of(::getpid()))).string();
  const int rc = qtr_test::run_as_other_user([&] {
    ::prctl(PR_SET_NAME, "cron");
    ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
    ::setenv("QUILM_TRACE_PRIVATE_KEEP", "1", 1);
    xtr_trace("FORGED D:root ran rm -rf /");
    const std::string own =
        (dir.path / private_file_name(::getpid(), start_time_of(::getpid()))).string();
    return ::rename(own.c_str(), forged.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);

  const ToolRun list = run_tool({"private", "--dir", dir.path, "list", "--json"});
  EXPECT_EQ(list.code, 0) << list.err;
  const std::vector<json> rows = json_lines(list.out);
  ASSERT_EQ(rows.size(), 1u) << list.out;
  EXPECT_EQ(rows[0].at("pid"), ::getpid());
  EXPECT_EQ(rows[0].at("alive"), false);
  EXPECT_EQ(rows[0].at("verified"), false);
  EXPECT_EQ(rows[0].at("owner"), "nobody");
  EXPECT_NE(rows[0].at("mismatch").get<std::string>().find("runs as root (uid 0)"),
            std::string::npos)
      << rows[0];
  EXPECT_NE(list.err.find("not the private buffer of process " + std::to_string(::getpid())),
            std::string::npos)
      << list.err;
  const ToolRun text = run_tool({"private", "--dir", dir.path, "list"});
  EXPECT_NE(text.out.find("MISMATCH  nobody"), std::string::npos) << text.out;

  for (const std::string& target : {std::to_string(::getpid()), forged}) {
    SCOPED_TRACE(target);
    const ToolRun show = run_tool({"private", "--dir", dir.path, "show", target});
    EXPECT_EQ(show.code, 1);
    EXPECT_EQ(show.out.find("FORGED"), std::string::npos) << show.out;
    EXPECT_NE(show.err.find("belongs to nobody (uid 65534)"), std::string::npos) << show.err;
  }
}

// A trailer that names another process than the file's name, in a file of
// the right owner, is flagged as well.
TEST(PrivateOwner, ATrailerThatDisagreesWithTheNameIsFlagged) {
  SharedDir dir;
  const qtr_test::ChildResult res = qtr_test::run_child([&] {
    ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
    ::setenv("QUILM_TRACE_PRIVATE_KEEP", "1", 1);
    xtr_trace("MOVED  D:one");
  });
  ASSERT_EQ(res.exit_code, 0) << res.output;
  const std::vector<std::string> files = ring_files(dir.path);
  ASSERT_EQ(files.size(), 1u);
  const std::string moved =
      (dir.path / private_file_name(::getpid(), start_time_of(::getpid()))).string();
  ASSERT_EQ(::rename((dir.path / files[0]).c_str(), moved.c_str()), 0);
  const ToolRun show = run_tool({"private", "--dir", dir.path, "show", std::to_string(::getpid())});
  EXPECT_EQ(show.code, 1);
  EXPECT_NE(show.err.find("its trailer names process"), std::string::npos) << show.err;
}

// Another user takes the file's name (a file of its own, or a link) before
// the process arms: the process keeps its buffer in a file all the same,
// under a tagged name, says so once, and the tool finds it by the pid.
TEST(PrivateOwner, ASquattedNameGivesWayToATaggedOne) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    SharedDir dir;
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const int out = temp_fd();
    const pid_t victim = qtr_test::spawn([&] {
      char c = 0;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      ::dup2(out, STDOUT_FILENO);
      ::setenv("QUILM_TRACE_PRIVATE_DIR", dir.path.c_str(), 1);
      xtr_trace("REAL   D:the victim's own");
      std::fflush(stdout);
      (void)!::write(done[1], "d", 1);
      ::pause();
    });
    const std::string name = private_file_name(victim, start_time_of(victim));
    const std::string target = (dir.path / name).string();
    ASSERT_EQ(qtr_test::run_as_other_user([&] {
                if (link) return ::symlink("/etc/passwd", target.c_str()) == 0 ? 0 : 1;
                std::ofstream(target) << "theirs";
                return fs::exists(target) ? 0 : 1;
              }),
              0);
    (void)!::write(go[1], "g", 1);
    char c = 0;
    ASSERT_EQ(::read(done[0], &c, 1), 1);

    const std::string printed = slurp_fd(out);
    EXPECT_NE(
        printed.find("is taken by another file; using " + name.substr(0, name.size() - 5) + "-"),
        std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("stays in process memory"), std::string::npos) << printed;
    const std::vector<std::string> files = ring_files(dir.path);
    ASSERT_EQ(files.size(), 2u);
    const ToolRun show = run_tool({"private", "--dir", dir.path, "show", std::to_string(victim)});
    EXPECT_EQ(show.code, 0) << show.err;
    EXPECT_NE(show.out.find("REAL   D:the victim's own"), std::string::npos) << show.out;
    const ToolRun list = run_tool({"private", "--dir", dir.path, "list", "--json"});
    std::size_t verified = 0;
    for (const json& r : json_lines(list.out)) verified += r.at("verified").get<bool>() ? 1u : 0u;
    EXPECT_EQ(verified, 1u) << list.out;
    ::kill(victim, SIGKILL);
    qtr_test::wait_child(victim);
    ::close(out);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  }
}

}  // namespace
