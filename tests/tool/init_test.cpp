// quavtrac init: the locked-down deployment.  Root makes (or re-owns) the
// segment, the lock and event sets and the drain lease for one group; its
// members trace and read as before, other users run untraced and the tool
// tells them why; objects another user owns are refused, naming that user.
#include <grp.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <filesystem>

#include "fetched_lines.hpp"
#include "harness.hpp"
#include "other_user.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

constexpr gid_t kTracers = 62000;
const Credentials kInside{61001, 61001, {kTracers}};
const Credentials kOutside{61002, 61002, {}};

const key_t kKeys[] = {static_cast<key_t>(XTR_SHM_KEY), static_cast<key_t>(XTR_SHM_KEY),
                       static_cast<key_t>(XTR_EVENT_SEM_KEY), static_cast<key_t>(0x96728002u)};

struct Perm {
  uid_t uid = 99;
  gid_t gid = 99;
  unsigned mode = 0;
};

// The owner, group and mode of the segment (i = 0) or of a set.
Perm perm(int i) {
  Perm p;
  if (i == 0) {
    shmid_ds ds{};
    if (::shmctl(::shmget(kKeys[0], 0, 0), IPC_STAT, &ds) == 0)
      p = {ds.shm_perm.uid, ds.shm_perm.gid, ds.shm_perm.mode & 0777U};
  } else {
    semid_ds ds{};
    if (::semctl(::semget(kKeys[i], 0, 0), 0, IPC_STAT, &ds) == 0)
      p = {ds.sem_perm.uid, ds.sem_perm.gid, ds.sem_perm.mode & 0777U};
  }
  return p;
}

void expect_locked_down(unsigned mode = 0660) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Perm p = perm(i);
    EXPECT_EQ(p.uid, 0u);
    EXPECT_EQ(p.gid, kTracers);
    EXPECT_EQ(p.mode, mode);
  }
}

// Runs `body` in a child as `who`; the child's standard output and exit
// code.
qtr_test::ChildResult as_user(const Credentials& who, const std::function<void()>& body) {
  return qtr_test::run_child([&] {
    ASSERT_EQ(::setgroups(who.groups.size(), who.groups.data()), 0);
    ASSERT_EQ(::setgid(who.gid), 0);
    ASSERT_EQ(::setuid(who.uid), 0);
    body();
  });
}

// A scratch directory "/tmp/qtr-init-XXXXXX" that every user may write in,
// removed with the test.
struct Dir : qtr_test::ScratchDir {
  Dir() : ScratchDir("init") { fs::permissions(path, fs::perms::all); }
};

TEST(Init, MakesEverythingForOneGroupWhoseMembersTraceAndOthersDoNot) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  const ToolRun init = run_tool({"init", "--group", std::to_string(kTracers)});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(count_lines(init.out, "created"), 4u) << init.out;
  EXPECT_EQ(init.err.find("warning"), std::string::npos) << init.err;
  EXPECT_EQ(count_lines(init.out, "group gid 62000, mode 0660"), 4u) << init.out;
  expect_locked_down();

  // Inside the group: tracing, the readers and the drain work.
  const qtr_test::ChildResult inside = as_user(kInside, [] {
    xtr_trace("INSIDE T:n=%d", 1);
    char buf[4096] = {};
    unsigned lines = 0, status = 9;
    ASSERT_EQ(xtr_fetch(buf, 1, sizeof buf, &lines, &status), 0);
    EXPECT_EQ(gl_arm_fail_seen, 0);
    EXPECT_NE(std::string(buf + qtr_test::kFetchedHead).find("INSIDE T:n=1"), std::string::npos);
  });
  EXPECT_EQ(inside.exit_code, 0) << inside.output;
  EXPECT_EQ(inside.output.find("Trace: "), std::string::npos) << inside.output;
  Dir dir;
  const ToolRun drained =
      run_tool({"drain", "-o", (dir.path / "in.log").string(), "--once"}, {}, 30, &kInside);
  EXPECT_EQ(drained.code, 0) << drained.err;
  EXPECT_EQ(count_lines(qtr_test::read_file(dir.path / "in.log"), "INSIDE T:n=1"), 1u);
  EXPECT_EQ(run_tool({"status"}, {}, 30, &kInside).code, 0);

  // Outside: arming fails once, with the library's message; the program
  // runs on untraced; the tool says what keeps the user out.
  const qtr_test::ChildResult outside = as_user(kOutside, [] {
    for (int i = 0; i < 3; ++i) xtr_trace("OUTSIDE T:n=%d", i);
    std::fflush(stdout);
    EXPECT_EQ(gl_arm_fail_seen, 1);
    EXPECT_EQ(xtr_get_hdr(), nullptr);
  });
  EXPECT_EQ(outside.exit_code, 0) << outside.output;
  EXPECT_EQ(count_lines(outside.output, "Trace: "), 1u) << outside.output;
  EXPECT_EQ(count_lines(
                outside.output,
                "Trace: Error retrieving message shared memory block (errno=13 Permission denied)"),
            1u)
      << outside.output;
  const ToolRun status = run_tool({"status"}, {}, 30, &kOutside);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.err.find("cannot query the trace segment: Permission denied; it has owner root"),
            std::string::npos)
      << status.err;
  EXPECT_NE(status.err.find("group gid 62000, mode 0660, which lets uid 61002 in only as a member "
                            "of group gid 62000, which it is not"),
            std::string::npos)
      << status.err;
  const ToolRun drain =
      run_tool({"drain", "-o", (dir.path / "out.log").string(), "--once"}, {}, 30, &kOutside);
  EXPECT_EQ(drain.code, 1) << drain.err;
  EXPECT_FALSE(fs::exists(dir.path / "out.log") && fs::file_size(dir.path / "out.log") != 0);
}

// Objects that exist (made 0666 by a traced program of root's, the lease by a
// drain) are re-owned, and init can be run again with another mode.
TEST(Init, ReownsWhatRootAlreadyMade) {
  xtr_trace("BEFORE T:made 0666");
  Dir dir;
  ASSERT_EQ(run_tool({"drain", "-o", (dir.path / "a.log").string(), "--once"}).code, 0);
  const ToolRun init = run_tool({"init", "--group", std::to_string(kTracers)});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(count_lines(init.out, "re-owned"), 4u) << init.out;
  // This process stays attached with the access it had: init says so.
  EXPECT_NE(init.err.find("has 1 attached processes; they keep the access they attached with "
                          "until they detach"),
            std::string::npos)
      << init.err;
  expect_locked_down();
  const ToolRun again = run_tool({"init", "--group", std::to_string(kTracers), "--mode", "0640"});
  ASSERT_EQ(again.code, 0) << again.err;
  expect_locked_down(0640);
  // Root's own process, armed before, traces on.
  xtr_trace("AFTER  T:still traced");
  EXPECT_EQ(gl_arm_fail_seen, 0);
  // The segment removed alone: init makes it anew beside the sets it finds.
  ASSERT_EQ(::shmctl(::shmget(kKeys[0], 0, 0), IPC_RMID, nullptr), 0);
  const ToolRun anew = run_tool({"init", "--group", std::to_string(kTracers)});
  ASSERT_EQ(anew.code, 0) << anew.err << anew.out;
  EXPECT_EQ(count_lines(anew.out, "created"), 1u) << anew.out;
  expect_locked_down();
  EXPECT_EQ(run_tool({"init", "--group", std::to_string(kTracers), "--mode", "999"}).code, 2);
  EXPECT_EQ(run_tool({"init", "--group", "no-such-group-here"}).code, 2);
}

// Another user made one of the objects first: init changes nothing and says
// whose it is.
TEST(Init, RefusesObjectsOfAnotherUserAndNamesThem) {
  if (!qtr_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  for (const bool segment : {false, true}) {
    SCOPED_TRACE(segment ? "the segment, armed by nobody" : "the lock set, made ahead 0600");
    const int rc = qtr_test::run_as_other_user([segment] {
      if (segment) {
        xtr_trace("THEIRS T:first");
        return gl_arm_fail_seen == 0 ? 0 : 1;
      }
      return ::semget(kKeys[1], 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0);
    const ToolRun init = run_tool({"init", "--group", std::to_string(kTracers)});
    EXPECT_EQ(init.code, 1);
    EXPECT_NE(init.err.find("owned by nobody (uid 65534)"), std::string::npos) << init.err;
    EXPECT_NE(init.err.find("not re-owned"), std::string::npos) << init.err;
    EXPECT_EQ(init.out, "");
    if (!segment) {
      EXPECT_LT(::shmget(kKeys[0], 0, 0), 0) << "init made the segment all the same";
    } else {
      EXPECT_EQ(perm(0).uid, qtr_test::kOtherUid);
      EXPECT_EQ(perm(0).mode, 0666u);
    }
    // Cleared for the next case.
    ::shmctl(::shmget(kKeys[0], 0, 0), IPC_RMID, nullptr);
    for (int i = 1; i < 4; ++i) ::semctl(::semget(kKeys[i], 0, 0), 0, IPC_RMID);
  }
}

}  // namespace
