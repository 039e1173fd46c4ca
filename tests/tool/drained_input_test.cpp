// Drained files read back as one input: a drain's rotated set by its base
// name (oldest first), several inputs in order, standard input; and what the
// live ring cannot give a window.
#include <filesystem>

#include "harness.hpp"
#include "ring.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

using qtr_test::ScratchDir;

// The sequence numbers of the WRT entries of a Trace Event file, in file order.
std::vector<int> exported_seqs(const ToolRun& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out.substr(0, 300);
  std::vector<int> out;
  if (doc.is_discarded()) return out;
  for (const json& ev : doc["traceEvents"])
    if (ev["ph"] == "i" && ev["name"] == "WRT") out.push_back(seq_of(ev["args"]["text"]));
  return out;
}

std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// A drain that rotates its file every few hundred bytes has kept a writer's
// 400 entries in the live file and its rotated set.
struct RotatedSet {
  ScratchDir dir;
  fs::path base;
  std::size_t rotated = 0;
  explicit RotatedSet(const char* format) {
    create_segment();
    base = dir.path / "trace.log";
    ToolProcess drain({"drain", "-o", base.string(), "--format", format, "--max-size", "2K",
                       "--keep", "1000", "--interval", "20"});
    EXPECT_TRUE(eventually([] { return quavtrac::hdr::EventWaiter::get(pxtr_hdr) == 1; }));
    EXPECT_EQ(qtr_test::wait_child(spawn_writer(400)), 0);
    // Everything written is read once the read mark reaches the end.
    EXPECT_TRUE(eventually([] {
      return quavtrac::hdr::ReadMark::get(pxtr_hdr) == quavtrac::hdr::End::get(pxtr_hdr);
    }));
    EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
    while (fs::exists(base.string() + "." + std::to_string(rotated + 1))) ++rotated;
  }
};

TEST(DrainedInput, ARotatedSetIsReadByItsBaseNameOldestFirst) {
  for (const char* format : {"text", "jsonl"}) {
    SCOPED_TRACE(format);
    RotatedSet set(format);
    ASSERT_GE(set.rotated, 5u);
    const std::string base = set.base.string();
    EXPECT_EQ(exported_seqs(run_tool({"export", "-i", base})), upto(400));

    // Standard input, and several inputs in the order given: the two oldest
    // files, read as named.
    const fs::path joined = set.dir.path / "joined";
    {
      std::ofstream out(joined, std::ios::binary);
      for (std::size_t n = set.rotated; n >= 1; --n)
        out << std::ifstream(base + "." + std::to_string(n), std::ios::binary).rdbuf();
      out << std::ifstream(base, std::ios::binary).rdbuf();
    }
    EXPECT_EQ(exported_seqs(run_with_input({"export", "-i", "-"}, joined)), upto(400));
    const std::string oldest = base + "." + std::to_string(set.rotated);
    const std::string next = base + "." + std::to_string(set.rotated - 1);
    const std::vector<int> first_two =
        exported_seqs(run_tool({"export", "-i", oldest, "-i", next}));
    ASSERT_FALSE(first_two.empty());
    EXPECT_EQ(first_two, upto(static_cast<int>(first_two.size())));
    // A set named with one of its members reads that member once.
    EXPECT_EQ(exported_seqs(run_tool({"export", "-i", oldest, "-i", base})), upto(400));
  }
}

TEST(DrainedInput, HolesAndMissingInputsAreReported) {
  ScratchDir dir;
  const fs::path base = dir.path / "t.log";
  auto line = [](int i) {
    char text[80];
    std::snprintf(text, sizeof text, "0000000005.%06d 0000002A:0000002B WRT    T:n=%d\n", i, i);
    return std::string(text);
  };
  std::ofstream(base.string() + ".3") << line(0);
  std::ofstream(base.string() + ".1") << line(2);
  std::ofstream(base) << line(3);
  std::ofstream(base.string() + ".2.gz") << "compressed";
  const ToolRun r = run_tool({"export", "-i", base.string()});
  EXPECT_EQ(exported_seqs(r), (std::vector<int>{0, 2, 3}));
  EXPECT_NE(r.err.find(base.string() + ".2.gz: compressed"), std::string::npos) << r.err;
  fs::remove(base.string() + ".2.gz");
  const ToolRun hole = run_tool({"export", "-i", base.string()});
  EXPECT_NE(hole.err.find(base.string() + ".2: missing from the rotated set"), std::string::npos)
      << hole.err;

  const ToolRun missing = run_tool({"export", "-i", base.string(), "-i", "/nonexistent/x.log"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot open /nonexistent/x.log"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(run_tool({"export", "-i", "-", "-i", "-"}).code, 2);
}

// Appends an entry with a stamp of the test's choosing to the main buffer.
void add_stamped(const std::string& text, std::int64_t ts_us) {
  ASSERT_EQ(xtr_lock_buf(), 0);
  quavtrac::xtr_add_entry(
      quavtrac::main_ring(pxtr_hdr), text.c_str(), static_cast<std::uint16_t>(text.size()),
      quavtrac::Stamp{::getpid(), xtr_gettid(), ts_us / 1'000'000, ts_us % 1'000'000});
  ASSERT_EQ(xtr_unlock_buf(), 0);
}

TEST(ExportWindow, ALiveRingThatBeginsAfterTheWindowSaysSo) {
  create_segment();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  add_stamped("WRT    T:n=0", now - 2'000'000);  // two seconds ago
  add_stamped("WRT    T:n=1", now - 1'000'000);
  struct Case {
    const char* since;
    bool warned;
  };
  for (const Case c : {Case{"-4s", true}, Case{"-1h", true}, Case{"-1s", false}, Case{"", false}}) {
    SCOPED_TRACE(c.since);
    std::vector<std::string> args{"export"};
    if (*c.since != '\0') args.insert(args.end(), {"-S", c.since});
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("holds entries from") != std::string::npos, c.warned) << r.err;
  }
}

}  // namespace
