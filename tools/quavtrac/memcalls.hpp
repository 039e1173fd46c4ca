// quavtrac memcalls report: the heap calls recorded in a trace, replayed,
// and what they left behind.  The parser and the ledger are in
// heap_events.hpp; this is the command around them: its inputs, what it says
// about their completeness, and the report's two forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "heap_events.hpp"

namespace qtool {

// "1 block", "2 blocks".
inline std::string count_of(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first line of what was live at the end, as both reports print it.
template <class Site>
void print_live_line(const HeapFindings<Site>& f) {
  std::printf("live at the end: %s, %s, from %s\n",
              count_of(f.live_blocks, "block", "blocks").c_str(),
              count_of(f.live_bytes, "byte", "bytes").c_str(),
              count_of(f.sites.size(), "call site", "call sites").c_str());
}

// The blocks live by call site, a row a site (at most `limit`), each site as
// `text` gives it.
template <class Site, class Text>
void print_site_table(const std::vector<HeapSiteTotal<Site>>& sites, std::size_t limit,
                      Text&& text) {
  if (sites.empty()) return;
  std::printf("%10s %12s  %s\n", "blocks", "bytes", "call site");
  std::size_t shown = 0;
  for (const auto& s : sites) {
    if (shown++ == limit) {
      std::printf("%10s %12s  (%zu more sites)\n", "", "", sites.size() - limit);
      break;
    }
    std::printf("%10llu %12llu  %s\n", static_cast<unsigned long long>(s.blocks),
                static_cast<unsigned long long>(s.bytes), text(s.site).c_str());
  }
}

struct MemcallsReportOptions {
  // Drained files (text or JSON Lines), read in this order, each with the
  // older files of its rotated set first; "-" is standard input.  Empty: the
  // live ring.
  std::vector<std::string> inputs;
  int ring = 0;                     // the live ring: 0 the main buffer, 98 or 99
  std::optional<std::int32_t> pid;  // only this process
  bool json = false;
};
int run_memcalls_report(const MemcallsReportOptions& o);

// quavtrac memcalls record: the program and its arguments, run under the
// heap interposer; each process image writes PREFIX.PID (PREFIX.PID.N after
// an exec).  Returns the program's exit status.
struct RecordOptions {
  std::string output = "memcalls";  // PREFIX
  std::vector<std::string> command;
};
int run_record(const RecordOptions& o);

// The report of heap record files (memcalls record); `svg`: where to draw
// heap in use over time, or empty.
int run_record_report(const std::vector<std::string>& files, bool as_json, const std::string& svg);

// What the report knows about the completeness of its input.  Any of these
// means the replay may have missed calls, so its live blocks and bad frees
// may be false: the report says so first and ends with kExitIncomplete.
struct HeapInputNotes {
  struct Gap {
    std::string where;  // "FILE:LINE", or the file
    std::string what;   // "57 entries lost", "a heap call lost messages (pid 100, thread 101)", ...
  };
  std::uint64_t lost = 0;      // entries the loss reports count
  bool lost_at_least = false;  // `lost` is a lower bound
  std::uint64_t loss_reports = 0;
  std::uint64_t broken_calls = 0;        // heap calls whose messages are missing in part
  std::uint64_t malformed_messages = 0;  // heap messages that are none of the ten
  std::uint64_t unreadable_lines = 0;    // lines that are neither entries nor loss reports
  std::uint64_t missing_files = 0;       // holes in a rotated set
  std::uint64_t gap_count = 0;           // every gap, also those past the kept ones
  std::vector<Gap> gaps;                 // the first kKeptGaps, in input order

  static constexpr std::size_t kKeptGaps = 100;
  void add(std::string where, std::string what);
  [[nodiscard]] bool incomplete() const { return gap_count != 0; }
};

// Prints the report (text, or one JSON object), the notes on its input first.
void print_heap_report(const HeapReport& r, const HeapInputNotes& notes, bool as_json);

// The interposer memcalls record runs a program under: named by
// QUAVTRAC_HEAP_PRELOAD, else beside an installed tool (bin/../lib...), else
// the one of the build tree this tool was built in (heap_preload_path.cpp).
[[nodiscard]] std::string heap_preload_path();

}  // namespace qtool
