// The report sink, the rate limit and the words of every repair report.
#include "report.hpp"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace quavtrac {
namespace {

void stdout_sink(const char* line, std::size_t length) noexcept {
  // The line comes with a length and no NUL, hence fwrite; the flush makes it appear at once even
  // when standard output is a fully buffered pipe or file.
  std::fwrite(line, 1, length, stdout);
  std::fflush(stdout);
}

// Null stands for stdout_sink, which to_sink picks at the moment of the call.
std::atomic<ReportSink> reportSink{nullptr};

// The rate limit: the second (of the monotonic clock) being counted, the
// reports printed in it, and the reports dropped since the last one printed.
std::atomic<std::int64_t> budgetSecond{-1};
std::atomic<unsigned> budgetUsed{0};
// Raised by admit and by Reports::flush, and drained by emit.
std::atomic<std::uint64_t> suppressedReports{0};
std::atomic<unsigned> reportsPerSecond{kReportsPerSecond};

void to_sink(const char* line, int length) noexcept {
  // format_report returns 0 for a combination that has no wording, so such a report ends here
  // without output.
  if (length <= 0) return;
  // One load into a local, so the null test and the call use the same pointer even if
  // set_report_sink runs in between.
  ReportSink sink = reportSink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : stdout_sink)(line, static_cast<std::size_t>(length));
}

[[nodiscard]] bool admit() noexcept {
  const unsigned budget = reportsPerSecond.load(std::memory_order_relaxed);
  // A budget of 0 lifts the limit before the clock or any counter is touched.
  if (budget == 0) return true;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  std::int64_t seen = budgetSecond.load(std::memory_order_relaxed);
  // When several threads see a new second, the exchange lets one of them reset the count; the
  // others go on without a second reset.
  if (seen != now.tv_sec &&
      budgetSecond.compare_exchange_strong(seen, now.tv_sec, std::memory_order_relaxed))
    budgetUsed.store(0, std::memory_order_relaxed);
  // fetch_add returns the count before this report: with a budget of 10 the first ten get 0 to 9
  // and pass, the eleventh gets 10 and is dropped. Dropped reports advance the count too.
  if (budgetUsed.fetch_add(1, std::memory_order_relaxed) < budget) return true;
  suppressedReports.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The line of a ring repair, as each reporter words it: the format and the
// values its conversions take, in order.  "%d" shows the unsigned values as
// the signed integers they were printed as from the start.
enum class Field : std::uint8_t { None, Id, Value, Pos, Cap };
// The formats held in the table itself, not pointed to: constant data that
// needs no relocation and leaves the library's writable data as it is.
struct RingWording {
  char format[80];
  Field args[4];
};
constexpr int kRingRepairs = 3;    // EndPastLimit, BeginPastLimit, LengthPastEnd
constexpr int kRingReporters = 4;  // Append, Fetch, FetchPidTid, Print
constexpr RingWording kRingWordings[kRingReporters][kRingRepairs] = {
    {{"Trace: Invalid pxtr_hdr->end=%d\n", {Field::Value}},
     {"Trace: Invalid pxtr_hdr->begin=%d\n", {Field::Value}},
     {"Trace: Invalid pxtr_hdr->begin=%d + p->length=%d\n", {Field::Pos, Field::Value}}},
    {{"fetch: Invalid pxtr_hdr->end=%d\n", {Field::Value}},
     {"fetch: Invalid pxtr_hdr->begin=%d\n", {Field::Value}},
     {"fetch: Invalid p->length=%d + i=%d\n", {Field::Value, Field::Pos}}},
    {{"fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n", {Field::Value, Field::Cap}},
     {"fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n", {Field::Value, Field::Cap}},
     {"fetch_pid_tid: Invalid p->length=%d + i=%d\n", {Field::Value, Field::Pos}}},
    {{"Corrupt buffer %d. Invalid end=%d (greater than max size %d)\n",
      {Field::Id, Field::Value, Field::Cap}},
     {"Corrupt buffer %d. Invalid begin=%d (greater than max size %d)\n",
      {Field::Id, Field::Value, Field::Cap}},
     {"Corrupt buffer %d. Invalid msg length=%d + i=%d (greater than max size %d)\n",
      {Field::Id, Field::Value, Field::Pos, Field::Cap}}},
};

[[nodiscard]] int field(const Report& r, Field f) noexcept {
  switch (f) {
    case Field::Id: return r.id;
    case Field::Value: return static_cast<int>(r.value);
    case Field::Pos: return static_cast<int>(r.pos);
    case Field::Cap: return static_cast<int>(r.cap);
    case Field::None: break;
  }
  return 0;
}

// The row of the ring reporters and the column of the ring repairs; -1 for
// the reports that have lines of their own.
[[nodiscard]] constexpr int ring_row(Reporter who) noexcept {
  switch (who) {
    case Reporter::Append: return 0;
    case Reporter::Fetch: return 1;
    case Reporter::FetchPidTid: return 2;
    case Reporter::Print: return 3;
    case Reporter::CompOffset:
    case Reporter::SemaphoreId: break;
  }
  return -1;
}
[[nodiscard]] constexpr int ring_column(Repair what) noexcept {
  switch (what) {
    case Repair::EndPastLimit: return 0;
    case Repair::BeginPastLimit: return 1;
    case Repair::LengthPastEnd: return 2;
    case Repair::CompOffset:
    case Repair::SemaphoreId: break;
  }
  return -1;
}

int format_report(const Report& r, char* line, std::size_t cap) noexcept {
  const int v = static_cast<int>(r.value);
  if (r.who == Reporter::CompOffset)
    return std::snprintf(line, cap, "Trace: Invalid pxtr_hdr->compOffset[%d]=%d\n", r.id, v);
  if (r.who == Reporter::SemaphoreId)
    return std::snprintf(line, cap,
                         "Trace: Invalid pxtr_hdr->%s=%d: the %s semaphore set of its key is %d\n",
                         r.id == 0 ? "lockSemId" : "eventSemId", v, r.id == 0 ? "lock" : "event",
                         static_cast<int>(r.pos));
  const int row = ring_row(r.who);
  const int column = ring_column(r.what);
  if (row < 0 || column < 0) return 0;
  const RingWording& w = kRingWordings[row][column];
  // The formats are the constant table above; each takes only ints, and a
  // value it has no conversion for is left unread, as C allows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::snprintf(line, cap, w.format, field(r, w.args[0]), field(r, w.args[1]),
                       field(r, w.args[2]), field(r, w.args[3]));
#pragma GCC diagnostic pop
}

void emit(const Report& r) noexcept {
  if (!admit()) return;
  // snprintf returns the length the full line would need, and to_sink passes that on, so the
  // buffer must hold the longest line. That is the print's length message: 67 fixed characters and
  // four numbers of up to 11, 111 in all.
  char line[160];
  // The exchange takes the count and clears it in one step, so no dropped report is announced
  // twice. The notice itself uses none of the budget.
  if (const std::uint64_t dropped = suppressedReports.exchange(0, std::memory_order_relaxed);
      dropped != 0) {
    to_sink(line, std::snprintf(line, sizeof line, "Trace: %llu repair reports suppressed\n",
                                static_cast<unsigned long long>(dropped)));
  }
  to_sink(line, format_report(r, line, sizeof line));
}

}  // namespace

// The release store pairs with the acquire load in to_sink: what the caller prepared before this
// call is visible to a thread that calls the new sink.
void set_report_sink(ReportSink sink) noexcept {
  reportSink.store(sink, std::memory_order_release);
}

void write_report_line(const char* line, std::size_t length) noexcept {
  to_sink(line, static_cast<int>(length));
}

// A collected report meets the rate limit only when its Reports object is flushed.
void report(Reports* into, const Report& r) noexcept {
  if (into != nullptr)
    into->add(r);
  else
    emit(r);
}

void Reports::flush() noexcept {
  for (unsigned i = 0; i < count_; ++i) emit(slots_[i]);
  // Added after the loop, so these show up in the notice before a later report. Of 11 reports
  // added, 8 fill the slots and 3 are counted here.
  if (lost_ != 0) suppressedReports.fetch_add(lost_, std::memory_order_relaxed);
  count_ = 0;
  lost_ = 0;
}

// The current second's count stays: going from 10 to 20 after ten reports admits ten more in that
// second.
void set_reports_per_second(unsigned n) noexcept {
  reportsPerSecond.store(n, std::memory_order_relaxed);
}

// The second -1 differs from the clock's, so the next admit starts a new count; the suppressed
// count is kept.
void restart_report_budget() noexcept {
  budgetSecond.store(-1, std::memory_order_relaxed);
  budgetUsed.store(0, std::memory_order_relaxed);
}

}  // namespace quavtrac
