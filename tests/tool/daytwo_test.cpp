// The day-two walk-through of docs/tool.md, run as written
// (daytwo/walkthrough.sh): a service's drain with rotation, and what failed,
// how slow and what the crashed process did last, answered from the trace.
#include <filesystem>
#include <map>
#include <sstream>

#include "ship_harness.hpp"

#ifndef MYSERVER
#error "MYSERVER must name the walk-through's service"
#endif

namespace {

using namespace shiptest;

// The output of the script after each "== " line.
std::map<std::string, std::string> answers(const std::string& out) {
  std::map<std::string, std::string> by;
  std::string* at = nullptr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      at = &by[line.substr(3)];
    } else if (at != nullptr) {
      *at += line + "\n";
    }
  }
  return by;
}

TEST(DayTwo, TheWalkThroughAnswersFromTheTrace) {
  if (::access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed (Debian: jq)";
  ScratchDir dir;
  const fs::path bin = dir.path / "bin";
  fs::create_directory(bin);
  fs::create_symlink(QTR_TOOL_PATH, bin / "quavtrac");
  fs::create_symlink(MYSERVER, bin / "myserver");
  const ToolRun r =
      shell("cd " + dir.path.string() + " && PATH=" + bin.string() + ":$PATH sh " DAYTWO_SCRIPT);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::map<std::string, std::string> a = answers(r.out);

  // The drain rotated, and lost nothing.
  EXPECT_TRUE(fs::exists(dir.path / "log" / "trace.jsonl.3")) << r.out;
  EXPECT_EQ(a["lost"], "0\n");

  // Every seventh request of each worker failed (i % 7 == 3 of 300: 43), the
  // second worker said it crashed and the master saw the signal.
  const std::string& failed = a["what failed"];
  EXPECT_EQ(count_lines(failed, "failed: upstream timeout"), 86u) << failed;
  EXPECT_EQ(count_lines(failed, "worker 2: bad pointer, crashing"), 1u);
  EXPECT_EQ(count_lines(failed, "ended by signal 11"), 1u);

  // One slice per request, from 200 us up.
  const json slow = json::parse(a["how slow"], nullptr, false);
  ASSERT_TRUE(slow.is_object()) << a["how slow"];
  EXPECT_EQ(slow["requests"], 600);
  EXPECT_GE(slow["p50_us"].get<int>(), 200);
  EXPECT_GE(slow["p99_us"].get<int>(), slow["p50_us"].get<int>());

  EXPECT_EQ(count_lines(a["which process crashed"], " dead "), 1u) << a["which process crashed"];
  const std::string& last = a["what it did last"];
  EXPECT_EQ(count_lines(last, "SRV    "), 3u) << last;
  EXPECT_TRUE(last.ends_with("SRV    F:worker 2: bad pointer, crashing\n")) << last;
  EXPECT_NE(last.find("SRV    T:end req 200299: "), std::string::npos) << last;
}

}  // namespace
