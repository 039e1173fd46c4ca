// The report of heap record files made by hand, byte for byte as the
// interposer writes them: the order of two threads' calls on one block, fork
// children and their parent's blocks, the bad frees and failed reallocs, and
// hostile bytes (lengths past the chunk, paths past the record, endless
// varints), which the reader must report and survive.  Runs the tool, in
// every build, sanitizers included.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_format.hpp"

namespace {

namespace rec = pelkmemdebug::record;
using json = nlohmann::json;

// One chunk of one thread, its records encoded as the writer does.
class Chunk {
 public:
  Chunk(std::uint32_t tid, std::uint64_t base) : tid_(tid), base_(base), last_ticks_(base) {}

  Chunk& alloc(rec::Kind kind, std::uint64_t stamp, std::uint64_t pc, std::uint64_t ptr,
               std::uint64_t size) {
    head(kind, stamp, pc);
    pointer(ptr);
    varint(size);
    if (kind == rec::Kind::Calloc || kind == rec::Kind::Aligned) varint(1);
    return *this;
  }
  Chunk& free(std::uint64_t stamp, std::uint64_t pc, std::uint64_t ptr) {
    head(rec::Kind::Free, stamp, pc);
    pointer(ptr);
    return *this;
  }
  Chunk& realloc(std::uint64_t stamp, std::uint64_t pc, std::uint64_t old, std::uint64_t result,
                 std::uint64_t size) {
    head(rec::Kind::Realloc, stamp, pc);
    pointer(old);
    varint(rec::zigzag(static_cast<std::int64_t>(result - old)));
    last_ptr_ = result;
    varint(size);
    return *this;
  }
  Chunk& module(std::uint64_t start, std::uint64_t end, const std::string& path) {
    bytes_.push_back(static_cast<std::uint8_t>(rec::Kind::Module));
    varint(start);
    varint(end);
    varint(start);
    varint(path.size());
    bytes_.insert(bytes_.end(), path.begin(), path.end());
    return *this;
  }
  Chunk& raw(const std::vector<std::uint8_t>& b) {
    // Byte by byte: GCC 12 at -O3 takes the range insert for a write past
    // an empty vector (-Warray-bounds).
    for (const std::uint8_t x : b) bytes_.push_back(x);
    return *this;
  }

  // The chunk's 64 KiB, sealed or not; `used` in place of the true length.
  [[nodiscard]] std::string image(bool sealed, std::int64_t used = -1) const {
    std::string c(rec::kChunkBytes, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(c.data());
    const auto n =
        used < 0 ? static_cast<std::uint32_t>(bytes_.size()) : static_cast<std::uint32_t>(used);
    rec::store32(p + rec::chunk::kMagicAt, rec::kChunkMagic);
    rec::store32(p + rec::chunk::kUsedAt, n);
    rec::store32(p + rec::chunk::kTidAt, tid_);
    rec::store64(p + rec::chunk::kBaseTicksAt, base_);
    rec::store64(p + rec::chunk::kBaseMonoAt, base_);
    std::copy(bytes_.begin(), bytes_.end(), p + rec::kChunkHeadBytes);
    if (sealed) {
      rec::store32(p + rec::chunk::kSealedAt, n);
      rec::store32(p + rec::chunk::kChecksumAt, rec::checksum(p + rec::kChunkHeadBytes, n));
    }
    return c;
  }

 private:
  void head(rec::Kind kind, std::uint64_t stamp, std::uint64_t pc) {
    bytes_.push_back(static_cast<std::uint8_t>(kind));
    varint(rec::zigzag(static_cast<std::int64_t>(stamp - last_ticks_)));
    varint(rec::zigzag(static_cast<std::int64_t>(pc - last_pc_)));
    last_ticks_ = stamp;
    last_pc_ = pc;
  }
  void pointer(std::uint64_t ptr) {
    varint(rec::zigzag(static_cast<std::int64_t>(ptr - last_ptr_)));
    last_ptr_ = ptr;
  }
  void varint(std::uint64_t v) {
    std::uint8_t b[10];
    bytes_.insert(bytes_.end(), b, rec::put_varint(b, v));
  }

  std::uint32_t tid_;
  std::uint64_t base_, last_ticks_, last_pc_ = 0, last_ptr_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// A record file: its header, then the chunks.
std::string record(std::uint32_t pid, std::uint32_t ppid, std::uint64_t start,
                   std::uint64_t fork_ticks, const std::vector<std::string>& chunks,
                   rec::End end = rec::End::Exit) {
  std::string f(rec::kHeaderBytes, '\0');
  auto* h = reinterpret_cast<std::uint8_t*>(f.data());
  std::copy(std::begin(rec::kMagic), std::end(rec::kMagic), h);
  rec::store32(h + rec::header::kVersionAt, rec::kVersion);
  rec::store32(h + rec::header::kHeaderBytesAt, rec::kHeaderBytes);
  rec::store32(h + rec::header::kChunkBytesAt, rec::kChunkBytes);
  rec::store32(h + rec::header::kPidAt, pid);
  rec::store32(h + rec::header::kPpidAt, ppid);
  rec::store32(h + rec::header::kImageAt, 1);
  rec::store64(h + rec::header::kStartTicksAt, start);
  rec::store64(h + rec::header::kStartMonoAt, start);
  rec::store32(h + rec::header::kClockAt, static_cast<std::uint32_t>(rec::Clock::MonotonicNs));
  rec::store32(h + rec::header::kEndAt, static_cast<std::uint32_t>(end));
  rec::store64(h + rec::header::kForkTicksAt, fork_ticks);
  const std::string exe = "/opt/app";
  std::copy(exe.begin(), exe.end(), h + rec::header::kExeAt);
  for (const std::string& c : chunks) f += c;
  return f;
}

class RecordReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QTR_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    char name[] = "/tmp/qtr-record-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The report's JSON, and its exit status.
  json report(const std::vector<std::string>& files, int* status = nullptr) {
    return json::parse(output(files, "--json", status), nullptr, false);
  }

  // The report's text with the options in `options`, and its exit status.
  std::string output(const std::vector<std::string>& files, const char* options,
                     int* status = nullptr) {
    std::string command = std::string(QTR_TOOL_PATH) + " memcalls report " + options;
    for (const std::string& f : files) command += " '" + f + "'";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    const int s = p != nullptr ? ::pclose(p) : -1;
    if (status != nullptr) *status = s;
    return out;
  }

  std::string dir_;
};

constexpr std::uint64_t kX = 0x7f0000001000, kY = 0x7f0000002000, kZ = 0x7f0000003000;
constexpr std::uint64_t kPc = 0x401000;

// A block allocated by one thread and freed by another a few ticks "before"
// it by the stamps: the free is taken as made after it.  A free of a block
// never allocated stays an unknown free; a free of a block freed before, a
// double free; a failed realloc keeps its block.
TEST_F(RecordReader, OrdersTwoThreadsCallsOnOneBlockAndFindsTheBadFrees) {
  Chunk a(11, 1000), b(12, 1000);
  a.module(0x400000, 0x500000, "/opt/app")
      .alloc(rec::Kind::Malloc, 2000, kPc, kX, 10)
      .alloc(rec::Kind::Malloc, 2100, kPc + 8, kZ, 64)
      .realloc(2200, kPc + 16, kZ, 0, std::uint64_t{1} << 62)  // failed: kZ stays
      .free(3000, kPc + 24, kY);                               // never allocated
  b.free(1990, kPc + 32, kX)                                   // stamped 10 ticks early
      .alloc(rec::Kind::Strdup, 100000, kPc + 40, kY, 5)       // long after the free of kY
      .free(100100, kPc + 48, kY)
      .free(100200, kPc + 56, kY);  // twice
  const std::string file =
      write("rec.100", record(100, 1, 1000, 0, {a.image(true), b.image(true)}));
  const json j = report({file});
  ASSERT_TRUE(j.is_object());
  // One of each is named in the singular.
  const std::string text = output({file}, "");
  EXPECT_NE(text.find("live at the end: 1 block, 64 bytes, from 1 call site\n"), std::string::npos)
      << text;
  EXPECT_EQ(j["unknown_frees"].size(), 1U) << j["unknown_frees"].dump();
  ASSERT_EQ(j["double_frees"].size(), 1U);
  EXPECT_EQ(j["double_frees"][0]["site"]["offset"], "0x1038");
  EXPECT_EQ(j["double_frees"][0]["first_freed"]["offset"], "0x1030");
  EXPECT_EQ(j["failed_reallocs"], 1);
  EXPECT_EQ(j["live"]["blocks"], 1);
  EXPECT_EQ(j["live"]["bytes"], 64);
  EXPECT_EQ(j["live"]["sites"][0]["object"], "/opt/app");
  EXPECT_EQ(j["live"]["sites"][0]["offset"], "0x1008");
  const json& calls = j["processes"][0]["calls"];
  EXPECT_EQ(calls["malloc"], 2);
  EXPECT_EQ(calls["realloc"], 1);
  EXPECT_EQ(calls["strdup"], 1);
  EXPECT_EQ(calls["free"], 4);
  EXPECT_EQ(j["processes"][0]["peak"]["bytes"], 69) << "kX was freed as it was allocated";
}

// A realloc of no block is a malloc: when it fails it is a failed realloc,
// as the report of the rings counts it, and when it succeeds its block is
// live; a realloc to size 0 releases its block.
TEST_F(RecordReader, AReallocOfNoBlockIsCountedAsTheRingsCountIt) {
  Chunk a(11, 1000);
  a.module(0x400000, 0x500000, "/opt/app")
      .realloc(2000, kPc, 0, 0, std::uint64_t{1} << 62)  // failed
      .realloc(2100, kPc + 8, 0, kX, 16)
      .realloc(2200, kPc + 16, kX, kY, 32)
      .alloc(rec::Kind::Malloc, 2300, kPc + 24, kZ, 8)
      .realloc(2400, kPc + 32, kZ, 0, 0);  // released
  const json j = report({write("rec.100", record(100, 1, 1000, 0, {a.image(true)}))});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["failed_reallocs"], 1);
  EXPECT_EQ(j["failed_allocations"], 0);
  EXPECT_EQ(j["live"]["blocks"], 1);
  EXPECT_EQ(j["live"]["bytes"], 32);
  EXPECT_EQ(j["unknown_frees"].size(), 0U);
  EXPECT_EQ(j["processes"][0]["calls"]["realloc"], 4);
}

// A fork child starts with its parent's blocks at the fork: it frees one
// without an unknown free, and the ones it leaves are not its leaks; a block
// the parent allocates after the fork is not the child's.
TEST_F(RecordReader, AForkChildHoldsItsParentsBlocksOfTheForkMoment) {
  Chunk parent(100, 100), child(101, 600);
  parent.alloc(rec::Kind::Malloc, 200, kPc, kX, 100)
      .alloc(rec::Kind::Calloc, 300, kPc, kY, 50)
      .alloc(rec::Kind::Malloc, 700, kPc, kZ, 7)  // after the fork
      .free(800, kPc, kX)
      .free(900, kPc, kY)
      .free(950, kPc, kZ);
  child.free(650, kPc, kX).free(660, kPc, kZ);  // kZ is not the child's: unknown
  const json j = report({write("rec.100", record(100, 1, 100, 0, {parent.image(true)})),
                         write("rec.101", record(101, 100, 600, 500, {child.image(true)}))});
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(j["processes"].size(), 2U);
  EXPECT_EQ(j["live"]["blocks"], 0) << "the child's inherited kY is its parent's";
  ASSERT_EQ(j["unknown_frees"].size(), 1U);
  EXPECT_EQ(j["unknown_frees"][0]["pid"], 101);
  EXPECT_EQ(j["processes"][1]["peak"]["bytes"], 150);
}

// Hostile or damaged chunks: each is reported with its loss; the rest of the
// file is still read, and nothing crashes.
TEST_F(RecordReader, HostileChunksAreReportedAndSurvived) {
  Chunk good(1, 10);
  good.alloc(rec::Kind::Malloc, 20, kPc, kX, 1);
  Chunk long_path(2, 10);
  long_path.raw({static_cast<std::uint8_t>(rec::Kind::Module), 1, 2, 1, 0xFF, 0xFF, 0x03, 'x'});
  Chunk endless(3, 10);
  endless.alloc(rec::Kind::Malloc, 30, kPc, kY, 1);
  endless.raw(std::vector<std::uint8_t>(40, 0x80));
  Chunk unknown_kind(4, 10);
  unknown_kind.raw({0x2A, 0, 0, 0});
  std::string foreign = good.image(false);
  foreign[0] = 'Z';  // not a chunk's magic
  const std::vector<std::string> chunks{good.image(true),
                                        long_path.image(false),
                                        endless.image(false),
                                        unknown_kind.image(true),
                                        good.image(false, 70000),
                                        foreign,
                                        good.image(true).substr(0, 70)};
  int status = 0;
  const json j = report({write("rec.7", record(7, 1, 10, 0, chunks, rec::End::Running))}, &status);
  ASSERT_TRUE(j.is_object()) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5) << "a record with gaps";
  const json& p = j["processes"][0];
  EXPECT_GE(p["lost"]["at_least"].get<std::uint64_t>(), 5U) << p["lost"].dump();
  const std::string problems = p["lost"]["problems"].dump();
  EXPECT_NE(problems.find("does not parse"), std::string::npos) << problems;
  EXPECT_NE(problems.find("damaged head"), std::string::npos) << problems;
  EXPECT_NE(problems.find("torn"), std::string::npos) << problems;
  EXPECT_EQ(p["calls"]["malloc"], 2) << "the good chunk's and the endless one's first call";
  EXPECT_EQ(p["end"].get<std::string>().rfind("no end mark", 0), 0U);

  // A file that ends inside a chunk's head.
  const json cut = report(
      {write("rec.8", record(8, 1, 10, 0, {good.image(true), good.image(true).substr(0, 20)}))},
      &status);
  EXPECT_EQ(WEXITSTATUS(status), 5);
  ASSERT_TRUE(cut.is_object());
  EXPECT_EQ(cut["processes"][0]["lost"]["at_least"], 1);
  EXPECT_NE(cut["processes"][0]["lost"]["problems"].dump().find("inside its head"),
            std::string::npos);

  // A header that lies about its sizes or version is refused, not read.
  std::string bad_version = record(8, 1, 10, 0, {good.image(true)});
  bad_version[rec::header::kVersionAt] = 9;
  std::string bad_chunk = record(9, 1, 10, 0, {good.image(true)});
  bad_chunk[rec::header::kChunkBytesAt + 2] = 0x7F;
  for (const std::string& bad : {bad_version, bad_chunk}) {
    const json r = report({write("bad", bad)}, &status);
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(r.is_object() && !r["processes"].empty());
  }
}

}  // namespace
