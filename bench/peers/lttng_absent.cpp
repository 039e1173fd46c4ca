// The LTTng contender where liblttng-ust-dev was not found at configure time.
#include "driver/harness.hpp"

namespace qtr_bench {
namespace {
std::string unavailable() {
  return "liblttng-ust-dev was not installed when the build was configured";
}
void nothing() {}
void trace_one(std::uint64_t) {}
}  // namespace

const Contender& lttng_contender() {
  static const Contender c{"lttng", unavailable, nothing, trace_one, nothing};
  return c;
}

}  // namespace qtr_bench
