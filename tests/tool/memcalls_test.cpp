// quavtrac memcalls report: the heap messages of a drained file (text or JSON
// Lines) or of the live main buffer replayed into live blocks by call site,
// double frees and frees of unknown blocks.
#include <sys/sem.h>

#include "harness.hpp"
#include "pelkmemdebug.h"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;

struct Message {
  int pid;
  int tid;
  std::string text;  // after "HEAPI__F: "
};

// One process (pid 100, threads 100 and 101) and a second one (pid 200),
// with every sequence the report must understand.
const std::vector<Message> kTrace = {
    // malloc A, then a realloc that moves it to B.
    {100, 100, "-> malloc(size:10 bytes, file: a.c line number:1)"},
    {100, 100, "<- malloc at 0x00001000 successful for 10 bytes"},
    {100, 100, "-> realloc(size:20 bytes, file: a.c line number:2)"},
    {100, 100, "-> free(ptr:0x00001000, file: a.c, line number:2)"},
    // Another thread's call falls between the realloc's two halves.
    {100, 101, "-> malloc(size:8 bytes, file: a.c line number:12)"},
    {100, 100, "<- free at 0x00001000 successful"},
    {100, 100, "-> malloc(size:20 bytes, file: a.c line number:2)"},
    {100, 101, "<- malloc at 0x00009000 successful for 8 bytes"},
    {100, 100, "<- malloc at 0x00002000 successful for 20 bytes"},
    {100, 100, "<- realloc at 0x00002000 successful for 20 bytes"},
    // malloc C, then a realloc that fails: C stays live.
    {100, 100, "-> malloc(size:30 bytes, file: a.c line number:3)"},
    {100, 100, "<- malloc at 0x00003000 successful for 30 bytes"},
    {100, 100, "-> realloc(size:100 bytes, file: a.c line number:4)"},
    {100, 100, "-> free(ptr:0x00003000, file: a.c, line number:4)"},
    {100, 100, "<- free at 0x00003000 successful"},
    {100, 100, "-> malloc(size:100 bytes, file: a.c line number:4)"},
    {100, 100, "<- malloc at 0x00000000 successful for 100 bytes"},
    {100, 100, "<- realloc at 0x00000000 successful for 100 bytes"},
    // malloc D, then realloc(D, 0), which frees it.
    {100, 100, "-> malloc(size:5 bytes, file: a.c line number:5)"},
    {100, 100, "<- malloc at 0x00004000 successful for 5 bytes"},
    {100, 100, "-> realloc(size:0 bytes, file: a.c line number:13)"},
    {100, 100, "-> free(ptr:0x00004000, file: a.c, line number:13)"},
    {100, 100, "<- free at 0x00004000 successful"},
    {100, 100, "-> malloc(size:0 bytes, file: a.c line number:13)"},
    {100, 100, "<- malloc at 0x00000000 successful for 0 bytes"},
    {100, 100, "<- realloc at 0x00000000 successful for 0 bytes"},
    // malloc E, freed twice.
    {100, 100, "-> malloc(size:6 bytes, file: a.c line number:6)"},
    {100, 100, "<- malloc at 0x00005000 successful for 6 bytes"},
    {100, 100, "-> free(ptr:0x00005000, file: a.c, line number:7)"},
    {100, 100, "<- free at 0x00005000 successful"},
    {100, 100, "-> free(ptr:0x00005000, file: a.c, line number:8)"},
    {100, 100, "<- free at 0x00005000 successful"},
    // A free of a block the trace never saw.
    {100, 100, "-> free(ptr:0x00006000, file: a.c, line number:9)"},
    {100, 100, "<- free at 0x00006000 successful"},
    // strdup G and calloc H stay live; a failed malloc leaves nothing.
    {100, 100, "-> strdup(size:4 bytes, file: a.c line number:10)"},
    {100, 100, "-> malloc(size:4 bytes, file: a.c line number:10)"},
    {100, 100, "<- malloc at 0x00007000 successful for 4 bytes"},
    {100, 100, "<- strdup"},
    {100, 100, "-> calloc(number:3 bytes, size:5 bytes, file: a.c line number:11)"},
    {100, 100, "<- calloc at 0x00008000 successful for 15 bytes"},
    {100, 100, "-> malloc(size:-1294967296 bytes, file: a.c line number:14)"},
    {100, 100, "<- malloc at 0x00000000 successful for -1294967296 bytes"},
    // Two live blocks whose addresses differ only above the 32 bits shown:
    // each is counted, and a free takes one of them.
    {100, 100, "-> malloc(size:9 bytes, file: a.c line number:20)"},
    {100, 100, "<- malloc at 0x00010000 successful for 9 bytes"},
    {100, 100, "-> malloc(size:3 bytes, file: a.c line number:21)"},
    {100, 100, "<- malloc at 0x00010000 successful for 3 bytes"},
    {100, 100, "-> free(ptr:0x00010000, file: a.c, line number:22)"},
    {100, 100, "<- free at 0x00010000 successful"},
    // The same address in another process is another block.
    {200, 200, "-> malloc(size:7 bytes, file: b.c line number:1)"},
    {200, 200, "<- malloc at 0x00005000 successful for 7 bytes"},
};

std::string hex8(int v) {
  char s[16];
  std::snprintf(s, sizeof s, "%08X", static_cast<unsigned>(v));
  return s;
}

std::string write_file(const std::string& content) {
  char path[] = "/tmp/qtr-memcalls-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

std::string fetched_lines(const std::vector<Message>& trace) {
  std::string s;
  int usec = 0;
  for (const Message& m : trace) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "1798000000.%06d ", ++usec);
    s += stamp + hex8(m.pid) + ":" + hex8(m.tid) + " HEAPI__F: " + m.text + "\n";
  }
  return s + "1798000001.000000 00000064:00000064 OTHER  T: not a heap message\n";
}

std::string json_lines(const std::vector<Message>& trace) {
  std::string s;
  std::int64_t us = 1798000000000000;
  for (const Message& m : trace)
    s += json{{"ts_us", ++us}, {"pid", m.pid}, {"tid", m.tid}, {"text", "HEAPI__F: " + m.text}}
             .dump() +
         "\n";
  return s;
}

json report(const std::vector<std::string>& args) {
  const ToolRun r = run_tool(args);
  EXPECT_EQ(r.code, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// `after_gap`: a gap in the input lies before the free of the unknown block.
void expect_full_report(const json& j, bool after_gap = false) {
  ASSERT_TRUE(j.is_object());
  const json expected_sites = json::parse(R"([
    {"file":"a.c","line":3,"blocks":1,"bytes":30,"blocks_before_gap":0},
    {"file":"a.c","line":2,"blocks":1,"bytes":20,"blocks_before_gap":0},
    {"file":"a.c","line":11,"blocks":1,"bytes":15,"blocks_before_gap":0},
    {"file":"a.c","line":20,"blocks":1,"bytes":9,"blocks_before_gap":0},
    {"file":"a.c","line":12,"blocks":1,"bytes":8,"blocks_before_gap":0},
    {"file":"b.c","line":1,"blocks":1,"bytes":7,"blocks_before_gap":0},
    {"file":"a.c","line":10,"blocks":1,"bytes":4,"blocks_before_gap":0}])");
  EXPECT_EQ(j["live"]["sites"], expected_sites) << j.dump(1);
  EXPECT_EQ(j["live"]["blocks"], 7);
  EXPECT_EQ(j["live"]["bytes"], 93);
  EXPECT_EQ(j["failed_reallocs"], 1);
  EXPECT_EQ(j["double_frees"], json::parse(R"([{"pid":100,"ptr":"0x00005000","file":"a.c","line":8,
                             "first_freed":{"file":"a.c","line":7},"across_gap":false}])"));
  EXPECT_EQ(j["unknown_frees"],
            json::parse(R"([{"pid":100,"ptr":"0x00006000","file":"a.c","line":9,"across_gap":)" +
                        std::string(after_gap ? "true" : "false") + "}]"));
}

TEST(MemcallsReport, ReplaysADrainedFileInEitherFormat) {
  for (const std::string& content : {fetched_lines(kTrace), json_lines(kTrace)}) {
    const std::string path = write_file(content);
    expect_full_report(report({"memcalls", "report", "--input", path, "--json"}));
    ::unlink(path.c_str());
  }
}

TEST(MemcallsReport, TextListsTheSitesAndTheBadFrees) {
  const std::string path = write_file(fetched_lines(kTrace));
  const ToolRun r = run_tool({"memcalls", "report", "-i", path});
  ::unlink(path.c_str());
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* line : {"live at the end: 7 blocks, 93 bytes, from 7 call sites\n",
                           "         1           30  a.c:3\n", "double frees: 1\n",
                           "  pid 100: 0x00005000 freed at a.c:8, first freed at a.c:7\n",
                           "frees of unknown blocks: 1\n", "  pid 100: 0x00006000 freed at a.c:9\n",
                           "failed reallocs (old block kept): 1\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
}

TEST(MemcallsReport, PidSelectsOneProcess) {
  const std::string path = write_file(fetched_lines(kTrace));
  const json j = report({"memcalls", "report", "-i", path, "--json", "--pid", "200"});
  ::unlink(path.c_str());
  EXPECT_EQ(j["live"]["sites"],
            json::parse(R"([{"file":"b.c","line":1,"blocks":1,"bytes":7,"blocks_before_gap":0}])"));
  EXPECT_TRUE(j["double_frees"].empty());
}

// Forged entries in a drained file: a file name of 45,000 characters is
// read like any other, a size past 64 bits is a malformed message that is
// counted and skipped; neither ends the report, whose results stay exact.
TEST(MemcallsReport, ForgedEntriesNeitherCrashNorAbortTheReport) {
  struct Case {
    std::string forged;
    int code;  // 5: the report says its input is incomplete
    int malformed;
  };
  const Case cases[] = {
      {"-> malloc(size:1 bytes, file: " + std::string(45000, 'f') + " line number:1)", 0, 0},
      {"-> malloc(size:99999999999999999999999 bytes, file: a.c line number:1)", 5, 1},
      {"<- malloc at 0x00001000 successful for -99999999999 bytes", 5, 1},
      {"-> free(ptr:0x000000000000000001, file: a.c, line number:1)", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forged.substr(0, 60));
    std::vector<Message> trace = kTrace;
    trace.insert(trace.begin() + 5, Message{300, 300, c.forged});
    for (const std::string& content : {fetched_lines(trace), json_lines(trace)}) {
      const std::string path = write_file(content);
      const ToolRun r = run_tool({"memcalls", "report", "-i", path, "--json"});
      ::unlink(path.c_str());
      ASSERT_EQ(r.code, c.code) << r.err;
      const json j = json::parse(r.out, nullptr, false);
      expect_full_report(j, c.malformed != 0);
      EXPECT_EQ(j["input"]["malformed_messages"], c.malformed);
      EXPECT_EQ(j["complete"], c.code == 0);
    }
  }
}

// Sizes are whole 64-bit values: a failed realloc of 2^40 bytes keeps its
// block (cut to 32 bits it was "size:0", the C library's release, and the
// block's later free a false double free), and a leak of 4 GiB is 4 GiB.
TEST(MemcallsReport, SizesAreReadAsWholeSixtyFourBitValues) {
  const std::vector<Message> trace = {
      {100, 100, "-> malloc(size:8 bytes, file: w.c line number:1)"},
      {100, 100, "<- malloc at 0x00001000 successful for 8 bytes"},
      {100, 100, "-> realloc(size:1099511627776 bytes, file: w.c line number:2)"},
      {100, 100, "-> free(ptr:0x00001000, file: w.c, line number:2)"},
      {100, 100, "<- free at 0x00001000 successful"},
      {100, 100, "-> malloc(size:1099511627776 bytes, file: w.c line number:2)"},
      {100, 100, "<- malloc at 0x00000000 successful for 1099511627776 bytes"},
      {100, 100, "<- realloc at 0x00000000 successful for 1099511627776 bytes"},
      {100, 100, "-> free(ptr:0x00001000, file: w.c, line number:3)"},
      {100, 100, "<- free at 0x00001000 successful"},
      {100, 100, "-> malloc(size:4294967296 bytes, file: w.c line number:4)"},
      {100, 100, "<- malloc at 0x7F0000002000 successful for 4294967296 bytes"},
  };
  const std::string path = write_file(json_lines(trace));
  const json j = report({"memcalls", "report", "-i", path, "--json"});
  ::unlink(path.c_str());
  EXPECT_EQ(j["failed_reallocs"], 1);
  EXPECT_TRUE(j["double_frees"].empty()) << j.dump(1);
  EXPECT_EQ(
      j["live"]["sites"],
      json::parse(
          R"([{"file":"w.c","line":4,"blocks":1,"bytes":4294967296,"blocks_before_gap":0}])"));
}

TEST(MemcallsReport, OneBlockIsABlock) {
  const std::vector<Message> trace = {
      {100, 100, "-> malloc(size:1 bytes, file: one.c line number:1)"},
      {100, 100, "<- malloc at 0x00001000 successful for 1 bytes"},
  };
  const std::string path = write_file(fetched_lines(trace));
  const ToolRun r = run_tool({"memcalls", "report", "-i", path});
  ::unlink(path.c_str());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "live at the end: 1 block, 1 byte, from 1 call site\n");
}

// A drain that lost entries: block A is freed, then reused by a malloc the
// loss hid, then freed again.  The replay sees a double free that never
// happened; the report must say first that its input is incomplete, where,
// and end with 5.
TEST(MemcallsReport, SaysItsInputIsIncompleteAndWhere) {
  const std::vector<Message> before = {
      {100, 100, "-> malloc(size:8 bytes, file: g.c line number:1)"},
      {100, 100, "<- malloc at 0x00001000 successful for 8 bytes"},
      {100, 100, "-> free(ptr:0x00001000, file: g.c, line number:2)"},
      {100, 100, "<- free at 0x00001000 successful"},
  };
  const std::vector<Message> after = {
      {100, 100, "-> free(ptr:0x00001000, file: g.c, line number:4)"},
      {100, 100, "<- free at 0x00001000 successful"},
  };
  struct Form {
    std::string loss;  // the loss report as the drain writes it
    bool at_least;
  };
  const Form forms[] = {
      {"12 entries lost\n", false},
      {"1 or more entries lost\n", true},
      {R"({"time":"2027-01-01T00:00:00.000000Z","ts_us":1798000000500000,"lost":12,)"
       R"("lost_at_least":false,"text":"12 entries lost","ring":"main"})"
       "\n",
       false},
      {R"({"time":"2027-01-01T00:00:00.000000Z","ts_us":1798000000500000,"lost":1,)"
       R"("lost_at_least":true,"text":"1 or more entries lost","ring":"main"})"
       "\n",
       true},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.loss);
    const bool jsonl = f.loss[0] == '{';
    const std::string content = jsonl ? json_lines(before) + f.loss + json_lines(after)
                                      : fetched_lines(before) + f.loss + fetched_lines(after);
    const std::string path = write_file(content);
    const std::string lost = f.at_least ? "1 or more entries lost" : "12 entries lost";
    const std::string head = content.substr(0, content.find(f.loss));
    const std::string at =
        path + ":" + std::to_string(std::count(head.begin(), head.end(), '\n') + 1);
    const ToolRun text = run_tool({"memcalls", "report", "-i", path});
    EXPECT_EQ(text.code, 5) << text.err;
    EXPECT_EQ(
        text.out.substr(0, text.out.find("\n  ") + 1),
        "INCOMPLETE INPUT: " + lost + " (1 loss report); the blocks and frees below may be false\n")
        << text.out;
    EXPECT_NE(text.out.find("\n  " + at + ": " + lost + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("the input is incomplete"), std::string::npos) << text.err;
    // The double free spans the gap, which may explain it.
    EXPECT_NE(text.out.find("\ndouble frees: 1 (1 across a gap in the input: may be false)\n"
                            "  pid 100: 0x00001000 freed at g.c:4, first freed at g.c:2 (across a "
                            "gap)\n"),
              std::string::npos)
        << text.out;

    const ToolRun js = run_tool({"memcalls", "report", "-i", path, "--json"});
    ::unlink(path.c_str());
    EXPECT_EQ(js.code, 5) << js.err;
    const json j = json::parse(js.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << js.out;
    EXPECT_EQ(nlohmann::ordered_json::parse(js.out).begin().key(), "complete");
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["input"]["lost"], f.at_least ? 1 : 12);
    EXPECT_EQ(j["input"]["lost_at_least"], f.at_least);
    EXPECT_EQ(j["input"]["gaps"], json::array({{{"where", at}, {"what", lost}}}));
    ASSERT_EQ(j["double_frees"].size(), 1U);
    EXPECT_EQ(j["double_frees"][0]["across_gap"], true);
  }
}

// Gaps no loss report announces: a call whose messages stop short in the
// middle of a thread's calls (a drain restarted before it counted its
// losses, files put together by hand), and a line that is no entry.
TEST(MemcallsReport, FindsGapsThatNoLossReportAnnounces) {
  const std::vector<Message> trace = {
      {100, 100, "-> malloc(size:8 bytes, file: g.c line number:1)"},
      {100, 100, "<- malloc at 0x00001000 successful for 8 bytes"},
      {100, 100, "-> free(ptr:0x00001000, file: g.c, line number:2)"},
      // "<- free" and a whole malloc lost here
      {100, 100, "<- malloc at 0x00002000 successful for 8 bytes"},
      {100, 100, "-> malloc(size:8 bytes, file: g.c line number:3)"},
      {100, 100, "<- malloc at 0x00003000 successful for 8 bytes"},
  };
  std::string content = fetched_lines(trace);
  content.insert(content.find('\n') + 1, "this is not an entry\n");
  const std::string path = write_file(content);
  const ToolRun r = run_tool({"memcalls", "report", "-i", path, "--json"});
  ::unlink(path.c_str());
  EXPECT_EQ(r.code, 5) << r.err;
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["input"]["broken_calls"], 1);
  EXPECT_EQ(j["input"]["unreadable_lines"], 1);
  const json gaps = {
      {{"where", path + ":2"}, {"what", "a line that is neither an entry nor a loss report"}},
      {{"where", path + ":5"}, {"what", "a heap call lost messages (pid 100, thread 100)"}}};
  EXPECT_EQ(j["input"]["gaps"], gaps);
  EXPECT_EQ(j["live"]["blocks"], 2);  // the free took block 1; blocks 2 and 3 live
}

// A drain's rotated set, written as the drain rotates: kTrace cut in three,
// inside the first realloc (between its two holds) and inside the double
// free, into DIR/heap.jsonl.2, .1 and heap.jsonl.
struct RotatedSet {
  std::string dir;
  std::string base;
  RotatedSet() {
    char tmpl[] = "/tmp/qtr-memcalls-set-XXXXXX";
    dir = ::mkdtemp(tmpl);
    base = dir + "/heap.jsonl";
    const std::vector<Message> a(kTrace.begin(), kTrace.begin() + 5);
    const std::vector<Message> b(kTrace.begin() + 5, kTrace.begin() + 30);
    const std::vector<Message> c(kTrace.begin() + 30, kTrace.end());
    put(".2", json_lines(a));
    put(".1", json_lines(b));
    put("", json_lines(c));
  }
  ~RotatedSet() {
    for (const char* s : {".3", ".2", ".1", ".2.gz", ""}) ::unlink((base + s).c_str());
    ::rmdir(dir.c_str());
  }
  void put(const std::string& suffix, const std::string& content) const {
    std::ofstream(base + suffix) << content;
  }
};

TEST(MemcallsReport, ReadsARotatedSetByItsBaseNameOldestFirst) {
  const RotatedSet set;
  // By the base name, and with a member named again (read once, at its first place).
  expect_full_report(report({"memcalls", "report", "-i", set.base, "--json"}));
  expect_full_report(
      report({"memcalls", "report", "-i", set.base, "-i", set.base + ".1", "--json"}));
  // Each file named, in order.
  expect_full_report(report({"memcalls", "report", "-i", set.base + ".2", "-i", set.base + ".1",
                             "-i", set.base, "--json"}));
}

TEST(MemcallsReport, ReadsStandardInput) {
  const std::string path = write_file(json_lines(kTrace));
  const int saved = ::dup(STDIN_FILENO);
  const int in = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ::dup2(in, STDIN_FILENO);
  ::close(in);
  const ToolRun r = run_tool({"memcalls", "report", "-i", "-", "--json"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::unlink(path.c_str());
  ASSERT_EQ(r.code, 0) << r.err;
  expect_full_report(json::parse(r.out, nullptr, false));
}

// A member missing from the middle of a set, or compressed, is a gap.
TEST(MemcallsReport, AHoleInARotatedSetIsAGap) {
  for (const char* moved_to : {".3", ".2.gz"}) {
    SCOPED_TRACE(moved_to);
    const RotatedSet set;
    // .3 and .1 there, .2 gone; or .2 compressed.
    ASSERT_EQ(::rename((set.base + ".2").c_str(), (set.base + moved_to).c_str()), 0);
    const ToolRun r = run_tool({"memcalls", "report", "-i", set.base, "--json"});
    EXPECT_EQ(r.code, 5) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["input"]["missing_files"], 1);
    ASSERT_EQ(j["input"]["gaps"].size(), 1U) << j.dump(1);
    EXPECT_EQ(j["input"]["gaps"][0]["where"],
              set.base + (std::string(moved_to) == ".3" ? ".2" : ".2.gz"));
    // The frees of unknown blocks lie after the hole, which may hold their mallocs.
    ASSERT_FALSE(j["unknown_frees"].empty());
    for (const json& f : j["unknown_frees"]) EXPECT_EQ(f["across_gap"], true) << f;
  }
}

// A reader that goes away before the report is written (memcalls report |
// head -1) ends it quietly with 0, as every command ends.
TEST(MemcallsReport, AReaderThatGoesAwayEndsTheReportQuietly) {
  std::vector<Message> trace;
  for (int i = 0; i < 5000; ++i) {  // 5,000 sites: far more than a pipe holds
    trace.push_back(
        {100, 100, "-> malloc(size:8 bytes, file: many.c line number:" + std::to_string(i) + ")"});
    trace.push_back(
        {100, 100, "<- malloc at 0x" + hex8(0x1000 + 16 * i) + " successful for 8 bytes"});
  }
  const std::string path = write_file(fetched_lines(trace));
  ToolProcess report({"memcalls", "report", "-i", path});
  report.close_output();
  EXPECT_EQ(report.stop(0), 0) << report.err();
  EXPECT_EQ(report.err(), "");
  ::unlink(path.c_str());
}

// A real drain and a real program: kPairs mallocs and frees, then three
// 32-byte blocks left live.  A drain stopped while the program writes far
// more than the main buffer holds loses entries and says so in its file; the
// report over that file must say its input is incomplete and end with 5.
// The same program drained with --throttle loses nothing, and the report is
// exact and complete.
constexpr int kPairs = 1000;

pid_t spawn_heap_program() {
  return qtr_test::spawn([] {
    for (int i = 0; i < kPairs; ++i)
      pelkmemdebug_free(pelkmemdebug_malloc(16, "e2e.c", 1), "e2e.c", 2);
    void* kept[3];
    for (void*& p : kept) p = pelkmemdebug_malloc(32, "e2e.c", 3);
    xtr_trace("E2EDONET: done");
    for (void* p : kept) std::free(p);  // untraced: the trace keeps them live
  });
}

// The program drained (with --throttle, or by a drain stopped while it
// runs) into a file; returns the report's run and the losses the file counts.
ToolRun drain_and_report(bool throttle, std::uint64_t& lost) {
  xtr_hdr* h = create_segment();
  EXPECT_EQ(run_tool({"memcalls", "on"}).code, 0);
  const std::string path = write_file("");
  std::vector<std::string> args{"drain", "-o", path, "--format", "jsonl", "--interval", "50"};
  if (throttle) args.push_back("--throttle");
  ToolProcess drain(args);
  EXPECT_TRUE(eventually([&] {
    return quavtrac::hdr::EventWaiter::get(h) == 1 &&
           (!throttle || quavtrac::hdr::Throttle::get(h) != 0);
  }));
  if (!throttle) stop_outside_lock(drain.pid(), quavtrac::hdr::LockSemId::get(h));
  EXPECT_EQ(qtr_test::wait_child(spawn_heap_program()), 0);
  if (!throttle) ::kill(drain.pid(), SIGCONT);
  EXPECT_TRUE(eventually([&] { return count_lines(qtr_test::read_file(path), "E2EDONET") == 1; }));
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
  lost = 0;
  for (const json& j : tooltest::json_lines(qtr_test::read_file(path)))
    if (j.contains("lost")) lost += j["lost"].get<std::uint64_t>();
  ToolRun r = run_tool({"memcalls", "report", "-i", path, "--json"});
  ::unlink(path.c_str());
  return r;
}

TEST(MemcallsReport, ADrainThatLostEntriesMakesTheReportIncomplete) {
  std::uint64_t lost = 0;
  const ToolRun r = drain_and_report(false, lost);
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out << r.err;
  ASSERT_GT(lost, 0U);
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["input"]["lost"], lost);
  EXPECT_GE(j["input"]["loss_reports"], 1);
}

TEST(MemcallsReport, ADrainWithThrottleLosesNothingAndTheReportIsExact) {
  std::uint64_t lost = 0;
  const ToolRun r = drain_and_report(true, lost);
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out << r.err;
  ASSERT_EQ(lost, 0U) << "a drain with --throttle lost entries";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(
      j["live"]["sites"],
      json::parse(R"([{"file":"e2e.c","line":3,"blocks":3,"bytes":96,"blocks_before_gap":0}])"));
  EXPECT_TRUE(j["double_frees"].empty());
  EXPECT_TRUE(j["unknown_frees"].empty());
  EXPECT_EQ(j["allocations"], kPairs + 3);
}

// The live main buffer: a process traces one thread's part of the trace.
TEST(MemcallsReport, ReadsTheLiveMainBuffer) {
  QTR_EXPECT_CHILD_OK([] {
    xtr_trace("MEMTESTT: arming");
    for (const Message& m : kTrace)
      if (m.pid == 100 && m.tid == 100) xtr_trace("HEAPI__F: %s", m.text.c_str());
  });
  const json j = report({"memcalls", "report", "--json"});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["live"]["blocks"], 5) << j.dump(1);  // the realloc's B, C, G, H and one at 0x10000
  EXPECT_EQ(j["live"]["bytes"], 78);
  EXPECT_EQ(j["failed_reallocs"], 1);
  EXPECT_EQ(j["double_frees"].size(), 1U);
  EXPECT_EQ(j["unknown_frees"].size(), 1U);
}

}  // namespace
