// Reading heap record files (written by libquavtrac-heap.so in record mode;
// layout in src/pelkmemdebug/preload/record_format.hpp) and replaying the
// heap calls of every process image they hold.
//
// Every byte of a file is untrusted: a header that does not parse refuses
// the file, a chunk that does not parse or fails its checksum is reported
// with the calls it may have lost (at least one), and no walk reads past the
// file or past a chunk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "heap_events.hpp"

namespace qtool {

// True when the file starts with the heap record's magic.
[[nodiscard]] bool is_heap_record(const std::string& path);

// Where a call was made: the object and the offset in it (for addr2line), or
// the bare address when no object held it.
struct RecordSite {
  std::string object;
  std::uint64_t offset = 0;
  [[nodiscard]] std::string text() const;
  auto operator<=>(const RecordSite&) const = default;
};

using RecordSiteTotal = HeapSiteTotal<RecordSite>;
using RecordBadFree = HeapBadFree<RecordSite>;  // a record has no gaps: across_gap is false

// One process image, as its file tells it.
struct RecordImage {
  std::string path;
  std::uint32_t pid = 0, ppid = 0, image = 1;
  std::string exe;
  std::uint64_t start_real_ns = 0;
  std::uint32_t end = 0;  // record::End
  std::int32_t end_value = 0;
  bool replaced_by_exec = false;  // a later image of the same process is among the inputs
  std::uint64_t dropped = 0;      // calls the writer counted and could not record
  std::uint64_t lost_at_least = 0;
  std::vector<std::string> problems;           // damaged chunks, each with its loss
  std::map<std::string, std::uint64_t> calls;  // by kind: malloc, calloc, ...
  std::uint64_t peak_bytes = 0, peak_blocks = 0;
  double peak_seconds = 0;  // since the first process started
  std::uint64_t live_blocks = 0, live_bytes = 0;
  std::vector<RecordSiteTotal> peak_sites;  // most bytes first
  [[nodiscard]] std::string end_text() const;
};

// What the calls of every image left behind (live at the end: the blocks of
// each image but those it inherited), and what only a record tells.
struct RecordReport : HeapFindings<RecordSite> {
  std::vector<RecordImage> images;   // in the order they started
  std::vector<std::string> refused;  // inputs that are not readable records, with why
  std::uint64_t failed_allocations = 0;
  std::uint64_t allocations = 0;  // blocks allocated (null results not counted)
  std::size_t peak_image = 0;     // the image with the highest peak
  // Heap in use over time: seconds since the first start, and bytes, per image.
  struct Series {
    std::string label;
    std::vector<std::pair<double, std::uint64_t>> points;
  };
  std::vector<Series> series;
  double span_seconds = 0;
};

// Reads and replays the files; a file that cannot be read at all is listed
// in `refused`.
[[nodiscard]] RecordReport read_heap_records(const std::vector<std::string>& paths);

}  // namespace qtool
