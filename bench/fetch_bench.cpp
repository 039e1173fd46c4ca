// The fetches of a full ring against spdlog's ring buffer sink handing back
// the same number of the same messages as formatted text.
//
// Each benchmark fills its ring again before its timed loop, since the other
// benchmarks of the run, interleaved with this one, trace other messages.
// The main buffer (64 KiB) and the private buffer (256 KiB) are filled with
// the selected message only; the spdlog ring is given as many messages as the
// fetch returns lines.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "peers/spdlog_ring.hpp"
#include "quavtrac.h"
#include "ratio_reporter.hpp"
#include "tune.hpp"

namespace qtr_bench {
namespace {

constexpr std::uint32_t kMainBytes = XTR_BUFFER_SIZE;
constexpr std::uint32_t kPrivateBytes = XTR_PRIVATE_BUFFER_SIZE;

// Enough selected messages to replace every entry of the private buffer,
// and so of the main buffer.
void fill_rings() {
  for (std::uint64_t i = 0; i < 6000; ++i) {
    const Args& a = args_for(i);
    xtr_trace(kSelectedFormat, a.request, a.micros, a.from);
  }
}

std::uint32_t lines_of_main() {
  static const std::uint32_t lines = [] {
    fill_rings();
    std::vector<char> out(kMainBytes);
    std::uint32_t n = 0;
    std::uint32_t status = 0;
    xtr_fetch(out.data(), 1, kMainBytes, &n, &status);
    return n;
  }();
  return lines;
}

std::uint32_t lines_of_private() {
  static const std::uint32_t lines = [] {
    fill_rings();
    std::vector<char> out(kPrivateBytes);
    std::uint32_t status = 0;
    xtr_fetch_pid_tid(out.data(), kPrivateBytes, xtr_getpid(), 0, 0, &status);
    std::uint32_t n = 0;
    for (std::size_t k = 0; k + 1 < out.size(); ++k) n += out[k] != '\0' && out[k + 1] == '\0';
    return n;
  }();
  return lines;
}

void BM_FetchMain(benchmark::State& state) {
  fill_rings();
  std::vector<char> out(kMainBytes);
  std::uint32_t lines = 0;
  std::uint32_t status = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(xtr_fetch(out.data(), 1, kMainBytes, &lines, &status));
    benchmark::ClobberMemory();
  }
  state.counters["lines"] = lines;
}

void BM_FetchPidTidMain(benchmark::State& state) {
  fill_rings();
  std::vector<char> out(kMainBytes);
  std::uint32_t status = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(xtr_fetch_pid_tid(out.data(), kMainBytes, 0, 0, 0, &status));
    benchmark::ClobberMemory();
  }
}

void BM_FetchPidTidPrivate(benchmark::State& state) {
  fill_rings();
  std::vector<char> out(kPrivateBytes);
  std::uint32_t status = 0;
  const int self = xtr_getpid();
  for (auto _ : state) {
    benchmark::DoNotOptimize(xtr_fetch_pid_tid(out.data(), kPrivateBytes, self, 0, 0, &status));
    benchmark::ClobberMemory();
  }
}

void spdlog_hand_back(benchmark::State& state, std::uint32_t lines) {
  SpdlogRing ring(lines);
  for (std::uint64_t i = 0; i < lines; ++i) {
    const Args& a = args_for(i);
    ring.logger->info(kBraceFormat, a.request, a.micros, a.from);
  }
  for (auto _ : state) {
    auto text = ring.sink->last_formatted();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["lines"] = lines;
}

void BM_SpdlogRingMain(benchmark::State& state) { spdlog_hand_back(state, lines_of_main()); }
void BM_SpdlogRingPrivate(benchmark::State& state) { spdlog_hand_back(state, lines_of_private()); }

BENCHMARK(BM_FetchMain)->Apply(tune);
BENCHMARK(BM_FetchPidTidMain)->Apply(tune);
BENCHMARK(BM_FetchPidTidPrivate)->Apply(tune);
BENCHMARK(BM_SpdlogRingMain)->Apply(tune);
BENCHMARK(BM_SpdlogRingPrivate)->Apply(tune);

[[maybe_unused]] const bool rows_added =
    add_row({30, "xtr_fetch, full main buffer / spdlog ring, same lines", "BM_FetchMain",
             "BM_SpdlogRingMain", 1.0, Kind::Cost, 0.12}) &&
    add_row({31, "xtr_fetch_pid_tid, full main buffer / spdlog ring", "BM_FetchPidTidMain",
             "BM_SpdlogRingMain", 1.0, Kind::Cost, 0.0}) &&
    add_row({32, "xtr_fetch_pid_tid, full private buffer / spdlog ring", "BM_FetchPidTidPrivate",
             "BM_SpdlogRingPrivate", 1.0, Kind::Cost, 0.0});

}  // namespace
}  // namespace qtr_bench
