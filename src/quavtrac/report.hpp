// The repair reports of the rings and their readers, and the one sink they go
// to.
//
// A report is a line such as "fetch: Invalid p->length=%d + i=%d\n".  It goes
// to the report sink: standard output, each line followed by fflush, unless
// the program (the command-line tool) sets a sink of its own.  Two rules keep
// reports from harming the program that makes them:
//
//   - A call that holds the buffer lock collects its reports in a Reports
//     object of its own (a few fixed slots on its stack) and prints them when
//     that object goes out of scope, after the lock has been released, so a
//     slow or blocked standard output never holds up another process.
//   - Each process prints at most kReportsPerSecond reports a second (by
//     default); the ones
//     beyond that are counted, and the next report printed is preceded by the
//     line "Trace: %llu repair reports suppressed\n" with that count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quavtrac {

// Receives one whole line, its newline included (`length` bytes, no NUL).
using ReportSink = void (*)(const char* line, std::size_t length) noexcept;

// Sets the sink for every later report of this process; nullptr restores
// standard output.
void set_report_sink(ReportSink sink) noexcept;

// Writes one line to the sink, outside the rate limit: for the few messages
// that are not repairs (an invalid argument of a call).
void write_report_line(const char* line, std::size_t length) noexcept;

// Which reader walks a ring: each reports its repairs with its own messages.
enum class Reader : std::uint8_t { Fetch, FetchPidTid, Print };

// The repairs a ring's append or reader makes; CompOffset: the offset of a
// component buffer that is not the layout's; SemaphoreId: a header field
// lockSemId (id 0) or eventSemId (id 1) that is not the set its key names.
enum class Repair : std::uint8_t {
  EndPastLimit,
  BeginPastLimit,
  LengthPastEnd,
  CompOffset,
  SemaphoreId
};

// Who made the repair, which decides the words of its line.
enum class Reporter : std::uint8_t { Append, Fetch, FetchPidTid, Print, CompOffset, SemaphoreId };

[[nodiscard]] constexpr Reporter reporter_of(Reader r) noexcept {
  switch (r) {
    case Reader::Fetch: return Reporter::Fetch;
    case Reader::FetchPidTid: return Reporter::FetchPidTid;
    case Reader::Print: return Reporter::Print;
  }
  return Reporter::Fetch;
}

// One repair, as the values its line shows.
struct Report {
  Reporter who;
  Repair what;
  int id;               // component id (the print), compOffset index (CompOffset)
  std::uint32_t value;  // the offset or length found (SemaphoreId: the field's value)
  std::uint32_t pos;    // where a length was found (SemaphoreId: the set of the key)
  std::uint32_t cap;    // the ring's capacity
};

inline constexpr unsigned kReportsPerSecond = 10;

// The reports of one call that holds the buffer lock.  Declare it before the
// lock, so that it is destroyed, and prints, after the lock is released.
class Reports {
 public:
  Reports() noexcept {}
  ~Reports() {
    if (count_ != 0 || lost_ != 0) [[unlikely]]
      flush();
  }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // Keeps `r` for printing; beyond the slots it is counted as suppressed.
  void add(const Report& r) noexcept {
    if (count_ < kSlots) [[likely]]
      slots_[count_++] = r;
    else
      ++lost_;
  }

 private:
  static constexpr unsigned kSlots = 8;
  [[gnu::cold, gnu::noinline]] void flush() noexcept;

  Report slots_[kSlots];
  unsigned count_ = 0;
  unsigned lost_ = 0;
};

// Reports one repair: into `into` when a locked call collects, else at once.
void report(Reports* into, const Report& r) noexcept;

// Starts a fresh second of the rate limit, for tests that count reports.
void restart_report_budget() noexcept;

// Sets how many reports a second the process prints; 0 prints every one (the
// fuzz targets, which check each report).
void set_reports_per_second(unsigned n) noexcept;

}  // namespace quavtrac
