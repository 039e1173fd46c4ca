// The ratio table: every figure of a run divided by a baseline measured in
// the same run.  Each benchmark file declares its rows next to its
// benchmarks; the reporter collects the time per iteration of every
// repetition, takes the median of each benchmark, and prints one line per row
// after the run.  Nothing here judges a time beyond printing whether the
// ratio is within the row's target: no benchmark ever fails on a time.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qtr_bench {

enum class Kind {
  Cost,        // ratio = time / (scale * baseline time); lower is better
  Throughput,  // ratio = (scale * baseline time) / time: how many times the
               // baseline's throughput; higher is better
};

struct Row {
  int order;             // rows print in this order
  std::string label;     // what the figure is
  std::string name;      // the benchmark, as Google Benchmark names it
  std::string baseline;  // the benchmark it is divided by
  double scale = 1.0;    // how many baselines one iteration stands for
  Kind kind = Kind::Cost;
  double target = 0.0;  // 0: no target, the figure is for information
};

// Adds a row to the table; call from a static initialiser.
bool add_row(Row row);

// A benchmark name with its thread count, as Google Benchmark spells it for a
// benchmark registered with UseRealTime() and Threads(n).
std::string threaded(const std::string& name, int threads);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::map<std::string, std::vector<double>> ns_per_iteration_;
  std::map<std::string, std::string> errors_;
};

// Prints a table of rows whose figures are given directly (the process driver
// measures outside Google Benchmark): medians in nanoseconds per operation,
// keyed by name.
// `min_ns`, when given, adds the ratio of the fastest repetitions: the noise
// of a shared machine only ever adds time, so it shows the cost without it.
// Throughput rows leave it out: the fastest repetitions of two contended runs
// are not the same kind of event, and their ratio says nothing.
// The head of a run's table: the kernel, which the floor moves with, and the
// floor's own time (its median, `floor_ns`; 0 when it did not run).
void print_run_header(const char* floor_label, double floor_ns);

void print_table(const char* title, const std::vector<Row>& rows,
                 const std::map<std::string, double>& median_ns,
                 const std::map<std::string, std::string>& errors,
                 const std::map<std::string, double>* min_ns = nullptr);

}  // namespace qtr_bench
