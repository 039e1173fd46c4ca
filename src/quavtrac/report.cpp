// The report sink, the rate limit and the words of every repair report.
#include "report.hpp"

#include <time.h>

#include <atomic>
#include <cstdio>

namespace quavtrac {
namespace {

void stdout_sink(const char* line, std::size_t length) noexcept {
  std::fwrite(line, 1, length, stdout);
  std::fflush(stdout);
}

std::atomic<ReportSink> reportSink{nullptr};

// The rate limit: the second (of the monotonic clock) being counted, the
// reports printed in it, and the reports dropped since the last one printed.
std::atomic<std::int64_t> budgetSecond{-1};
std::atomic<unsigned> budgetUsed{0};
std::atomic<std::uint64_t> suppressedReports{0};
std::atomic<unsigned> reportsPerSecond{kReportsPerSecond};

void to_sink(const char* line, int length) noexcept {
  if (length <= 0) return;
  ReportSink sink = reportSink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : stdout_sink)(line, static_cast<std::size_t>(length));
}

[[nodiscard]] bool admit() noexcept {
  const unsigned budget = reportsPerSecond.load(std::memory_order_relaxed);
  if (budget == 0) return true;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  std::int64_t seen = budgetSecond.load(std::memory_order_relaxed);
  if (seen != now.tv_sec &&
      budgetSecond.compare_exchange_strong(seen, now.tv_sec, std::memory_order_relaxed))
    budgetUsed.store(0, std::memory_order_relaxed);
  if (budgetUsed.fetch_add(1, std::memory_order_relaxed) < budget) return true;
  suppressedReports.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The line of a report, as each reporter words it.  "%d" shows the unsigned
// values as the signed integers they were printed as from the start.
int format_report(const Report& r, char* line, std::size_t cap) noexcept {
  const int v = static_cast<int>(r.value);
  const int p = static_cast<int>(r.pos);
  const int c = static_cast<int>(r.cap);
  switch (r.who) {
    case Reporter::Append:
      switch (r.what) {
        case Repair::EndPastLimit:
          return std::snprintf(line, cap, "Trace: Invalid pxtr_hdr->end=%d\n", v);
        case Repair::BeginPastLimit:
          return std::snprintf(line, cap, "Trace: Invalid pxtr_hdr->begin=%d\n", v);
        case Repair::LengthPastEnd:
          return std::snprintf(line, cap, "Trace: Invalid pxtr_hdr->begin=%d + p->length=%d\n", p,
                               v);
        case Repair::CompOffset:
        case Repair::SemaphoreId: break;
      }
      break;
    case Reporter::CompOffset:
      return std::snprintf(line, cap, "Trace: Invalid pxtr_hdr->compOffset[%d]=%d\n", r.id, v);
    case Reporter::SemaphoreId:
      return std::snprintf(
          line, cap, "Trace: Invalid pxtr_hdr->%s=%d: the %s semaphore set of its key is %d\n",
          r.id == 0 ? "lockSemId" : "eventSemId", v, r.id == 0 ? "lock" : "event", p);
    case Reporter::Fetch:
      switch (r.what) {
        case Repair::EndPastLimit:
          return std::snprintf(line, cap, "fetch: Invalid pxtr_hdr->end=%d\n", v);
        case Repair::BeginPastLimit:
          return std::snprintf(line, cap, "fetch: Invalid pxtr_hdr->begin=%d\n", v);
        case Repair::LengthPastEnd:
          return std::snprintf(line, cap, "fetch: Invalid p->length=%d + i=%d\n", v, p);
        case Repair::CompOffset:
        case Repair::SemaphoreId: break;
      }
      break;
    case Reporter::FetchPidTid:
      switch (r.what) {
        case Repair::EndPastLimit:
          return std::snprintf(line, cap, "fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n", v, c);
        case Repair::BeginPastLimit:
          return std::snprintf(line, cap, "fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n", v,
                               c);
        case Repair::LengthPastEnd:
          return std::snprintf(line, cap, "fetch_pid_tid: Invalid p->length=%d + i=%d\n", v, p);
        case Repair::CompOffset:
        case Repair::SemaphoreId: break;
      }
      break;
    case Reporter::Print:
      switch (r.what) {
        case Repair::EndPastLimit:
          return std::snprintf(line, cap,
                               "Corrupt buffer %d. Invalid end=%d (greater than max size %d)\n",
                               r.id, v, c);
        case Repair::BeginPastLimit:
          return std::snprintf(line, cap,
                               "Corrupt buffer %d. Invalid begin=%d (greater than max size %d)\n",
                               r.id, v, c);
        case Repair::LengthPastEnd:
          return std::snprintf(
              line, cap,
              "Corrupt buffer %d. Invalid msg length=%d + i=%d (greater than max size %d)\n", r.id,
              v, p, c);
        case Repair::CompOffset:
        case Repair::SemaphoreId: break;
      }
      break;
  }
  return 0;
}

void emit(const Report& r) noexcept {
  if (!admit()) return;
  char line[160];
  if (const std::uint64_t dropped = suppressedReports.exchange(0, std::memory_order_relaxed);
      dropped != 0) {
    to_sink(line, std::snprintf(line, sizeof line, "Trace: %llu repair reports suppressed\n",
                                static_cast<unsigned long long>(dropped)));
  }
  to_sink(line, format_report(r, line, sizeof line));
}

}  // namespace

void set_report_sink(ReportSink sink) noexcept {
  reportSink.store(sink, std::memory_order_release);
}

void write_report_line(const char* line, std::size_t length) noexcept {
  to_sink(line, static_cast<int>(length));
}

void report(Reports* into, const Report& r) noexcept {
  if (into != nullptr)
    into->add(r);
  else
    emit(r);
}

void Reports::flush() noexcept {
  for (unsigned i = 0; i < count_; ++i) emit(slots_[i]);
  if (lost_ != 0) suppressedReports.fetch_add(lost_, std::memory_order_relaxed);
  count_ = 0;
  lost_ = 0;
}

void set_reports_per_second(unsigned n) noexcept {
  reportsPerSecond.store(n, std::memory_order_relaxed);
}

void restart_report_budget() noexcept {
  budgetSecond.store(-1, std::memory_order_relaxed);
  budgetUsed.store(0, std::memory_order_relaxed);
}

}  // namespace quavtrac
