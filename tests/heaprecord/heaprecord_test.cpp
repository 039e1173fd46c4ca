// The heap record of a real program: recordapp (heapapp's word counter in
// threads, fork children and across exec) under the interposer in record
// mode, its report checked against an independent count of every call
// (qtr-count-heap, preloaded ahead of the interposer), against the leaks it
// plants (found in its sources), and after SIGKILL and damage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program.hpp"
#include "scratch_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct AppRun {
  int status = -1;
  std::string out;
};

// Starts argv with the test's environment (less LD_PRELOAD and the heap
// variables) plus `extra`; its standard output comes back on the returned fd.
pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extra, int& out_fd) {
  return qtr_test::start_program(
      std::move(argv), qtr_test::environment_without({"LD_PRELOAD=", "QUILM_"}, extra), out_fd);
}

AppRun run(std::vector<std::string> argv, const std::vector<std::string>& extra = {}) {
  AppRun r;
  int fd = -1;
  const pid_t pid = start(std::move(argv), extra, fd);
  if (pid < 0) {
    ADD_FAILURE() << "could not start";
    return r;
  }
  r.out = qtr_test::read_all(fd);
  ::waitpid(pid, &r.status, 0);
  return r;
}

bool exited_with(const AppRun& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

// A scratch directory "/tmp/qtr-heaprecord-XXXXXX", removed with the test.
struct TempDir : qtr_test::ScratchDir {
  TempDir() : ScratchDir("heaprecord") {
    // Without a directory of its own the test cannot run: never fall back
    // to another one (the working directory), where its files would stay.
    if (path.empty()) {
      std::perror("mkdtemp");
      std::abort();
    }
  }
};

std::vector<std::string> files_with(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The report's JSON; its exit status must be `status` (5: the record has gaps).
json report(const std::vector<std::string>& files, std::vector<std::string> extra = {},
            int status = 0) {
  std::vector<std::string> argv{QTR_TOOL_PATH, "memcalls", "report", "--json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), files.begin(), files.end());
  const AppRun r = run(argv);
  EXPECT_TRUE(exited_with(r, status)) << r.status << " " << r.out;
  return json::parse(r.out, nullptr, false);
}

// file:line of every line of the sources that holds `mark`.
std::vector<std::string> lines_marked(const std::string& mark) {
  std::vector<std::string> found;
  std::stringstream sources(RECORDAPP_SOURCES);
  for (std::string path; std::getline(sources, path, '|');) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (++n, line.find(mark) != std::string::npos)
        found.push_back(path + ":" + std::to_string(n));
  }
  EXPECT_FALSE(found.empty()) << mark;
  return found;
}

std::string program_object() {
  std::error_code ec;
  return fs::canonical(RECORDAPP_PATH, ec).string();
}

// The program's own live sites, as file:line -> {blocks, bytes}.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> own_sites(const json& sites) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  for (const json& s : sites) {
    if (s["object"] != program_object()) continue;
    auto& v = out[qtr_test::addr2line(program_object(), s["offset"].get<std::string>())];
    v.first += s["blocks"].get<std::uint64_t>();
    v.second += s["bytes"].get<std::uint64_t>();
  }
  return out;
}

class HeapRecord : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(QTR_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator cannot run under a preloaded one";
#endif
    if (std::string(QTR_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    if (!qtr_test::have_addr2line()) GTEST_SKIP() << "no addr2line";
  }
  TempDir dir;
};

// ---- completeness ------------------------------------------------------------------

TEST_F(HeapRecord, AgreesCallForCallWithAnIndependentCountThroughThreadsAndFork) {
  const std::string rec = (dir.path / "rec").string(), count = (dir.path / "count").string();
  const AppRun r =
      run({RECORDAPP_PATH, "run"}, {"LD_PRELOAD=" COUNT_PRELOAD_PATH ":" HEAP_PRELOAD_PATH,
                                    "QUILM_RECORD_MEMCALLS=" + rec, "COUNT_PREFIX=" + count});
  ASSERT_TRUE(exited_with(r, 0)) << r.status << " " << r.out;
  EXPECT_EQ(r.out, "recordapp ok\n");

  const std::vector<std::string> files = files_with(dir.path, "rec.");
  ASSERT_EQ(files.size(), 4U) << "the program and its 3 fork children";
  const json j = report(files);
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(j["processes"].size(), 4U);
  std::uint64_t total = 0;
  int exits = 0, quick_exits = 0;
  for (const json& p : j["processes"]) {
    const std::string file = p["file"];
    const std::string suffix = file.substr(rec.size());
    std::ifstream in(count + suffix, std::ios::binary);
    unsigned long counted[6] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(counted), sizeof counted)) << count + suffix;
    const char* kinds[] = {"malloc", "calloc", "realloc", "free", "strdup", "aligned"};
    for (int k = 0; k < 6; ++k) {
      const std::uint64_t recorded = p["calls"].value(kinds[k], std::uint64_t{0});
      EXPECT_EQ(recorded, counted[k]) << kinds[k] << " in " << file;
      total += recorded;
    }
    EXPECT_EQ(p["lost"]["dropped"], 0);
    EXPECT_EQ(p["lost"]["at_least"], 0);
    exits += p["end"] == "exit";
    quick_exits += p["end"] == "_exit(0)";
    EXPECT_GT(p["calls"]["free"].get<std::uint64_t>(), 1830U) << "every word is freed";
  }
  EXPECT_EQ(exits, 3);
  EXPECT_EQ(quick_exits, 1);
  EXPECT_GT(total, 4U * (2 * 1830 + 60));
  EXPECT_TRUE(j["double_frees"].empty()) << j["double_frees"].dump();
  EXPECT_TRUE(j["unknown_frees"].empty()) << j["unknown_frees"].dump();
  EXPECT_EQ(j["failed_reallocs"], 1);
}

// The same run without the counter, which the interposer would see as every
// call's caller: the planted leaks at their lines, and no other block of the
// program's own (the children leave their parent's blocks as they found
// them, and free one of them); the peak; the plot.
TEST_F(HeapRecord, FindsThePlantedLeaksAtTheirLinesThroughThreadsAndFork) {
  const std::string rec = (dir.path / "rec").string();
  const AppRun r = run({RECORDAPP_PATH, "run"},
                       {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_RECORD_MEMCALLS=" + rec});
  ASSERT_TRUE(exited_with(r, 0)) << r.status << " " << r.out;
  const std::string svg = (dir.path / "heap.svg").string();
  const json j = report(files_with(dir.path, "rec."), {"--svg", svg});
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(j["processes"].size(), 4U);
  const auto sites = own_sites(j["live"]["sites"]);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected;
  expected[lines_marked("malloc(100)")[0]] = {3, 300};
  expected[lines_marked("strdup(\"left behind\")")[0]] = {1, 12};
  expected[lines_marked("malloc(64)")[0]] = {1, 64};
  expected[lines_marked("LEAK:thread")[0]] = {1, 200};
  expected[lines_marked("LEAK:child")[0]] = {3, 231};
  EXPECT_EQ(sites, expected) << j["live"].dump();
  EXPECT_TRUE(j["double_frees"].empty()) << j["double_frees"].dump();
  EXPECT_TRUE(j["unknown_frees"].empty()) << j["unknown_frees"].dump();

  // The peak: the parent's, with its sites.
  const json& parent = j["processes"][0];
  EXPECT_EQ(parent["ppid"], ::getpid());
  EXPECT_GE(parent["peak"]["bytes"].get<std::uint64_t>(), 376U + 200U);
  EXPECT_FALSE(parent["peak"]["sites"].empty());

  std::ifstream plot(svg);
  std::string text((std::istreambuf_iterator<char>(plot)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("<?xml", 0), 0U);
  EXPECT_NE(text.find("<polyline"), std::string::npos);
  EXPECT_NE(text.find("</svg>"), std::string::npos);
}

// The command form: the program's exit status comes back, and the image that
// exec starts records into a file of its own.
TEST_F(HeapRecord, RecordCommandFollowsExecAndReturnsTheProgramsStatus) {
  const std::string rec = (dir.path / "rec").string();
  const AppRun r =
      run({QTR_TOOL_PATH, "memcalls", "record", "-o", rec, "--", RECORDAPP_PATH, "exec"});
  ASSERT_TRUE(exited_with(r, 0)) << r.status << " " << r.out;
  const std::vector<std::string> files = files_with(dir.path, "rec.");
  ASSERT_EQ(files.size(), 2U);
  const json j = report(files);
  ASSERT_EQ(j["processes"].size(), 2U);
  const json& first = j["processes"][0];
  const json& second = j["processes"][1];
  EXPECT_EQ(first["pid"], second["pid"]);
  EXPECT_EQ(first["image"], 1);
  EXPECT_EQ(second["image"], 2);
  EXPECT_EQ(first["end"], "replaced by exec");
  EXPECT_EQ(second["end"], "exit");
  EXPECT_GT(second["calls"]["free"].get<std::uint64_t>(), 1830U);
  const auto sites = own_sites(j["live"]["sites"]);
  EXPECT_EQ(sites.at(lines_marked("LEAK:exec")[0]),
            std::make_pair(std::uint64_t{1}, std::uint64_t{33}));
  EXPECT_EQ(sites.at(lines_marked("LEAK:small")[0]),
            std::make_pair(std::uint64_t{1}, std::uint64_t{44}));

  // The status of a failing program, and a second run on the same name.
  const AppRun usage = run(
      {QTR_TOOL_PATH, "memcalls", "record", "-o", (dir.path / "u").string(), "--", RECORDAPP_PATH});
  EXPECT_TRUE(exited_with(usage, 2)) << usage.status;
  const AppRun again =
      run({QTR_TOOL_PATH, "memcalls", "record", "-o", rec, "--", RECORDAPP_PATH, "small"});
  EXPECT_TRUE(exited_with(again, 1)) << "files of an earlier run are not mixed in";
}

// ---- an abrupt end and damage ------------------------------------------------------

// Killed with SIGKILL mid-run, the process leaves every call it completed:
// at least as many as it had counted when it said so, and the report says
// the record has no end.
TEST_F(HeapRecord, SigkillLeavesAReadableRecordWithTheEndStated) {
  constexpr unsigned long kReady = 300000;
  const std::string rec = (dir.path / "rec").string();
  int fd = -1;
  const pid_t pid = start({RECORDAPP_PATH, "spin", std::to_string(kReady)},
                          {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_RECORD_MEMCALLS=" + rec}, fd);
  ASSERT_GT(pid, 0);
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line.rfind("ready ", 0), 0U) << line;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const unsigned long said = std::stoul(line.substr(6));

  const std::vector<std::string> files = files_with(dir.path, "rec.");
  ASSERT_EQ(files.size(), 1U);
  const json j = report(files);
  ASSERT_EQ(j["processes"].size(), 1U);
  const json& p = j["processes"][0];
  EXPECT_EQ(p["end"].get<std::string>().rfind("no end mark", 0), 0U) << p["end"];
  const std::uint64_t calls = p["calls"].value("malloc", 0UL) + p["calls"].value("free", 0UL);
  EXPECT_GE(calls, said);
  EXPECT_TRUE(j["unknown_frees"].empty());
  EXPECT_TRUE(j["double_frees"].empty());
  const AppRun text = run({QTR_TOOL_PATH, "memcalls", "report", files[0]});
  EXPECT_NE(text.out.find("no end mark"), std::string::npos) << text.out;
}

// A fatal signal at its default action: the record is sealed, says which
// signal ended the process, and the signal still ends it.
TEST_F(HeapRecord, AFatalSignalIsStatedAndStillEndsTheProcess) {
  const std::string rec = (dir.path / "rec").string();
  const AppRun r = run({RECORDAPP_PATH, "abort"},
                       {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_RECORD_MEMCALLS=" + rec});
  ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.status;
  const json j = report(files_with(dir.path, "rec."));
  ASSERT_EQ(j["processes"].size(), 1U);
  EXPECT_EQ(j["processes"][0]["end"], "signal " + std::to_string(SIGABRT));
  EXPECT_EQ(j["processes"][0]["lost"]["at_least"], 0);
  const auto sites = own_sites(j["live"]["sites"]);
  EXPECT_EQ(sites.at(lines_marked("LEAK:abort")[0]),
            std::make_pair(std::uint64_t{1}, std::uint64_t{55}));
}

// A chunk cut off by the end of the file, a sealed chunk changed after it was
// sealed, records that do not parse, a file that is no record: each is
// reported with the calls it cost, and nothing is read past the file.
TEST_F(HeapRecord, DamageIsReportedAsALossNeverSilently) {
  const std::string rec = (dir.path / "rec").string();
  ASSERT_TRUE(exited_with(run({RECORDAPP_PATH, "small"},
                              {"LD_PRELOAD=" HEAP_PRELOAD_PATH, "QUILM_RECORD_MEMCALLS=" + rec}),
                          0));
  const std::vector<std::string> files = files_with(dir.path, "rec.");
  ASSERT_EQ(files.size(), 1U);
  std::string bytes;
  {
    std::ifstream in(files[0], std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const json whole = report(files);
  ASSERT_EQ(whole["processes"][0]["lost"]["at_least"], 0);
  // The first chunk: its length of records, and a byte inside them.
  constexpr std::size_t kChunk0 = 4096, kRecords = kChunk0 + 64;
  std::uint32_t used = 0;
  std::memcpy(&used, bytes.data() + kChunk0 + 4, 4);
  ASSERT_GT(used, 200U);

  struct Case {
    const char* name;
    std::string content;
    const char* says;
  };
  std::string torn = bytes.substr(0, kRecords + used / 2);
  std::string changed = bytes;
  changed[kRecords + used / 2] ^= 0x5A;
  std::string unparsable = bytes;
  std::memset(unparsable.data() + kRecords + used / 2, 0xFF, 11);  // a varint longer than 10 bytes
  std::uint32_t unsealed = 0;
  std::string unparsable_unsealed = unparsable;
  std::memcpy(unparsable_unsealed.data() + kChunk0 + 32, &unsealed, 4);
  for (const Case& k : {Case{"torn", torn, "torn"}, Case{"changed", changed, "checksum mismatch"},
                        Case{"unparsable", unparsable_unsealed, "does not parse"}}) {
    const std::string path = (dir.path / k.name).string();
    std::ofstream(path, std::ios::binary) << k.content;
    const json j = report({path}, {}, 5);
    ASSERT_EQ(j["processes"].size(), 1U) << k.name;
    const json& lost = j["processes"][0]["lost"];
    EXPECT_GE(lost["at_least"].get<std::uint64_t>(), 1U) << k.name;
    EXPECT_NE(lost["problems"].dump().find(k.says), std::string::npos) << k.name << lost.dump();
    const AppRun text = run({QTR_TOOL_PATH, "memcalls", "report", path});
    EXPECT_NE(text.out.find("lost: "), std::string::npos) << k.name << text.out;
  }
  const std::string junk = (dir.path / "junk").string();
  std::ofstream(junk, std::ios::binary) << "QHEAPREC" << std::string(100, '\x01');
  const AppRun refused = run({QTR_TOOL_PATH, "memcalls", "report", junk});
  EXPECT_TRUE(exited_with(refused, 1)) << refused.status << refused.out;
}

}  // namespace
