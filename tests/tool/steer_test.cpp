// Steering through the tool: criteria lines, the heap-call switch, the writer
// throttle; argument checking; help on every command.
#include <regex>
#include <set>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace hdr = quavtrac::hdr;

// The texts of the main buffer, as show reports them.
std::set<std::string> main_texts() {
  // A failed run is recorded with EXPECT, since ASSERT can't be used in a function that returns a
  // value. The output is then parsed all the same.
  const ToolRun r = run_tool({"show", "--format", "jsonl"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> texts;
  // The set drops order and repeats, so callers can test which texts are present but not how often
  // one was recorded.
  for (const json& j : json_lines(r.out)) texts.insert(j["text"].get<std::string>());
  return texts;
}

// ASSERT returns from this helper alone: after a failed command the calling test still goes on to
// its next line.
void tool_ok(const std::vector<std::string>& args) {
  const ToolRun r = run_tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
}

// xtr_trace's format is the text itself here, so it must be a literal head.
#define TRACE_CHILD(lit) ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] { xtr_trace(lit); })), 0)

TEST(Criteria, LinesSetThroughTheToolDecideWhatIsSelected) {
  xtr_hdr* h = create_segment();
  tool_ok({"criteria", "set", "0", "abc", "+D"});  // stored as "ABC", D only
  // The length is given, so exactly seven bytes are compared and no terminator is needed: "abc"
  // must have become upper case and been padded with four blanks.
  EXPECT_EQ(std::string(h->criteria[0].prefix, 7), "ABC    ");
  EXPECT_EQ(hdr::trace_all(h, 0), 0);  // T no longer selected by default
  // Each child is waited for, so its trace call is over before show reads the buffer.
  TRACE_CHILD("ABC    D:one");
  TRACE_CHILD("XYZ    D:two");
  TRACE_CHILD("ABC    T:three");
  // Equality also proves the absences: "two" has the class but not the prefix, "three" the prefix
  // but not the class.
  EXPECT_EQ(main_texts(), (std::set<std::string>{"ABC    D:one"}));

  // A later line adds every T; the first matching line decides.
  tool_ok({"criteria", "add", "*", "+T", "-F"});
  // XYZ does not match the ABC line, so the "*" line decides: T gets in, F stays out.
  TRACE_CHILD("XYZ    T:four");
  TRACE_CHILD("XYZ    F:five");
  EXPECT_EQ(main_texts(), (std::set<std::string>{"ABC    D:one", "XYZ    T:four"}));

  // With the ABC line gone, an ABC entry falls to the "*" line, which does not select D.
  tool_ok({"criteria", "clear", "0"});
  TRACE_CHILD("ABC    D:six");
  EXPECT_EQ(main_texts().count("ABC    D:six"), 0u);

  tool_ok({"criteria", "reset"});
  EXPECT_EQ(hdr::trace_all(h, 0), 1);
  EXPECT_EQ(hdr::trace_all(h, 1), 1);
  TRACE_CHILD("ABC    F:seven");
  TRACE_CHILD("ABC    D:eight");
  // Entries recorded before the reset are still in the buffer, so single texts are looked up here
  // instead of comparing the whole set.
  const std::set<std::string> after = main_texts();
  EXPECT_EQ(after.count("ABC    F:seven"), 1u);
  EXPECT_EQ(after.count("ABC    D:eight"), 0u);
}

TEST(Criteria, PidSelectsOneProcess) {
  create_segment();
  // Class D is not selected by default, so a D entry gets in through this line or not at all.
  tool_ok({"criteria", "set", "1", "*", "+D", "--pid", std::to_string(::getpid())});
  // Traced directly and not through TRACE_CHILD, because a child would have another pid than the
  // one just set.
  xtr_trace("MINE   D:from the test process");
  TRACE_CHILD("THEIRS D:from a child");
  const std::set<std::string> texts = main_texts();
  EXPECT_EQ(texts.count("MINE   D:from the test process"), 1u);
  EXPECT_EQ(texts.count("THEIRS D:from a child"), 0u);
  const ToolRun shown = run_tool({"criteria"});
  EXPECT_NE(shown.out.find(std::to_string(::getpid())), std::string::npos) << shown.out;
}

// Bad arguments: exit 2, a message on standard error, nothing on standard
// output, and not one byte of the header or the criteria changed.
TEST(Arguments, BadOnesChangeNothing) {
  xtr_hdr* h = create_segment();
  // Traced before the snapshot below, so whatever this call changes is already part of the
  // baseline.
  xtr_trace("KEEP   T:an entry to keep");
  // Some cases sit just past a limit: "ABCDEFGH" has eight characters where a prefix holds seven.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"criteria", "set", "10", "ABC", "+T"},
      {"criteria", "set", "-1", "ABC", "+T"},
      {"criteria", "set", "1", "ABCDEFGH", "+T"},
      {"criteria", "set", "1", "AB C", "+T"},
      {"criteria", "set", "1", "ABC"},
      {"criteria", "set", "1", "ABC", "+X"},
      {"criteria", "set", "1", "ABC", "T"},
      {"criteria", "set", "1", "ABC", "+T", "-T"},
      {"criteria", "set", "1", "ABC", "+T", "--pid", "-5"},
      {"criteria", "set", "1", "ABC", "+T", "--pid", "x"},
      {"criteria", "set", "1", "ABC", "+T", "--bogus"},
      {"criteria", "add", "ABC"},
      {"criteria", "clear", "12"},
      {"criteria", "clear"},
      {"memcalls", "maybe"},
      {"throttle", "1"},
      {"component", "97"},
      {"component"},
      {"show", "--class", "X"},
      {"show", "--class", "T,,F"},
      {"show", "--ring", "100"},
      {"show", "--pid", "0"},
      {"show", "--priority", "T=loud"},
      {"drain"},
      {"drain", "-o", "/tmp/qtr-never", "--max-size", "12Q"},
      {"follow", "--interval", "0"},
      {"follow", "--from", "middle"},
      {"export", "--format", "svg"},
      {"remove", "--force"},
  };
  // One snapshot serves the whole loop. If a case changes the header, the later ones fail too, so
  // the first failure reported names the culprit.
  const std::string before = header_bytes(h, XTR_SHM_SIZE);
  for (const auto& args : cases) {
    std::string shown;
    // Brackets keep argument borders visible: the case with a blank in its prefix shows as
    // [criteria][set][1][AB C][+T].
    for (const auto& a : args) shown += "[" + a + "]";
    const ToolRun r = run_tool(args);
    // Exit 2 is kept for bad arguments; a command that is well formed but cannot do its work, such
    // as a drain refused the lease, ends with 1.
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    // The option is named once, not by the parser and again by its check.
    EXPECT_FALSE(std::regex_search(r.err, std::regex("(--[a-z-]+): \\1:"))) << shown << "\n"
                                                                            << r.err;
    EXPECT_TRUE(r.out.empty()) << shown << "\n" << r.out;
    // Compared inside EXPECT_TRUE so that a failure prints the arguments and not the raw header
    // bytes.
    EXPECT_TRUE(header_bytes(h, XTR_SHM_SIZE) == before) << shown;
  }
  // The drain with the bad --max-size must be turned down before it opens its output file.
  EXPECT_FALSE(std::ifstream("/tmp/qtr-never").good());
}

TEST(Arguments, HelpOnEveryCommand) {
  create_segment();
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"status"},
                                                          {"show"},
                                                          {"follow"},
                                                          {"drain"},
                                                          {"export"},
                                                          {"criteria"},
                                                          {"criteria", "set"},
                                                          {"criteria", "add"},
                                                          {"criteria", "clear"},
                                                          {"criteria", "reset"},
                                                          {"memcalls"},
                                                          {"throttle"},
                                                          {"component"},
                                                          {"remove"}};
  // Copied, not referenced, because --help is appended. That also makes front() valid for the
  // empty command.
  for (auto args : commands) {
    // Help must win over missing arguments: "criteria clear" alone exits with 2, with --help it
    // exits with 0.
    args.push_back("--help");
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 0) << args.front();
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << args.front() << "\n" << r.out;
  }
}

// Pairs a switch command with a reader of its header field. The reader is a plain function
// pointer, so a lambda given here cannot capture.
struct SwitchCase {
  const char* command;
  bool (*read)(const xtr_hdr*);
};

TEST(Switches, MemcallsAndThrottleTurnOnAndOff) {
  xtr_hdr* h = create_segment();
  const SwitchCase cases[] = {
      {"memcalls", [](const xtr_hdr* x) { return hdr::TraceMemCalls::get(x) != 0; }},
      {"throttle", [](const xtr_hdr* x) { return hdr::Throttle::get(x) != 0; }},
  };
  for (const SwitchCase& c : cases) {
    // Going off and on again forces real changes in both directions, whatever state the segment
    // started in.
    for (const char* state : {"on", "off", "on"}) {
      const ToolRun set = run_tool({c.command, state});
      ASSERT_EQ(set.code, 0) << set.err;
      // Read straight from the segment, so the check does not depend on what the tool reports
      // about itself.
      EXPECT_EQ(c.read(h), std::string(state) == "on") << c.command << " " << state;
      // Without an argument the command reports the state and leaves it alone; the whole output
      // must be, for example, "memcalls on" and a newline.
      const ToolRun shown = run_tool({c.command});
      EXPECT_EQ(shown.out, std::string(c.command) + " " + state + "\n");
    }
  }
}

}  // namespace
