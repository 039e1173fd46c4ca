// quavtrac memcalls report: the heap calls recorded in a trace, replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtool {

struct MemcallsReportOptions {
  std::string input;                // a drained file (text or JSON Lines); empty: the live ring
  int ring = 0;                     // the live ring: 0 the main buffer, 98 or 99
  std::optional<std::int32_t> pid;  // only this process
  bool json = false;
};
int run_memcalls_report(const MemcallsReportOptions& o);

// The report of heap record files (memcalls record); `svg`: where to draw
// heap in use over time, or empty.
int run_record_report(const std::vector<std::string>& files, bool as_json, const std::string& svg);

// What the heap messages of a trace leave behind.
struct HeapReport {
  struct SiteTotal {
    std::string file;
    std::int64_t line = 0;
    std::uint64_t blocks = 0;
    std::int64_t bytes = 0;
  };
  struct BadFree {
    std::int64_t pid = 0;
    std::string ptr;   // as the messages show it
    std::string file;  // where it was freed
    std::int64_t line = 0;
    std::string first_file;  // double frees: where it was freed before
    std::int64_t first_line = 0;
  };
  std::uint64_t live_blocks = 0;
  std::int64_t live_bytes = 0;
  std::vector<SiteTotal> sites;  // most bytes first
  std::vector<BadFree> double_frees;
  std::vector<BadFree> unknown_frees;
  std::uint64_t failed_reallocs = 0;
  std::uint64_t allocations = 0;  // exit messages of allocating calls
};

// Replays entries oldest first; anything but a "HEAPI__F: " message is skipped.
class HeapReplay {
 public:
  HeapReplay();
  ~HeapReplay();
  HeapReplay(const HeapReplay&) = delete;
  HeapReplay& operator=(const HeapReplay&) = delete;
  void entry(std::int64_t pid, std::int64_t tid, std::string_view text);
  [[nodiscard]] HeapReport report() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtool
