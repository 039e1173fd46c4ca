// quavtrac memcalls report: the heap calls of a trace replayed, and what they
// left behind.
//
// The "HEAPI__F:" messages of each process are replayed in the order they
// were recorded, each thread's wrapper call followed through its messages
// (another thread's may fall between them).  A block is known by its process
// and its address as the messages show it (the low 32 bits; blocks that share
// those are counted each, a free taking the latest).  A realloc is
// the sequence "-> realloc", "-> free", "<- free", "-> malloc", "<- malloc",
// "<- realloc": its old block is released only when the result is not null;
// a null result of a nonzero size is a failed realloc that leaves the old
// block live, while a null result of size 0 is the C library's release of
// the block.  What is printed: the blocks live at the end, grouped by the
// call site that allocated them, the frees of blocks freed before (double
// frees) and of blocks the trace never saw allocated.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "memcalls.hpp"
#include "registry.hpp"
#include "tool.hpp"

namespace qtool {

using json = nlohmann::ordered_json;

namespace {

struct Site {
  std::string file;
  std::int64_t line = 0;
  [[nodiscard]] std::string text() const { return file + ":" + std::to_string(line); }
};

struct Block {
  Site site;
  std::int64_t bytes = 0;
};

// What one thread's wrapper call has shown so far.
struct Pending {
  enum class Kind { None, Malloc, Calloc, Realloc, Strdup, Free } kind = Kind::None;
  Site site;
  std::int64_t bytes = 0;
  std::uint32_t old_ptr = 0;  // realloc: the block handed in
  bool old_freed = false;     // realloc: "<- free" seen
};

const std::regex kMallocIn{R"(^-> malloc\(size:(-?\d+) bytes, file: (.*) line number:(-?\d+)\)$)"};
const std::regex kCallocIn{
    R"(^-> calloc\(number:(-?\d+) bytes, size:(-?\d+) bytes, file: (.*) line number:(-?\d+)\)$)"};
const std::regex kReallocIn{
    R"(^-> realloc\(size:(-?\d+) bytes, file: (.*) line number:(-?\d+)\)$)"};
const std::regex kStrdupIn{R"(^-> strdup\(size:(-?\d+) bytes, file: (.*) line number:(-?\d+)\)$)"};
const std::regex kFreeIn{R"(^-> free\(ptr:0x([0-9A-F]{8}), file: (.*), line number:(-?\d+)\)$)"};
const std::regex kAllocOut{
    R"(^<- (malloc|calloc|realloc) at 0x([0-9A-F]{8}) successful for (-?\d+) bytes$)"};
const std::regex kFreeOut{R"(^<- free at 0x([0-9A-F]{8}) successful$)"};

// Sizes are shown as 32-bit signed numbers; a block's bytes are the unsigned value.
std::int64_t shown_bytes(const std::string& digits) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(std::stoll(digits)));
}

std::uint32_t address(const std::string& hex) {
  return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

std::string address_text(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", a);
  return text;
}

}  // namespace

class HeapReplay::Impl {
 public:
  void message(std::int64_t pid, std::int64_t tid, const std::string& body) {
    Pending& p = pending_[{pid, tid}];
    std::smatch m;
    using K = Pending::Kind;
    if (std::regex_match(body, m, kMallocIn)) {
      // Inside a realloc or a strdup, the malloc is part of that call.
      if (p.kind == K::Realloc || p.kind == K::Strdup) return;
      p = Pending{K::Malloc, {m[2], std::stoll(m[3])}, shown_bytes(m[1])};
    } else if (std::regex_match(body, m, kCallocIn)) {
      p = Pending{K::Calloc, {m[3], std::stoll(m[4])}, 0};
    } else if (std::regex_match(body, m, kReallocIn)) {
      p = Pending{K::Realloc, {m[2], std::stoll(m[3])}, shown_bytes(m[1])};
    } else if (std::regex_match(body, m, kStrdupIn)) {
      p = Pending{K::Strdup, {m[2], std::stoll(m[3])}, shown_bytes(m[1])};
    } else if (std::regex_match(body, m, kFreeIn)) {
      if (p.kind == K::Realloc) {
        p.old_ptr = address(m[1]);
        return;
      }
      p = Pending{K::Free, {m[2], std::stoll(m[3])}, 0};
      p.old_ptr = address(m[1]);
    } else if (std::regex_match(body, m, kFreeOut)) {
      if (p.kind == K::Realloc) {
        p.old_freed = true;
        return;
      }
      const Site site = p.kind == K::Free ? p.site : Site{"(unknown)", 0};
      release(pid, address(m[1]), site);
      p = Pending{};
    } else if (std::regex_match(body, m, kAllocOut)) {
      const std::string fn = m[1];
      const std::uint32_t ptr = address(m[2]);
      const std::int64_t bytes = shown_bytes(m[3]);
      ++calls_;
      if (p.kind == K::Realloc) {
        if (fn == "malloc") return;  // the realloc's own "<- realloc" follows
        finish_realloc(pid, p, ptr, bytes);
      } else if (fn == "malloc" && (p.kind == K::Malloc || p.kind == K::Strdup)) {
        if (ptr != 0) allocate(pid, ptr, Block{p.site, bytes});
        if (p.kind == K::Strdup) return;  // "<- strdup" ends it
      } else if (fn == "calloc" && p.kind == K::Calloc) {
        if (ptr != 0) allocate(pid, ptr, Block{p.site, bytes});
      } else if (ptr != 0) {
        // An exit message whose entry message the trace lost.
        allocate(pid, ptr, Block{{"(unknown)", 0}, bytes});
      }
      p = Pending{};
    } else if (body == "<- strdup") {
      p = Pending{};
    }
  }

  [[nodiscard]] HeapReport report() const {
    HeapReport r;
    std::map<std::pair<std::string, std::int64_t>, HeapReport::SiteTotal> sites;
    for (const auto& [key, blocks] : live_) {
      for (const Block& block : blocks) {
        auto& s = sites[{block.site.file, block.site.line}];
        s.file = block.site.file;
        s.line = block.site.line;
        ++s.blocks;
        s.bytes += block.bytes;
        ++r.live_blocks;
        r.live_bytes += block.bytes;
      }
    }
    for (auto& [key, s] : sites) r.sites.push_back(s);
    std::stable_sort(r.sites.begin(), r.sites.end(), [](const auto& a, const auto& b) {
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.blocks > b.blocks;
    });
    r.double_frees = double_frees_;
    r.unknown_frees = unknown_frees_;
    r.failed_reallocs = failed_reallocs_;
    r.allocations = calls_;
    return r;
  }

 private:
  using Key = std::pair<std::int64_t, std::uint32_t>;

  // Addresses are known by their low 32 bits only, so two live blocks of a
  // process (another thread's arena, a sanitizer's heap) may share one: the
  // blocks of an address are kept in order, and a free takes the latest.
  void allocate(std::int64_t pid, std::uint32_t ptr, Block block) {
    live_[{pid, ptr}].push_back(std::move(block));
    freed_.erase({pid, ptr});
  }

  void release(std::int64_t pid, std::uint32_t ptr, const Site& site) {
    const Key key{pid, ptr};
    if (const auto it = live_.find(key); it != live_.end()) {
      it->second.pop_back();
      if (it->second.empty()) live_.erase(it);
      freed_[key] = site;
      return;
    }
    HeapReport::BadFree bad{pid, address_text(ptr), site.file, site.line, "", 0};
    if (const auto it = freed_.find(key); it != freed_.end()) {
      bad.first_file = it->second.file;
      bad.first_line = it->second.line;
      double_frees_.push_back(bad);
    } else {
      unknown_frees_.push_back(bad);
    }
  }

  void finish_realloc(std::int64_t pid, const Pending& p, std::uint32_t ptr, std::int64_t bytes) {
    if (ptr == 0 && bytes != 0) {
      ++failed_reallocs_;  // the old block stays live
      return;
    }
    if (p.old_ptr != 0) release(pid, p.old_ptr, p.site);
    if (ptr != 0) allocate(pid, ptr, Block{p.site, bytes});
  }

  std::map<std::pair<std::int64_t, std::int64_t>, Pending> pending_;
  std::map<Key, std::vector<Block>> live_;
  std::map<Key, Site> freed_;
  std::vector<HeapReport::BadFree> double_frees_;
  std::vector<HeapReport::BadFree> unknown_frees_;
  std::uint64_t failed_reallocs_ = 0;
  std::uint64_t calls_ = 0;
};

HeapReplay::HeapReplay() : impl_(std::make_unique<Impl>()) {}
HeapReplay::~HeapReplay() = default;

void HeapReplay::entry(std::int64_t pid, std::int64_t tid, std::string_view text) {
  constexpr std::string_view kHead = "HEAPI__F: ";
  if (text.substr(0, kHead.size()) != kHead) return;
  impl_->message(pid, tid, std::string(text.substr(kHead.size())));
}

HeapReport HeapReplay::report() const { return impl_->report(); }

namespace {

void print_text(const HeapReport& r) {
  std::printf("live at the end: %llu blocks, %lld bytes, from %zu call sites\n",
              static_cast<unsigned long long>(r.live_blocks), static_cast<long long>(r.live_bytes),
              r.sites.size());
  if (!r.sites.empty()) std::printf("%10s %12s  %s\n", "blocks", "bytes", "call site");
  for (const auto& s : r.sites)
    std::printf("%10llu %12lld  %s:%lld\n", static_cast<unsigned long long>(s.blocks),
                static_cast<long long>(s.bytes), s.file.c_str(), static_cast<long long>(s.line));
  std::printf("double frees: %zu\n", r.double_frees.size());
  for (const auto& b : r.double_frees)
    std::printf("  pid %lld: %s freed at %s:%lld, first freed at %s:%lld\n",
                static_cast<long long>(b.pid), b.ptr.c_str(), b.file.c_str(),
                static_cast<long long>(b.line), b.first_file.c_str(),
                static_cast<long long>(b.first_line));
  std::printf("frees of unknown blocks: %zu\n", r.unknown_frees.size());
  for (const auto& b : r.unknown_frees)
    std::printf("  pid %lld: %s freed at %s:%lld\n", static_cast<long long>(b.pid), b.ptr.c_str(),
                b.file.c_str(), static_cast<long long>(b.line));
  std::printf("failed reallocs (old block kept): %llu\n",
              static_cast<unsigned long long>(r.failed_reallocs));
}

json bad_free_json(const HeapReport::BadFree& b, bool twice) {
  json j = {{"pid", b.pid}, {"ptr", b.ptr}, {"file", b.file}, {"line", b.line}};
  if (twice) j["first_freed"] = {{"file", b.first_file}, {"line", b.first_line}};
  return j;
}

void print_json(const HeapReport& r) {
  json sites = json::array();
  for (const auto& s : r.sites)
    sites.push_back({{"file", s.file}, {"line", s.line}, {"blocks", s.blocks}, {"bytes", s.bytes}});
  json doubles = json::array();
  for (const auto& b : r.double_frees) doubles.push_back(bad_free_json(b, true));
  json unknown = json::array();
  for (const auto& b : r.unknown_frees) unknown.push_back(bad_free_json(b, false));
  const json j = {{"live", {{"blocks", r.live_blocks}, {"bytes", r.live_bytes}, {"sites", sites}}},
                  {"double_frees", doubles},
                  {"unknown_frees", unknown},
                  {"failed_reallocs", r.failed_reallocs},
                  {"allocations", r.allocations}};
  std::fputs(json_line(j).c_str(), stdout);
}

}  // namespace

int run_memcalls_report(const MemcallsReportOptions& o) {
  HeapReplay replay;
  if (!o.input.empty()) {
    std::ifstream in(o.input);
    if (!in) throw Error(kExitFailure, errno_text("cannot open " + o.input));
    DrainedLineParser parser;
    std::string line;
    while (std::getline(in, line)) {
      const ParsedLine parsed = parser.parse(line);
      if (parsed.kind != ParsedLine::Kind::Entry) continue;
      const Record& r = parsed.record;
      if (!o.pid || r.pid == *o.pid) replay.entry(r.pid, r.tid, r.text);
    }
    if (in.bad()) throw Error(kExitFailure, errno_text("cannot read " + o.input));
  } else {
    const Segment s = open_segment();
    RingCopy copy = snapshot_ring(s.h, o.ring);
    for (const EntryView& e : copy.entries())
      if (!o.pid || e.pid() == *o.pid)
        replay.entry(e.pid(), e.tid(),
                     std::string_view(e.text(), ::strnlen(e.text(), e.text_length())));
  }
  const HeapReport r = replay.report();
  if (o.json)
    print_json(r);
  else
    print_text(r);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
    throw Error(kExitFailure, errno_text("cannot write the output"));
  return kExitOk;
}

namespace {

// memcalls report, beside the switch of the built-in memcalls command.
void add_report(CommandContext& ctx) {
  static MemcallsReportOptions o;
  static std::int32_t pid = 0;
  static std::string ring = "main";
  static std::vector<std::string> records;
  static std::string svg;
  CLI::App* mem = ctx.app.get_subcommand("memcalls");
  auto* c = mem->add_subcommand(
      "report", "Blocks still live, double frees and frees of unknown blocks, by call site");
  c->add_option("-i,--input", o.input, "A file written by drain (text or jsonl)");
  c->add_option("--ring", ring, "Which live ring: main, 98 or 99")
      ->check(CLI::IsMember({"main", "98", "99"}))
      ->capture_default_str();
  c->add_option("--pid", pid, "Only this process")->check(CLI::Range(1, 0x7FFFFFFF));
  c->add_flag("--json", o.json, "One JSON object instead of text");
  c->add_option("records", records, "Heap record files written by memcalls record");
  c->add_option("--svg", svg, "Heap record files: draw heap in use over time into this SVG file");
  c->callback([&run = ctx.run] {
    run = [] {
      if (!records.empty()) return run_record_report(records, o.json, svg);
      o.ring = ring == "98" ? 98 : ring == "99" ? 99 : 0;
      if (pid != 0) o.pid = pid;
      return run_memcalls_report(o);
    };
  });
}

const RegisterCommands registered{add_report};

}  // namespace

}  // namespace qtool
