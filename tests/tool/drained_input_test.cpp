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

using qtr_test::read_file;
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

// ---- the rewrite after a truncation -------------------------------------------------

// Lines in a drain's formats, byte for byte: an entry of thread 42:43
// stamped at microsecond `us` of a fixed second, a loss report, and the
// note the drain writes before what it writes again.
struct Format {
  const char* name;
  std::string (*entry)(int us, const std::string& text);
  std::string (*lost)(int n);
  std::string (*note)(std::size_t bytes);
};

std::string text_entry(int us, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "1798000000.%06d 0000002A:0000002B ", us);
  return head + text + "\n";
}
std::string text_lost(int n) { return std::to_string(n) + " entries lost\n"; }
std::string text_note(std::size_t bytes) {
  return "the file was truncated by another program: the last " + std::to_string(bytes) +
         " bytes written are written again\n";
}
std::string json_entry(int us, const std::string& text) {
  nlohmann::ordered_json j;
  j["time"] = "2026-12-22T08:53:20." + std::to_string(100000 + us).substr(1) + "+00:00";
  j["ts_us"] = std::int64_t{1798000000} * 1'000'000 + us;
  j["pid"] = 42;
  j["tid"] = 43;
  j["process"] = nullptr;
  j["host"] = "h";
  j["component"] = text.substr(0, 7);
  j["class"] = text.substr(7, 1);
  j["text"] = text;
  j["ring"] = "main";
  return j.dump() + "\n";
}
std::string json_lost(int n) {
  nlohmann::ordered_json j;
  j["time"] = "2026-12-22T08:53:21.000000+00:00";
  j["ts_us"] = std::int64_t{1798000001} * 1'000'000;
  j["lost"] = n;
  j["lost_at_least"] = false;
  j["text"] = std::to_string(n) + " entries lost";
  j["ring"] = "main";
  return j.dump() + "\n";
}
std::string json_note(std::size_t bytes) {
  nlohmann::ordered_json j;
  j["time"] = "2026-12-22T08:53:22.000000+00:00";
  j["ts_us"] = std::int64_t{1798000002} * 1'000'000;
  j["note"] = text_note(bytes).substr(0, text_note(bytes).size() - 1);
  return j.dump() + "\n";
}
const Format kFormats[] = {{"text", text_entry, text_lost, text_note},
                           {"jsonl", json_entry, json_lost, json_note}};

// The sequence numbers of the WRT entries and the counts of the loss
// events, in file order.
struct Exported {
  std::vector<int> seqs;
  std::vector<std::uint64_t> losses;
};
Exported export_of(const std::vector<std::string>& inputs) {
  std::vector<std::string> args{"export"};
  for (const std::string& i : inputs) args.insert(args.end(), {"-i", i});
  const ToolRun r = run_tool(args);
  Exported out;
  EXPECT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out.substr(0, 300);
  if (doc.is_discarded()) return out;
  for (const json& ev : doc["traceEvents"]) {
    if (ev["ph"] == "i" && ev["name"] == "WRT") out.seqs.push_back(seq_of(ev["args"]["text"]));
    if (ev["name"] == "entries lost") out.losses.push_back(ev["args"]["count"]);
  }
  return out;
}

// Files of a rotated set as a drain and logrotate's copytruncate leave
// them: the copy, then the truncated file with the note and what the drain
// wrote again.  Each case names what the reader must see once, and what it
// must keep although it looks like a repeat.
TEST(DrainedInput, WhatADrainWritesAgainAfterATruncationIsReadOnce) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto e = [&](int seq) { return f.entry(seq, "WRT    T:n=" + std::to_string(seq)); };
    auto lines = [&](int from, int to) {
      std::string s;
      for (int i = from; i <= to; ++i) s += e(i);
      return s;
    };
    struct Case {
      const char* what;
      std::vector<std::string> files;  // oldest first; "" leaves that member out
      std::vector<int> seqs;
      std::vector<std::uint64_t> losses;
    };
    const std::string tail = e(8) + f.lost(35485) + e(9);
    const std::string window = e(10);
    const std::string x = e(5);  // one entry, and a genuine twin of it
    const std::vector<Case> cases = {
        {"the copy's tail, a loss report among it, and a line the copy missed",
         {lines(0, 7) + tail, f.note(tail.size() + window.size()) + tail + window + e(11)},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {35485}},
        {"a rewrite of many reads' length",
         {lines(0, 2999), f.note(lines(1000, 3000).size()) + lines(1000, 3001)},
         upto(3002),
         {}},
        {"a rewrite whose first bytes the copy does not end with: nothing skipped",
         {lines(0, 4), f.note(e(6).size() + e(7).size()) + e(6) + e(7) + e(8)},
         {0, 1, 2, 3, 4, 6, 7, 8},
         {}},
        {"two identical entries, one of them in the copy: the other one is kept",
         {lines(0, 4) + x, f.note(2 * x.size()) + x + x + e(6)},
         {0, 1, 2, 3, 4, 5, 5, 6},
         {}},
        {"the note's count bounds the repeat",
         {lines(0, 4) + x + x, f.note(x.size()) + x + x + e(6)},
         {0, 1, 2, 3, 4, 5, 5, 5, 6},
         {}},
        {"a copy that ends in the middle of a line",
         {lines(0, 4) + e(5).substr(0, 20),
          f.note(e(3).size() + e(4).size() + e(5).size()) + lines(3, 6)},
         {0, 1, 2, 3, 4, 5, 6},
         {}},
        {"a file cut short in place: the note inside it",
         {lines(0, 5) + f.note(3 * e(0).size()) + lines(3, 6)},
         {0, 1, 2, 3, 4, 5, 6},
         {}},
        {"a hole of the set before the note: nothing is known to be repeated",
         {lines(0, 4), "", f.note(e(3).size() + e(4).size()) + lines(3, 5)},
         {0, 1, 2, 3, 4, 3, 4, 5},
         {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      const std::string base = (dir.path / "trace.log").string();
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        const std::size_t n = c.files.size() - 1 - i;
        if (i + 1 < c.files.size() && c.files[i].empty()) continue;  // a hole
        std::ofstream(n == 0 ? base : base + "." + std::to_string(n), std::ios::binary)
            << c.files[i];
      }
      const Exported got = export_of({base});
      EXPECT_EQ(got.seqs, c.seqs);
      EXPECT_EQ(got.losses, c.losses);
      // The same bytes as one stream on standard input, where joining the
      // files makes the same lines.
      bool joinable = true;
      for (const std::string& file : c.files) joinable = joinable && file.ends_with('\n');
      if (joinable) {
        const fs::path joined = dir.path / "joined";
        {
          std::ofstream out(joined, std::ios::binary);
          for (const std::string& file : c.files) out << file;
        }
        EXPECT_EQ(exported_seqs(run_with_input({"export", "-i", "-"}, joined)), c.seqs);
      }
    }
  }
}

// A real drain whose file logrotate rotates with copytruncate: the drain
// writes its last seconds again, a loss report and a block's malloc and free
// among them.  Export and the heap report read each once: one loss, no
// double free, no block live.
TEST(DrainedInput, ACopytruncateRotationIsReadOnceByExportAndTheHeapReport) {
  if (::system("command -v logrotate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "logrotate is not installed";
  xtr_hdr* h = create_segment();
  for (const char* format : {"text", "jsonl"}) {
    SCOPED_TRACE(format);
    ScratchDir dir;
    const fs::path file = dir.path / "trace.log";
    // Evicted before the drain starts: its first batch begins with a loss.
    for (int i = 0; i < 3000; ++i) xtr_trace("OLD    T:n=%d", i);
    ToolProcess drain({"drain", "-o", file.string(), "--format", format, "--interval", "50"});
    ASSERT_TRUE(eventually([&] { return quavtrac::hdr::EventWaiter::get(h) == 1; }));
    xtr_trace("HEAPI__F: -> malloc(size:10 bytes, file: a.c line number:1)");
    xtr_trace("HEAPI__F: <- malloc at 0x00001000 successful for 10 bytes");
    xtr_trace("HEAPI__F: -> free(ptr:0x00001000, file: a.c, line number:2)");
    xtr_trace("HEAPI__F: <- free at 0x00001000 successful");
    ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "<- free at") == 1; }));
    std::ofstream(dir.path / "rotate.conf")
        << file.string() << " {\n  copytruncate\n  rotate 3\n  missingok\n}\n";
    const std::string cmd = "logrotate -f -s " + (dir.path / "state").string() + " " +
                            (dir.path / "rotate.conf").string();
    ASSERT_EQ(::system(cmd.c_str()), 0);
    xtr_trace("AFTER  T:n=%d", 1);
    ASSERT_TRUE(eventually([&] { return count_lines(read_file(file), "AFTER") == 1; }));
    EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
    // The drain wrote the loss and the block's calls again after the copy.
    const std::string copy = read_file(dir.path / "trace.log.1");
    const std::string now = read_file(file);
    ASSERT_EQ(count_lines(copy, "entries lost"), 1u) << copy.substr(0, 300);
    ASSERT_EQ(count_lines(now, "entries lost"), 1u) << now.substr(0, 300);
    ASSERT_EQ(count_lines(now, "<- free at"), 1u);

    const ToolRun x = run_tool({"export", "-i", file.string()});
    ASSERT_EQ(x.code, 0) << x.err;
    const json doc = json::parse(x.out);
    std::vector<int> old;
    int losses = 0, after = 0;
    for (const json& ev : doc["traceEvents"]) {
      if (ev["name"] == "entries lost") ++losses;
      if (ev["ph"] == "i" && ev["name"] == "OLD") old.push_back(seq_of(ev["args"]["text"]));
      if (ev["ph"] == "i" && ev["name"] == "AFTER") ++after;
    }
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(after, 1);
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old.back(), 2999);
    std::vector<int> kept;  // every entry from the oldest the drain found, once
    for (int i = old.front(); i <= 2999; ++i) kept.push_back(i);
    EXPECT_EQ(old, kept);

    const ToolRun r = run_tool({"memcalls", "report", "-i", file.string(), "--json"});
    EXPECT_EQ(r.code, 5) << "incomplete: the loss before the drain started; " << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_TRUE(j["double_frees"].empty()) << j.dump(1);
    EXPECT_TRUE(j["unknown_frees"].empty()) << j.dump(1);
    EXPECT_EQ(j["live"]["blocks"], 0) << j.dump(1);
    EXPECT_EQ(j["input"]["loss_reports"], 1) << j.dump(1);
  }
}

// The heap report over the same rotation: a block allocated before the
// drain's last seconds and freed within them.  Read twice, the free would be
// a double free.
TEST(DrainedInput, TheHeapReportSeesAFreeWrittenAgainOnce) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto heap = [&](int us, const std::string& call) { return f.entry(us, "HEAPI__F: " + call); };
    const std::string allocated = heap(1, "-> malloc(size:10 bytes, file: a.c line number:1)") +
                                  heap(2, "<- malloc at 0x00001000 successful for 10 bytes");
    const std::string freed = heap(3, "-> free(ptr:0x00001000, file: a.c, line number:2)") +
                              heap(4, "<- free at 0x00001000 successful");
    const std::string more = heap(5, "-> malloc(size:7 bytes, file: b.c line number:3)") +
                             heap(6, "<- malloc at 0x00002000 successful for 7 bytes");
    ScratchDir dir;
    const std::string base = (dir.path / "trace.log").string();
    std::ofstream(base + ".1", std::ios::binary) << allocated + freed;
    std::ofstream(base, std::ios::binary) << f.note(freed.size()) + freed + more;
    const ToolRun r = run_tool({"memcalls", "report", "-i", base, "--json"});
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << "the note is the drain's own line, not a gap: " << j.dump(1);
    EXPECT_TRUE(j["double_frees"].empty()) << j.dump(1);
    EXPECT_EQ(j["live"]["blocks"], 1) << j.dump(1);
    EXPECT_EQ(j["live"]["bytes"], 7) << j.dump(1);
  }
}

}  // namespace
