// What an operator pastes back and where the tool says to look: ids in the
// form the text output prints them, and the directories of private buffer
// files.
#include <filesystem>

#include "harness.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

using qtr_test::ScratchDir;

// One entry comes from a child and one from the test process, so a filter that lets everything
// through would show OTHER and fail.
TEST(IdForms, TheIdsOfTheTextOutputAreAcceptedAsPrinted) {
  create_segment();
  const pid_t writer = spawn_writer(3);
  ASSERT_EQ(qtr_test::wait_child(writer), 0);
  xtr_trace("OTHER  T:n=9");
  const ToolRun text = run_tool({"show"});
  ASSERT_EQ(text.code, 0) << text.err;
  // "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text": the writer's ids as printed.
  const std::string pid_field = text.out.substr(18, 8);
  // The pid starts at 10 + 1 + 6 + 1 = 18; its 8 digits and the colon put the tid at 27. The
  // writer was reaped before OTHER was traced, so the first line is its own.
  const std::string tid_field = text.out.substr(27, 8);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(writer));
  ASSERT_EQ(pid_field, hex);
  // For pid 26424 the forms are 00006738, 26424, 0x6738 and 0026424.
  for (const std::string& form : {pid_field, std::to_string(writer),
                                  "0x" + pid_field.substr(pid_field.find_first_not_of('0')),
                                  std::string("00") + std::to_string(writer)}) {
    SCOPED_TRACE(form);
    const ToolRun r = run_tool({"show", "--pid", form});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_lines(r.out, "WRT    T:n="), 3u) << r.out;
    EXPECT_EQ(count_lines(r.out, "OTHER"), 0u);
    EXPECT_EQ(count_lines(run_tool({"show", "--tid", tid_field}).out, "WRT"), 3u);
  }
  // The criteria take it too, and store the id itself.
  const ToolRun added = run_tool({"criteria", "add", "WRT", "+T", "--pid", pid_field});
  EXPECT_EQ(added.code, 0) << added.err;
  // The id went in as hex; the reply must hold it in decimal.
  EXPECT_NE(added.out.find(std::to_string(writer)), std::string::npos) << added.out;
  EXPECT_EQ(run_tool({"memcalls", "report", "--pid", pid_field}).code, 0);

  // Among these, 0x80000000 is one past the largest 32-bit signed value, 2147483647, and the last
  // has a trailing space.
  for (const char* bad : {"0000673G", "0x", "-5", "0", "12345678901", "0x80000000", "6738 "}) {
    SCOPED_TRACE(bad);
    const ToolRun r = run_tool({"show", "--pid", bad});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("is not an id"), std::string::npos) << r.err;
  }
}

TEST(PrivateList, AnEmptyListSaysWhereItLookedAndWhereElseToLook) {
  ScratchDir used, empty;
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string used_dir = used.path.string();
  // The child must close its copy of the release pipe's write end, or its own read below would
  // never see end of file.
  const pid_t keeper = qtr_test::spawn([&] {
    ::close(release[1]);
    ::setenv("QUILM_TRACE_PRIVATE_DIR", used_dir.c_str(), 1);
    xtr_trace("KEEP   T:kept in a file");
    (void)!::write(ready[1], "x", 1);
    char c;
    // Blocks until the parent closes release[1], which keeps the process alive during the
    // listings.
    while (::read(release[0], &c, 1) > 0) {
    }
  });
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // The byte is sent after the trace call, so the listings start only then. With the parent's
  // write end closed, a keeper that died early gives 0 here, not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  const ToolRun by_env =
      run_tool({"private", "list"}, {"QUILM_TRACE_PRIVATE_DIR=" + empty.path.string()});
  EXPECT_EQ(by_env.code, 0) << by_env.err;
  EXPECT_NE(by_env.err.find("no private buffer files in " + empty.path.string() +
                            " ($QUILM_TRACE_PRIVATE_DIR)"),
            std::string::npos)
      << by_env.err;
  // Nothing in this call names used_dir: the tool has to find it by itself.
  EXPECT_NE(by_env.err.find("quavtrac private --dir " + used_dir + " list"), std::string::npos)
      << by_env.err;
  const ToolRun by_dir = run_tool({"private", "--dir", empty.path.string(), "list", "--json"});
  // The notice goes to stderr, so JSON output stays empty.
  EXPECT_EQ(by_dir.out, "");
  EXPECT_NE(by_dir.err.find(empty.path.string() + " (--dir)"), std::string::npos) << by_dir.err;
  // Where the files are, nothing more is said.
  const ToolRun there = run_tool({"private", "--dir", used_dir, "list"});
  EXPECT_EQ(count_lines(there.out, used_dir), 1u) << there.out;
  EXPECT_EQ(there.err.find("no private buffer files"), std::string::npos) << there.err;

  ::close(release[1]);
  ::close(ready[0]);
  // Waiting before release[1] is closed would deadlock.
  EXPECT_EQ(qtr_test::wait_child(keeper), 0);
}

}  // namespace
