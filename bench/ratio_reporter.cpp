/*
 * Turns finished benchmark runs into a table of ratios against named baselines. Rows are
 * registered through add_row, which benchmark files can call from static initializers. ReportRuns
 * then gathers the time per iteration, or the error, under a name built by key_of, and Finalize
 * reduces those samples to medians and minimums and hands them to print_table. A row finds its
 * figures only if its name and baseline are spelled exactly as key_of builds them.
 */
#include "ratio_reporter.hpp"

#include "common.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qtr_bench {
namespace {

// A function-local static is built on first use, so add_row works from another file's static
// initializer whatever order the files are initialized in.
std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

// Sorts its own copy. An even count averages the two middle values: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The benchmark's name without the iteration and repetition counts that a
// smoke run adds, so that the rows find it in every kind of run.
std::string key_of(const benchmark::BenchmarkReporter::Run& r) {
  const auto& n = r.run_name;
  std::string key = n.function_name;
  // This order must agree with threaded(): a function name X with no arguments, real time and 4
  // threads becomes "X/real_time/threads:4".
  for (const std::string* part : {&n.args, &n.time_type, &n.threads})
    if (!part->empty()) key += "/" + *part;
  return key;
}

}  // namespace

RatioReporter::RatioReporter()
    : benchmark::ConsoleReporter(::isatty(1) != 0 ? OO_ColorTabular : OO_Tabular) {}

// The constant true lets a static initializer chain calls with && without cutting the chain short.
bool add_row(Row row) {
  rows().push_back(std::move(row));
  return true;
}

std::string threaded(const std::string& name, int threads) {
  return name + "/real_time/threads:" + std::to_string(threads);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  bool aggregates = false;
  for (const Run& r : runs) {
    // Aggregates stay out of the samples, since Finalize computes its own medians from the single
    // repetitions.
    if (r.run_type == Run::RT_Aggregate) {
      aggregates = true;
      continue;
    }
    const std::string name = key_of(r);
    if (r.error_occurred) {
      errors_[name] = r.error_message;
      continue;
    }
    // The accumulated time is in seconds over all iterations: 0.002 s over 1000 iterations is 2000
    // ns each.
    if (r.iterations > 0)
      ns_per_iteration_[name].push_back(r.real_accumulated_time * 1e9 /
                                        static_cast<double>(r.iterations));
  }
  // The console shows the aggregates of repeated benchmarks and the single
  // runs of the others (a smoke run); the table below carries the ratios.
  std::vector<Run> shown;
  for (const Run& r : runs)
    if (aggregates == (r.run_type == Run::RT_Aggregate) &&
        (!aggregates || r.aggregate_name == "median" || r.aggregate_name == "cv"))
      shown.push_back(r);
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::map<std::string, double> medians;
  std::map<std::string, double> minimums;
  for (const auto& [name, v] : ns_per_iteration_) {
    medians[name] = median(v);
    // The dereference needs a non-empty list, which holds because an entry is only created
    // together with its first sample.
    minimums[name] = *std::min_element(v.begin(), v.end());
  }
  const auto floor = medians.find("BM_Trace<Floor>");
  print_run_header("lock, gettimeofday and unlock of a bare semaphore",
                   floor != medians.end() ? floor->second : 0.0);
  print_table(smoke() ? "Smoke run: one iteration each; these ratios mean nothing"
                      : "Ratios against the baselines of this run (medians of the repetitions)",
              rows(), medians, errors_, &minimums);
}

void print_run_header(const char* floor_label, double floor_ns) {
  utsname u{};
  if (::uname(&u) != 0) std::snprintf(u.release, sizeof u.release, "unknown");
  std::printf("\nKernel: %s %s %s (%s)\n", u.sysname, u.release, u.machine, u.version);
  if (floor_ns > 0)
    std::printf("Floor: %.1f ns per operation (%s), median\n", floor_ns, floor_label);
  else
    std::printf("Floor: not run (%s)\n", floor_label);
}

void print_table(const char* title, const std::vector<Row>& in,
                 const std::map<std::string, double>& median_ns,
                 const std::map<std::string, std::string>& errors,
                 const std::map<std::string, double>* min_ns) {
  std::vector<Row> sorted = in;
  // Rows sharing an order number keep their registration order, so the sort has to be stable.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Row& a, const Row& b) { return a.order < b.order; });
  std::printf("\n%s\n", title);
  std::printf("%-58s %11s %11s %8s %8s  %-8s %s\n", "figure", "ns/op", "base ns/op", "ratio",
              min_ns ? "min-rat." : "", "target", "");
  std::printf("%s\n", std::string(121, '-').c_str());
  for (const Row& row : sorted) {
    const auto err = errors.find(row.name);
    const auto berr = errors.find(row.baseline);
    const auto t = median_ns.find(row.name);
    const auto b = median_ns.find(row.baseline);
    // One failed repetition is enough to skip a row, even if others left samples. The row's own
    // error is reported ahead of the baseline's.
    if (err != errors.end() || berr != errors.end() || t == median_ns.end() ||
        b == median_ns.end()) {
      std::string why = err != errors.end()    ? err->second
                        : berr != errors.end() ? "baseline: " + berr->second
                        : t == median_ns.end() ? "not run"
                                               : "baseline not run";
      std::printf("%-58s %11s %11s %8s %8s  %-8s %s\n", row.label.c_str(), "-", "-", "-", "", "-",
                  ("skipped: " + why).c_str());
      continue;
    }
    // The scale is how many baseline operations one measured operation is held against: with 2.0
    // and a 100 ns baseline, 150 ns gives a cost ratio of 0.75.
    const double base = b->second * row.scale;
    // Throughput inverts the division so that higher is better: 50 ns against 100 ns reads 2.0.
    const double ratio = row.kind == Kind::Cost ? t->second / base : base / t->second;
    char target[32] = "";
    const char* verdict = "";
    // A target of 0 marks a row shown for information, without a verdict. The unrounded ratio is
    // judged, so 1.0204 prints as 1.020 yet misses 1.02.
    if (row.target > 0 && !smoke()) {
      std::snprintf(target, sizeof target, "%s %.2f",
                    row.kind == Kind::Cost ? "<=" : ">=", row.target);
      const bool met = row.kind == Kind::Cost ? ratio <= row.target : ratio >= row.target;
      verdict = met ? "met" : "NOT MET";
    }
    char min_ratio[16] = "";
    // Compares the fastest repetition of each side, as a second reading beside the medians; it has
    // no part in the verdict.
    if (min_ns != nullptr && row.kind == Kind::Cost) {
      const auto tm = min_ns->find(row.name);
      const auto bm = min_ns->find(row.baseline);
      if (tm != min_ns->end() && bm != min_ns->end()) {
        const double mb = bm->second * row.scale;
        std::snprintf(min_ratio, sizeof min_ratio, "%.3f",
                      row.kind == Kind::Cost ? tm->second / mb : mb / tm->second);
      }
    }
    std::printf("%-58s %11.1f %11.1f %7.3f%s %8s  %-8s %s\n", row.label.c_str(), t->second, base,
                ratio, row.kind == Kind::Throughput ? "x" : " ", min_ratio, target, verdict);
  }
  std::fflush(stdout);
}

}  // namespace qtr_bench
