// The floor: a bare lock and unlock of one semaphore with gettimeofday between
// them.  Children of the process driver share their parent's semaphore, whose
// id they find in QTR_BENCH_FLOOR_SEMID.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common.hpp"
#include "driver/harness.hpp"

namespace qtr_bench {
namespace {

std::unique_ptr<FloorSem> sem;

void on_start() {
  if (sem) return;
  if (const char* id = std::getenv("QTR_BENCH_FLOOR_SEMID")) {
    sem = std::make_unique<FloorSem>(std::atoi(id));
    return;
  }
  sem = std::make_unique<FloorSem>();
  char text[16];
  std::snprintf(text, sizeof text, "%d", sem->id());
  ::setenv("QTR_BENCH_FLOOR_SEMID", text, 1);
}

std::string unavailable() {
  on_start();
  return sem->id() < 0 ? "no private semaphore" : "";
}

void trace_one(std::uint64_t) {
  volatile std::int64_t sink = sem->lock_stamp_unlock();
  (void)sink;
}

void on_exit() {}

}  // namespace

const Contender& floor_contender() {
  static const Contender c{"floor", unavailable, on_start, trace_one, on_exit};
  return c;
}

}  // namespace qtr_bench
