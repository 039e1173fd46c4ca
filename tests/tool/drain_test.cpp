// quavtrac drain: the consumer stream into a rotating file.
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;
namespace hdr = quavtrac::hdr;

// A scratch directory, removed with the test.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/qtr-drain-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

}  // namespace
