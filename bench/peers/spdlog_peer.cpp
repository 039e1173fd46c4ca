// spdlog: a synchronous logger over the multi-threaded ring buffer sink, which
// keeps the newest 4,096 formatted-on-demand messages in memory, as the trace
// rings keep theirs.  Every process has its own ring: spdlog has no sink
// shared between processes.
#include <memory>

#include "common.hpp"
#include "driver/harness.hpp"
#include "peers/spdlog_ring.hpp"

namespace qtr_bench {
namespace {

std::unique_ptr<SpdlogRing> ring;

void on_start() {
  if (!ring) ring = std::make_unique<SpdlogRing>(4096);
}

std::string unavailable() {
  on_start();
  return "";
}

void trace_one(std::uint64_t i) {
  const Args& a = args_for(i);
  ring->logger->info(kBraceFormat, a.request, a.micros, a.from);
}

void on_exit() {}

}  // namespace

const Contender& spdlog_contender() {
  static const Contender c{"spdlog", unavailable, on_start, trace_one, on_exit};
  return c;
}

}  // namespace qtr_bench
