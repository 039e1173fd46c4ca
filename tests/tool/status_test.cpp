// quavtrac status and remove, and how every command treats a missing or
// damaged segment.
#include <sys/sem.h>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace hdr = quavtrac::hdr;

// Runs the tool against System V objects that are absent, damaged or healthy, and checks exit
// code, output and what is left in the kernel afterwards. Existence is checked with shmget and
// semget here, so it does not depend on the tool's own report. kAttaching drives both the absent
// and the damaged case; remove joins it only when the segment is absent. Exit codes tell the
// outcomes apart: 3 for no segment, 4 for a damaged one, 1 for a refused removal.
const key_t kShmKey = static_cast<key_t>(XTR_SHM_KEY);
const key_t kEventKey = static_cast<key_t>(XTR_EVENT_SEM_KEY);

// Must stay above kAttaching, which copies it: objects at namespace scope are initialised in the
// order of their definitions. The process id keeps test processes running side by side off each
// other's file.
const std::string kDrainFile = "/tmp/qtr-status-drain-" + std::to_string(::getpid());

// The commands that attach an existing segment and must never create one.
const std::vector<std::vector<std::string>> kAttaching = {{"status"},
                                                          {"status", "--json"},
                                                          {"show"},
                                                          {"criteria"},
                                                          {"criteria", "reset"},
                                                          {"component", "98"},
                                                          {"memcalls", "on"},
                                                          {"throttle", "off"},
                                                          {"export"},
                                                          {"follow", "--no-wait"},
                                                          {"drain", "-o", kDrainFile, "--no-wait"}};

TEST(NoSegment, EveryCommandSaysSoWithExitCode3AndCreatesNothing) {
  std::vector<std::vector<std::string>> commands = kAttaching;
  commands.push_back({"remove"});
  for (const auto& args : commands) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 3) << args.front() << "\n" << r.err;
    EXPECT_NE(r.err.find("no trace"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Size 0 without IPC_CREAT makes these pure lookups: a negative result means the key has no
  // object, and the check cannot create one.
  EXPECT_LT(::shmget(kShmKey, 0, 0), 0);
  EXPECT_LT(::semget(kShmKey, 0, 0), 0);
  EXPECT_LT(::semget(kEventKey, 0, 0), 0);
  ::unlink(kDrainFile.c_str());
}

struct DamageCase {
  const char* name;
  std::size_t size;
  const char* eyecatcher;  // written at offset 0
  // Stored only in a segment of at least XTR_SHM_SIZE bytes, so the 1 of TooSmall is not written.
  std::uint32_t init_complete;
  const char* reported;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, IsRefusedWithExitCode4AndLeftAlone) {
  const DamageCase& c = GetParam();
  // IPC_EXCL fails on a segment left from earlier, so the damage is laid into a new one. The
  // kernel fills it with zeros, which is all that Unfinished consists of.
  const int id = ::shmget(kShmKey, c.size, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0);
  auto* seg = static_cast<char*>(::shmat(id, nullptr, 0));
  // The terminator is not copied, but the zero fill follows. ForeignControls has 10 bytes, so its
  // eleventh is the \x00 at the end of the expected text.
  std::memcpy(seg, c.eyecatcher, std::strlen(c.eyecatcher));
  if (c.size >= XTR_SHM_SIZE) quavtrac::hdr::InitComplete::set(seg, c.init_complete);
  const std::string before(seg, c.size);

  for (const auto& args : kAttaching) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 4) << args.front() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  // status still tells what it can about the segment.
  const ToolRun st = run_tool({"status", "--json"});
  // With exceptions off, bad JSON gives a discarded value, and the next assertion can print the
  // output.
  const json j = json::parse(st.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << st.out;
  EXPECT_EQ(j["segment"]["id"], id);
  // False even for Foreign, whose flag is 1: the flag does not count without the right eyecatcher.
  EXPECT_EQ(j["segment"]["creation_complete"], false);
  EXPECT_FALSE(j.contains("header"));
  EXPECT_TRUE(std::string(seg, c.size) == before) << "the segment was changed";
  ::unlink(kDrainFile.c_str());
}

std::string damage_name(const ::testing::TestParamInfo<DamageCase>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, Damaged,
    ::testing::Values(DamageCase{"TooSmall", 4096, "TRACE BUFFER", 1, "smaller"},
                      DamageCase{"Foreign", XTR_SHM_SIZE, "SOMETHING ELSE", 1, "not a trace"},
                      // Bytes of the segment never reach the terminal raw.
                      DamageCase{"ForeignControls", XTR_SHM_SIZE, "EVIL\x1b[2J\x07\\", 1,
                                 "[EVIL\\x1B[2J\\x07\\x5C\\x00"},
                      DamageCase{"Unfinished", XTR_SHM_SIZE, "", 0, "not completed"},
                      DamageCase{"NotInitComplete", XTR_SHM_SIZE, "TRACE BUFFER", 0,
                                 "not completed"}),
    damage_name);

TEST(Status, ReportsTheHeaderRingsAndCriteria) {
  xtr_hdr* h = create_segment();
  for (int i = 0; i < 4; ++i) xtr_trace("STAT   T:entry %d", i);
  xtr_trace_cb(99, "STAT   D:component entry");
  hdr::Throttle::set(h, 1);
  hdr::TraceMemCalls::set(h, 1);
  xtr_trace("STAT   T:unread");

  const ToolRun r = run_tool({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["segment"]["id"], ::shmget(kShmKey, 0, 0));
  EXPECT_EQ(j["segment"]["size"], XTR_SHM_SIZE);
  EXPECT_EQ(j["segment"]["mode"], "0666");
  EXPECT_EQ(j["segment"]["attached"], 1) << "this process; the tool is not counted";
  EXPECT_EQ(j["segment"]["creation_complete"], true);
  const json& hd = j["header"];
  EXPECT_EQ(hd["begin"], hdr::Begin::get(h));
  EXPECT_EQ(hd["end"], hdr::End::get(h));
  EXPECT_EQ(hd["read_mark"], hdr::ReadMark::get(h));
  // 4 entries before the switches were set plus 1 after. The xtr_trace_cb entry is not among them;
  // it is counted in component99 below.
  EXPECT_EQ(hd["new_entries"], 5);
  EXPECT_EQ(hd["overrun_count"], 0);
  EXPECT_EQ(hd["throttle"], 1);
  EXPECT_EQ(hd["trace_mem_calls"], 1);
  EXPECT_EQ(hd["event_waiter"], 0);
  EXPECT_EQ(hd["notify_requested"], 0);
  EXPECT_EQ(j["semaphores"]["lock"]["id"], hdr::LockSemId::get(h));
  EXPECT_EQ(j["semaphores"]["lock"]["value"], 0);

  const json& main = j["rings"][0];
  EXPECT_EQ(main["ring"], "main");
  EXPECT_EQ(main["entries"], 5);
  EXPECT_EQ(main["bytes"], hdr::End::get(h) - hdr::Begin::get(h));
  EXPECT_EQ(main["unread"], 5);
  EXPECT_EQ(j["rings"][2]["ring"], "component99");
  EXPECT_EQ(j["rings"][2]["entries"], 1);

  const json& crit = j["criteria"];
  ASSERT_EQ(crit["lines"].size(), 10u);
  EXPECT_EQ(crit["lines"][0]["prefix"], "*      ");
  EXPECT_EQ(crit["lines"][0]["flags"], "++  ");
  EXPECT_EQ(crit["lines"][1]["in_use"], false);
  EXPECT_EQ(crit["trace_all"], json({{"T", 1}, {"F", 1}, {"D", 0}, {"L", 0}}));
  EXPECT_EQ(crit["no_criteria"], json({{"T", 0}, {"F", 0}, {"D", 1}, {"L", 1}}));
  EXPECT_EQ(crit["class_list"]["T"], json::array({0}));
  EXPECT_EQ(crit["class_list"]["D"], json::array());

  // The text form names every counter and flag, without decoration in a pipe.
  const ToolRun text = run_tool({"status"});
  ASSERT_EQ(text.code, 0);
  for (const char* name : {"new_entries", "overrun_count", "read_mark", "begin", "end",
                           "notify_requested", "event_waiter", "throttle", "trace_mem_calls",
                           "component98", "component99", "trace_all", "class_list", "drain"})
    EXPECT_NE(text.out.find(name), std::string::npos) << name;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
}

TEST(Remove, RefusesWhileAttachedUnlessToldAndRemovesAllThree) {
  create_segment();  // this process stays attached
  const ToolRun refused = run_tool({"remove"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
  EXPECT_GE(::shmget(kShmKey, 0, 0), 0);
  EXPECT_GE(::semget(kShmKey, 0, 0), 0);

  const ToolRun removed = run_tool({"remove", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  // On Linux a removed segment loses its key at once, even while this process is still attached,
  // so the lookup already fails.
  EXPECT_LT(::shmget(kShmKey, 0, 0), 0);
  EXPECT_LT(::semget(kShmKey, 0, 0), 0);
  EXPECT_LT(::semget(kEventKey, 0, 0), 0);
  EXPECT_EQ(run_tool({"remove"}).code, 3);
}

TEST(Remove, NeedsNoConfirmationWhenNobodyIsAttached) {
  // A writer process creates the segment and exits.
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] { xtr_trace("GONE   T:bye"); })), 0);
  // A System V segment outlives the process that made it; the exit only brought its attach count
  // to 0, which is why no --yes is needed.
  ASSERT_GE(::shmget(kShmKey, 0, 0), 0);
  const ToolRun r = run_tool({"remove"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_lines(r.out, "removed"), 3u) << r.out;
  EXPECT_LT(::shmget(kShmKey, 0, 0), 0);
}

}  // namespace
